#pragma once
// Memory of a process tree (a program and the helpers it started), read
// from /proc.
//
// `pss` sums each process's proportional set size: a page shared by n
// processes counts 1/n in each, so over a tree every page counts once. But
// it also shrinks whenever an unrelated program maps the same libraries
// (another WebKit program on the machine, say), so on a shared machine it
// drifts from run to run. `alone` counts the distinct physical pages the
// tree maps, each once (from /proc/PID/pagemap, which gives frame numbers
// to root only): the tree's PSS as it would be with nothing else sharing
// its pages, steady however busy the machine is.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace footprint {

struct Proc {
  pid_t pid;
  pid_t parent;
  std::string name;
};

inline std::vector<Proc> processes() {
  std::vector<Proc> list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    list.push_back(
        {static_cast<pid_t>(std::stoi(id)), parent, line.substr(open + 1, close - open - 1)});
  }
  return list;
}

inline std::vector<Proc> descendants(pid_t root) {
  const auto all = processes();
  std::vector<Proc> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const Proc& p : all) {
      if (p.parent == parent) {
        found.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return found;
}

inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

inline long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

// Adds the frame number of every page of `pid` that is in memory to `frames`.
inline void add_frames(pid_t pid, std::unordered_set<std::uint64_t>& frames) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::ifstream smaps(dir + "/smaps");
  std::string line;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<std::uint64_t> entries(1 << 16);
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash < 17 && line.find(' ') > dash) {
      start = std::strtoull(line.c_str(), nullptr, 16);
      end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
      continue;
    }
    // Address space reserved but never touched (the script engine reserves
    // gigabytes) has no pages: skip it without reading its page map.
    if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0) continue;
    for (std::uint64_t at = start / page; at < end / page;) {
      const std::uint64_t count = std::min<std::uint64_t>(entries.size(), end / page - at);
      const ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at * 8));
      if (got <= 0) break;
      for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(got) / 8; ++i) {
        const std::uint64_t e = entries[i];
        if ((e >> 63) & 1) frames.insert(e & ((std::uint64_t{1} << 55) - 1));
      }
      at += static_cast<std::uint64_t>(got) / 8;
    }
  }
  close(pagemap);
}

struct Figures {
  long rss_kib = 0;    // summed, shared pages counted in every process
  long pss_kib = 0;    // summed proportional set sizes
  long alone_kib = 0;  // distinct pages of all the processes, each once
};

inline Figures measure(const std::vector<pid_t>& pids) {
  Figures f;
  std::unordered_set<std::uint64_t> frames;
  for (const pid_t pid : pids) {
    f.rss_kib += status_kib(pid, "VmRSS");
    f.pss_kib += pss_kib(pid);
    add_frames(pid, frames);
  }
  f.alone_kib = static_cast<long>(frames.size() * (sysconf(_SC_PAGESIZE) / 1024));
  return f;
}

}  // namespace footprint

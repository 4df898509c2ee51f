#include "local_state/running.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "local_state/extract.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace launcher::install {

namespace {

using support::FileDescriptor;

using support::Listing;
using support::open_listing;

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

bool lies_below(std::string_view path, const std::vector<std::string>& reach) {
  return std::ranges::any_of(reach, [&](const std::string& top) {
    return path.starts_with(top) &&
           (path.size() == top.size() || top == "/" || path[top.size()] == '/');
  });
}

std::string resolved(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  return real ? std::string(real.get()) : std::string();
}

// Empty when it cannot be read. A path that was deleted ends in
// " (deleted)", which leaves it below the same directory.
std::string link_at(int dir, const char* name) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(dir, name, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Each line of /proc/PID/maps that names a file ends in its path, the
// first '/' of the line.
bool maps_below(int process, const std::vector<std::string>& reach, std::string& text) {
  const FileDescriptor maps(::openat(process, "maps", O_RDONLY | O_CLOEXEC));
  if (maps.get() < 0) return false;
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(maps.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t path = line.find('/');
    if (path != std::string_view::npos && lies_below(line.substr(path), reach)) return true;
  }
  return false;
}

// The descriptors' paths first: only one below the directory is looked at
// further, so no other file system (a hung network share) is asked.
bool holds_file_below(int process, const std::vector<std::string>& reach) {
  const Listing fds = open_listing(::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return false;
  const int dir = ::dirfd(fds.get());
  while (const dirent* entry = ::readdir(fds.get())) {
    if (is_dot(entry->d_name) || !lies_below(link_at(dir, entry->d_name), reach)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// The processes in /proc but the caller, by number.
std::vector<std::string> other_processes() {
  std::vector<std::string> found;
  const Listing proc = open_listing(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return found;
  const std::string self = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name.find_first_not_of("0123456789") == std::string_view::npos && name != self) {
      found.emplace_back(name);
    }
  }
  return found;
}

bool runs_below(const std::string& number, const std::vector<std::string>& reach,
                std::string& maps) {
  const FileDescriptor process(
      ::open(("/proc/" + number).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (process.get() < 0 || ::fstat(process.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return false;
  }
  // No executable: a kernel thread, or a process that has just ended.
  const std::string executable = link_at(process.get(), "exe");
  if (executable.empty()) return false;
  return lies_below(executable, reach) || holds_file_below(process.get(), reach) ||
         maps_below(process.get(), reach, maps);
}

}  // namespace

std::vector<std::string> reach_of(const std::filesystem::path& dir) {
  std::vector<std::string> reach;
  std::string top = resolved(dir.string());
  if (top.empty()) return reach;
  reach.push_back(top);
  // By path rather than by descriptors held open, so that a deep tree needs
  // no more descriptors than a flat one.
  std::vector<std::string> pending{std::move(top)};
  while (!pending.empty()) {
    const std::string here = std::move(pending.back());
    pending.pop_back();
    const Listing listing =
        open_listing(::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!listing) continue;
    while (const dirent* entry = ::readdir(listing.get())) {
      if (is_dot(entry->d_name)) continue;
      unsigned char type = entry->d_type;
      std::string path = here == "/" ? here + entry->d_name : here + '/' + entry->d_name;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        pending.push_back(std::move(path));
      } else if (type == DT_LNK) {
        std::string target = resolved(path);
        if (!target.empty() && !lies_below(target, reach)) reach.push_back(std::move(target));
      }
    }
  }
  return reach;
}

bool runs_from(const std::vector<std::string>& reach) {
  if (reach.empty()) return false;
  const std::vector<std::string> processes = other_processes();
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> found = false;
  auto look = [&] {
    std::string maps;
    for (std::size_t i = next++; i < processes.size() && !found; i = next++) {
      if (runs_below(processes[i], reach, maps)) found = true;
    }
  };
  // Most of the time goes to the kernel writing out each process's maps,
  // which a few threads on processors of their own share well: about 65 ms
  // for 1,200 processes on one, 19 ms on four (bench/running). Threads
  // that cannot be started leave their share to the rest.
  const unsigned threads = std::min(extraction_workers(), 4u);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(look);
    } catch (const std::system_error&) {
      break;
    }
  }
  look();
  for (std::thread& helper : helpers) helper.join();
  return found;
}

}  // namespace launcher::install

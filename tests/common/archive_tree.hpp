#pragma once
// What the archive tests share: looking at a tree on disk, running the real
// zip tools, and reading an entry through the reader alone.

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "common/temp_dir.hpp"
#include "common/zip_writer.hpp"
#include "local_state/extract.hpp"
#include "zip/archive.hpp"

namespace zip_test {

namespace fs = std::filesystem;

// Every path below `root`, relative, with "dir", "link -> target" or the
// file's bytes: enough to tell two trees apart in every way that matters.
// One directory is open at a time, however deep the tree.
inline void snapshot_into(const fs::path& dir, const std::string& prefix,
                          std::map<std::string, std::string>& tree) {
  for (const fs::directory_entry& entry : testing_support::entries_in(dir)) {
    // Built up from the parent's: resolving every level of a deep path again
    // costs as much as the tree is deep, for every path in it.
    std::string rel = prefix + entry.path().filename().string();
    if (entry.is_symlink()) {
      tree[rel] = "link -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[rel] = "dir";
      snapshot_into(entry.path(), rel + '/', tree);
    } else {
      tree[rel] = "file: " + testing_support::read_file(entry.path());
    }
  }
}

inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (fs::exists(root)) snapshot_into(root, "", tree);
  return tree;
}

// Runs a shell command line; true on exit status 0.
inline bool run(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Bytes that compress somewhat, like text.
inline std::string text_bytes(std::size_t size, unsigned seed) {
  static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ",
                                "level ", "mesh ",  "\n",       "0x1F ",  "texture "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += words[rng() % 10];
  out.resize(size);
  return out;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The entry's data read through the reader with a small buffer, or the
// reader's error text.
inline std::string read_entry(const fs::path& archive, std::uint64_t index,
                              std::size_t chunk = 8192) {
  auto file = zip::File::open(archive);
  if (!file) return "error: " + file.error();
  auto opened = zip::Archive::open(std::move(*file));
  if (!opened) return "error: " + opened.error();
  auto entry = opened->entry(index);
  if (!entry) return "error: " + entry.error();
  auto reader = opened->open_entry(*entry);
  if (!reader) return "error: " + reader.error();
  std::string data;
  std::string buffer(chunk, '\0');
  while (true) {
    auto got =
        reader->read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!got) return "error: " + got.error();
    if (*got == 0) return data;
    data.append(buffer, 0, *got);
  }
}

// How many threads the extraction tests ask for: EXTRACT_TEST_WORKERS when
// set (the tests run once with one and once with many), else what
// extract_zip itself picks.
inline unsigned extract_test_workers() {
  const char* set = std::getenv("EXTRACT_TEST_WORKERS");
  return set ? static_cast<unsigned>(std::strtoul(set, nullptr, 10)) : 0;
}

// The archive unpacked with `workers` threads (0: as extract_zip picks);
// the outcome as text, "ok" or the error.
inline std::string extract(const fs::path& archive, const fs::path& destination,
                           unsigned workers = extract_test_workers(),
                           launcher::install::Unpacking how = {}) {
  if (workers == 0 && !how.discard_read_archive && !how.before_writing) {
    auto result = launcher::install::extract_zip(archive, destination);
    return result ? "ok" : result.error();
  }
  // What extract_zip does before it unpacks, with the number fixed. An
  // archive is used up through a descriptor that may write to it.
  auto file = how.discard_read_archive
                  ? zip::File::adopt(::open(archive.c_str(), O_RDWR | O_CLOEXEC))
                  : zip::File::open(archive);
  if (!file) return file.error();
  auto opened = zip::Archive::open(std::move(*file));
  if (!opened) return opened.error();
  if (workers == 0) workers = launcher::install::extraction_workers();
  auto result = launcher::install::extract_archive(*opened, destination, workers, how);
  return result ? "ok" : result.error();
}

}  // namespace zip_test

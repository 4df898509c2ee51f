#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// What lies in `dir`, read to its end and closed before the caller goes into
// any of it. A walk built on this holds one descriptor whatever the depth:
// the hostile trees are thousands of levels deep, far past a user's limit on
// open files, which an iterator holding each level open runs into.
inline std::vector<std::filesystem::directory_entry> entries_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) entries.push_back(entry);
  return entries;
}

// Everything at `path`, never following a link; errors are ignored, as a
// cleanup's are.
inline void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() ==
      std::filesystem::file_type::directory) {
    std::vector<std::filesystem::directory_entry> entries;
    try {
      entries = entries_in(path);
    } catch (const std::filesystem::filesystem_error&) {
    }
    for (const auto& entry : entries) remove_tree(entry.path());
  }
  std::filesystem::remove(path, ignored);
}

// A fresh directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Read in blocks: a character at a time is slow in a debug build, and the
// extraction tests read whole trees. A file that cannot be read fails the
// test with the system's reason, never passes for an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  char block[65536];
  ssize_t got = -1;
  while (fd >= 0 && (got = ::read(fd, block, sizeof block)) > 0) {
    bytes.append(block, static_cast<std::size_t>(got));
  }
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (got < 0)
    throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace testing_support

#pragma once
// The one open archive file, read by offset so that the central directory
// and each entry can be visited in any order without a shared position.

#include <cstdint>
#include <filesystem>
#include <span>

#include "support/result.hpp"

namespace zip {

class File {
 public:
  // Fails with the plain I/O error text: at this point nothing has been
  // read, so the reader's "i/o error: " prefix does not apply yet.
  static support::Result<File> open(const std::filesystem::path& path);
  // Takes ownership of an open descriptor (a memfd in the fuzzer, say).
  static support::Result<File> adopt(int fd);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::uint64_t size() const { return size_; }
  // Fills `out` from `offset`. A range past the end is the archive's fault
  // ("invalid Zip archive: ..."); a failed read is "i/o error: ...".
  support::Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Gives the space of bytes [from, to) back to the file system; they read
  // as zeros afterwards and the size stays. Only for a file nobody keeps.
  // False where the file system cannot.
  bool discard(std::uint64_t from, std::uint64_t to) const;

 private:
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace zip

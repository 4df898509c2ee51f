/*
 * Owns one file descriptor and reads from it at explicit offsets. Opening ends in adopt(), which
 * takes the size once; read_at() checks each request against that size before reading. A File that
 * was moved from holds -1, which the destructor and the move assignment leave alone.
 */
#include "zip/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/io_error.hpp"
#include "zip/errors.hpp"

namespace zip {

support::Result<File> File::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(support::last_io_error());
  return adopt(fd);
}

support::Result<File> File::adopt(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may change errno.
    int error_number = errno;
    ::close(fd);
    return support::fail(support::io_error_text(error_number));
  }
  return File(fd, static_cast<std::uint64_t>(info.st_size));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<void> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Subtracting avoids a sum that could wrap. With size 100 and offset 90, 10 bytes pass and 11
  // fail.
  if (offset > size_ || out.size() > size_ - offset)
    return detail::invalid("Unexpected end of archive");
  while (!out.empty()) {
    // pread may deliver less than asked, so the loop moves on by what came.
    ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return detail::read_failure(errno);
    }
    // The file shrank under us since it was opened.
    if (got == 0) return detail::invalid("Unexpected end of archive");
    offset += static_cast<std::uint64_t>(got);
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

bool File::discard(std::uint64_t from, std::uint64_t to) const {
  // fallocate refuses a length of zero, so an empty range succeeds here.
  if (to <= from) return true;
  return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                     static_cast<off_t>(to - from)) == 0;
}

}  // namespace zip

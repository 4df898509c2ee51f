#include "support/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/io_error.hpp"

namespace support {

Result<FileDescriptor> anonymous_file(const std::filesystem::path& dir, std::string_view stem) {
  FileDescriptor file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.get() >= 0) return file;
  // EISDIR: a kernel that ignores the flag opened the directory itself.
  if (errno == EOPNOTSUPP || errno == EISDIR) return unlinked_file(dir, stem);
  return fail(last_io_error());
}

Result<FileDescriptor> unlinked_file(const std::filesystem::path& dir, std::string_view stem) {
  // mkostemp creates with O_EXCL and mode 0600, so no link or file already
  // there is ever opened.
  std::string name = (dir / (std::string(stem) + "XXXXXX")).string();
  FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(last_io_error());
  // Remove the name only while it is still our file: in a directory without
  // the sticky bit someone may have put another in its place.
  struct stat ours {};
  struct stat named {};
  if (::fstat(file.get(), &ours) != 0) return fail(last_io_error());
  if (::lstat(name.c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
      named.st_ino == ours.st_ino && ::unlink(name.c_str()) != 0) {
    return fail(last_io_error());
  }
  return file;
}

}  // namespace support

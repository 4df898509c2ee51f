#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "support/fd.hpp"
#include "support/io_error.hpp"

namespace support {

namespace {

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// Opened without waiting (for a FIFO's other end, a device's carrier), then
// checked, then blocking as asked.
Result<FileDescriptor> open_checked(const std::filesystem::path& file, int flags, mode_t mode,
                                    bool regular_only) {
  FileDescriptor fd(::open(file.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_io_failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_io_failure();
  // A directory says so, as a write to one would; anything else is no file of ours.
  if (S_ISDIR(st.st_mode)) return io_failure(EISDIR);
  const bool hangs = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  if (hangs || (regular_only && !S_ISREG(st.st_mode))) return io_failure(EINVAL);
  // F_SETFL takes only the status flags (O_APPEND and the like) of those given.
  if (::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_io_failure();
  return fd;
}

}  // namespace

Listing open_listing(int fd) {
  DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (listing == nullptr && fd >= 0) ::close(fd);
  return {listing, ::closedir};
}

Result<FileDescriptor> open_regular(const std::filesystem::path& file, int flags, mode_t mode) {
  return open_checked(file, flags, mode, true);
}

Result<FileDescriptor> open_unless_fifo(const std::filesystem::path& file, int flags, mode_t mode) {
  return open_checked(file, flags, mode, false);
}

Result<void> write_all(int fd, std::span<const iovec> pieces, std::size_t& done,
                       std::optional<std::uint64_t> at) {
  std::size_t next = 0;
  std::size_t into = done;  // bytes of pieces[next] already written
  for (;;) {
    while (next < pieces.size() && into >= pieces[next].iov_len) {
      into -= pieces[next].iov_len;
      ++next;
    }
    if (next == pieces.size()) return {};
    const iovec& first = pieces[next];
    const auto position = at ? static_cast<off_t>(*at + done) : off_t{0};
    ssize_t written = 0;
    if (into > 0) {
      // The rest of a piece that went out in part; rare enough that it
      // takes a call of its own rather than a copy of the pieces.
      const char* rest = static_cast<const char*>(first.iov_base) + into;
      const std::size_t size = first.iov_len - into;
      written = at ? ::pwrite(fd, rest, size, position) : ::write(fd, rest, size);
    } else {
      const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
      written = at ? ::pwritev(fd, &first, count, position) : ::writev(fd, &first, count);
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_io_failure();
    }
    if (written == 0) return fail("write zero");
    done += static_cast<std::size_t>(written);
    into += static_cast<std::size_t>(written);
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  std::size_t done = 0;
  return write_all(fd, std::span(&piece, 1), done);
}

namespace {

// Answers of a directory fsync that say the file system cannot sync
// directories at all (several network and shared-folder ones), rather than
// that the data was lost: there is nothing more to wait for.
bool cannot_sync_directories(int error) {
  // ENOTSUP is the same number on Linux.
  return error == EINVAL || error == EOPNOTSUPP;
}

// A new file's name is on disk only once its directory is.
Result<void> sync_directory_of(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  FileDescriptor dir(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(last_io_error());
  if (::fsync(dir.get()) != 0 && !cannot_sync_directories(errno)) return fail(last_io_error());
  return {};
}

}  // namespace

namespace {

std::string other_case(std::string_view name) {
  std::string other(name);
  for (char& c : other) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return other;
}

std::set<std::string> names_in(int dir) {
  std::set<std::string> names;
  const Listing listing = open_listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) names.emplace(entry->d_name);
  return names;
}

// Whether `dir` finds one of `asked` (names it lists among `names`) by its
// other case too: a name found so that is not listed itself says it folds;
// one not found, or a pair listed side by side, that it does not.
std::optional<bool> found_in_other_case(int dir, const std::set<std::string>& names,
                                        const std::set<std::string>& asked) {
  for (const std::string& name : asked) {
    const std::string other = other_case(name);
    if (other == name) continue;
    if (names.contains(other)) return false;
    struct stat st {};
    if (::fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
  }
  return std::nullopt;
}

}  // namespace

bool folds_case(const std::filesystem::path& dir) {
  std::filesystem::path at = dir.empty() ? "." : dir;
  std::error_code ec;
  while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
  const std::filesystem::path real = std::filesystem::canonical(at.empty() ? "." : at, ec);
  if (ec) return true;
  const FileDescriptor fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return true;
  int attributes = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0 && (attributes & FS_CASEFOLD_FL) != 0) {
    return true;
  }
  const std::set<std::string> names = names_in(fd.get());
  if (auto told = found_in_other_case(fd.get(), names, names)) return *told;
  const FileDescriptor parent(
      ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat here {};
  struct stat above {};
  if (parent.get() < 0 || ::fstat(fd.get(), &here) != 0 || ::fstat(parent.get(), &above) != 0 ||
      here.st_dev != above.st_dev) {
    return true;
  }
  return found_in_other_case(parent.get(), names_in(parent.get()), {real.filename().string()})
      .value_or(true);
}

Result<void> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    if (parent != dir) {
      if (auto made = make_directories(parent); !made) return made;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      error = errno;
    }
  }
  // Someone else may have made it meanwhile; only a directory will do.
  if (names_directory(dir)) return {};
  return io_failure(error);
}

Result<void> write_whole_file(const std::filesystem::path& file, std::string_view bytes,
                              FileMode mode, Durability durability) {
  const bool private_file = mode == FileMode::owner_only;
  auto opened = open_regular(file, O_WRONLY | O_CREAT, private_file ? 0600 : 0666);
  if (!opened) return opened.failure();
  FileDescriptor fd = std::move(*opened);
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_io_error());
  // An existing token file may carry wider bits; narrow them while it is
  // still empty, so nobody else can ever read the new tokens.
  if (private_file && ::fchmod(fd.get(), 0600) != 0) return fail(last_io_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  const bool on_disk = durability == Durability::on_disk;
  if (on_disk && ::fsync(fd.get()) != 0) return fail(last_io_error());
  if (!fd.close()) return fail(last_io_error());
  return on_disk ? sync_directory_of(file) : Result<void>{};
}

Result<void> sync_file_system(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return fail(last_io_error());
  return {};
}

Result<std::string> read_file_contents(const std::filesystem::path& file) {
  auto opened = open_regular(file, O_RDONLY);
  if (!opened) return opened.failure();
  FileDescriptor fd = std::move(*opened);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  auto content = read_file_contents(file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace support

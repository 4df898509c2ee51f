#include "local_state/extraction/staged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "local_state/extraction/perturb.hpp"
#include "local_state/extraction/plan.hpp"

namespace launcher::install::extraction {

namespace {

std::uint64_t free_space(const struct statvfs& info) {
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace

std::uint64_t free_space(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return 0;
  return free_space(info);
}

// While the entry's directory is still to be made, the file is made in the
// nearest one above it inside the destination: the directories made later
// inherit their group and default ACL from it just as the file does. Only a
// few levels up are tried, each by its whole path: an entry further from
// its directory's being made goes through chunks.
std::optional<StagedFile> StagedFile::make(const std::string& top, const std::string& name,
                                           std::uint64_t size) {
  constexpr int LEVELS_UP = 8;
  std::string dir = top + name;
  // An existing file is truncated and written in place, not replaced.
  struct stat existing {};
  if (guard(Point::nothing_at_name, ::lstat(dir.c_str(), &existing) == 0, false)) {
    return std::nullopt;
  }
  int fd = -1;
  for (int level = 0; fd < 0; ++level) {
    std::size_t slash = dir.rfind('/');
    if (guard(Point::levels_up, level == LEVELS_UP, false) || slash == std::string::npos ||
        guard(Point::inside_destination, slash + 1 < top.size(), false)) {
      return std::nullopt;
    }
    dir.resize(std::max<std::size_t>(slash, 1));
    // The room is known before the file is made, so that none is made, even
    // for a moment, where it would not fit.
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    const std::uint64_t free = free_space(info);
    // Compared so that a declared size near 2^64 cannot wrap the sum.
    const bool short_of_room =
        guard(Point::room_cannot_wrap, free < STAGING_ROOM || free - STAGING_ROOM < size,
              free < STAGING_ROOM + size);
    if (guard(Point::room_to_make, short_of_room, false)) return std::nullopt;
    fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (guard(Point::refusal_ends_search, fd < 0 && errno != ENOENT, false)) return std::nullopt;
  }
  return StagedFile(fd);
}

StagedFile::StagedFile(StagedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool StagedFile::room_to_link() const {
  return guard(Point::room_to_link, free_space(fd_) >= STAGING_ROOM, true);
}

int StagedFile::link(const std::string& path) {
  std::string source = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return errno;
  }
  ::close(std::exchange(fd_, -1));
  return 0;
}

}  // namespace launcher::install::extraction

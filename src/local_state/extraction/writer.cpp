#include "local_state/extraction/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "local_state/extraction/perturb.hpp"
#include "local_state/extraction/unpacking.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"

namespace launcher::install::extraction {

namespace {

bool is_marker(std::string_view component, bool folds_case) {
  if (!folds_case) return component == VERSION_MARKER_NAME;
  return std::ranges::equal(component, VERSION_MARKER_NAME, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

// A backslash is an ordinary character; "a/../b" is fine since it never
// leaves the top.
bool is_usable_name(std::string_view name, bool folds_case) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  long depth = 0;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view component = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      if (depth == 0 && is_marker(component, folds_case)) return false;
      ++depth;
    }
  }
  return true;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

support::Result<void> Writer::make_directory(const std::string& name) {
  return make_directories(destination_ + name);
}

// A FIFO or socket at the entry's path fails the entry, as at the
// launcher's own files, rather than holding the install; a device the
// player linked there takes the entry's data.
support::Result<support::FileDescriptor> Writer::open_file(const std::string& name) {
  std::string path = destination_ + name;
  if (auto made = make_parents(path); !made) return made.failure();
  // Most entries are new files, and one made here can be nothing but a
  // regular file: the checks of what is found at a path are for the rest.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); fd >= 0) {
    return support::FileDescriptor(fd);
  }
  return support::open_unless_fifo(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

support::Result<void> Writer::close_file(support::FileDescriptor fd,
                                         support::Result<void> outcome) {
  start_writeback(fd.get());
  if (!fd.close() && outcome) outcome = support::last_io_failure();
  return outcome;
}

Writer::Linked Writer::link(StagedFile& file, const std::string& name) {
  if (guard(Point::room_checked_before_link, !file.room_to_link(), false)) return Linked::no_room;
  std::string path = destination_ + name;
  if (!make_parents(path)) return Linked::no;
  start_writeback(file.fd());
  const int refused = file.link(path);
  if (refused == 0) return Linked::yes;
  return guard(Point::taken_name_via_chunks, refused == EEXIST, false) ? Linked::no
                                                                       : Linked::unable;
}

support::Result<void> Writer::make_parents(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && path.compare(0, slash, known_parent_) != 0) {
    std::string parent = path.substr(0, slash);
    if (auto made = make_directories(parent); !made) return made;
    known_parent_ = std::move(parent);
  }
  return {};
}

// `dir` (the top and a name below it) and whatever it needs above it, with
// the answers support::make_directories gives, but in linear time and
// memory however deep: when more than the last level is missing, the levels
// are made walking down from the top, rather than each by its whole path.
support::Result<void> Writer::make_directories(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error == ENOENT) {
    return walk_down(dir.size() > destination_.size()
                         ? std::string_view(dir).substr(destination_.size())
                         : std::string_view{});
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return support::io_failure(error);
}

// Every level of `below` (a name below the top) made or found, from the top
// down, each made and then opened as the one to go on from. A level that
// cannot be opened as a directory fails with what making it said, or with
// what opening it said if making it worked.
support::Result<void> Writer::walk_down(std::string_view below) {
  if (!top_fd_) {
    int fd = AT_FDCWD;
    if (!destination_.empty()) {
      if (auto made = support::make_directories(destination_); !made) return made;
      fd = ::open(destination_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return support::last_io_failure();
    }
    top_fd_.emplace(fd);
  }
  support::FileDescriptor level;
  std::string component;
  while (!below.empty()) {
    std::size_t slash = below.find('/');
    component.assign(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view{} : below.substr(slash + 1);
    if (component.empty()) continue;
    const int above = level.get() >= 0 ? level.get() : top_fd_->get();
    const int made = ::mkdirat(above, component.c_str(), 0777) == 0 ? 0 : errno;
    support::FileDescriptor next(
        ::openat(above, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return support::io_failure(made != 0 ? made : errno);
    level = std::move(next);
  }
  return {};
}

// When the caller waits for the disk at the end, a finished file's data
// starts on its way there now, while the rest is still being unpacked, so
// that the wait is mostly for what is already under way. Otherwise it
// would only compete with the unpacking.
void Writer::start_writeback(int fd) const {
  if (writeback_) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace launcher::install::extraction

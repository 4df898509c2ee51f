#include "local_state/extract_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/io_error.hpp"

namespace launcher::install::extraction {

// A backslash is an ordinary character; "a/../b" is fine since it never
// leaves the top.
bool is_safe_name(std::string_view name) {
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
      ++depth;
    }
  }
  return true;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

support::Result<void> Writer::make_directory(const std::string& name) {
  return support::make_directories(top_ + name);
}

int Writer::open_file(const std::string& name) {
  std::string path = top_ + name;
  if (!make_parents(path)) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) error_ = support::last_io_error();
  return fd;
}

support::Result<void> Writer::close_file(int fd, support::Result<void> outcome) {
  start_writeback(fd);
  if (::close(fd) != 0 && outcome) outcome = support::fail(support::last_io_error());
  return outcome;
}

Writer::Linked Writer::link(StagedFile& file, const std::string& name) {
  if (!file.room_to_link()) return Linked::no_room;
  std::string path = top_ + name;
  if (!make_parents(path)) return Linked::no;
  start_writeback(file.fd());
  return file.link(path) ? Linked::yes : Linked::no;
}

bool Writer::make_parents(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && path.compare(0, slash, known_parent_) != 0) {
    std::string parent = path.substr(0, slash);
    if (auto made = support::make_directories(parent); !made) {
      error_ = made.failure().message;
      return false;
    }
    known_parent_ = std::move(parent);
  }
  return true;
}

// When the caller waits for the disk at the end, a finished file's data
// starts on its way there now, while the rest is still being unpacked, so
// that the wait is mostly for what is already under way. Otherwise it
// would only compete with the unpacking.
void Writer::start_writeback(int fd) const {
  if (writeback_) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace launcher::install::extraction

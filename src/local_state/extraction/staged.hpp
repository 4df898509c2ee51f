#pragma once
// An unnamed file (O_TMPFILE) that an entry is decoded into ahead of the
// writer, in the directory the entry goes to: it links itself in under the
// entry's name once complete, which makes the file appear whole in one
// step, or vanishes when dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace launcher::install::extraction {

// Free bytes on the file system of `fd`, for an unprivileged writer.
std::uint64_t free_space(int fd);

class StagedFile {
 public:
  // One for the entry `name` below `top` (which ends in '/'), on a file
  // system with ample room for its `size` bytes; none when something is
  // already there under that name or no unnamed file can be made.
  static std::optional<StagedFile> make(const std::string& top, const std::string& name,
                                        std::uint64_t size);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_; }
  // With less free space than `staging_room`, one worker might have run
  // out of space where the unnamed files did not: they are not linked then.
  bool room_to_link() const;
  // Links it in at `path`, whose directory exists; 0 once it is there,
  // after which it is a file like any other and this one is empty, else
  // the error number of the refusal.
  int link(const std::string& path);

 private:
  explicit StagedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace launcher::install::extraction

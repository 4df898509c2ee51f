#pragma once
// The writer: the one part of the extraction that touches the destination,
// on the calling thread only, one entry after another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local_state/extraction/staged.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

namespace launcher::install::extraction {

// Usable names stay below the destination when joined to it: no NUL, not
// absolute, and no ".." that climbs above the top. Nor do they reach the
// version marker at the top, as the entry itself or as a directory on its
// way: by its very name, or by any case of it where the destination
// `folds_case` (support/files.hpp).
bool is_usable_name(std::string_view name, bool folds_case);
bool is_directory_name(std::string_view name);

class Writer {
 public:
  // `writeback`: the caller waits for the disk at the end.
  Writer(std::string destination, bool writeback)
      : destination_(std::move(destination)), writeback_(writeback) {}

  support::Result<void> make_directory(const std::string& name);
  // The entry's output file, created or truncated, and its parents.
  support::Result<support::FileDescriptor> open_file(const std::string& name);
  // Closes a file opened above once all of it is written.
  support::Result<void> close_file(support::FileDescriptor fd, support::Result<void> outcome);

  // no: the name is taken; no_room: too little free space to link now;
  // unable: refused otherwise, as it would be for any later file.
  enum class Linked { yes, no, no_room, unable };
  // Puts a complete unnamed file in place under the entry's name.
  Linked link(StagedFile& file, const std::string& name);

 private:
  support::Result<void> make_parents(const std::string& path);
  support::Result<void> make_directories(const std::string& dir);
  support::Result<void> walk_down(std::string_view below);
  void start_writeback(int fd) const;

  std::string destination_;
  const bool writeback_;
  // The top, once a walk down from it was needed (AT_FDCWD for an empty one).
  std::optional<support::FileDescriptor> top_fd_;
  // The last parent directory made sure of: entries of one directory
  // usually come together, and nothing extraction does can remove a
  // directory again.
  std::string known_parent_;
};

}  // namespace launcher::install::extraction

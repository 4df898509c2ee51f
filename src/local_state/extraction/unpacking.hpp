#pragma once
// What callers of the extraction and its inner parts both speak of: how an
// unpacking goes, and the one name in the game directory it never writes.

#include <functional>
#include <string_view>

#include "support/result.hpp"

namespace launcher::install {

// The version marker's name in the game directory. Only the launcher writes
// it: an entry that would land there, or below it as if it were a
// directory, however its path is spelt (and in any case, on a disk that
// folds case), is skipped as unsafely named entries are.
inline constexpr std::string_view VERSION_MARKER_NAME = "installed_version.json";

// What an unpacking may do beyond writing the files.
struct Unpacking {
  // The archive file is thrown away afterwards (the download's unnamed
  // file): the parts already unpacked are given back to the file system
  // and read as zeros from then on.
  bool discard_read_archive = false;
  // The caller waits for the disk afterwards: each file is started on its
  // way there once it is written, rather than all of it at the end.
  bool start_writeback = false;
  // Asked once, on the calling thread, just before the first change to the
  // destination (a game started while the archive was on its way): a
  // failure ends the unpacking there with that text, nothing changed.
  std::function<support::Result<void>()> before_writing;
};

}  // namespace launcher::install

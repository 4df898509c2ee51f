#pragma once
// Whole-file reads and writes and directory creation, reporting failures with
// the one I/O error text.

#include <sys/types.h>
#include <sys/uio.h>

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace support {

enum class FileMode {
  standard,    // 0666 before the umask; an existing file keeps its bits
  owner_only,  // 0600, also on an existing file, before any byte is written
};

enum class Durability {
  cached,   // on disk whenever the system writes it back
  on_disk,  // the bytes and the file's name are on disk before success
};

// Opens `file` with `flags` (and `mode` when it is created) as a regular
// file only: someone may have put a FIFO, a socket or a device where one
// of our files goes, and the open neither waits for the other end nor
// goes through. A directory is "Is a directory", anything else but a
// regular file "Invalid argument"; the descriptor is blocking and closed
// on exec.
Result<FileDescriptor> open_regular(const std::filesystem::path& file, int flags, mode_t mode = 0);

// A directory's listing over `fd`, which it takes over: closed with it, or
// at once when it cannot be listed (empty then). A negative `fd` gives an
// empty one.
using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
Listing open_listing(int fd);

// Writes all of `pieces` to `fd`, in order: a short write goes on where it
// stopped, an interrupted one is made again. `done` counts the bytes
// written and the call begins after the first `done` of them, so that a
// caller who made room after a failure goes on where it failed. With `at`,
// the bytes go to that offset (plus `done`) and the file's position stays.
// A failure carries its errno; a write that takes nothing fails as "write
// zero", with none.
Result<void> write_all(int fd, std::span<const iovec> pieces, std::size_t& done,
                       std::optional<std::uint64_t> at = std::nullopt);
// All of `bytes`, from the file's position.
Result<void> write_all(int fd, std::string_view bytes);

// The same, but only what would hold a write up is refused: a FIFO (with
// no reader "No such device or address", with one "Invalid argument") and
// a socket (the former). A device opens as a plain open opens it: a
// player's link to /dev/null, to switch a file off, takes its data.
Result<FileDescriptor> open_unless_fifo(const std::filesystem::path& file, int flags,
                                        mode_t mode = 0);

// Whether names in `dir` are looked up regardless of case (a FAT or exFAT
// disk, a casefolded directory). While `dir` does not exist, the nearest
// directory above it answers, as `dir` would be made there. Told by the
// casefold attribute, else by one of its names looked up in another case,
// else by its own name looked up so in its parent on the same disk; an
// empty directory at the top of a disk tells nothing and counts as one
// that folds.
bool folds_case(const std::filesystem::path& dir);

// Creates `dir` and every missing parent (0777 before the umask). An existing
// directory is fine; anything else in the way is EEXIST.
Result<void> make_directories(const std::filesystem::path& dir);

// Replaces the content of `file` with `bytes`: create or truncate, then
// write everything, straight into the final file. Anything but a regular
// file there (a FIFO, a device) fails at once: it is neither waited for nor
// written to.
Result<void> write_whole_file(const std::filesystem::path& file, std::string_view bytes,
                              FileMode mode = FileMode::standard,
                              Durability durability = Durability::cached);

// Everything written to the file system that holds `dir` and not yet on
// disk is written back before this returns.
Result<void> sync_file_system(const std::filesystem::path& dir);

// The whole content, or the I/O error text of why it cannot be had; a
// directory is "Is a directory", anything else but a regular file "Invalid
// argument", without waiting for it.
Result<std::string> read_file_contents(const std::filesystem::path& file);

// The whole content, or nothing when the file cannot be opened or read or
// is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

}  // namespace support

#pragma once
// Whole-file reads and writes and directory creation, reporting failures with
// the one I/O error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

enum class FileMode {
  standard,    // 0666 before the umask; an existing file keeps its bits
  owner_only,  // 0600, also on an existing file, before any byte is written
};

// Creates `dir` and every missing parent (0777 before the umask). An existing
// directory is fine; anything else in the way is EEXIST.
Result<void> make_directories(const std::filesystem::path& dir);

// Replaces the content of `file` with `bytes`: create or truncate, then
// write everything, straight into the final file.
Result<void> write_whole_file(const std::filesystem::path& file, std::string_view bytes,
                              FileMode mode = FileMode::standard);

// The whole content, or the I/O error text of why it cannot be had (a
// directory, say, opens but cannot be read).
Result<std::string> read_file_contents(const std::filesystem::path& file);

// The whole content, or nothing when the file cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

}  // namespace support

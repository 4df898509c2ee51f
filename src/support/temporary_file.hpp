#pragma once
// A file of our own in a directory that others may write to: it has no name
// there, so nothing anyone put in that directory is followed or replaced,
// and it goes away once closed, however the process ends.

#include <filesystem>
#include <string_view>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace support {

// An unnamed file in `dir`, open for reading and writing. Where the file
// system cannot make one, a new name (`stem` and six random characters) is
// made exclusively and removed at once.
Result<FileDescriptor> anonymous_file(const std::filesystem::path& dir, std::string_view stem);

// That fallback on its own.
Result<FileDescriptor> unlinked_file(const std::filesystem::path& dir, std::string_view stem);

}  // namespace support

#pragma once
// Unpacking the build archive into the game directory.

#include <filesystem>
#include <string_view>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace zip {
class Archive;
}

namespace launcher::install {

// The version marker's name in the game directory. Only the launcher writes
// it: an entry that would land there, or below it as if it were a
// directory, however spelt, is skipped as unsafely named entries are.
inline constexpr std::string_view version_marker_name = "installed_version.json";

// Unpacks every safely named entry of the archive below `destination`.
support::Result<void> extract_zip(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination);

// What an unpacking may do beyond writing the files.
struct Unpacking {
  // The archive file is thrown away afterwards (the download's unnamed
  // file): the parts already unpacked are given back to the file system
  // and read as zeros from then on.
  bool use_up_archive = false;
  // The caller waits for the disk afterwards: each file is started on its
  // way there once it is written, rather than all of it at the end.
  bool bound_for_disk = false;
};

// The same for an archive already open, read through that descriptor.
support::Result<void> extract_zip(support::FileDescriptor archive,
                                  const std::filesystem::path& destination, Unpacking how);

// The same on an archive already open, with `workers` threads decoding
// while the calling thread writes (1: the calling thread does it all).
// What is left on disk does not depend on the number.
support::Result<void> extract_archive(zip::Archive& archive,
                                      const std::filesystem::path& destination, unsigned workers,
                                      Unpacking how = {});

// The processors this process may run on (its CPU affinity), at least 1.
unsigned extraction_workers();

}  // namespace launcher::install

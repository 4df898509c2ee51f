#pragma once
// Unpacking the build archive into the game directory.

#include <filesystem>

#include "local_state/extraction/unpacking.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

namespace zip {
class Archive;
}

namespace launcher::install {

// Unpacks every safely named entry of the archive below `destination`.
support::Result<void> extract_zip(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination);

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

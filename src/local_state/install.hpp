#pragma once
// The game directory, its version marker, the unpacked build, the session
// hand-off file and the start of the game.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "shell/app_handle.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "zip/file.hpp"

namespace zip {
class Archive;
}

namespace launcher::install {

support::Result<std::filesystem::path> game_install_dir(shell::AppHandle& app);
std::optional<std::string> read_installed_version(const std::filesystem::path& game_dir);
support::Result<void> write_installed_version(const std::filesystem::path& game_dir,
                                              std::string_view version);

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

// Fails with the I/O error text of ETXTBSY while game_dir/Korrin is being
// run: an install would rewrite the game under it and then stop at the
// executable. Any other answer, a missing file among them, is no reason
// not to install.
support::Result<void> check_game_not_running(const std::filesystem::path& game_dir);

support::Result<void> write_game_session(const std::filesystem::path& game_dir,
                                         const AuthTokens& tokens);
// Starts game_dir/Korrin as an independent process.
support::Result<void> launch_game(const std::filesystem::path& game_dir);

}  // namespace launcher::install

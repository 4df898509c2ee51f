#pragma once
// The game directory, its version marker, the unpacked build, the session
// hand-off file and the start of the game.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "shell/app_handle.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "zip/file.hpp"

namespace launcher::install {

support::Result<std::filesystem::path> game_install_dir(shell::AppHandle& app);
std::optional<std::string> read_installed_version(const std::filesystem::path& game_dir);
support::Result<void> write_installed_version(const std::filesystem::path& game_dir,
                                              std::string_view version);

// Unpacks every safely named entry of the archive below `destination`.
support::Result<void> extract_zip(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination);
// The same for an archive already open, read through that descriptor (the
// download's unnamed file).
support::Result<void> extract_zip(support::FileDescriptor archive,
                                  const std::filesystem::path& destination);

// Entry data goes to disk through one buffer of this size.
inline constexpr std::size_t kCopyBufferSize = std::size_t{8} * 1024;

namespace detail {
// The same with another buffer size, for the benchmark that shows what the size costs.
support::Result<void> extract_zip(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination,
                                  std::size_t copy_buffer_size);
support::Result<void> extract_zip(zip::File archive, const std::filesystem::path& destination,
                                  std::size_t copy_buffer_size);
}  // namespace detail

support::Result<void> write_game_session(const std::filesystem::path& game_dir,
                                         const AuthTokens& tokens);
// Starts game_dir/Korrin as an independent process.
support::Result<void> launch_game(const std::filesystem::path& game_dir);

}  // namespace launcher::install

#pragma once
// The game directory, its version marker, the session hand-off file and
// the start of the game.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The install command reaches the extraction through this header too.
#include "local_state/extract.hpp"
#include "records/records.hpp"
#include "shell/app_handle.hpp"
#include "support/result.hpp"

namespace launcher::install {

support::Result<std::filesystem::path> game_install_dir(shell::AppHandle& app);
std::optional<std::string> read_installed_version(const std::filesystem::path& game_dir);
support::Result<void> write_installed_version(const std::filesystem::path& game_dir,
                                              std::string_view version);

// Fails with the I/O error text of ETXTBSY while game_dir/Korrin is being
// run, or while any process of this user runs from the game directory
// (running.hpp): an install would rewrite the game under it. Any other
// answer, a missing file among them, is no reason not to install. Changes
// nothing; it blocks for as long as reading /proc takes.
support::Result<void> check_game_not_running(const std::filesystem::path& game_dir);

support::Result<void> write_game_session(const std::filesystem::path& game_dir,
                                         const AuthTokens& tokens);
// Starts game_dir/Korrin as an independent process.
support::Result<void> launch_game(const std::filesystem::path& game_dir);

}  // namespace launcher::install

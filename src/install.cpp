/*
 * Answers the game-installation calls without using their arguments: those returning a Result fail
 * with a fixed message, and the version query returns nullopt, the same answer a caller gets when
 * no version is recorded.
 */
#include "install.hpp"

namespace launcher::install {

using support::fail;

support::Result<std::filesystem::path> game_install_dir(shell::AppHandle&) {
  return fail("the game directory is not built yet");
}
std::optional<std::string> read_installed_version(const std::filesystem::path&) { return std::nullopt; }
support::Result<void> write_installed_version(const std::filesystem::path&, std::string_view) {
  return fail("the version marker is not built yet");
}
support::Result<void> write_game_session(const std::filesystem::path&, const AuthTokens&) {
  return fail("the session hand-off is not built yet");
}
support::Result<void> launch_game(const std::filesystem::path&) {
  return fail("the game launch is not built yet");
}

}  // namespace launcher::install

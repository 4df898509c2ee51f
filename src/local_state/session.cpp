/*
 * Keeps the player's sign-in tokens in one JSON file under the app data directory, so a later
 * launch can reuse them. Save, load and clear all get the location from the same path function, so
 * they cannot drift apart.
 */
#include "local_state/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/io_error.hpp"
#include "support/json.hpp"

namespace launcher::session {

using support::fail;

support::Result<std::filesystem::path> launcher_session_path(shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return dir;
  // Runs for loads and clears too, so even a first read can create the directory.
  if (auto made = support::make_directories(*dir); !made) return made.failure();
  return *dir / "launcher_session.json";
}

std::optional<AuthTokens> load_launcher_session(shell::AppHandle& app) {
  // Whatever is wrong with the file, the player simply signs in again.
  const auto path = launcher_session_path(app);
  if (!path) return std::nullopt;
  const auto text = support::read_whole_file(*path);
  if (!text) return std::nullopt;
  // Values come back in key order: index 0 is access, index 1 is refresh.
  auto record = support::read_string_record(*text, {"access", "refresh"});
  if (!record) return std::nullopt;
  auto& values = *record;
  return AuthTokens{std::move(values[0]), std::move(values[1])};
}

support::Result<void> save_launcher_session(shell::AppHandle& app, const AuthTokens& tokens) {
  const auto path = launcher_session_path(app);
  if (!path) return fail(path.error());
  return support::write_whole_file(*path, to_json(tokens), support::FileMode::owner_only);
}

support::Result<void> clear_launcher_session(shell::AppHandle& app) {
  const auto path = launcher_session_path(app);
  if (!path) return fail(path.error());
  struct stat st {};
  // A missing file counts as already cleared, so a repeated call succeeds.
  if (::stat(path->c_str(), &st) != 0) return {};
  if (::unlink(path->c_str()) != 0) return fail(support::last_io_error());
  return {};
}

}  // namespace launcher::session

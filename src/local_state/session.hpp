#pragma once
// The remembered session: launcher_session.json in the application data directory.

#include <filesystem>
#include <optional>

#include "records/records.hpp"
#include "shell/app_handle.hpp"
#include "support/result.hpp"

namespace launcher::session {

support::Result<std::filesystem::path> launcher_session_path(shell::AppHandle& app);
std::optional<AuthTokens> load_launcher_session(shell::AppHandle& app);
support::Result<void> save_launcher_session(shell::AppHandle& app, const AuthTokens& tokens);
support::Result<void> clear_launcher_session(shell::AppHandle& app);

}  // namespace launcher::session

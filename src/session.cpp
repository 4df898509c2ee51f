/*
 * Answers the session calls without touching the disk: loading yields no tokens, while the path,
 * save and clear calls return a failure that the caller has to handle.
 */
#include "session.hpp"

namespace launcher::session {

using support::fail;

support::Result<std::filesystem::path> launcher_session_path(shell::AppHandle&) {
  return fail("the session store is not built yet");
}
std::optional<AuthTokens> load_launcher_session(shell::AppHandle&) { return std::nullopt; }
support::Result<void> save_launcher_session(shell::AppHandle&, const AuthTokens&) {
  return fail("the session store is not built yet");
}
support::Result<void> clear_launcher_session(shell::AppHandle&) {
  return fail("the session store is not built yet");
}

}  // namespace launcher::session

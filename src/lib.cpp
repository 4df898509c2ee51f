#include "lib.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "api_client/api_client.hpp"
#include "local_state/install.hpp"
#include "local_state/session.hpp"

namespace launcher {

namespace asio = boost::asio;
using support::fail;

namespace {

// $TMPDIR, or /tmp when it is unset. An empty TMPDIR would put the archive
// in whatever the working directory is, so it counts as unset.
std::filesystem::path temporary_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

// --- taking arguments -------------------------------------------------------

Result<AuthTokens> tokens_arg(const shell::CommandCall& call, std::string_view key) {
  const auto value = shell::find_argument(call, key);
  if (!value) return fail(value.error());
  // The first dereference opens the Result, the second reaches the JSON value. A conversion error
  // is wrapped with the command and argument name, while a lookup error above is passed on as it
  // came.
  auto tokens = auth_tokens_from_json(**value, shell::keys_repeated_in(call, key));
  if (!tokens) return fail(shell::invalid_argument_error(call.name, key, tokens.error()));
  return tokens;
}

// --- answering --------------------------------------------------------------

void answer(shell::CommandCall& call, const Result<void>& result) {
  // Success without a value is answered with JSON null. Overload resolution prefers this function
  // to the template below for Result<void>, which has no value to give to to_json.
  if (result) {
    call.responder->resolve("null");
  } else {
    call.responder->reject(result.error());
  }
}

template <class T>
void answer(shell::CommandCall& call, const Result<T>& result) {
  if (result) {
    call.responder->resolve(to_json(*result));
  } else {
    call.responder->reject(result.error());
  }
}

// --- the table ----------------------------------------------------------------

void run_load_saved_session(shell::CommandCall& call) {
  const auto tokens = load_saved_session(*call.app);
  // Having no saved session is a normal answer, null, and not a rejection.
  call.responder->resolve(tokens ? to_json(*tokens) : "null");
}

void run_save_saved_session(shell::CommandCall& call) {
  auto tokens = tokens_arg(call, "tokens");
  if (!tokens) return call.responder->reject(tokens.error());
  answer(call, save_saved_session(*call.app, *tokens));
}

void run_sign_out(shell::CommandCall& call) { answer(call, sign_out(*call.app)); }

void run_launch_game(shell::CommandCall& call) {
  auto tokens = tokens_arg(call, "tokens");
  if (!tokens) return call.responder->reject(tokens.error());
  answer(call, launch_game(*call.app, *tokens));
}

// The asynchronous ones take their arguments inside the task, as the page's
// call reaches them; the call is theirs until they answer it.
asio::awaitable<void> task_login(shell::CommandCall call) {
  auto username = shell::string_argument(call, "username");
  if (!username) co_return call.responder->reject(username.error());
  auto password = shell::string_argument(call, "password");
  if (!password) co_return call.responder->reject(password.error());
  // Calling the body only creates the awaitable; it starts when awaited. Awaitables are move-only,
  // hence the std::move on the named one.
  auto signing_in = login(std::move(*username), std::move(*password));
  answer(call, co_await std::move(signing_in));
}

asio::awaitable<void> task_check_update(shell::CommandCall call) {
  auto token = shell::string_argument(call, "accessToken");
  if (!token) co_return call.responder->reject(token.error());
  // The body keeps the AppHandle by reference across its network wait, so the handle has to
  // outlive this task.
  auto checking = check_update(*call.app, std::move(*token));
  answer(call, co_await std::move(checking));
}

asio::awaitable<void> task_download_and_install(shell::CommandCall call) {
  auto token = shell::string_argument(call, "accessToken");
  if (!token) co_return call.responder->reject(token.error());
  auto installing = download_and_install(*call.app, std::move(*token));
  answer(call, co_await std::move(installing));
}

// Each row sets exactly one of the two pointers. dispatch tests as_task and otherwise calls
// at_once unchecked, so a row with neither would call through null.
struct Command {
  std::string_view name;
  void (*at_once)(shell::CommandCall&);
  asio::awaitable<void> (*as_task)(shell::CommandCall);
};

// The size follows the rows, so a new command is one row and nothing else here.
constexpr auto COMMANDS = std::to_array<Command>({
    {"login", nullptr, task_login},
    {"load_saved_session", run_load_saved_session, nullptr},
    {"save_saved_session", run_save_saved_session, nullptr},
    {"sign_out", run_sign_out, nullptr},
    {"check_update", nullptr, task_check_update},
    {"download_and_install", nullptr, task_download_and_install},
    {"launch_game", run_launch_game, nullptr},
});

}  // namespace

bool dispatch(shell::CommandCall& call) {
  for (const auto& command : COMMANDS) {
    if (command.name != call.name) continue;
    if (command.as_task != nullptr) {
      auto& runtime = call.app->runtime();
      runtime.spawn(command.as_task(std::move(call)));
    } else {
      command.at_once(call);
    }
    return true;
  }
  return false;
}

// --- bodies -------------------------------------------------------------------

asio::awaitable<Result<AuthTokens>> login(std::string username, std::string password,
                                          api_client::Service service) {
  auto reply =
      co_await api_client::login(std::move(username), std::move(password), std::move(service));
  if (!reply) co_return reply.failure();
  co_return AuthTokens{std::move(reply->access), std::move(reply->refresh)};
}

std::optional<AuthTokens> load_saved_session(AppHandle& app) {
  return session::load_launcher_session(app);
}

Result<void> save_saved_session(AppHandle& app, const AuthTokens& tokens) {
  return session::save_launcher_session(app, tokens);
}

Result<void> sign_out(AppHandle& app) { return session::clear_launcher_session(app); }

asio::awaitable<Result<UpdateStatus>> check_update(AppHandle& app, std::string access_token,
                                                   api_client::Service service) {
  // The service first: when it cannot be reached, no directory is created.
  auto latest = co_await api_client::latest_version(std::move(access_token), std::move(service));
  if (!latest) co_return latest.failure();
  auto game_dir = install::game_install_dir(app);
  if (!game_dir) co_return game_dir.failure();
  const auto installed = install::read_installed_version(*game_dir);
  const bool up_to_date = installed.has_value() && *installed == latest->version;
  co_return UpdateStatus{std::move(latest->version), up_to_date};
}

asio::awaitable<Result<void>> download_and_install(AppHandle& app, std::string access_token,
                                                   api_client::Service service) {
  auto game_dir = install::game_install_dir(app);
  if (!game_dir) co_return game_dir.failure();
  // This version is the one recorded at the end, whatever the service
  // publishes while the download runs.
  std::string token_copy = access_token;
  api_client::Service service_copy = service;
  auto latest = co_await api_client::latest_version(std::move(token_copy), std::move(service_copy));
  if (!latest) co_return latest.failure();
  // A running game cannot be replaced whole: the player learns so before
  // waiting for a download, and the old build stays as it is. Reading
  // every process's files in /proc is not for an asynchronous worker.
  auto look = [game = *game_dir] { return install::check_game_not_running(game); };
  std::string look_name = "check_game_not_running";
  auto idle = co_await app.runtime().run_blocking(std::move(look_name), look);
  if (!idle) co_return idle.failure();
  std::filesystem::path tmp = temporary_directory();
  auto downloaded = co_await api_client::download_build_to_file(app, std::move(access_token),
                                                                std::move(tmp), std::move(service));
  if (!downloaded) co_return downloaded.failure();
  // The extraction reads the very file the download wrote: it has no name
  // anyone could swap, and closing it (the job's end) removes it. The
  // version is recorded only once the files are on disk. A game started
  // while the archive was on its way is looked for again just before the
  // first file changes.
  auto extract = [archive = std::move(*downloaded), game = *game_dir, look]() mutable {
    install::Unpacking how{
        .discard_read_archive = true, .start_writeback = true, .before_writing = look};
    return install::extract_zip(std::move(archive), game, std::move(how));
  };
  std::string job_name = "extract_zip";
  auto extracted = co_await app.runtime().run_blocking(std::move(job_name), std::move(extract));
  if (!extracted) co_return extracted.failure();
  // Waiting for the disk may take seconds: not on an asynchronous worker.
  auto record = [game = *game_dir, version = latest->version] {
    return install::write_installed_version(game, version);
  };
  std::string record_name = "write_installed_version";
  auto recorded = co_await app.runtime().run_blocking(std::move(record_name), std::move(record));
  if (!recorded) co_return recorded.failure();
  co_return Result<void>{};
}

Result<void> launch_game(AppHandle& app, const AuthTokens& tokens) {
  auto game_dir = install::game_install_dir(app);
  if (!game_dir) return game_dir.failure();
  // The session file has to be in place before the game starts, so a failed write means no launch.
  if (auto written = install::write_game_session(*game_dir, tokens); !written) return written;
  return install::launch_game(*game_dir);
}

}  // namespace launcher

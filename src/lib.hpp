#pragma once
// The launcher's page commands and the dispatcher that routes to them.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/api_client.hpp"
#include "records/records.hpp"
#include "shell/command.hpp"
#include "support/result.hpp"

namespace launcher {

template <class T>
using Result = support::Result<T>;
using shell::AppHandle;

// The command dispatcher installed as the shell's page-command handler.
bool dispatch(shell::CommandCall& call);

// Command bodies.
// `service` exists for tests; the dispatcher always uses the compiled-in one.
boost::asio::awaitable<Result<AuthTokens>> login(std::string username, std::string password,
                                                 api_client::Service service = {});
std::optional<AuthTokens> load_saved_session(AppHandle& app);
Result<void> save_saved_session(AppHandle& app, const AuthTokens& tokens);
Result<void> sign_out(AppHandle& app);
boost::asio::awaitable<Result<UpdateStatus>> check_update(AppHandle& app, std::string access_token,
                                                          api_client::Service service = {});
boost::asio::awaitable<Result<void>> download_and_install(AppHandle& app, std::string access_token,
                                                          api_client::Service service = {});
Result<void> launch_game(AppHandle& app, const AuthTokens& tokens);

}  // namespace launcher

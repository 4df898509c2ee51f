// korrin-dev-service: the launcher's account and build service for the demo
// and the end-to-end tests, on the loopback interface only.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "accounts.hpp"
#include "options.hpp"
#include "server.hpp"
#include "shell/runtime.hpp"
#include "support/files.hpp"
#include "tokens.hpp"
#include "util.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int complain(const std::string& text, int status) {
  std::fprintf(stderr, "korrin-dev-service: %s\n", text.c_str());
  return status;
}

// Adds or replaces one account; the password comes on standard input so that
// it shows in no process list or shell history.
int add_account(const dev_service::Options& options) {
  const std::string& username = options.add_account->first;
  const std::string& email = options.add_account->second;
  if (username.empty()) return complain("the user name is empty", 1);
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return complain("no password on standard input", 1);

  std::vector<dev_service::Account> accounts;
  std::error_code ec;
  if (std::filesystem::exists(options.accounts, ec)) {
    auto loaded = dev_service::load_accounts(options.accounts);
    if (!loaded) return complain(loaded.error(), 1);
    accounts = std::move(*loaded);
  }
  auto hash = dev_service::hash_password(password);
  if (!hash) return complain(hash.error(), 1);
  std::erase_if(accounts, [&](const dev_service::Account& a) { return a.username == username; });
  accounts.push_back({username, email, std::move(*hash)});
  if (auto saved = dev_service::save_accounts(options.accounts, accounts); !saved) {
    return complain(saved.error(), 1);
  }
  std::fprintf(stderr, "stored account %s in %s\n", username.c_str(), options.accounts.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = dev_service::parse_options(argc, argv);
  if (!options) return complain(options.error() + " (see --help)", 2);
  if (options->help) {
    std::fputs(dev_service::usage_text(), stdout);
    return 0;
  }
  if (options->add_account) return add_account(*options);

  auto accounts = dev_service::load_accounts(options->accounts);
  if (!accounts) return complain(accounts.error(), 1);
  // Fail at the start rather than at the first download or version check.
  if (auto archive = dev_service::check_readable(options->archive); !archive) {
    return complain("build archive " + options->archive.string() + ": " + archive.error(), 1);
  }
  if (options->version_file) {
    if (auto text = support::read_file_contents(*options->version_file); !text) {
      return complain("version file " + options->version_file->string() + ": " + text.error(), 1);
    }
  }

  auto tokens = dev_service::IssuedTokens::open(options->tokens_file, options->fresh_tokens);
  if (!tokens) return complain(tokens.error(), 1);

  // The signals are taken by the main thread alone; every thread started
  // from here on inherits the block.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  dev_service::Server server(*options, std::move(*accounts), std::move(*tokens));
  // Declared after the server so that it goes first: stopping it ends every
  // connection before the state they use is gone.
  shell::Runtime runtime(1, 2);
  server.attach(runtime);

  tcp::acceptor acceptor(runtime.io());
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options->port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return complain(
        "cannot listen on 127.0.0.1:" + std::to_string(options->port) + ": " + ec.message(), 1);
  }
  const auto port = acceptor.local_endpoint().port();
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::fprintf(stderr, "korrin-dev-service listening on http://127.0.0.1:%u\n",
               static_cast<unsigned>(port));
  const std::string published = options->version_file
                                    ? "the version in " + options->version_file->string()
                                    : "version " + options->version;
  std::fprintf(stderr, "publishing %s, build archive %s\n", published.c_str(),
               options->archive.c_str());
  if (options->tokens_file) {
    std::fprintf(stderr, "issued tokens kept in %s%s\n", options->tokens_file->c_str(),
                 options->fresh_tokens ? " (those of earlier runs forgotten)" : "");
  }

  asio::co_spawn(runtime.io(), server.accept(std::move(acceptor)),
                 [](const std::exception_ptr&) {});

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::fprintf(stderr, "korrin-dev-service stopping on %s\n",
               signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}

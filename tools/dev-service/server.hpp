#pragma once
// The HTTP side: sign-in, the latest version and the build download.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "accounts.hpp"
#include "options.hpp"
#include "shell/runtime.hpp"
#include "tokens.hpp"

namespace dev_service {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What a JSON endpoint answers.
struct Reply {
  unsigned status = 200;
  std::string body;
};

class Server {
 public:
  Server(Options options, std::vector<Account> accounts, IssuedTokens tokens);

  // The runtime must have exactly one worker: the issued tokens are touched
  // only from it, so they need no lock. Password checks go to its blocking
  // pool. It is stopped before the server goes.
  void attach(shell::Runtime& runtime) { runtime_ = &runtime; }

  // Takes connections until the runtime stops.
  boost::asio::awaitable<void> accept(boost::asio::ip::tcp::acceptor acceptor);

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  // Answers one request; false when the connection is to be closed.
  boost::asio::awaitable<bool> answer(boost::beast::tcp_stream& stream, const Request& request);
  boost::asio::awaitable<Reply> login(const Request& request);
  Reply latest();
  boost::asio::awaitable<bool> send_archive(boost::beast::tcp_stream& stream,
                                            const Request& request, int fd, std::uint64_t size);
  bool authorized(const Request& request) const;

  shell::Runtime* runtime_ = nullptr;
  Options options_;
  std::vector<Account> accounts_;
  // Checked when a name matches no account, so that a miss costs as much as a wrong password.
  std::string decoy_hash_;
  // The access tokens handed out; only their digests are kept.
  IssuedTokens issued_;
};

}  // namespace dev_service

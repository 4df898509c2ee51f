#pragma once
// A blocking HTTP/1.1 client over loopback for talking to the dev service.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {

namespace http = boost::beast::http;

// Status 0 means that not even the head arrived. The text headers are empty when absent; the
// length is optional, so that a missing header differs from a length of 0.
struct HttpReply {
  unsigned status = 0;
  std::string body;       // as far as it came
  bool complete = false;  // false: the connection failed or broke before the end
  std::string error;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::string content_type;
  std::string www_authenticate;
  std::string allow;
};

// The body is sent with POST only; other methods ignore it.
struct HttpRequest {
  http::verb method = http::verb::get;
  std::string target;
  std::string body;
  std::optional<std::string> authorization;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) throw std::runtime_error("cannot connect: " + ec.message());
    // A read that waits this long is a hang; let it fail instead.
    timeval limit{15, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(const HttpRequest& request) {
    http::request<http::string_body> message{request.method, request.target, 11};
    message.set(http::field::host, "127.0.0.1");
    if (request.authorization) message.set(http::field::authorization, *request.authorization);
    if (request.method == http::verb::post) {
      message.set(http::field::content_type, "application/json");
      message.body() = request.body;
    }
    // Sets Content-Length from the body, so it has to follow the last change to the body.
    message.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, message, ec);
    if (ec) throw std::runtime_error("cannot send: " + ec.message());
    parser_.emplace();
    // Lifts the parser's default size limit, which would turn a large download into an error.
    parser_->body_limit(boost::none);
  }

  // Reads the head only; false if it did not come.
  bool read_head() {
    boost::system::error_code ec;
    http::read_header(socket_, buffer_, *parser_, ec);
    return !ec;
  }

  HttpReply read_reply() {
    HttpReply reply;
    boost::system::error_code ec;
    // Goes on where read_head() stopped, if that was called before. On an error the parser keeps
    // the body bytes it already has.
    http::read(socket_, buffer_, *parser_, ec);
    reply.complete = !ec;
    reply.error = ec.message();
    if (!parser_->is_header_done()) return reply;
    const auto& message = parser_->get();
    reply.status = message.result_int();
    reply.body = message.body();
    reply.chunked = message.chunked();
    if (const auto it = message.find(http::field::content_length); it != message.end()) {
      reply.content_length = std::stoull(std::string(it->value()));
    }
    reply.content_type = std::string(message[http::field::content_type]);
    reply.www_authenticate = std::string(message[http::field::www_authenticate]);
    reply.allow = std::string(message[http::field::allow]);
    return reply;
  }

 private:
  boost::asio::io_context io_;
  // Built from io_, so it has to be declared after it and is destroyed before it.
  boost::asio::ip::tcp::socket socket_;
  // May hold bytes read beyond the current message, so it lives as long as the connection and not
  // just for one reply.
  boost::beast::flat_buffer buffer_;
  // One per reply: a parser reads one message.
  std::optional<http::response_parser<http::string_body>> parser_;
};

// Opens a connection for this one exchange and closes it on return.
inline HttpReply http_call(std::uint16_t port, const HttpRequest& request) {
  HttpConnection connection(port);
  connection.send(request);
  return connection.read_reply();
}

}  // namespace testing_support

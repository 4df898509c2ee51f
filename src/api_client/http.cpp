#include "api_client/http.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "api_client/text/error_text.hpp"

namespace launcher::api_client::detail {

using support::fail;

namespace {

constexpr auto USE_TUPLE = asio::as_tuple(asio::use_awaitable);

// Reads ask for this much at most; it is also about the largest run of body
// bytes handed on at once.
constexpr std::size_t READ_SIZE = 1 << 20;
// Beast's default of 8 KiB for a reply head is smaller than servers send.
constexpr std::uint32_t HEAD_LIMIT = 1 << 20;
constexpr int MAX_REDIRECTS = 10;

std::string sending_error(const Url& url) {
  return "error sending request for url (" + url.text() + ")";
}
std::string redirect_error(const std::string& url) {
  return "error following redirect for url (" + url + ")";
}

// A field value may hold visible characters, spaces, tabs and bytes from
// 0x80 on; anything else would change the request's framing.
bool valid_field_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Written by hand: Beast's fields trim a value, and the bearer value must go
// out exactly as given, trailing spaces and all.
std::string request_text(const Request& request, const std::optional<std::string>& authorization) {
  std::string text(http::to_string(request.method));
  text += " " + request.url.target + " HTTP/1.1\r\nHost: " + request.url.authority() + "\r\n";
  if (authorization) text += "Authorization: " + *authorization + "\r\n";
  if (request.json_body) {
    text += "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(request.json_body->size()) + "\r\n\r\n" + *request.json_body;
  } else {
    text += "\r\n";
  }
  return text;
}

asio::awaitable<error_code> fill(Reply& reply) {
  auto& buffer = *reply.buffer;
  auto [ec, n] = co_await reply.connection->receive(buffer.prepare(READ_SIZE));
  buffer.commit(n);
  if (ec) co_return ec;
  // Take what has already arrived, so that a fast sender gives large runs.
  while (buffer.size() < READ_SIZE && reply.connection->available() > 0) {
    auto [more_ec, more] =
        co_await reply.connection->receive(buffer.prepare(READ_SIZE - buffer.size()));
    buffer.commit(more);
    if (more_ec) {
      reply.read_error = more_ec;
      break;
    }
  }
  co_return error_code{};
}

// Reads more input, or reports what an earlier read ahead met.
asio::awaitable<error_code> read_more(Reply& reply) {
  if (reply.read_error) co_return std::exchange(reply.read_error, {});
  co_return co_await fill(reply);
}

asio::awaitable<error_code> read_head(Reply& reply) {
  for (;;) {
    reply.parser = std::make_unique<Parser>();
    reply.parser->body_limit(boost::none);
    reply.parser->header_limit(HEAD_LIMIT);
    reply.parser->eager(false);
    reply.parser->get().body().spans = &reply.spans;
    auto& buffer = *reply.buffer;
    while (!reply.parser->is_header_done()) {
      if (buffer.size() > 0) {
        error_code ec;
        buffer.consume(reply.parser->put(buffer.data(), ec));
        if (ec && ec != http::error::need_more) co_return ec;
        if (reply.parser->is_header_done()) break;
      }
      if (auto ec = co_await read_more(reply)) co_return ec;
    }
    const unsigned status = reply.status();
    // Interim replies come before the real one.
    if (status >= 100 && status <= 199 && status != 101) continue;
    co_return error_code{};
  }
}

asio::awaitable<error_code> open(Connection& connection, const Url& url) {
  if (auto ec = co_await connection.resolve(url)) co_return ec;
  if (auto ec = co_await connection.connect()) co_return ec;
  if (!url.tls()) co_return error_code{};
  co_return co_await connection.handshake(url);
}

// Runs `wait` on `strand`; the caller resumes where it was.
template <class Value>
asio::awaitable<Value> on_strand(const asio::strand<asio::any_io_executor>& strand,
                                 asio::awaitable<Value> wait) {
  return asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

}  // namespace

std::unique_ptr<Connection> network_connection(const asio::any_io_executor& executor) {
  return std::make_unique<Connection>(executor);
}

Connection::Connection(const asio::any_io_executor& executor,
                       std::chrono::milliseconds idle_timeout)
    : strand_(asio::make_strand(executor)),
      idle_timeout_(idle_timeout),
      resolver_(strand_),
      stream_(strand_) {}

asio::awaitable<error_code> Connection::resolve(const Url& url) {
  // Not bounded: a name lookup cannot be called off once it runs.
  auto [ec, endpoints] = co_await resolver_.async_resolve(url.host, url.port, USE_TUPLE);
  endpoints_ = std::move(endpoints);
  co_return ec;
}

asio::awaitable<error_code> Connection::connect() {
  auto connecting = [this]() -> asio::awaitable<error_code> {
    stream_.expires_after(idle_timeout_);
    auto [ec, endpoint] = co_await stream_.async_connect(endpoints_, USE_TUPLE);
    co_return ec;
  };
  auto waiting = on_strand(strand_, connecting());
  co_return co_await std::move(waiting);
}

asio::awaitable<error_code> Connection::handshake(const Url& url) {
  // On the strand as a whole: the stream moves into the TLS layer.
  auto shaking = [this](Url to) -> asio::awaitable<error_code> {
    tls_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    tls_context_->set_default_verify_paths(ec);
    if (ec) co_return ec;
    tls_context_->set_verify_mode(asio::ssl::verify_peer);
    tls_ =
        std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(stream_), *tls_context_);
    tls_->set_verify_callback(asio::ssl::host_name_verification(to.host), ec);
    if (ec) co_return ec;
    error_code not_an_address;  // host names go in the handshake, addresses do not
    asio::ip::make_address(to.host, not_an_address);
    if (not_an_address && SSL_set_tlsext_host_name(tls_->native_handle(), to.host.c_str()) != 1) {
      co_return asio::error::invalid_argument;
    }
    tcp().expires_after(idle_timeout_);
    auto [handshake_ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, USE_TUPLE);
    co_return handshake_ec;
  };
  auto waiting = on_strand(strand_, shaking(url));
  co_return co_await std::move(waiting);
}

asio::awaitable<std::pair<error_code, std::size_t>> Connection::receive(
    asio::mutable_buffer buffer) {
  auto reading = [this, buffer]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
    // A read that starts after stop_reading() would otherwise wait on.
    if (stopped_) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    tcp().expires_after(idle_timeout_);
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(buffer, USE_TUPLE)
                        : co_await stream_.async_read_some(buffer, USE_TUPLE);
    co_return std::pair{ec, n};
  };
  auto waiting = on_strand(strand_, reading());
  co_return co_await std::move(waiting);
}

asio::awaitable<error_code> Connection::send(std::string_view bytes) {
  auto writing = [this](std::string_view rest) -> asio::awaitable<error_code> {
    // A whole request may take several writes; each one is a wait of its own.
    while (!rest.empty()) {
      tcp().expires_after(idle_timeout_);
      const asio::const_buffer buffer(rest.data(), rest.size());
      auto [ec, n] = tls_ ? co_await tls_->async_write_some(buffer, USE_TUPLE)
                          : co_await stream_.async_write_some(buffer, USE_TUPLE);
      if (ec) co_return ec;
      rest.remove_prefix(n);
    }
    co_return error_code{};
  };
  auto waiting = on_strand(strand_, writing(bytes));
  co_return co_await std::move(waiting);
}

std::size_t Connection::available() {
  error_code ignored;
  return tcp().socket().available(ignored);
}

void Connection::stop_reading() {
  stopped_ = true;
  tcp().cancel();
}

std::optional<std::string_view> Reply::header(http::field name) const {
  const auto& fields = parser->get().base();
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

asio::awaitable<support::Result<Reply>> send(Request request, MakeConnection make_connection) {
  // Checked before anything goes out: a bad value would split the request.
  if (request.bearer_token && !valid_field_value(*request.bearer_token))
    co_return fail("builder error");
  std::optional<std::string> authorization;
  if (request.bearer_token) authorization = "Bearer " + *request.bearer_token;
  const auto executor = co_await asio::this_coro::executor;
  int redirects = 0;
  for (;;) {
    Reply reply;
    reply.url = request.url;
    reply.connection = make_connection(executor);
    if (co_await open(*reply.connection, request.url)) co_return fail(sending_error(request.url));
    const std::string text = request_text(request, authorization);
    if (co_await reply.connection->send(text)) {
      co_return fail(sending_error(request.url));
    }
    if (co_await read_head(reply)) co_return fail(sending_error(request.url));

    const unsigned status = reply.status();
    const auto location = reply.header(http::field::location);
    if (!is_followed_redirect(status) || !location) co_return std::move(reply);

    const Resolved next = resolve_reference(request.url, *location);
    if (!next.url)
      co_return fail(redirect_error(next.written.empty() ? request.url.text() : next.written));
    if (++redirects > MAX_REDIRECTS) co_return fail(redirect_error(next.url->text()));
    // As browsers do: See Other always fetches, and a POST moved by 301 or
    // 302 becomes a GET; 307 and 308 repeat the request as it was.
    if ((status == 303 && request.method != http::verb::head) ||
        ((status == 301 || status == 302) && request.method == http::verb::post)) {
      request.method = http::verb::get;
      request.json_body.reset();
    }
    // The credentials were meant for the origin that was asked.
    if (!next.url->same_origin(request.url)) authorization.reset();
    request.url = *next.url;
  }
}

asio::awaitable<error_code> next_body_run(Reply& reply, BodyRun& run) {
  // A failed write beside it cancels the receiving; that is an error code
  // here, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& parser = *reply.parser;
  run.spans.clear();
  run.size = 0;
  reply.spans.clear();
  parser.get().body().spans = &reply.spans;
  parser.eager(true);
  for (;;) {
    auto& buffer = *reply.buffer;
    if (parser.is_done()) co_return error_code{};
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!reply.spans.empty()) {
        // The run keeps this buffer; reading goes on in another, which
        // starts with the bytes the parser has not used yet.
        auto next = reply.spare ? std::move(reply.spare) : std::make_unique<beast::flat_buffer>();
        next->clear();
        const auto rest = buffer.data() + used;
        next->commit(asio::buffer_copy(next->prepare(rest.size()), rest));
        run.storage = std::exchange(reply.buffer, std::move(next));
        run.spans.swap(reply.spans);
        for (const auto& span : run.spans) run.size += span.size();
        co_return error_code{};
      }
      buffer.consume(used);
      if (parser.is_done()) co_return error_code{};
    }
    const error_code ec = co_await read_more(reply);
    if (ec == asio::error::eof) {
      // Ends a body that runs to the end of the connection; any other is cut short.
      error_code eof_ec;
      parser.put_eof(eof_ec);
      if (eof_ec) co_return eof_ec;
      continue;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<support::Result<std::string>> read_body(Reply& reply, std::size_t limit,
                                                        Beyond beyond) {
  const auto declared = reply.parser->content_length();
  if (beyond == Beyond::fail && declared && *declared > limit) co_return fail("body too long");
  std::string body;
  BodyRun run;
  for (;;) {
    if (const auto ec = co_await next_body_run(reply, run)) co_return fail(ec.message());
    if (run.spans.empty()) co_return body;
    for (const auto& span : run.spans) {
      const std::size_t room = limit - body.size();
      if (span.size() > room && beyond == Beyond::fail) co_return fail("body too long");
      body.append(static_cast<const char*>(span.data()), std::min(span.size(), room));
    }
    if (body.size() == limit && beyond == Beyond::cut) co_return body;
    reply.spare = std::move(run.storage);
  }
}

asio::awaitable<std::string> error_body(Reply& reply) {
  auto body = co_await read_body(reply, ERROR_BODY_LIMIT, Beyond::cut);
  co_return error_text(reply.status(), reply.header(http::field::content_type),
                       body ? *body : std::string());
}

}  // namespace launcher::api_client::detail

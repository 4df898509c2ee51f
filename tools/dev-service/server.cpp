/*
 * Answers HTTP requests for login, the latest version and the build archive, with faults on demand
 * for testing a client. The accept loop starts one coroutine per connection; serve reads requests
 * one after another and hands each to answer, which picks the reply by path, method, forced status
 * and access token. Login checks the password off the coroutine and records a new token, which
 * authorized looks for on the other two endpoints. The bool from answer, send_reply and
 * send_archive says whether the connection may carry another request. Connections share the
 * options, the accounts and the issued tokens.
 */
#include "server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "support/files.hpp"
#include "support/io_error.hpp"
#include "support/json.hpp"
#include "util.hpp"

namespace dev_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Awaiting with this yields the error code and the result as a tuple instead of throwing, so a
// vanished client is an ordinary branch in the code below.
constexpr auto USE_TUPLE = asio::as_tuple(asio::use_awaitable);
// Runs from before the first byte to the end of a request, so it limits a slow sender as well as a
// silent connection.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
constexpr std::size_t MAX_REQUEST_BODY = std::size_t{64} * 1024;
constexpr std::size_t MAX_CHUNK = std::size_t{64} * 1024;
// A plain download reads and sends in larger pieces: with 64 KiB ones this
// service, not the client under test, set the pace.
constexpr std::size_t PLAIN_CHUNK = std::size_t{1024} * 1024;
constexpr std::size_t TOKEN_BYTES = 32;
constexpr char SERVER_NAME[] = "korrin-dev-service";

std::string error_body(std::string_view text) {
  return support::JsonObjectWriter().string("error", text).finish();
}

// Request lines come from outside; keep them to one printable line in the log.
std::string printable(std::string_view text) {
  std::string out;
  // A space becomes a question mark too, which keeps the fields of a log line apart. Bytes above
  // 0x7e fail the test whether char is signed or not.
  for (char c : text.substr(0, 200)) out.push_back(c >= 0x21 && c <= 0x7e ? c : '?');
  if (text.size() > 200) out += "...";
  return out.empty() ? "-" : out;
}

// One line per request: method, path (never the query or a header) and status.
void log_request(std::string_view method, std::string_view path, unsigned status,
                 std::string_view note = {}) {
  std::string line = printable(method) + " " + printable(path) + " " + std::to_string(status);
  if (!note.empty()) line += " (" + std::string(note) + ")";
  line.push_back('\n');
  // The line is written in one call so that lines from different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Decodes one name or value of a query, where a plus stands for a space. "%2F" gives 2 * 16 + 15 =
// 47, a slash. A cut-off or non-hex escape spoils the whole text instead of passing through as it
// is.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so it is
      // refused before text[2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int high = hex(text[i + 1]), low = hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

// The first value of `key` in the query of `target`, if there is one.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // The name is decoded before it is compared, so an escaped spelling matches as well. A name
    // that cannot be decoded equals nothing and is passed over.
    if (percent_decoded(pair.substr(0, eq)) != std::string(key)) continue;
    // A bare name counts as present with an empty value. A value that does not decode comes back
    // as no value, which the caller cannot tell from a missing key.
    if (eq == std::string_view::npos) return std::string();
    return percent_decoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<Endpoint> route(std::string_view path) {
  if (path == "/auth/login") return Endpoint::login;
  if (path == "/client/latest") return Endpoint::latest;
  if (path == "/client/download") return Endpoint::download;
  return std::nullopt;
}

// Lets the version file end in a newline. Text of nothing but white space becomes empty, which
// latest() reports as an error.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Sends a complete small reply and returns true only if it went out and the connection may stay
// open. `allow` is filled for a 405, which has to name the method that would work.
asio::awaitable<bool> send_reply(beast::tcp_stream& stream, unsigned version, bool keep_alive,
                                 const Reply& reply, std::string_view allow = {}) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(reply.status);
  response.set(http::field::server, SERVER_NAME);
  response.set(http::field::cache_control, "no-store");
  if (reply.status == 401) response.set(http::field::www_authenticate, "Bearer");
  if (!allow.empty()) response.set(http::field::allow, allow);
  // These statuses carry no body by the protocol's rules.
  if (reply.status != 204 && reply.status != 304) {
    response.set(http::field::content_type, "application/json");
    response.body() = reply.body;
  }
  response.keep_alive(keep_alive);
  // Derives the length header from the body, so it has to follow the assignment of the body.
  response.prepare_payload();
  stream.expires_after(WRITE_TIMEOUT);
  auto [ec, written] = co_await http::async_write(stream, response, USE_TUPLE);
  co_return !ec && response.keep_alive();
}

// The archive file, opened for one download.
class OpenArchive {
 public:
  // Size and type are read from the open descriptor rather than the path, so they belong to the
  // file being sent even if another one takes over the name meanwhile. On failure the destructor
  // closes whatever was opened.
  support::Result<void> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A failed open skips fstat, so the error reported is still the one from open.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return support::fail(support::last_io_error());
    if (!S_ISREG(info.st_mode)) return support::fail("not a regular file");
    size_ = static_cast<std::uint64_t>(info.st_size);
    return {};
  }
  ~OpenArchive() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenArchive() = default;
  // A copy would close the same descriptor a second time.
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Repeats a read that a signal interrupted. Zero means the end of the file; a negative result
// leaves errno for the caller's message. It may return less than asked, which the sending loop
// allows for.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Ends the body early: the peer reads what was sent, then sees the end of the stream.
void drop(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace

Server::Server(Options options, std::vector<Account> accounts, IssuedTokens tokens)
    : options_(std::move(options)), accounts_(std::move(accounts)), issued_(std::move(tokens)) {
  // Login checks unknown names against this hash, so they cost a scrypt run like known ones and
  // the time taken does not show which names exist. Knowing its password gains nothing, as login
  // also requires an account.
  auto decoy = hash_password("decoy");
  // Any well-formed hash serves as the decoy; a failure here only costs the timing cover.
  if (decoy) decoy_hash_ = std::move(*decoy);
}

// Runs until the pending accept is cancelled, which is the one way out. Each connection gets its
// own coroutine, so a slow client does not hold up the next accept.
asio::awaitable<void> Server::accept(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(USE_TUPLE);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: wait a moment rather than spin.
      std::fprintf(stderr, "accept failed: %s\n", ec.message().c_str());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(USE_TUPLE);
      continue;
    }
    // The handler takes what escapes from serve and logs it, so a fault in one connection ends
    // that connection alone.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)),
                   [](const std::exception_ptr& error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "connection ended by a fault: %s\n", e.what());
                     }
                   });
  }
}

asio::awaitable<void> Server::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection because a read may take in bytes of the following request; the
  // next round starts from them. The parser is good for a single message and is made anew each
  // time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST_BODY);
    stream.expires_after(IDLE_TIMEOUT);
    auto [ec, read] = co_await http::async_read(stream, buffer, parser, USE_TUPLE);
    if (ec) {
      // Without a complete head there is no method or path to log, so dashes stand in.
      const bool has_head = parser.is_header_done();
      const auto method = has_head ? std::string(parser.get().method_string()) : std::string("-");
      const auto path = has_head ? std::string(path_of(parser.get().target())) : std::string("-");
      if (ec == http::error::body_limit) {
        const Reply reply{413, error_body("request body too large")};
        // Closes afterwards: the rest of the oversized body is unread and would otherwise be taken
        // for the next request.
        co_await send_reply(stream, parser.get().version(), false, reply);
        // Only faults in the HTTP text itself earn a 400. A client that closed between requests or
        // in the middle of one, a timeout and a socket error end the connection without a reply.
        log_request(method, path, reply.status);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        const Reply reply{400, error_body("malformed request")};
        // 11 stands for HTTP/1.1; the version of an unreadable request may not have been parsed.
        co_await send_reply(stream, 11, false, reply);
        log_request(method, path, reply.status, "unreadable request");
      }
      break;
    }
    if (!co_await answer(stream, parser.get())) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool Server::authorized(const Request& request) const {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return false;
  const std::string_view value = header->value();
  constexpr std::string_view SCHEME = "Bearer ";
  // Needs at least one character after the scheme, whose case does not matter: "bearer abc" looks
  // up "abc". The token itself is passed on unchanged.
  if (value.size() <= SCHEME.size() || !ascii_iequal(value.substr(0, SCHEME.size()), SCHEME)) {
    return false;
  }
  return issued_.contains(value.substr(SCHEME.size()));
}

// The order of the tests decides the reply: an unknown path gives 404 before the method is looked
// at, and a wrong method gives 405 even where a status is forced. A forced status comes before
// login and the token check, so a test sees it with any credentials.
asio::awaitable<bool> Server::answer(beast::tcp_stream& stream, const Request& request) {
  const std::string_view method = request.method_string();
  const std::string_view path = path_of(request.target());
  const auto endpoint = route(path);
  const auto expected = endpoint == Endpoint::login ? http::verb::post : http::verb::get;
  // For an unknown path this is end(), the same as nothing forced, so `endpoint` is never read
  // when empty.
  const auto forced =
      endpoint ? options_.forced_status.find(*endpoint) : options_.forced_status.end();

  Reply reply;
  std::string note;
  std::string_view allow;
  if (!endpoint) {
    reply = {404, error_body("not found")};
  } else if (request.method() != expected) {
    allow = http::to_string(expected);
    reply = {405, error_body("method not allowed")};
  } else if (forced != options_.forced_status.end()) {
    reply = {forced->second, error_body("forced status " + std::to_string(forced->second))};
    note = "forced";
  } else if (*endpoint == Endpoint::login) {
    reply = co_await login(request);
  } else if (!authorized(request)) {
    reply = {401, error_body("missing or unknown access token")};
  } else if (*endpoint == Endpoint::latest) {
    reply = latest();
    // The body of a failed reply names the cause, so it doubles as the note in the log.
    if (reply.status != 200) note = reply.body;
  } else {
    const auto platform = query_value(request.target(), "platform");
    OpenArchive archive;
    if (!platform) {
      reply = {400, error_body("the platform is missing or malformed")};
    } else if (*platform != "linux") {
      reply = {404, error_body("no build for this platform")};
    } else if (auto opened = archive.open(options_.archive); !opened) {
      reply = {500, error_body("the build archive cannot be read")};
      // The path and the system's message go to the log only; the client gets the general text
      // above.
      note = options_.archive.string() + ": " + opened.error();
    } else {
      // Returns past the shared reply and log line below because send_archive does both itself.
      // The descriptor stays open throughout, as `archive` lives in this coroutine until the call
      // is done.
      co_return co_await send_archive(stream, request, archive.fd(), archive.size());
    }
  }
  const bool keep =
      co_await send_reply(stream, request.version(), request.keep_alive(), reply, allow);
  log_request(method, path, reply.status, note);
  co_return keep;
}

asio::awaitable<Reply> Server::login(const Request& request) {
  // The fields are used in the order named here: 0 is the user name or address, 1 the password.
  auto fields = support::read_string_record(request.body(), {"usernameOrEmail", "password"});
  // The reader's message may quote the body, password and all; say only that it is malformed.
  if (!fields) co_return Reply{400, error_body("malformed request")};
  const Account* account = find_account(accounts_, (*fields)[0]);
  std::string hash = account != nullptr ? account->password_hash : decoy_hash_;
  // Named, not temporaries: g++ 12 destroys temporaries in a co_await's
  // operand twice.
  std::string job_name = "password check";
  // The check owns its password and hash, so it depends on nothing in this coroutine while it runs
  // elsewhere.
  auto check = [password = std::move((*fields)[1]), hash = std::move(hash)] {
    return verify_password(password, hash);
  };
  // A scrypt run inside the coroutine would block its thread, and with it the other connections
  // served there.
  auto matched = co_await runtime_->run_blocking(std::move(job_name), std::move(check));
  if (!matched) co_return Reply{500, error_body("the password check failed")};
  // One reply for both an unknown name and a wrong password. The account test is needed because
  // the decoy's own password makes the check succeed.
  if (!*matched || account == nullptr) co_return Reply{401, error_body("invalid credentials")};

  auto access = random_hex(TOKEN_BYTES);
  auto refresh = random_hex(TOKEN_BYTES);
  if (!access || !refresh) co_return Reply{500, error_body("no tokens could be made")};
  // Recorded before the reply goes out, so a client does not receive a token that the service
  // failed to keep.
  if (auto kept = issued_.add(*access); !kept) {
    std::fprintf(stderr, "%s\n", kept.error().c_str());
    co_return Reply{500, error_body("the token could not be stored")};
  }
  co_return Reply{
      200,
      support::JsonObjectWriter().string("access", *access).string("refresh", *refresh).finish()};
}

// The file, when given, is read again on each call, so an edit shows in the next reply. An
// unreadable or blank file gives a 500 rather than falling back to the fixed version.
Reply Server::latest() {
  if (!options_.version_file) {
    return {200, support::JsonObjectWriter().string("version", options_.version).finish()};
  }
  const auto text = support::read_file_contents(*options_.version_file);
  if (!text) return {500, error_body("the version file cannot be read: " + text.error())};
  auto version = trimmed(*text);
  if (version.empty()) return {500, error_body("the version file is empty")};
  return {200, support::JsonObjectWriter().string("version", version).finish()};
}

// Streams the archive from `fd`, which the caller keeps open and closes. With a declared length
// exactly `size` bytes must follow; chunked, the body runs to the end of the file and `size` is
// not used. Each way out writes its own log line.
asio::awaitable<bool> Server::send_archive(beast::tcp_stream& stream, const Request& request,
                                           int fd, std::uint64_t size) {
  const std::string_view method = request.method_string();
  const std::string_view path = path_of(request.target());

  http::response<http::buffer_body> response{http::status::ok, request.version()};
  response.set(http::field::server, SERVER_NAME);
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_type, "application/zip");
  response.keep_alive(request.keep_alive());
  if (options_.chunked) {
    response.chunked(true);
  } else {
    response.content_length(size);
  }
  // No data yet but more to come: the head can go out by itself. The serializer refers to this
  // response, so the loop feeds it by changing the body's fields between writes.
  response.body().data = nullptr;
  response.body().more = true;
  http::response_serializer<http::buffer_body> serializer{response};

  stream.expires_after(WRITE_TIMEOUT);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, USE_TUPLE); ec) {
    log_request(method, path, 200, "client gone before the body");
    co_return false;
  }

  asio::steady_timer pace(stream.get_executor());
  if (options_.stall_after_head) {
    log_request(method, path, 200, "stalled after the head");
    stream.expires_never();
    // A time that never arrives, so the wait ends only by cancellation. The stream's own deadline
    // is lifted first so that it does not cut the stall short.
    pace.expires_at(asio::steady_timer::time_point::max());
    co_await pace.async_wait(USE_TUPLE);
    co_return false;
  }

  // Small pieces when throttled, so that a progress bar moves smoothly.
  const bool plain = !options_.chunked && !options_.break_after;
  // Throttled pieces are a sixteenth of a second's worth, held between 1 KiB and 64 KiB: 100000
  // bytes per second gives 6250, while 1000 gives 62 and is raised to 1024.
  const std::size_t chunk =
      options_.throttle == 0
          ? (plain ? PLAIN_CHUNK : MAX_CHUNK)
          : std::clamp<std::size_t>(static_cast<std::size_t>(options_.throttle / 16), 1024,
                                    MAX_CHUNK);
  std::vector<char> buffer(chunk);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (;;) {
    // Tested before reading, so a limit of 0 sends no body and a limit equal to the archive's size
    // still drops the connection. With a larger limit the download ends normally.
    if (options_.break_after && sent >= *options_.break_after) {
      drop(stream);
      log_request(method, path, 200, "dropped after " + std::to_string(sent) + " body bytes");
      co_return false;
    }
    std::uint64_t want = chunk;
    // Cannot wrap below zero, since the test above left `sent` under the limit. The next line is
    // just as sure, because no piece goes past `size`; bytes added to the file meanwhile are not
    // sent.
    if (options_.break_after) want = std::min(want, *options_.break_after - sent);
    if (!options_.chunked) want = std::min(want, size - sent);
    if (want == 0) break;
    const auto got = read_some(fd, buffer.data(), static_cast<std::size_t>(want));
    if (got < 0) {
      drop(stream);
      log_request(method, path, 200, "reading the archive failed: " + support::last_io_error());
      co_return false;
    }
    // The normal end of a chunked body. With a declared length it means the file is shorter than
    // it was when opened, which the check after the loop catches.
    if (got == 0) break;
    response.body().data = buffer.data();
    response.body().size = static_cast<std::size_t>(got);
    stream.expires_after(WRITE_TIMEOUT);
    auto [ec, n] = co_await http::async_write(stream, serializer, USE_TUPLE);
    // need_buffer is how the serializer reports that it has used up the piece and expects another,
    // so it counts as success here.
    if (ec && ec != http::error::need_buffer) {
      log_request(method, path, 200, "client gone after " + std::to_string(sent) + " body bytes");
      co_return false;
    }
    sent += static_cast<std::uint64_t>(got);
    if (options_.throttle != 0) {
      // The due time comes from the total sent since the start, not from the last piece, so small
      // delays do not add up: at 1000000 bytes per second, 3000000 bytes are due at 3 seconds.
      // When sending is behind, the time has passed and the wait returns at once.
      pace.expires_at(started + std::chrono::microseconds(sent * 1'000'000 / options_.throttle));
      co_await pace.async_wait(USE_TUPLE);
    }
  }
  if (!options_.chunked && sent != size) {
    // The file shrank while it was sent; the declared length can no longer be met.
    drop(stream);
    log_request(method, path, 200, "the archive changed while it was sent");
    co_return false;
  }

  response.body().data = nullptr;
  // Tells the serializer that the body is complete. In chunked mode the write below sends the
  // closing chunk, without which the client would go on waiting.
  response.body().more = false;
  stream.expires_after(WRITE_TIMEOUT);
  auto [ec, n] = co_await http::async_write(stream, serializer, USE_TUPLE);
  log_request(method, path, 200, ec ? "client gone at the end" : "");
  co_return !ec && response.keep_alive();
}

}  // namespace dev_service

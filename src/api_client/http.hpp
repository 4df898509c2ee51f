#pragma once
// One HTTP exchange over a connection of its own: connect (TLS for https),
// send, follow redirects, read the head, then the body in runs as it comes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "api_client/url.hpp"
#include "support/result.hpp"

namespace launcher::api_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// How long one wait (connect, sending, a read) may see no progress before the
// exchange gives up, as a dropped connection would.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT = std::chrono::seconds(60);

// Replies read whole are read this far: an error body is cut there, a
// success body that is longer cannot be ours.
inline constexpr std::size_t ERROR_BODY_LIMIT = std::size_t{64} << 10;
inline constexpr std::size_t RECORD_BODY_LIMIT = std::size_t{1} << 20;

// A body that keeps no bytes: the parser hands it views into the read
// buffer, which stay valid until the reader asks for the next run.
struct SpanBody {
  struct value_type {
    std::vector<asio::const_buffer>* spans = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer piece(*it);
        if (piece.size() == 0) continue;
        body_.spans->push_back(piece);
        n += piece.size();
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// One exchange's connection to the service: plain TCP, or TLS for https.
// Every wait but the name lookup (the connect, the handshake, each write and
// each read) gives up after `idle_timeout` without progress, as a dropped
// connection would. The stream's deadline outlasts the wait it was set
// for, so each wait sets its own. The waits run on a strand of the
// connection's own, whatever thread the caller is on: the stream's timer
// and its operations must not race.
//
// The steps are virtual, in the order an exchange takes them, so that a
// test can fail the one of its choosing (tests/common/failing_steps.hpp), as
// a test stream carries its own fail counter.
class Connection {
 public:
  explicit Connection(const asio::any_io_executor& executor,
                      std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks the host up; connect() goes to the addresses found.
  virtual asio::awaitable<error_code> resolve(const Url& url);
  virtual asio::awaitable<error_code> connect();
  // The TLS handshake with `url`'s host; only https takes this step.
  virtual asio::awaitable<error_code> handshake(const Url& url);
  virtual asio::awaitable<error_code> send(std::string_view bytes);
  virtual asio::awaitable<std::pair<error_code, std::size_t>> receive(asio::mutable_buffer buffer);

  // Bytes that a receive would return at once.
  std::size_t available();
  // Ends a receive in progress, and every later one, with operation_aborted.
  // Call it on strand().
  void stop_reading();
  // Where the waits run. A caller that may cancel a wait runs there too:
  // Asio hands a cancellation to another strand through a pointer that does
  // not outlive the wait, so one that crossed strands could land on a wait
  // already gone.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : stream_; }

  asio::strand<asio::any_io_executor> strand_;
  std::chrono::milliseconds idle_timeout_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::resolver::results_type endpoints_;
  beast::tcp_stream stream_;  // moved into tls_ by the handshake
  bool stopped_ = false;
  std::unique_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// Makes the connection of each exchange: one for the request and one for
// each redirect it follows.
using MakeConnection = std::function<std::unique_ptr<Connection>(const asio::any_io_executor&)>;

// The product's connections: with the standard idle timeout.
std::unique_ptr<Connection> network_connection(const asio::any_io_executor& executor);

using Parser = http::response_parser<SpanBody>;

// Body bytes as they came in one go: views into `storage`, which the run
// owns, so that the next run can be received while this one is written.
struct BodyRun {
  std::vector<asio::const_buffer> spans;  // empty once the body has ended
  std::unique_ptr<beast::flat_buffer> storage;
  std::uint64_t size = 0;
};

struct Reply {
  Url url;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<beast::flat_buffer> buffer = std::make_unique<beast::flat_buffer>();
  std::unique_ptr<beast::flat_buffer> spare;  // a finished run's storage, for reuse
  std::unique_ptr<Parser> parser;
  std::vector<asio::const_buffer> spans;  // filled by the parser
  error_code read_error;  // met while reading ahead; reported once the buffer is used up

  unsigned status() const { return parser->get().result_int(); }
  bool success() const { return status() >= 200 && status() <= 299; }
  std::optional<std::string_view> header(http::field name) const;
};

struct Request {
  http::verb method = http::verb::get;
  Url url;
  std::optional<std::string> bearer_token;
  std::optional<std::string> json_body;
};

// Sends the request, follows redirects and reads the head of the final
// reply, each exchange over a connection of its own. Fails with the
// client's own texts.
asio::awaitable<support::Result<Reply>> send(Request request,
                                             MakeConnection make_connection = network_connection);

// The next run of body bytes; no spans once the body has ended. An error
// when the body cannot be read to its end. Hand `run.storage` back through
// `reply.spare` once done with it.
asio::awaitable<error_code> next_body_run(Reply& reply, BodyRun& run);

// The body up to `limit` bytes. A longer one fails, or with `cut`, ends
// there and the rest is never read.
enum class Beyond { fail, cut };
asio::awaitable<support::Result<std::string>> read_body(Reply& reply, std::size_t limit,
                                                        Beyond beyond);

// The error text of a reply whose status is not a success, from the first
// ERROR_BODY_LIMIT bytes of its body; reading the body may fail, which
// leaves the body text empty.
asio::awaitable<std::string> error_body(Reply& reply);

}  // namespace launcher::api_client::detail

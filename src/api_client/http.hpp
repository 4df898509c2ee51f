#pragma once
// One HTTP exchange over a connection of its own: connect (TLS for https),
// send, follow redirects, read the head, then the body in runs as it comes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);

// Replies read whole are read this far: an error body is cut there, a
// success body that is longer cannot be ours.
inline constexpr std::size_t kErrorBodyLimit = std::size_t{64} << 10;
inline constexpr std::size_t kRecordBodyLimit = std::size_t{1} << 20;

// The steps of one operation, in the order they happen.
enum class Step {
  resolve,
  connect,
  handshake,
  send,
  receive,
  pool_job,
  open_file,
  write_file,
  close_file
};

// Makes the step numbered `fail_at` (counting from 0) of one operation fail,
// so that a test can see every step's failure. Null in production.
// A download receives and writes at the same time, so steps may be counted
// from two threads; counting only one kind of step keeps the count certain.
struct Seam {
  int fail_at = -1;
  std::optional<Step> only;  // count steps of this kind alone
  bool write_zero = false;   // a failing write_file accepts nothing instead of failing
  int steps = 0;
  std::optional<Step> failed;
  bool head_received = false;  // whether the final reply's head had arrived when it failed
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::mutex mutex;

  bool fail_here(Step step) {
    std::lock_guard lock(mutex);
    if (only && step != *only) return false;
    if (steps++ != fail_at) return false;
    failed = step;
    return true;
  }
};

inline bool fail_here(Seam* seam, Step step) { return seam != nullptr && seam->fail_here(step); }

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

// The one place where the network can be made to fail: every step of the
// transport goes through here, and the seam (null in production) stays
// inside, as a test stream keeps its fail counter. Every wait gives up with
// `timed_out` after the idle timeout without progress; the waits run on a
// strand of the connection's own, where the timer and the socket operation
// can cancel one another without racing, whatever thread the caller is on.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, Seam* seam);
  asio::awaitable<error_code> open(const Url& url);
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  asio::awaitable<error_code> write_all(std::string_view bytes);
  // Bytes that a read would return at once.
  std::size_t available();
  // Ends a read in progress, and every later one, with operation_aborted.
  // Call it on strand().
  void stop_reading();
  // Where the waits run. A caller that may cancel a wait runs there too:
  // Asio hands a cancellation to another strand through a pointer that does
  // not outlive the wait, so one that crossed strands could land on a wait
  // already gone.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  // Tells a test whether the final reply's head had arrived when a step failed.
  void head_received(bool received) {
    if (seam_ != nullptr) seam_->head_received = received;
  }

 private:
  template <class Value>
  asio::awaitable<Value> bounded(asio::awaitable<Value> wait, Value timed_out);

  Seam* seam_;
  asio::strand<asio::any_io_executor> strand_;
  std::chrono::milliseconds idle_timeout_;
  asio::steady_timer timer_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  bool stopped_ = false;
  std::unique_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<beast::ssl_stream<asio::ip::tcp::socket>> tls_;
};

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
// reply. Fails with the client's own texts.
asio::awaitable<support::Result<Reply>> send(Request request, Seam* seam);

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
// kErrorBodyLimit bytes of its body; reading the body may fail, which
// leaves the body text empty.
asio::awaitable<std::string> error_body(Reply& reply);

}  // namespace launcher::api_client::detail

#pragma once
// Failures at a step of the test's choosing: a connection and an archive
// sink that fail the step numbered `fail_at` of one operation before the
// real one runs, as a test stream carries its own fail counter.

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_client/archive_sink.hpp"
#include "api_client/http.hpp"
#include "support/io_error.hpp"

namespace testing_support {

namespace detail = launcher::api_client::detail;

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

// Which step fails, and what the failure met. A download receives and
// writes at the same time, so steps may be counted from two threads;
// counting only one kind of step keeps the count certain.
class FailCounter {
 public:
  int fail_at = -1;          // counting from 0
  std::optional<Step> only;  // count steps of this kind alone
  bool write_zero = false;   // a failing write_file accepts nothing instead of failing

  // Whether this step fails; `head_received` tells whether its connection
  // had by then received a whole reply head.
  bool fail_here(Step step, bool head_received = false) {
    std::lock_guard lock(mutex_);
    if (only && step != *only) return false;
    if (steps_++ != fail_at) return false;
    failed_ = step;
    head_received_ = head_received;
    return true;
  }
  std::optional<Step> failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // Whether the failing step's connection had received a whole reply head.
  bool head_received() {
    std::lock_guard lock(mutex_);
    return head_received_;
  }

 private:
  std::mutex mutex_;
  int steps_ = 0;
  std::optional<Step> failed_;
  bool head_received_ = false;
};

// A connection whose steps fail with what the network would give.
class FailingConnection final : public detail::Connection {
 public:
  FailingConnection(const detail::asio::any_io_executor& executor,
                    std::chrono::milliseconds idle_timeout, FailCounter& faults)
      : Connection(executor, idle_timeout), faults_(faults) {}

  detail::asio::awaitable<detail::error_code> resolve(
      const launcher::api_client::Url& url) override {
    if (fails(Step::resolve)) co_return detail::asio::error::host_not_found;
    co_return co_await Connection::resolve(url);
  }
  detail::asio::awaitable<detail::error_code> connect() override {
    if (fails(Step::connect)) co_return detail::asio::error::connection_refused;
    co_return co_await Connection::connect();
  }
  detail::asio::awaitable<detail::error_code> handshake(
      const launcher::api_client::Url& url) override {
    if (fails(Step::handshake)) co_return detail::asio::error::connection_reset;
    co_return co_await Connection::handshake(url);
  }
  detail::asio::awaitable<detail::error_code> send(std::string_view bytes) override {
    if (fails(Step::send)) co_return detail::asio::error::broken_pipe;
    co_return co_await Connection::send(bytes);
  }
  detail::asio::awaitable<std::pair<detail::error_code, std::size_t>> receive(
      detail::asio::mutable_buffer buffer) override {
    if (fails(Step::receive)) {
      co_return std::pair{detail::error_code(detail::asio::error::connection_reset),
                          std::size_t{0}};
    }
    auto received = co_await Connection::receive(buffer);
    watch_for_head_end(static_cast<const char*>(buffer.data()), received.second);
    co_return received;
  }

 private:
  bool fails(Step step) { return faults_.fail_here(step, head_received_); }

  // A reply head ends at its first blank line, seen here on the wire rather
  // than asked of the parser under test.
  void watch_for_head_end(const char* data, std::size_t size) {
    if (head_received_) return;
    seen_.append(data, size);
    head_received_ = seen_.find("\r\n\r\n") != std::string::npos;
  }

  FailCounter& faults_;
  std::string seen_;  // what the connection received until a head was whole
  bool head_received_ = false;
};

// Connections that wait `idle_timeout` at most, failing as `faults` says
// (never when null).
inline detail::MakeConnection connections(
    FailCounter* faults, std::chrono::milliseconds idle_timeout = detail::IDLE_TIMEOUT) {
  return [faults, idle_timeout](
             const detail::asio::any_io_executor& executor) -> std::unique_ptr<detail::Connection> {
    if (faults == nullptr) return std::make_unique<detail::Connection>(executor, idle_timeout);
    return std::make_unique<FailingConnection>(executor, idle_timeout, *faults);
  };
}

// An archive sink whose steps fail with the file system's errors. Each step
// is also a job on the blocking pool, which goes missing by throwing.
class FailingSink final : public detail::ArchiveSink {
 public:
  FailingSink(detail::ArchiveSink& real, FailCounter& faults) : real_(real), faults_(faults) {}

  support::Result<void> open() override {
    if (fails(Step::open_file)) return support::fail(support::io_error_text(EACCES));
    return real_.open();
  }
  support::Result<void> write(const std::vector<detail::asio::const_buffer>& spans) override {
    if (fails(Step::write_file)) {
      return support::fail(faults_.write_zero ? "write zero" : support::io_error_text(ENOSPC));
    }
    return real_.write(spans);
  }
  support::Result<support::FileDescriptor> finish() override {
    if (fails(Step::close_file)) return support::fail(support::io_error_text(EIO));
    return real_.finish();
  }

 private:
  bool fails(Step step) {
    const bool fault = faults_.fail_here(step);
    if (faults_.fail_here(Step::pool_job)) throw std::runtime_error("lost");
    return fault;
  }

  detail::ArchiveSink& real_;
  FailCounter& faults_;
};

}  // namespace testing_support

#pragma once
// The task runtime: asynchronous tasks on worker threads and a pool for
// blocking work that a task awaits without holding a worker.

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/result.hpp"

namespace shell {

namespace asio = boost::asio;

template <class R>
struct BlockingResult {
  using type = support::Result<R>;
};
template <class U>
struct BlockingResult<support::Result<U>> {
  using type = support::Result<U>;
};

// g++ 12 destroys a temporary in a co_await expression twice (a double free
// when it owns strings or paths), so throughout the project every awaitable
// and every argument that owns something is a named object, moved into the
// co_await: `auto job = ...; co_await runtime.run_blocking(name, std::move(job));`
// never a lambda or a std::string written inside the co_await itself.
class Runtime {
 public:
  // 0 means one per hardware thread.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task nobody awaits. A task answers for itself; an exception that
  // escapes it anyway is dropped here rather than taking the process down.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](const std::exception_ptr&) {});
  }

  // Runs `job` on the blocking pool and resumes the caller on its own
  // executor. A job that returns a Result is answered with that Result
  // itself. If the job ends by an exception or cannot run, the result is an
  // error: `lost_text` when given, otherwise one that names the job and
  // carries the exception's message.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<typename BlockingResult<R>::type> run_blocking(std::string job_name, F job,
                                                                 std::string lost_text = {}) {
    using Answer = typename BlockingResult<R>::type;
    static_assert(!std::is_void_v<R>, "a blocking job returns a value");
    auto lost = [&](const char* message) -> Answer {
      return support::fail(lost_text.empty() ? describe_lost_job(job_name, message) : lost_text);
    };
    // The job's exception is caught and described on the pool thread: an
    // exception object handed between threads is reference-counted inside
    // libstdc++, where ThreadSanitizer cannot see the counting.
    auto on_pool = [&job, &lost]() -> asio::awaitable<Answer> {
      try {
        co_return job();
      } catch (const std::exception& e) {
        co_return lost(e.what());
      } catch (...) {
        co_return lost(nullptr);
      }
    };
    try {
      auto done = asio::co_spawn(blocking_, std::move(on_pool), asio::use_awaitable);
      co_return co_await std::move(done);
    } catch (...) {
      co_return lost(nullptr);
    }
  }

  static std::string describe_lost_job(const std::string& job_name, const char* message);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace shell

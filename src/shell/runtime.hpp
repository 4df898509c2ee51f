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
  // executor. If the job ends by an exception, the result is an error that
  // names the job and carries the exception's message.
  // Pass a named job (std::move(job)), never a lambda written inside the
  // co_await: g++ 12 destroys such a closure twice (a double free when it
  // captures strings or paths).
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<support::Result<R>> run_blocking(std::string job_name, F job) {
    static_assert(!std::is_void_v<R>, "a blocking job returns a value");
    // The job's exception is caught and described on the pool thread: an
    // exception object handed between threads is reference-counted inside
    // libstdc++, where ThreadSanitizer cannot see the counting.
    auto on_pool = [&job, &job_name]() -> asio::awaitable<support::Result<R>> {
      try {
        co_return job();
      } catch (const std::exception& e) {
        co_return support::fail(describe_lost_job(job_name, e.what()));
      } catch (...) {
        co_return support::fail(describe_lost_job(job_name, nullptr));
      }
    };
    try {
      auto done = asio::co_spawn(blocking_, std::move(on_pool), asio::use_awaitable);
      co_return co_await std::move(done);
    } catch (...) {
      co_return support::fail(describe_lost_job(job_name, nullptr));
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

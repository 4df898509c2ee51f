#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "shell/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// With a single worker, a task stays responsive while another waits on a
// slow blocking job: the job holds a pool thread, not the worker.
TEST(RuntimeBlocking, AwaitingAJobLeavesTheWorkerFree) {
  shell::Runtime runtime(1, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> slow_done;
  runtime.spawn([](shell::Runtime& rt, std::shared_future<void> gate,
                   std::promise<int>& out) -> asio::awaitable<void> {
    // A named job: g++ 12 destroys a capturing lambda built inside a
    // co_await's operand twice, and with it the shared state of `gate`.
    auto job = [gate] {
      gate.wait();
      return 5;
    };
    auto r = co_await rt.run_blocking("slow", std::move(job));
    out.set_value(r ? *r : -1);
  }(runtime, released, slow_done));

  std::promise<void> quick_done;
  runtime.spawn([](std::promise<void>& out) -> asio::awaitable<void> {
    out.set_value();
    co_return;
  }(quick_done));
  EXPECT_EQ(quick_done.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  auto slow = slow_done.get_future();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.get(), 5);
}

TEST(RuntimeBlocking, AJobThrowingAnythingIsNamed) {
  shell::Runtime runtime(1, 1);
  auto result =
      asio::co_spawn(runtime.io(), runtime.run_blocking("unpack", []() -> int { throw 42; }),
                     asio::use_future)
          .get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "blocking task `unpack` ended without a result");
}

TEST(RuntimeBlocking, AnEscapingExceptionDoesNotStopTheRuntime) {
  shell::Runtime runtime(1, 1);
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("escaped");
    co_return;
  }());
  std::promise<void> after;
  runtime.spawn([](std::promise<void>& out) -> asio::awaitable<void> {
    out.set_value();
    co_return;
  }(after));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace

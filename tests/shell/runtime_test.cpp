/*
 * Checks how the Runtime runs coroutines on its workers and blocking jobs on a separate pool. A
 * coroutine awaits run_blocking, is suspended while a pool thread does the job, and resumes on a
 * worker with the job's result or an error. The tests cover that hand-over, a worker that stays
 * free meanwhile, and the texts produced when a job throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/fake_app.hpp"
#include "shell/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls every millisecond until done holds, giving up after about five seconds so that a stuck
// runtime fails the test rather than hanging it.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// With a single worker, a task stays responsive while another waits on a
// slow blocking job: the job holds a pool thread, not the worker.
TEST(RuntimeBlocking, AwaitingAJobLeavesTheWorkerFree) {
  std::atomic<bool> release{false};
  std::atomic<bool> quick_ran{false};
  std::atomic<int> slow_result{0};
  shell::Runtime runtime(1, 1);  // declared last: its threads end before the flags go
  // The lambda takes references as parameters instead of capturing. Parameters live in the
  // coroutine's frame, whereas captures would go with the temporary lambda at the end of this
  // statement, before the coroutine has finished.
  runtime.spawn([](shell::Runtime& rt, std::atomic<bool>& gate,
                   std::atomic<int>& out) -> asio::awaitable<void> {
    auto job = [&gate] {  // named: see run_blocking
      while (!gate) std::this_thread::sleep_for(1ms);
      return 5;
    };
    auto r = co_await rt.run_blocking("slow", std::move(job));
    out = r ? *r : -1;
  }(runtime, release, slow_result));
  runtime.spawn([](std::atomic<bool>& out) -> asio::awaitable<void> {
    out = true;
    co_return;
  }(quick_ran));

  // A non-fatal check on purpose of order: leaving the test here would skip release below, and the
  // job would loop without end.
  EXPECT_TRUE(eventually([&] { return quick_ran.load(); }));
  // Still zero although the quick task has run, so that task did not have to wait for the job.
  EXPECT_EQ(slow_result, 0);
  release = true;
  EXPECT_TRUE(eventually([&] { return slow_result != 0; }));
  EXPECT_EQ(slow_result, 5);
}

TEST(RuntimeBlocking, AJobThrowingAnythingIsNamed) {
  shell::Runtime runtime(1, 1);
  // An int is thrown, which has no message to report, so the text ends after the task's name. The
  // future lets the test thread wait for the coroutine.
  auto result =
      asio::co_spawn(runtime.io(), runtime.run_blocking("unpack", []() -> int { throw 42; }),
                     asio::use_future)
          .get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "blocking task `unpack` ended without a result");
}

TEST(RuntimeBlocking, AnEscapingExceptionDoesNotStopTheRuntime) {
  std::atomic<bool> after{false};
  shell::Runtime runtime(1, 1);
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("escaped");
    // Not reached, but it makes the lambda a coroutine; without it the exception would be thrown
    // by the call itself, in the test thread.
    co_return;
  }());
  // The runtime has one worker, so this task can run only if the exception above did not end it.
  runtime.spawn([](std::atomic<bool>& out) -> asio::awaitable<void> {
    out = true;
    co_return;
  }(after));
  EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST(Runtime, BlockingJobRunsOffTheWorkerAndResumesOnIt) {
  testing_support::FakeApp app(std::nullopt);
  auto result = app.await([&]() -> asio::awaitable<std::pair<int, bool>> {
    const auto worker = std::this_thread::get_id();
    // The job compares its own thread with the worker's identifier and returns -1 if they are the
    // same, so the expected 7 proves that it ran elsewhere.
    auto r = co_await app.runtime().run_blocking("probe", [worker] {
      return support::Result<int>(std::this_thread::get_id() == worker ? -1 : 7);
    });
    const bool back_on_a_worker = app.runtime().executor().running_in_this_thread();
    co_return std::pair{r ? *r : 0, back_on_a_worker};
  }());
  EXPECT_EQ(result.first, 7);
  EXPECT_TRUE(result.second);
}

// A failure the job returns is passed on as written, with no task name added. A job that throws
// normally gets the descriptive text, but the optional third argument replaces it, so "gone" does
// not appear.
TEST(Runtime, AJobsOwnResultIsTheAnswer) {
  testing_support::FakeApp app(std::nullopt);
  auto result = app.await([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto failing = [] { return support::Result<int>(support::fail("disk full")); };
    auto failed = co_await app.runtime().run_blocking("write", std::move(failing));
    auto throwing = []() -> support::Result<int> { throw std::runtime_error("gone"); };
    std::string lost_text = "background task failed";
    auto lost =
        co_await app.runtime().run_blocking("write", std::move(throwing), std::move(lost_text));
    co_return std::pair{failed ? "ok" : failed.error(), lost ? "ok" : lost.error()};
  }());
  EXPECT_EQ(result.first, "disk full");
  EXPECT_EQ(result.second, "background task failed");
}

// An exception with a message has it appended after a colon, unlike the thrown int above.
TEST(Runtime, JobEndingByExceptionIsDescribedWithItsNameAndMessage) {
  testing_support::FakeApp app(std::nullopt);
  auto result = app.await([&]() -> asio::awaitable<support::Result<int>> {
    co_return co_await app.runtime().run_blocking(
        "extract_zip", []() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "blocking task `extract_zip` ended without a result: disk on fire");
}

}  // namespace

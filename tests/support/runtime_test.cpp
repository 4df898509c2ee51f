/*
 * Checks that a blocking job leaves the coroutine's worker thread, and that its value, or the text
 * of its exception, comes back to the awaiting coroutine. Each test hands one coroutine to FakeApp
 * and inspects what it returned.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fake_app.hpp"

namespace {

namespace asio = boost::asio;

TEST(Runtime, BlockingJobRunsOffTheWorkerAndResumesOnIt) {
  testing_support::FakeApp app(std::nullopt);
  auto result = app.await([&]() -> asio::awaitable<std::pair<int, bool>> {
    const auto worker = std::this_thread::get_id();
    auto r = co_await app.runtime().run_blocking("probe", [worker] {
      // A job that ran on the worker itself gives -1, so 7 can come only from another thread.
      return support::Result<int>(std::this_thread::get_id() == worker ? -1 : 7);
    });
    const bool back_on_a_worker = app.runtime().executor().running_in_this_thread();
    // A failed job turns into 0, which also fails the check for 7.
    co_return std::pair{r && *r ? **r : 0, back_on_a_worker};
  }());
  EXPECT_EQ(result.first, 7);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, JobEndingByExceptionIsDescribedWithItsNameAndMessage) {
  testing_support::FakeApp app(std::nullopt);
  auto result = app.await([&]() -> asio::awaitable<support::Result<int>> {
    co_return co_await app.runtime().run_blocking("extract_zip", []() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "blocking task `extract_zip` ended without a result: disk on fire");
}

}  // namespace

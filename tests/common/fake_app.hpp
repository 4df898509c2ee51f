#pragma once
// An application handle without a window: a data directory of the test's
// choosing, a real runtime, and events recorded in order.

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shell/command.hpp"

namespace testing_support {

class FakeApp : public shell::AppHandle {
 public:
  explicit FakeApp(std::optional<std::filesystem::path> data_dir)
      : data_dir_(std::move(data_dir)) {}

  support::Result<std::filesystem::path> app_data_dir() override {
    if (!data_dir_) return support::fail("unknown path");
    return *data_dir_;
  }
  bool emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  shell::Runtime& runtime() override { return runtime_; }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Runs a coroutine on the runtime and waits for its value.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.io(), std::move(task), boost::asio::use_future).get();
  }

 private:
  std::optional<std::filesystem::path> data_dir_;
  shell::Runtime runtime_{2, 2};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Records the one answer a call gets.
class RecordingResponder : public shell::Responder {
 public:
  struct Answer {
    bool ok;
    std::string payload;
  };
  Answer wait() { return future_.get(); }

 protected:
  void deliver(bool ok, std::string payload) override {
    promise_.set_value({ok, std::move(payload)});
  }

 private:
  std::promise<Answer> promise_;
  std::future<Answer> future_ = promise_.get_future();
};

}  // namespace testing_support

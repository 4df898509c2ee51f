/*
 * Starts the workers on one shared event loop and winds them down before its members are
 * destroyed.
 */
#include "shell/runtime.hpp"

namespace shell {

namespace {
unsigned or_hardware(unsigned n) {
  if (n != 0) return n;
  // The library may return 0 when it cannot tell the count; one thread is used then.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : keep_running_(io_.get_executor()), blocking_(or_hardware(blocking_threads)) {
  const unsigned n = or_hardware(workers);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  keep_running_.reset();
  // Makes run() return even with tasks pending; otherwise the joins below could wait forever.
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

std::string Runtime::describe_lost_job(const std::string& job_name, const char* message) {
  std::string text = "blocking task `" + job_name + "` ended without a result";
  if (message != nullptr && *message != '\0') text += std::string(": ") + message;
  return text;
}

}  // namespace shell

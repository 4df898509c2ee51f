/*
 * Runs the service binary as a child process and gives tests the means to talk to it.
 * DevServiceTest writes an archive of noise into a temporary directory, and start() launches a
 * RunningService on it with port 0, so the system picks a free port. The constructor learns that
 * port from the child's first line of output, and later calls go there. login() trades a name and
 * password for Tokens, whose access token bearer_get() puts into further requests. The directory
 * holds the archive and the logs, so it has to outlive the services.
 */
#pragma once
// A real korrin-dev-service on an ephemeral port, started and stopped by its PID.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "common/temp_dir.hpp"
#include "http_client.hpp"

namespace testing_support {

inline const std::filesystem::path SERVICE_BINARY = DEV_SERVICE_BIN;
inline const std::filesystem::path DEMO_ACCOUNTS_FILE = DEMO_ACCOUNTS;

class RunningService {
 public:
  // Returns once the service has printed its port, so a request may follow at once.
  RunningService(const std::filesystem::path& log_file, std::vector<std::string> args)
      : log_file_(log_file) {
    args.insert(args.begin(), SERVICE_BINARY.string());
    child_ = std::make_unique<ChildProcess>(ChildProcess::Setup{args, log_file, {}, {}, {}});
    const auto line = child_->read_line(std::chrono::seconds(20));
    // No line within 20 seconds, or a blank one, counts as a failed start. The destructor does not
    // run after a throw here, but the child_ member is still destroyed.
    if (!line || line->empty()) {
      throw std::runtime_error("the service did not start: " + read_file(log_file_));
    }
    port_ = static_cast<std::uint16_t>(std::stoul(*line));
  }
  ~RunningService() {
    // After an explicit stop() no second signal goes out, as the process may be gone already.
    if (!stopped_) stop(SIGTERM);
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(log_file_); }

  // The log once it holds `needle`, or as it is after a few seconds: the
  // service writes a request's line after the reply, which the client may
  // have seen end first.
  std::string log_with(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text = log();
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = log();
    }
    return text;
  }

  // The exit code, or -1 if it did not end within a few seconds.
  int stop(int signal_number) {
    // Set before the signal, so the destructor keeps quiet even if the wait below runs out.
    stopped_ = true;
    child_->signal(signal_number);
    return child_->wait_for_exit(std::chrono::seconds(5)).value_or(-1);
  }

  HttpReply call(const HttpRequest& request) const { return http_call(port_, request); }

 private:
  std::filesystem::path log_file_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

struct Tokens {
  std::string access;
  std::string refresh;
};

inline std::string login_body(const std::string& name, const std::string& password) {
  // dump() escapes quotes and backslashes, so a name or password holding them still gives valid
  // JSON.
  return nlohmann::json{{"password", password}, {"usernameOrEmail", name}}.dump();
}

inline HttpRequest login_request(const std::string& name, const std::string& password) {
  return {http::verb::post, "/auth/login", login_body(name, password), std::nullopt};
}

inline HttpRequest bearer_get(std::string target, const std::string& token) {
  return {http::verb::get, std::move(target), "", "Bearer " + token};
}

// Pseudo-random bytes, the same for a seed on every run.
inline std::string noise(std::size_t size, unsigned seed) {
  // The C++ standard fixes this generator's sequence, so the bytes agree between platforms as
  // well.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xff);
  return bytes;
}

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 307200 bytes, which is more than the points where the tests cut a download short.
    archive_bytes = noise(std::size_t{300} * 1024, 7);
    write_file(archive, archive_bytes);
  }

  std::unique_ptr<RunningService> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--port", "0", "--archive", archive.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Numbered from 1, so two services running in one test do not share a log.
    return std::make_unique<RunningService>(
        dir / ("service-" + std::to_string(++started_) + ".log"), std::move(args));
  }

  static Tokens login(const RunningService& service, const std::string& name = "demo",
                      const std::string& password = "demo") {
    const auto reply = service.call(login_request(name, password));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // Empty tokens let the test go on to report its failures; reading an absent key of a const
    // object is undefined.
    if (!body.is_object() || !body.contains("access") || !body.contains("refresh")) return {};
    return {body["access"].get<std::string>(), body["refresh"].get<std::string>()};
  }

  // Must stay above archive, whose initialiser uses it: members are initialised in the order of
  // declaration.
  TempDir dir;
  std::filesystem::path archive = dir / "build.zip";
  std::string archive_bytes;

 private:
  int started_ = 0;
};

}  // namespace testing_support

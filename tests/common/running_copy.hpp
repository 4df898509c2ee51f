#pragma once
// A real program running from a file of the test's: a copy of sleep(1) put
// where the game's executable goes, started and ended by the test.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace testing_support {

class RunningCopy {
 public:
  // Copies the system's sleep to `file` (unless something is there already)
  // and runs it; returns once the kernel runs that very file.
  explicit RunningCopy(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) {
      std::filesystem::copy_file("/bin/sleep", file);
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    std::string program = file.string();
    std::string seconds = "300";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + program);
    const auto running = std::filesystem::canonical(file);
    const auto exe = "/proc/" + std::to_string(pid_) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (std::filesystem::read_symlink(exe, ec) != running) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never ran");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningCopy() { end(); }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  // Ends the program and collects it: the file is free again.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace testing_support

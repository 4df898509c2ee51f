#pragma once
// Runs a program of ours as a child: standard input and output through
// pipes, standard error into a file, its own working directory and
// environment. Stopped by its PID when the owner goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class ChildProcess {
 public:
  struct Setup {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::filesystem::path stderr_file;
    std::filesystem::path cwd;            // empty: the test's own
    std::vector<std::string> add_env;     // NAME=VALUE
    std::vector<std::string> remove_env;  // NAME
  };

  explicit ChildProcess(const Setup& setup) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto name = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const auto& r : setup.remove_env) drop = drop || r == name;
      for (const auto& a : setup.add_env) drop = drop || a.substr(0, a.find('=')) == name;
      if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), setup.add_env.begin(), setup.add_env.end());
    std::vector<char*> argv_ptrs, env_ptrs;
    for (const auto& a : setup.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
    argv_ptrs.push_back(nullptr);
    for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
    env_ptrs.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const int err_fd =
        ::open(setup.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) throw std::runtime_error("cannot open " + setup.stderr_file.string());
    const std::string cwd = setup.cwd.string();

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_fd, 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
      _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    if (pid_ < 0) throw std::runtime_error("fork");
  }

  ~ChildProcess() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(10));
    }
    close_stdin();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const auto n = ::write(stdin_fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // The first line on standard output, or nothing if the output ends or
  // the time runs out first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::read(stdout_fd_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // The rest of standard output until it closes.
  std::string read_all_stdout() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit code (or 128 + signal), once the child has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace testing_support

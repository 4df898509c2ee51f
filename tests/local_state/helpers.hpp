#pragma once
// What the local-state tests share: environment and umask set for one test,
// file modes, waiting for a file another process writes, and running a check
// as an unprivileged user.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/result.hpp"

namespace local_state_tests {

// Sets (or, given nothing, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline std::string describe(const support::Result<void>& result) { return result ? "ok" : result.error(); }

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The user a permission check runs as: nobody when the tests run as root
// (root passes every permission check), else the user running them.
inline uid_t unprivileged_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
inline gid_t unprivileged_gid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

struct ChildRun {
  std::string output;       // what the body returned
  std::string skip_reason;  // set when the body could not run
};

// Runs `body` in a forked child as `uid` (when root; otherwise as the
// caller) and hands back the text it returns. The child must be able to
// write to `workdir` unless it is empty.
inline ChildRun run_as(uid_t uid, gid_t gid, const std::filesystem::path& workdir,
                       const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {"", "no pipe"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return {"", "no fork"};
  }
  if (pid == 0) {
    ::close(channel[0]);
    std::string text;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      text = "\x01could not drop to an unprivileged user";
    } else if (!workdir.empty() && ::access(workdir.c_str(), R_OK | W_OK | X_OK) != 0) {
      text = "\x01the unprivileged user cannot reach " + workdir.string() + " (TMPDIR not open to others?)";
    } else {
      text = body();
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(channel[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died shows as a wrong answer, not as a skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<the unprivileged child died>", ""};
  if (!text.empty() && text[0] == '\x01') return {"", text.substr(1)};
  return {text, ""};
}

// `workdir` must belong to unprivileged_uid() (chown it first); the body
// touches only paths below it.
inline ChildRun run_unprivileged(const std::filesystem::path& workdir,
                                 const std::function<std::string()>& body) {
  return run_as(unprivileged_uid(), unprivileged_gid(), workdir, body);
}

}  // namespace local_state_tests

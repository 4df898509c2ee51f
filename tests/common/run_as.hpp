#pragma once
// Running a check in a forked child: as an unprivileged user, or bounded in time.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {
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
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      text = "\x01could not drop to an unprivileged user";
    } else if (!workdir.empty() && ::access(workdir.c_str(), R_OK | W_OK | X_OK) != 0) {
      text = "\x01the unprivileged user cannot reach " + workdir.string() +
             " (TMPDIR not open to others?)";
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<the child died>", ""};
  if (!text.empty() && text[0] == '\x01') return {"", text.substr(1)};
  return {text, ""};
}

// Runs `body` in a child that the system stops after `seconds`, so that a
// call that would wait for ever fails the test rather than hanging it.
inline std::string run_for_at_most(unsigned seconds, const std::function<std::string()>& body) {
  const auto run = run_as(::geteuid(), ::getegid(), {}, [&] {
    ::alarm(seconds);
    return body();
  });
  return run.skip_reason.empty() ? run.output : "<" + run.skip_reason + ">";
}

// `workdir` must belong to unprivileged_uid() (chown it first); the body
// touches only paths below it.
inline ChildRun run_unprivileged(const std::filesystem::path& workdir,
                                 const std::function<std::string()>& body) {
  return run_as(unprivileged_uid(), unprivileged_gid(), workdir, body);
}

}  // namespace testing_support

#include "shell/gtk/quit_signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "support/io_error.hpp"

namespace shell {

namespace {

constexpr std::array<int, 3> kQuitSignals{SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_arrived{false};
int g_wake_fd = -1;

// Async-signal-safe: a flag and one byte into the pipe the main loop watches.
void on_signal(int) {
  const int saved = errno;
  g_arrived.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_wake_fd, &byte, 1);
  errno = saved;
}

gboolean on_wake(gint fd, GIOCondition, gpointer data) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

support::Result<void> quit_on_signals(std::function<void()> quit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return support::fail(support::last_io_error());
  g_wake_fd = fds[1];
  // Lives as long as the process.
  g_unix_fd_add(fds[0], G_IO_IN, on_wake, new std::function<void()>(std::move(quit)));
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a signal must not turn a worker's write into an error.
  action.sa_flags = SA_RESTART;
  // Even one ignored from the start: a job started from a script ignores
  // SIGINT, and its web process still dies of the Ctrl-C.
  for (const int signal_number : kQuitSignals) sigaction(signal_number, &action, nullptr);
  return {};
}

bool quit_signal_arrived() {
  if (g_arrived.load()) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (const int signal_number : kQuitSignals) {
    if (sigismember(&pending, signal_number) == 1) return true;
  }
  return false;
}

}  // namespace shell

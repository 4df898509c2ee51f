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
// The pipe the main loop watches once it exists; until then a signal's
// byte waits in it.
std::atomic<int> g_wake_fd{-1};
int g_watched_fd = -1;
bool g_caught = false;

void wake_the_loop() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_wake_fd.load(), &byte, 1);
}

// Async-signal-safe: a flag and one byte into the pipe.
void on_signal(int) {
  const int saved = errno;
  g_arrived.store(true);
  wake_the_loop();
  errno = saved;
}

gboolean on_wake(gint fd, GIOCondition, gpointer data) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

bool make_wake_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_watched_fd = fds[0];
  g_wake_fd.store(fds[1]);
  return true;
}

}  // namespace

void catch_quit_signals() {
  if (g_caught) return;
  g_caught = true;
  // Without a pipe the flag is still set; quit_on_signals tries again.
  make_wake_pipe();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a signal must not turn a worker's write into an error.
  action.sa_flags = SA_RESTART;
  // Even one ignored from the start: a job started from a script ignores
  // SIGINT, and its web process still dies of the Ctrl-C.
  for (const int signal_number : kQuitSignals) sigaction(signal_number, &action, nullptr);
}

support::Result<void> quit_on_signals(std::function<void()> quit) {
  catch_quit_signals();
  if (g_watched_fd < 0) {
    if (!make_wake_pipe()) return support::fail(support::last_io_error());
    if (g_arrived.load()) wake_the_loop();
  }
  // Lives as long as the process.
  g_unix_fd_add(g_watched_fd, G_IO_IN, on_wake, new std::function<void()>(std::move(quit)));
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

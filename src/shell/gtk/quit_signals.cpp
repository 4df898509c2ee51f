#include "shell/gtk/quit_signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "support/io_error.hpp"
#include "support/start_signals.hpp"

namespace shell {

namespace {

constexpr std::array<int, 3> QUIT_SIGNALS{SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_arrived{false};
// When one the program was started ignoring last came, in seconds of the
// monotonic clock (0: never).
std::atomic<long> g_ignored_one_came{0};
// Its page's processes die of it all the same (the engine starts them with
// the three at their defaults): only a death this soon after is its doing.
constexpr long IGNORED_ONE_KILLS_THE_PAGE_WITHIN = 10;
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

long monotonic_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// Async-signal-safe. Otherwise ignored: nohup's SIGHUP must not end the
// launcher.
void on_ignored_signal(int) {
  const int saved = errno;
  // Never 0, which means none came.
  g_ignored_one_came.store(monotonic_seconds() + 1);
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
  const sigset_t& ignored = support::signals_ignored_at_start();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // Restarted calls: a signal must not turn a worker's write into an error.
  action.sa_flags = SA_RESTART;
  for (const int signal_number : QUIT_SIGNALS) {
    // One ignored from the start (nohup's SIGHUP, a script's background job's
    // SIGINT) is only noted: when the page's web process dies of the same
    // signal, the launcher ends as it would have.
    action.sa_handler = sigismember(&ignored, signal_number) == 1 ? on_ignored_signal : on_signal;
    sigaction(signal_number, &action, nullptr);
  }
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
  if (const long came = g_ignored_one_came.load();
      came != 0 && monotonic_seconds() + 1 - came <= IGNORED_ONE_KILLS_THE_PAGE_WITHIN) {
    return true;
  }
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (const int signal_number : QUIT_SIGNALS) {
    if (sigismember(&pending, signal_number) == 1) return true;
  }
  return false;
}

}  // namespace shell

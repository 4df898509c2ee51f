#include "local_state/install.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "local_state/running.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"
#include "support/json.hpp"
#include "support/start_signals.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace launcher::install {

using support::fail;

namespace {

constexpr const char* SESSION_NAME = "session.json";
constexpr const char* EXECUTABLE_NAME = "Korrin";

// Runs in the child between fork and exec, so only async-signal-safe
// calls. The game starts with the signal actions the launcher was started
// with: what was ignored then stays ignored (nohup's SIGHUP: a hangup of
// the terminal leaves the game running), except SIGPIPE, which the
// launcher's libraries ignore for themselves; every other signal at its
// default, none blocked. It keeps only the standard streams: the web
// engine, GLib and whoever started the launcher leave descriptors open
// without close-on-exec (/dev/urandom, /proc and cgroup files), and they
// are no business of the game's. An error goes back through `report_fd`,
// which the exec itself closes.
[[noreturn]] void become_game(const char* dir, char* const argv[], const sigset_t& ignored,
                              int report_fd) {
  const auto report = static_cast<unsigned>(report_fd);
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(std::max(3u, report + 1), ~0u, 0);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    const bool stays_ignored = number != SIGPIPE && sigismember(&ignored, number) == 1;
    action.sa_handler = stays_ignored ? SIG_IGN : SIG_DFL;
    // SIGKILL, SIGSTOP and the C library's own refuse, and need nothing.
    ::sigaction(number, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(dir) == 0) ::execve(argv[0], argv, environ);
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// The spawn functions can only set a signal to its default, and the
// launcher catches one it was started ignoring (quit_signals), so the child
// is made by hand.
support::Result<pid_t> start_game(const std::string& dir, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(support::last_io_error());
  const support::FileDescriptor report_read(fds[0]);
  support::FileDescriptor report_write(fds[1]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const sigset_t& ignored = support::signals_ignored_at_start();
  // None of the launcher's handlers may run in the child before its
  // actions are reset: they would wake the launcher's main loop.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // Not fork: the libraries' fork handlers are no business of the game's.
  const pid_t pid = ::_Fork();
  if (pid == 0) become_game(dir.c_str(), argv, ignored, report_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fail(support::io_error_text(fork_error));
  ::close(report_write.release());
  // Nothing to read once the game's program has taken the child's place.
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof error)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fail(support::io_error_text(error));
}

// Collects the game's exit so it never lingers as a zombie; nobody looks at
// the status.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The game is running all the same; without a thread it is only
    // collected when the launcher exits.
  }
}

}  // namespace

support::Result<std::filesystem::path> game_install_dir(shell::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return data_dir;
  auto game_dir = *data_dir / "game";
  if (auto made = support::make_directories(game_dir); !made) return made.failure();
  return game_dir;
}

std::optional<std::string> read_installed_version(const std::filesystem::path& game_dir) {
  const auto text = support::read_whole_file(game_dir / VERSION_MARKER_NAME);
  if (!text) return std::nullopt;
  auto record = support::read_string_record(*text, {"version"});
  if (!record) return std::nullopt;
  return std::move((*record)[0]);
}

support::Result<void> write_installed_version(const std::filesystem::path& game_dir,
                                              std::string_view version) {
  // The marker vouches for the files beside it, so they reach the disk
  // first, and the marker itself before anyone is told the game is ready:
  // after a power cut it never names a build whose files were lost.
  // The whole file system at once, though it waits for other programs'
  // data too: an fsync of each file waits for the disk once per file, which
  // for a build of many small files costs seconds (bench/durable).
  if (auto synced = support::sync_file_system(game_dir); !synced) return synced;
  return support::write_whole_file(game_dir / VERSION_MARKER_NAME,
                                   support::JsonObjectWriter().string("version", version).finish(),
                                   support::FileMode::standard, support::Durability::on_disk);
}

support::Result<void> check_game_not_running(const std::filesystem::path& game_dir) {
  // The kernel refuses to open a running executable for writing, also one
  // run by another user or in a container whose processes are not ours to
  // see. Neither truncated nor created, nor waited for if it is something
  // else: the file is left as it was.
  const support::FileDescriptor fd(
      ::open((game_dir / EXECUTABLE_NAME).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ETXTBSY) return fail(support::io_error_text(ETXTBSY));
  // A game started through a script or an interpreter is not Korrin
  // itself, and rewriting the files it maps or reads (which the kernel
  // allows) would crash it or feed it torn data: the player hears of it as
  // of a running Korrin.
  if (runs_from(reach_of(game_dir))) return fail(support::io_error_text(ETXTBSY));
  return {};
}

support::Result<void> write_game_session(const std::filesystem::path& game_dir,
                                         const AuthTokens& tokens) {
  return support::write_whole_file(game_dir / SESSION_NAME, to_json(tokens),
                                   support::FileMode::owner_only);
}

support::Result<void> launch_game(const std::filesystem::path& game_dir) {
  const auto executable = game_dir / EXECUTABLE_NAME;
  // Two queries on purpose: the first only tells whether there is a game to
  // start (any failure is "not found"), the second takes the mode bits for
  // the chmod and reports its own I/O error, as when the file went away in
  // between.
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) {
    return fail("game executable not found at " + support::utf8_lossy(executable.native()));
  }
  if (::stat(executable.c_str(), &st) != 0) return fail(support::last_io_error());
  if (::chmod(executable.c_str(), (st.st_mode & 07777) | 0111) != 0)
    return fail(support::last_io_error());

  // The child changes directory before it executes, so a relative path
  // (from a relative $HOME) would be looked up from the wrong place.
  std::error_code ec;
  const auto dir = std::filesystem::absolute(game_dir, ec);
  if (ec) return fail(support::io_error_text(ec.value()));
  const std::string program = (dir / EXECUTABLE_NAME).native();

  auto pid = start_game(dir.native(), program);
  if (!pid) return pid.failure();
  reap_later(*pid);
  return {};
}

}  // namespace launcher::install

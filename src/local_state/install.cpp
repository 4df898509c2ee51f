#include "local_state/install.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "support/files.hpp"
#include "support/io_error.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace launcher::install {

using support::fail;

namespace {

constexpr const char* kSessionName = "session.json";
constexpr const char* kExecutableName = "Korrin";

// posix_spawn's objects need destroying on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (ready_ && ::posix_spawnattr_init(&attr_) != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      ready_ = false;
    }
  }
  ~SpawnSetup() {
    if (!ready_) return;
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ready() const { return ready_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool ready_ = false;
};

// The game starts with the signal state of a fresh login, not with whatever
// the launcher's threads have blocked or ignored.
int reset_signals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int error = ::posix_spawnattr_setsigmask(attr, &none); error != 0) return error;
  if (int error = ::posix_spawnattr_setsigdefault(attr, &defaults); error != 0) return error;
  return ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  const auto text = support::read_whole_file(game_dir / version_marker_name);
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
  if (auto synced = support::sync_file_system(game_dir); !synced) return synced;
  return support::write_whole_file(game_dir / version_marker_name,
                                   support::JsonObjectWriter().string("version", version).finish(),
                                   support::FileMode::standard, support::Durability::on_disk);
}

support::Result<void> write_game_session(const std::filesystem::path& game_dir,
                                         const AuthTokens& tokens) {
  return support::write_whole_file(game_dir / kSessionName, to_json(tokens),
                                   support::FileMode::owner_only);
}

support::Result<void> launch_game(const std::filesystem::path& game_dir) {
  const auto executable = game_dir / kExecutableName;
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

  // The spawn changes directory before it executes, so a relative path
  // (from a relative $HOME) would be looked up from the wrong place.
  std::error_code ec;
  const auto dir = std::filesystem::absolute(game_dir, ec);
  if (ec) return fail(support::io_error_text(ec.value()));
  const std::string program = (dir / kExecutableName).native();

  SpawnSetup setup;
  if (!setup.ready()) return fail(support::io_error_text(ENOMEM));
  if (int error = ::posix_spawn_file_actions_addchdir_np(setup.actions(), dir.c_str());
      error != 0) {
    return fail(support::io_error_text(error));
  }
  if (int error = reset_signals(setup.attr()); error != 0)
    return fail(support::io_error_text(error));
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (int error =
          ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environ);
      error != 0) {
    return fail(support::io_error_text(error));
  }
  reap_later(pid);
  return {};
}

}  // namespace launcher::install

/*
 * Exercises the game directory, the version marker, the running-game check and the session file
 * against real files in temporary directories. Results are turned into text by describe, so one
 * string comparison covers both success and the exact system message. The table tests reuse one
 * path for their cases, which makes the order of cleanup, setup and call matter. Directory sync
 * failures come from a process-wide variable that the fsync wrapper reads, while the running-game
 * tests use real child processes and end them before the next expectation.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_app.hpp"
#include "common/file_checks.hpp"
#include "common/run_as.hpp"
#include "common/running_copy.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "local_state/install.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::AuthTokens;
using launcher::install::check_game_not_running;
using launcher::install::game_install_dir;
using launcher::install::read_installed_version;
using launcher::install::write_game_session;
using launcher::install::write_installed_version;
using testing_support::describe;
using testing_support::FakeApp;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedUmask;
using testing_support::TempDir;
using testing_support::write_file;

// Linux gives error 26, ETXTBSY, for writing to a program that is being executed. The tests expect
// the same text when a process merely holds or maps a data file of the build, a case in which the
// kernel itself raises no such error.
constexpr const char* BUSY = "Text file busy (os error 26)";

// The answer every directory fsync gets while a test sets one (the test
// binary is linked with --wrap=fsync); 0 leaves them to the file system.
// Real file systems that cannot sync directories (network and shared
// folders) cannot be had here: /proc and /sys answer so, but hold no files
// of ours.
std::atomic<int> g_directory_fsync_error{0};

}  // namespace

// With --wrap=fsync the linker sends calls of fsync to __wrap_fsync and resolves __real_fsync to
// the system's function. Both need C linkage and a place outside the unnamed namespace, or the
// linker could not match the names.
extern "C" int __real_fsync(int fd);   // NOLINT(bugprone-reserved-identifier)
extern "C" int __wrap_fsync(int fd) {  // NOLINT(bugprone-reserved-identifier)
  struct stat st {};
  // Loaded once, so the value tested is also the one that ends up in errno.
  const int error = g_directory_fsync_error.load();
  // Regular files reach the real fsync even while an error is set, so syncing a marker's contents
  // is unaffected and only the directory step fails. A descriptor that fstat rejects goes there
  // too and gets its genuine error.
  if (error != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = error;
    return -1;
  }
  return __real_fsync(fd);
}

namespace {

std::string describe(const support::Result<fs::path>& result) {
  return result ? result->string() : result.error();
}
// The brackets keep an empty version apart from an absent one: "" becomes [] and no value becomes
// nothing.
std::string describe(const std::optional<std::string>& version) {
  return version ? "[" + *version + "]" : "nothing";
}

// The three calls cover creating, finding and recreating the directory. The last would fail if a
// path were remembered from an earlier call without going back to the disk.
TEST(GameDir, IsCreatedWithParentsOnEveryCall) {
  TempDir tmp;
  const fs::path data = tmp / "a" / "b" / "com.plenthar.korrinlauncher";
  FakeApp app{data};
  EXPECT_EQ(describe(game_install_dir(app)), (data / "game").string());
  EXPECT_TRUE(fs::is_directory(data / "game"));
  EXPECT_EQ(describe(game_install_dir(app)), (data / "game").string()) << "second call";
  fs::remove_all(tmp / "a");
  EXPECT_EQ(describe(game_install_dir(app)), (data / "game").string()) << "after removal";
  EXPECT_TRUE(fs::is_directory(data / "game"));
}

TEST(GameDir, SomethingInTheWay) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  struct Case {
    const char* name;
    fs::path blocker;  // a regular file put here
    std::string error;
  };
  // The two errors differ by where the blocker sits: a file at the last component collides with
  // the directory to be made (17), while a file higher up cannot be passed through (20).
  const Case cases[] = {
      {"file named game", data / "game", "File exists (os error 17)"},
      {"file in place of the data directory", data, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // The first case leaves data behind as a directory, which must go before the second can put a
    // regular file at that path. In the first round nothing is there, which remove_all does not
    // treat as an error.
    fs::remove_all(data);
    fs::create_directories(c.blocker.parent_path());
    write_file(c.blocker, "x");
    FakeApp app{data};
    EXPECT_EQ(describe(game_install_dir(app)), c.error) << c.name;
  }
  // There is no data directory at all here, so the expected text is a plain message without an os
  // error number.
  FakeApp homeless{std::nullopt};
  EXPECT_EQ(describe(game_install_dir(homeless)), "unknown path");
}

TEST(GameDir, UnwritableParentGivesTheIoErrorText) {
  TempDir tmp;
  // The body creates data below tmp as the unprivileged user, so that user has to own tmp first.
  ASSERT_EQ(::chown(tmp.path().c_str(), testing_support::unprivileged_uid(),
                    testing_support::unprivileged_gid()),
            0);
  const auto run = testing_support::run_unprivileged(tmp.path(), [&] {
    fs::create_directories(tmp / "data");
    ::chmod((tmp / "data").c_str(), 0500);
    // Mode 0500 leaves the owner read and search rights but no write right, so making game below
    // data fails with error 13. Root would pass that check, hence the unprivileged run.
    FakeApp app{tmp / "data"};
    auto answer = describe(game_install_dir(app));
    ::chmod((tmp / "data").c_str(), 0700);
    return answer;
  });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output, "Permission denied (os error 13)");
}

TEST(VersionMarker, ReadingRules) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no marker file
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"as written", R"({"version":"1.4.2"})", "1.4.2"},
      {"with another member", R"({"installed_at":"2024-05-01","version":"1.4.2","files":[1,2]})",
       "1.4.2"},
      {"surrounded by whitespace", "\n {\"version\" : \"1.4.2\"}\r\n\t", "1.4.2"},
      {"empty version is present", R"({"version":""})", ""},
      {"kept exactly", R"({"version":" v2 \u00fc"})", " v2 \xC3\xBC"},
      {"no marker", std::nullopt, std::nullopt},
      {"version a number", R"({"version":142})", std::nullopt},
      {"version null", R"({"version":null})", std::nullopt},
      {"no version member", R"({"build":"1.4.2"})", std::nullopt},
      {"array holding the version", R"(["1.4.2"])", std::nullopt},
      {"bare string", R"("1.4.2")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1.4.2\"}", std::nullopt},
      {"text after the document", R"({"version":"1.4.2"},)", std::nullopt},
      {"not JSON", "1.4.2", std::nullopt},
      {"not UTF-8", "{\"version\":\"1.4\xE2\x82\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this the "no marker" case would read the file of the case before it. Removing a file
    // that is not there is harmless.
    fs::remove(tmp / "installed_version.json");
    if (c.content) write_file(tmp / "installed_version.json", *c.content);
    EXPECT_EQ(describe(read_installed_version(tmp.path())), describe(c.expected)) << c.name;
  }
  fs::remove(tmp / "installed_version.json");
  // A directory opens for reading but cannot be read as a file, and the answer must still be
  // nothing rather than an exception.
  fs::create_directory(tmp / "installed_version.json");
  EXPECT_EQ(describe(read_installed_version(tmp.path())), "nothing") << "a directory";
}

TEST(VersionMarker, WritesCompactTextThatReadsBack) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string version;
    std::string expected;
  };
  // Quotes, backslashes and control characters are escaped, while other UTF-8 text is written as
  // it is. The control character case gives its length, 3, because a plain literal would end at
  // the leading NUL and test an empty string.
  const Case cases[] = {
      {"plain", "1.4.2", R"({"version":"1.4.2"})"},
      {"empty", "", R"({"version":""})"},
      {"untrimmed", " 1.4.2\n", R"({"version":" 1.4.2\n"})"},
      {"quotes and backslashes", "v\"1\"\\2", R"({"version":"v\"1\"\\2"})"},
      {"control characters", std::string("\x00\x1b\t", 3), R"({"version":"\u0000\u001b\t"})"},
      {"non-ASCII letters", "\xC3\xA9t\xC3\xA9-\xCE\xB2",
       "{\"version\":\"\xC3\xA9t\xC3\xA9-\xCE\xB2\"}"},
  };
  for (const auto& c : cases) {
    // The marker is not removed between cases, so each later write also has to replace older text
    // completely: the 14 bytes of the empty version follow the 19 bytes of 1.4.2. A failed write
    // stops the test, since the checks below would read the previous case's marker.
    ASSERT_TRUE(write_installed_version(tmp.path(), c.version)) << c.name;
    EXPECT_EQ(read_file(tmp / "installed_version.json"), c.expected) << c.name;
    EXPECT_EQ(describe(read_installed_version(tmp.path())), describe(c.version)) << c.name;
  }
}

TEST(VersionMarker, WriteKeepsDefaultModesAndCreatesNoDirectory) {
  TempDir tmp;
  // The mode of a new file depends on the umask, so it is fixed here: 0666 without the bits of 022
  // gives 0644.
  ScopedUmask umask(022);
  ASSERT_TRUE(write_installed_version(tmp.path(), "1"));
  EXPECT_EQ(mode_of(tmp / "installed_version.json"), 0644u) << "new marker";
  // 0640 differs from the 0644 a new file would get, so a marker swapped for a fresh file without
  // copying the mode would be noticed.
  ASSERT_EQ(::chmod((tmp / "installed_version.json").c_str(), 0640), 0);
  ASSERT_TRUE(write_installed_version(tmp.path(), "2"));
  EXPECT_EQ(mode_of(tmp / "installed_version.json"), 0640u) << "existing marker keeps its mode";

  EXPECT_EQ(describe(write_installed_version(tmp / "missing", "1")),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  // A directory in the marker's place reads as nothing but must make a write fail, so the
  // installer learns that no version was recorded.
  fs::create_directory(tmp / "d");
  fs::create_directory(tmp / "d" / "installed_version.json");
  EXPECT_EQ(describe(write_installed_version(tmp / "d", "1")), "Is a directory (os error 21)");
}

TEST(VersionMarker, ADirectoryThatCannotBeSyncedIsNoFailureALostOneIs) {
  TempDir tmp;
  struct Case {
    const char* name;
    int error;
    std::string expected;
  };
  // EINVAL and EOPNOTSUPP say that the file system has no directory sync to offer, so they are
  // tolerated. EIO says that a sync was tried and failed, so it has to reach the caller.
  const Case cases[] = {
      {"directories cannot be synced", EINVAL, "ok"},
      {"syncing not supported", EOPNOTSUPP, "ok"},
      {"the disk failed", EIO, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // Every case writes 2.0, so a marker left from the previous one would hide a write that stored
    // nothing.
    fs::remove(tmp / "installed_version.json");
    g_directory_fsync_error = c.error;
    const std::string result = describe(write_installed_version(tmp.path(), "2.0"));
    // Cleared before the expectations run, so that the setting covers this one write and does not
    // leak into later tests.
    g_directory_fsync_error = 0;
    EXPECT_EQ(result, c.expected) << c.name;
    // The marker is in place either way: only the answer differs.
    EXPECT_EQ(describe(read_installed_version(tmp.path())), "[2.0]") << c.name;
  }
}

TEST(GameRunning, OnlyAnExecutableBeingRunCounts) {
  TempDir tmp;
  const fs::path korrin = tmp / "Korrin";
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), "ok") << "no game";
  EXPECT_EQ(describe(check_game_not_running(tmp / "absent")), "ok") << "no game directory";
  fs::create_directory(korrin);
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), "ok") << "a directory";
  fs::remove(korrin);
  // Opening a FIFO in blocking mode waits for the other end, and nobody opens it here, so a check
  // that did so would hang the test.
  ASSERT_EQ(::mkfifo(korrin.c_str(), 0644), 0);
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), "ok") << "a FIFO, not waited for";
  fs::remove(korrin);

  testing_support::RunningCopy game(korrin);
  // Contents and time are taken while the copy runs and compared after both checks, because asking
  // whether the game runs must not truncate or touch its executable.
  const auto bytes = read_file(korrin);
  const auto written = fs::last_write_time(korrin);
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), "Text file busy (os error 26)");
  game.end();
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), "ok") << "the game has ended";
  EXPECT_EQ(read_file(korrin), bytes);
  EXPECT_EQ(fs::last_write_time(korrin), written);
}

// A process of the test's that has done `prepare` (opened a file, mapped
// one, changed its directory) and waits to be ended.
class Holder {
 public:
  // The child reports through a pipe once prepare has run, and the constructor waits for that
  // byte. When it returns, the file is already open or mapped, so a check made afterwards cannot
  // come too early.
  explicit Holder(const std::function<bool()>& prepare) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    // The child never leaves this branch. It would otherwise return into the test and run the rest
    // of it a second time, and pausing keeps its descriptors, mappings and working directory alive
    // until it is killed.
    if (pid_ == 0) {
      const char done = prepare() ? 1 : 0;
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now, so a child that dies before reporting, or a
    // fork that failed, ends the read with 0 instead of blocking it.
    char done = 0;
    const bool told = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    // Throwing on a failed fork also means that the destructor does not run with pid_ at -1, which
    // kill would take as every process it may signal.
    if (pid_ < 0 || !told || done != 1) throw std::runtime_error("the holder could not prepare");
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process twice.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_ = -1;
};

// Starts `argv` and waits until the program running is `runs` (a script
// has handed over to its program).
pid_t start_running(std::vector<std::string> argv, const fs::path& runs) {
  // The pointers refer to the strings in argv, a by-value parameter that lives until the function
  // returns. posix_spawn needs the list to end in a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  const auto exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  // Polls for at least 10 seconds (2000 times 5 ms). The exe link names the resolved file, hence
  // canonical on the other side, and a link that cannot be read gives an empty path, which just
  // means another round. The pid is returned even if the time runs out.
  for (int i = 0; i < 2000 && fs::read_symlink(exe, ec) != fs::canonical(runs); ++i) {
    ::usleep(5000);
  }
  return pid;
}

TEST(GameRunning, AnyProcessRunningFromTheGameDirectoryCounts) {
  // However the game was started: its executable, a file it maps or one it
  // holds open below the game directory, or below a directory the
  // player's link there leads to. A working directory, the directory held
  // open, files beside the directory and the caller's own files do not.
  TempDir tmp;
  const fs::path game = tmp / "game";
  const fs::path elsewhere = tmp / "other-disk";
  fs::create_directories(game / "data");
  fs::create_directories(elsewhere);
  fs::create_directories(tmp / "game-old");
  fs::create_symlink(elsewhere, game / "more");
  // As long as the mapping made below, so that the mapping lies wholly inside the file.
  write_file(game / "data" / "level.bin", std::string(8192, 'l'));
  write_file(elsewhere / "extra.bin", "extra");
  // The name begins with that of the game directory, so a comparison of paths as bare text,
  // without regard to the separator, would wrongly count this file.
  write_file(tmp / "game-old" / "level.bin", "beside");
  // The descriptor is left open on purpose: it belongs to the holder process and is what the check
  // has to find.
  const auto open_file = [](const fs::path& path) {
    return [path] { return ::open(path.c_str(), O_RDONLY) >= 0; };
  };
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"holds a file of the build open", open_file(game / "data" / "level.bin"), BUSY},
      {"maps a file of the build, its descriptor closed",
       [&] {
         // The mapping outlives the descriptor, so after the close the file shows up among the
         // process's mappings but no longer among its open files.
         const int fd = ::open((game / "data" / "level.bin").c_str(), O_RDONLY);
         const bool mapped = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED;
         return ::close(fd) == 0 && mapped;
       },
       BUSY},
      {"holds a file open through the player's link", open_file(game / "more" / "extra.bin"), BUSY},
      {"holds the same file open by its own path", open_file(elsewhere / "extra.bin"), BUSY},
      {"works in the game directory", [&] { return ::chdir(game.c_str()) == 0; }, "ok"},
      {"holds the game directory open",
       [&] { return ::open((game / "data").c_str(), O_RDONLY | O_DIRECTORY) >= 0; }, "ok"},
      {"holds a file beside the game directory open", open_file(tmp / "game-old" / "level.bin"),
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends with the loop round, so the process of one case is gone before the next is checked.
    const Holder holder(c.prepare);
    EXPECT_EQ(describe(check_game_not_running(game)), c.expected);
  }
  {
    SCOPED_TRACE("another user's process holding a file of the build");
    if (::geteuid() == 0) {
      // The file is opened while still root, then the process changes user. That change clears the
      // dumpable flag, which would leave its /proc entries owned by root, so the flag is set again
      // to make it look like an ordinary process of the other user.
      const Holder holder([&] {
        return ::open((game / "data" / "level.bin").c_str(), O_RDONLY) >= 0 &&
               ::setresuid(65534, 65534, 65534) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
      });
      EXPECT_EQ(describe(check_game_not_running(game)), "ok");
    }
  }
  const support::FileDescriptor own(::open((game / "data" / "level.bin").c_str(), O_RDONLY));
  EXPECT_EQ(describe(check_game_not_running(game)), "ok") << "the caller's own file";
}

TEST(GameRunning, AGameStartedThroughAScriptCounts) {
  // Korrin a script that hands over to the build's real program: Korrin
  // itself is not being run, the program is.
  TempDir tmp;
  fs::create_directories(tmp / "data");
  // exec keeps the pid but replaces the shell, so the process started as Korrin ends up running
  // data/game.bin. That file is a copy of sleep, and 300 keeps it alive for the checks.
  write_file(tmp / "Korrin", "#!/bin/sh\nexec \"$(dirname \"$0\")/data/game.bin\" 300\n");
  fs::permissions(tmp / "Korrin", fs::perms::owner_all);
  fs::copy_file("/bin/sleep", tmp / "data" / "game.bin");
  fs::permissions(tmp / "data" / "game.bin", fs::perms::owner_all);
  const pid_t game = start_running({(tmp / "Korrin").string()}, tmp / "data" / "game.bin");
  ASSERT_GT(game, 0);
  // Compared again at the end, since the check must leave the program it finds unchanged.
  const std::string before = read_file(tmp / "data" / "game.bin");
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), BUSY);
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  EXPECT_EQ(describe(check_game_not_running(tmp.path())), "ok") << "the game has ended";
  EXPECT_EQ(read_file(tmp / "data" / "game.bin"), before);
}

TEST(GameSession, WritesCompactTokensOwnerOnly) {
  TempDir tmp;
  // Nothing is masked here, so the 0600 expected below has to come from the writer and not from
  // the environment.
  ScopedUmask umask(0);
  const fs::path file = tmp / "session.json";
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    AuthTokens tokens;
    std::string expected;
  };
  const Case cases[] = {
      {"new file", std::nullopt, {"acc", "ref"}, R"({"access":"acc","refresh":"ref"})"},
      {"existing 0644 and longer", 0644, {"", ""}, R"({"access":"","refresh":""})"},
      {"quotes and non-ASCII",
       0666,
       {"a\"\\", "\xC3\xB1\n"},
       "{\"access\":\"a\\\"\\\\\",\"refresh\":\"\xC3\xB1\\n\"}"},
  };
  for (const auto& c : cases) {
    if (c.existing) {
      // 200 bytes is longer than any expected text, so a write that did not truncate would leave a
      // tail of x. The wide mode set next has to be narrowed to 0600 as well.
      write_file(file, std::string(200, 'x'));
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    } else {
      fs::remove(file);
    }
    ASSERT_TRUE(write_game_session(tmp.path(), c.tokens)) << c.name;
    EXPECT_EQ(read_file(file), c.expected) << c.name;
    EXPECT_EQ(mode_of(file), 0600u) << c.name;
    // The values come back in the order of the names asked for, so index 0 is the access token and
    // index 1 the refresh token.
    const auto back = support::read_string_record(read_file(file), {"access", "refresh"});
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ((*back)[0], c.tokens.access) << c.name;
    EXPECT_EQ((*back)[1], c.tokens.refresh) << c.name;
  }
  EXPECT_EQ(describe(write_game_session(tmp / "missing", {"a", "r"})),
            "No such file or directory (os error 2)");
}

}  // namespace

/*
 * Starts small probe programs through launch_game and checks what they see: directory, arguments,
 * environment and open descriptors. The script probe writes a report file for each process, which
 * the tests poll for under a deadline, because a successful launch returns without waiting for the
 * game. Failed starts are checked by their message and by the mode left on the executable. Several
 * tests finish by scanning /proc for uncollected children, and a last table pins down the lossy
 * UTF-8 conversion that a path in an error message needs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_checks.hpp"
#include "common/run_as.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "local_state/install.hpp"
#include "support/fd.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::install::launch_game;
using testing_support::describe;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Writes one report per run, named after its process, and moves it into
// place only when complete.
constexpr const char* PROBE_SCRIPT = R"(#!/bin/sh
out="$KORRIN_PROBE_DIR/run-$$"
in=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
err=$(readlink /proc/$$/fd/2)
{
  pwd -P
  echo "$#"
  echo "$0"
  echo "$KORRIN_PROBE"
  echo "$in"
  echo "$stdout"
  echo "$err"
} > "$out.part"
mv "$out.part" "$out"
)";

// Empty lines are kept, so a blank answer from the probe does not shift the lines after it, and
// the final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A descriptor that is closed gives an empty string here and an empty line in the probe's report,
// so the two still compare equal.
std::string link_of(const char* path) {
  std::error_code ec;
  const auto target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// Names ending in .part are still being written. The script renames a report when it is complete,
// so a listed file can be read at once.
std::vector<fs::path> reports_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0 &&
        entry.path().extension() != ".part") {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Children of this process that have exited and not been collected.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read leniently: a process may end between the listing and the read,
    // and a read of one that is ending fails (ESRCH), which the stream
    // reports by throwing.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last: "42 (a) b) Z 7" leaves "Z 7", state and parent. A file
    // that could not be opened leaves no text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

// Polls because a child is a zombie for a moment between its exit and its collection. Children
// still running are not counted, so callers first wait for the probe's report.
bool no_zombies_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (zombie_children() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(LaunchGame, StartsTheExecutableInTheGameDirectory) {
  TempDir tmp;
  const fs::path game = tmp / "game";
  const fs::path reports = tmp / "reports";
  fs::create_directories(game);
  fs::create_directories(reports);
  // Unpacked without execute bits, as an archive may leave it.
  write_file(game / "Korrin", PROBE_SCRIPT);
  // The launch has to add the execute bits itself: 0644 with 0111 gives the 0755 expected below.
  ASSERT_EQ(::chmod((game / "Korrin").c_str(), 0644), 0);
  // Both variables must be set before the launch, since the child receives the environment as it
  // is at that moment.
  ScopedEnv probe("KORRIN_PROBE", "spaces and 'quotes' \xC3\xA9");
  ScopedEnv probe_dir("KORRIN_PROBE_DIR", reports.string());

  ASSERT_EQ(describe(launch_game(game)), "ok");
  EXPECT_EQ(mode_of(game / "Korrin"), 0755u);
  ASSERT_EQ(describe(launch_game(game)), "ok") << "second launch";

  // Running out of time is not a failure here. The size check after the loop reports it, together
  // with the number found.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reports_in(reports).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto found = reports_in(reports);
  ASSERT_EQ(found.size(), 2u) << "two launches start two processes";
  for (const auto& report : found) {
    const auto lines = lines_of(read_file(report));
    // Guards the indexes below, which follow the order of the echo lines in the script.
    ASSERT_EQ(lines.size(), 7u) << read_file(report);
    // pwd -P prints the path with links resolved, so the expected side is resolved too.
    EXPECT_EQ(lines[0], fs::canonical(game).string()) << "working directory";
    EXPECT_EQ(lines[1], "0") << "no arguments";
    // For a script the kernel passes the interpreter the path that was executed, so $0 shows
    // exactly what the launcher started.
    EXPECT_EQ(lines[2], (game / "Korrin").string()) << "argument zero is the full path";
    EXPECT_EQ(lines[3], "spaces and 'quotes' \xC3\xA9") << "environment passed on";
    EXPECT_EQ(lines[4], link_of("/proc/self/fd/0")) << "standard input inherited";
    EXPECT_EQ(lines[5], link_of("/proc/self/fd/1")) << "standard output inherited";
    EXPECT_EQ(lines[6], link_of("/proc/self/fd/2")) << "standard error inherited";
  }
  EXPECT_TRUE(no_zombies_within(5s)) << "a finished game is collected";
}

TEST(LaunchGame, RelativeGameDirectoryStillFindsTheExecutable) {
  TempDir tmp;
  fs::create_directories(tmp / "game");
  fs::create_directories(tmp / "reports");
  write_file(tmp / "game" / "Korrin", PROBE_SCRIPT);
  ScopedEnv probe("KORRIN_PROBE", "relative");
  ScopedEnv probe_dir("KORRIN_PROBE_DIR", (tmp / "reports").string());
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const auto result = launch_game("game");
  // Restored before anything is asserted, because a failed assertion leaves the test at once and
  // would strand later tests in a directory about to be removed.
  fs::current_path(before);
  ASSERT_EQ(describe(result), "ok");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reports_in(tmp / "reports").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto found = reports_in(tmp / "reports");
  ASSERT_EQ(found.size(), 1u);
  const auto lines = lines_of(read_file(found[0]));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], fs::canonical(tmp / "game").string());
  // Once the child has moved into game, a relative game/Korrin would mean game/game/Korrin. The
  // path therefore has to be made absolute before the move, and that absolute form is what
  // argument zero shows.
  EXPECT_EQ(lines[2], (fs::canonical(tmp.path()) / "game" / "Korrin").string());
}

TEST(LaunchGame, MissingExecutable) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string dir;  // below tmp
    std::string shown;
  };
  // The second name holds three broken pieces: FF, a C3 cut short by m, and E2 82 cut short by the
  // end of the name. Each becomes one replacement character in the message.
  const Case cases[] = {
      {"empty game directory", "game", "game"},
      {"invalid UTF-8 in the path", "g\xFF\xC3me\xE2\x82",
       "g\xEF\xBF\xBD\xEF\xBF\xBDme\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const fs::path dir = tmp / c.dir;
    fs::create_directories(dir);
    EXPECT_EQ(describe(launch_game(dir)),
              "game executable not found at " + (tmp.path() / c.shown / "Korrin").string())
        << c.name;
  }
  // A dangling link is as good as no file.
  fs::create_directories(tmp / "linked");
  fs::create_symlink(tmp / "nowhere", tmp / "linked" / "Korrin");
  EXPECT_EQ(describe(launch_game(tmp / "linked")),
            "game executable not found at " + (tmp / "linked" / "Korrin").string());
  // A missing directory gives the same message as a missing file, not an error about changing
  // directory.
  EXPECT_EQ(describe(launch_game(tmp / "absent")),
            "game executable not found at " + (tmp / "absent" / "Korrin").string());
}

TEST(LaunchGame, ExecutableThatCannotBeRunGivesTheIoErrorText) {
  TempDir tmp;
  const fs::path game = tmp / "game";
  fs::create_directories(game);
  // Without a #! line the kernel refuses the text with error 8, and the launch must not fall back
  // to a shell as some exec variants do.
  write_file(game / "Korrin", "echo no interpreter line\n");
  ASSERT_EQ(::chmod((game / "Korrin").c_str(), 0600), 0);
  EXPECT_EQ(describe(launch_game(game)), "Exec format error (os error 8)");
  // 0600 with 0111 added is 0711, so the read and write bits of the others stay off.
  EXPECT_EQ(mode_of(game / "Korrin"), 0711u) << "the bits are set before the start";
  fs::remove(game / "Korrin");
  // A directory passes a test for existence and can carry execute bits, so it is the start itself
  // that refuses it.
  fs::create_directory(game / "Korrin");
  EXPECT_EQ(describe(launch_game(game)), "Permission denied (os error 13)") << "a directory";
  EXPECT_TRUE(no_zombies_within(5s));
}

TEST(LaunchGame, TheGameGetsOnlyTheStandardStreams) {
  // Whatever the launcher holds without close-on-exec (the web engine's
  // /dev/urandom, what its own starter left open, high or low) stays
  // behind, and a failed start is still reported.
  TempDir tmp;
  fs::copy_file(DESCRIPTOR_PROBE, tmp / "Korrin");
  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on to the game.
  const support::FileDescriptor urandom(::open("/dev/urandom", O_RDONLY));
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, which catches a
  // cleanup that covers just the low numbers.
  const support::FileDescriptor high(::fcntl(urandom.get(), F_DUPFD, 200));
  ASSERT_GE(high.get(), 200);
  ScopedEnv probe_dir("KORRIN_PROBE_DIR", tmp.path().string());
  ASSERT_EQ(describe(launch_game(tmp.path())), "ok");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(tmp / "descriptors") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(tmp / "descriptors"), "0\n1\n2\n");

  // The two stray descriptors are still open here. Closing them in the child must not also cut off
  // the way a failed start is reported back.
  write_file(tmp / "Korrin", "echo no interpreter line\n");
  EXPECT_EQ(describe(launch_game(tmp.path())), "Exec format error (os error 8)");
  EXPECT_TRUE(no_zombies_within(5s));
}

TEST(LaunchGame, ExecutableOfAnotherUserCannotBeMadeRunnable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user";
  TempDir tmp;
  const fs::path game = tmp / "game";
  fs::create_directories(game);
  write_file(game / "Korrin", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((game / "Korrin").c_str(), 0644), 0);
  // Only tmp changes hands. Korrin stays with root, and since changing a mode is reserved to the
  // owner, the launch fails with error 1 before anything is started.
  ASSERT_EQ(::chown(tmp.path().c_str(), testing_support::unprivileged_uid(),
                    testing_support::unprivileged_gid()),
            0);
  const auto run =
      testing_support::run_unprivileged(tmp.path(), [&] { return describe(launch_game(game)); });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output, "Operation not permitted (os error 1)");
  EXPECT_EQ(mode_of(game / "Korrin"), 0644u);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short counts as one piece, so E2 82 gives one mark, while bytes that cannot
  // begin or continue a character count singly. E0 must be followed by A0 to BF, so in E0 80 AF
  // all three bytes stand alone, and the surrogate ED A0 80 falls apart the same way. Some
  // literals are split before b because a hex escape would take that letter as another digit.
  const Case cases[] = {
      {"ASCII", "game/Korrin", "game/Korrin"},
      {"valid two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + r + r + "b"},
      {"truncated three-byte sequence",
       "a\xE2\x82"
       "b",
       "a" + r + "b"},
      {"truncated four-byte sequence at the end", "a\xF0\x9F\x8E", "a" + r},
      {"overlong lead bytes", "\xC0\xAF\xC1\xBF", r + r + r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"never a lead", "\xF5\xFF", r + r},
      {"lead cut by ASCII", "\xE2\x82/x", r + "/x"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(support::utf8_lossy(c.input), c.expected) << c.name;
}

}  // namespace

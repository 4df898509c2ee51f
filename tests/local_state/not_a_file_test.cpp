// Something other than a regular file where the launcher keeps one of its
// files: a FIFO, with or without a reader, or a device. Reading finds
// nothing, writing fails, nothing waits and nothing goes through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fake_app.hpp"
#include "common/file_checks.hpp"
#include "common/run_as.hpp"
#include "common/temp_dir.hpp"
#include "local_state/install.hpp"
#include "local_state/session.hpp"
#include "support/fd.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::describe;
using testing_support::FakeApp;
using testing_support::TempDir;

// Opening a FIFO for writing without blocking fails with error 6, ENXIO, when no reader has it
// open. A blocking open would wait instead.
constexpr const char* NO_READER = "No such device or address (os error 6)";
// Expected where the open itself can succeed, with a reader present or on a device, so the refusal
// has to come from looking at the file type.
constexpr const char* NOT_AFILE = "Invalid argument (os error 22)";

std::string describe(bool found) { return found ? "found" : "nothing"; }

// Runs each of the five operations against each of the three kinds, 15 combinations in all,
// building the obstacle anew every time.
TEST(NotARegularFile, IsNeitherWaitedForNorWrittenTo) {
  TempDir tmp;
  const fs::path data_dir = tmp / "data";
  const fs::path game_dir = data_dir / "game";
  fs::create_directories(game_dir);
  FakeApp app(data_dir);

  struct Operation {
    const char* name;
    fs::path file;
    std::function<std::string()> run;
    bool writes;
  };
  const Operation operations[] = {
      {"load the remembered session", data_dir / "launcher_session.json",
       [&] { return describe(launcher::session::load_launcher_session(app).has_value()); }, false},
      {"save the remembered session", data_dir / "launcher_session.json",
       [&] {
         return describe(launcher::session::save_launcher_session(app, {"secret-a", "secret-r"}));
       },
       true},
      {"read the marker", game_dir / "installed_version.json",
       [&] { return describe(launcher::install::read_installed_version(game_dir).has_value()); },
       false},
      {"write the marker", game_dir / "installed_version.json",
       [&] { return describe(launcher::install::write_installed_version(game_dir, "2.0.0")); },
       true},
      {"hand the session to the game", game_dir / "session.json",
       [&] {
         return describe(launcher::install::write_game_session(game_dir, {"secret-a", "secret-r"}));
       },
       true},
  };
  struct Kind {
    const char* name;
    bool fifo;
    bool reader;
    const char* written;  // what a write gives
  };
  const Kind kinds[] = {
      {"a FIFO nobody reads", true, false, NO_READER},
      {"a FIFO someone reads", true, true, NOT_AFILE},
      {"a link to /dev/null", false, false, NOT_AFILE},
  };
  for (const auto& kind : kinds) {
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(op.name) + " at " + kind.name);
      // Takes away what the previous kind left at this path. For a link it removes the link, not
      // /dev/null.
      fs::remove(op.file);
      if (kind.fifo) {
        ASSERT_EQ(::mkfifo(op.file.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/null", op.file);
      }
      // O_NONBLOCK lets the read end open at once although nobody is writing; without it the test
      // itself would wait here.
      support::FileDescriptor reader(kind.reader ? ::open(op.file.c_str(), O_RDONLY | O_NONBLOCK)
                                                 : -1);
      // The time limit turns an operation that blocks on the FIFO into a failed comparison instead
      // of a hung test run.
      EXPECT_EQ(testing_support::run_for_at_most(5, op.run), op.writes ? kind.written : "nothing");
      if (kind.reader) {
        char got[64];
        // 0 means that the FIFO is empty and has no writer left. Bytes written would give a
        // positive count, and a write end still open would give -1.
        EXPECT_EQ(::read(reader.get(), got, sizeof got), 0) << "bytes went down the FIFO";
      }
      struct stat st {};
      // lstat looks at the link itself. An operation that renamed a new file over the obstacle
      // would leave a regular file, which the type check below catches.
      ASSERT_EQ(::lstat(op.file.c_str(), &st), 0);
      EXPECT_TRUE(kind.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "left as it was";
    }
  }
}

}  // namespace

/*
 * Checks how the launcher's session tokens are saved, loaded and cleared as one JSON file in the
 * data directory. The fixture ties a fake application to a fresh temporary directory, and the
 * tests plant files, directories or modes there before calling the store and then look at the
 * disk. Loading gives no reason when it finds nothing usable, while saving and clearing return an
 * error text that is compared word for word. The permission tests run the store as an unprivileged
 * user, because root would pass the checks they rely on, and skip when that is not possible.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fake_app.hpp"
#include "common/file_checks.hpp"
#include "common/run_as.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "local_state/session.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::AuthTokens;
using launcher::session::clear_launcher_session;
using launcher::session::launcher_session_path;
using launcher::session::load_launcher_session;
using launcher::session::save_launcher_session;
using testing_support::describe;
using testing_support::FakeApp;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Turns tokens into text such as "{a|r}", so that a failed comparison shows both values and the
// permission tests can add the result to a longer string.
std::string describe(const std::optional<AuthTokens>& tokens) {
  return tokens ? "{" + tokens->access + "|" + tokens->refresh + "}" : "nothing";
}

// The data directory sits two levels below a fresh temporary directory, so
// every operation has parents to create.
class SessionStore : public ::testing::Test {
 protected:
  fs::path data_dir() const { return tmp_ / "share" / "com.plenthar.korrinlauncher"; }
  fs::path file() const { return data_dir() / "launcher_session.json"; }
  // Creates the parents first, so it also works right after the tree has been removed.
  void put(const std::string& content) {
    fs::create_directories(data_dir());
    write_file(file(), content);
  }

  TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of declaration, and data_dir()
  // reads tmp_.
  FakeApp app_{data_dir()};
};

TEST_F(SessionStore, EveryOperationCreatesTheDataDirectory) {
  struct Case {
    const char* name;
    // The lambdas return nothing because ASSERT macros leave the enclosing function without a
    // value. A failing one ends only the lambda, and the directory check after it still runs.
    std::function<void(FakeApp&)> operation;
  };
  const Case cases[] = {
      {"path", [](FakeApp& app) { ASSERT_TRUE(launcher_session_path(app)); }},
      {"load without a file", [](FakeApp& app) { EXPECT_FALSE(load_launcher_session(app)); }},
      {"save",
       [](FakeApp& app) {
         ASSERT_TRUE(save_launcher_session(app, {"a", "r"}));
       }},
      {"clear without a file", [](FakeApp& app) { ASSERT_TRUE(clear_launcher_session(app)); }},
  };
  for (const auto& c : cases) {
    // Removes both levels, so a directory created by one operation cannot make the next one pass.
    fs::remove_all(tmp_ / "share");
    c.operation(app_);
    EXPECT_TRUE(fs::is_directory(data_dir())) << c.name;
  }
  EXPECT_EQ(*launcher_session_path(app_), file());
}

TEST_F(SessionStore, LoadAcceptsOnlyWellFormedDocuments) {
  const AuthTokens tokens{"acc", "ref"};
  struct Case {
    const char* name;
    std::string content;
    std::optional<AuthTokens> expected;
  };
  const Case cases[] = {
      {"as written", R"({"access":"acc","refresh":"ref"})", tokens},
      {"members reversed", R"({"refresh":"ref","access":"acc"})", tokens},
      {"extra members",
       R"({"expires":1700000000,"access":"acc","user":{"name":"x"},"refresh":"ref"})", tokens},
      {"surrounded by whitespace", " \n\t{ \"access\" : \"acc\" ,\r\n\"refresh\":\"ref\" }\n ",
       tokens},
      {"escapes decoded", R"({"access":"\u00e9\"\\\n","refresh":""})",
       AuthTokens{"\xC3\xA9\"\\\n", ""}},
      {"empty file", "", std::nullopt},
      {"only whitespace", "  \n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"access\":\"acc\",\"refresh\":\"ref\"}", std::nullopt},
      {"access only", R"({"access":"acc"})", std::nullopt},
      {"refresh only", R"({"refresh":"ref"})", std::nullopt},
      {"access a number", R"({"access":12,"refresh":"ref"})", std::nullopt},
      {"refresh null", R"({"access":"acc","refresh":null})", std::nullopt},
      {"access twice", R"({"access":"acc","access":"acc","refresh":"ref"})", std::nullopt},
      {"text after the object", R"({"access":"acc","refresh":"ref"} x)", std::nullopt},
      {"a second object after it", R"({"access":"acc","refresh":"ref"}{})", std::nullopt},
      {"cut short", R"({"access":"acc","refresh":"ref")", std::nullopt},
      {"the array form", R"(["acc","ref"])", std::nullopt},
      {"a bare string", R"("acc")", std::nullopt},
      {"not UTF-8", "{\"access\":\"\xFF\",\"refresh\":\"ref\"}", std::nullopt},
      {"not UTF-8 in an ignored member", "{\"x\":\"\xC3\",\"access\":\"acc\",\"refresh\":\"ref\"}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    put(c.content);
    EXPECT_EQ(describe(load_launcher_session(app_)), describe(c.expected)) << c.name;
    // Loading must not repair, rewrite or delete what it refuses.
    EXPECT_EQ(read_file(file()), c.content) << c.name << ": a bad file is left as it is";
  }
}

TEST_F(SessionStore, LoadOfADirectoryInPlaceOfTheFileIsNothing) {
  // Creates a directory under the very name of the session file.
  fs::create_directories(file());
  EXPECT_FALSE(load_launcher_session(app_));
}

TEST_F(SessionStore, SaveWritesCompactTwoMemberTextThatLoadsBack) {
  struct Case {
    const char* name;
    AuthTokens tokens;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", {"eyJ.a.b", "r-1"}, R"({"access":"eyJ.a.b","refresh":"r-1"})"},
      {"empty tokens", {"", ""}, R"({"access":"","refresh":""})"},
      {"quotes and backslashes",
       {"a\"b\\c", "\\\"\\"},
       R"({"access":"a\"b\\c","refresh":"\\\"\\"})"},
      {"control characters",
       {std::string("\b\t\n\f\r\x01\x1f\x00", 8), "\x7f/"},
       R"({"access":"\b\t\n\f\r\u0001\u001f\u0000","refresh":")"
       "\x7f"
       R"(/"})"},
      {"non-ASCII letters",
       {"J\xC3\xBCrgen", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE"},
       "{\"access\":\"J\xC3\xBCrgen\",\"refresh\":\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE\"}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_launcher_session(app_, c.tokens)) << c.name;
    EXPECT_EQ(read_file(file()), c.expected) << c.name;
    EXPECT_EQ(describe(load_launcher_session(app_)), describe(c.tokens)) << c.name;
  }
}

TEST_F(SessionStore, NextSaveDropsExtraMembersAndOrdersThem) {
  // The order is reversed and a third member added, so both the dropping and the ordering show in
  // the text saved below.
  put(R"({"refresh":"old-r","extra":true,"access":"old-a"})");
  const auto loaded = load_launcher_session(app_);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_launcher_session(app_, *loaded));
  EXPECT_EQ(read_file(file()), R"({"access":"old-a","refresh":"old-r"})");
}

TEST_F(SessionStore, SaveReplacesALongerFileWhole) {
  // Leading spaces are valid JSON whitespace, so the old file is a loadable session. The new text
  // is 28 bytes long, and without truncation the rest of the old one would remain behind it.
  put(std::string(4096, ' ') + R"({"access":"long","refresh":"long"})");
  ASSERT_TRUE(save_launcher_session(app_, {"a", "r"}));
  EXPECT_EQ(read_file(file()), R"({"access":"a","refresh":"r"})");
}

TEST_F(SessionStore, SavedFileIsOwnerOnlyWhateverWasThereBefore) {
  // No umask helps here: the bits are the store's own doing.
  testing_support::ScopedUmask open_umask(0);
  struct Case {
    const char* name;
    // No value means that no file exists before the save.
    std::optional<mode_t> existing;
  };
  const Case cases[] = {
      {"new file", std::nullopt}, {"was 0644", 0644}, {"was 0666", 0666}, {"was 0755", 0755}};
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "share");
    if (c.existing) {
      put("old");
      // chmod sets exactly these bits, so the save has to narrow an existing file as well as
      // create a new one with the right mode.
      ASSERT_EQ(::chmod(file().c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(save_launcher_session(app_, {"a", "r"})) << c.name;
    EXPECT_EQ(mode_of(file()), 0600u) << c.name;
  }
}

TEST_F(SessionStore, ClearDeletesTheFileOrDoesNothing) {
  EXPECT_EQ(describe(clear_launcher_session(app_)), "ok") << "no file";
  put(R"({"access":"a","refresh":"r"})");
  EXPECT_EQ(describe(clear_launcher_session(app_)), "ok");
  EXPECT_FALSE(fs::exists(file()));
  // Clearing must not depend on the content being readable as a session.
  put("damaged {");
  EXPECT_EQ(describe(clear_launcher_session(app_)), "ok") << "damaged file";
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionStore, ClearOfADirectoryIsError21) {
  fs::create_directories(file());
  // The directory is empty, so a removal that also accepts directories would delete it; the error
  // and the check below rule that out.
  EXPECT_EQ(describe(clear_launcher_session(app_)), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SessionStore, DirectoryInTheWay) {
  struct Case {
    const char* name;
    fs::path blocker;  // a regular file put here
    std::string error;
  };
  // The two errors tell the cases apart: the last component exists but is a file, or a file stands
  // where the path has to pass through.
  const Case cases[] = {
      {"file named like the data directory", data_dir(), "File exists (os error 17)"},
      {"file in place of a parent", tmp_ / "share", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "share");
    fs::create_directories(c.blocker.parent_path());
    write_file(c.blocker, "x");
    // Loading treats the blocked path like a missing session, while saving and clearing report it.
    EXPECT_FALSE(load_launcher_session(app_)) << c.name;
    EXPECT_EQ(describe(save_launcher_session(app_, {"a", "r"})), c.error) << c.name;
    EXPECT_EQ(describe(clear_launcher_session(app_)), c.error) << c.name;
    EXPECT_EQ(read_file(c.blocker), "x") << c.name;
  }
}

TEST(SessionStoreWithoutHome, ReportsUnknownPath) {
  // Without a data directory there is no path to build, so the operations fail before they touch
  // the disk.
  FakeApp app{std::nullopt};
  EXPECT_FALSE(load_launcher_session(app));
  EXPECT_EQ(describe(save_launcher_session(app, {"a", "r"})), "unknown path");
  EXPECT_EQ(describe(clear_launcher_session(app)), "unknown path");
  EXPECT_EQ(launcher_session_path(app).error(), "unknown path");
}

// Permission failures, run as a user that permission checks apply to.
TEST(SessionStorePermissions, FailuresGiveTheIoErrorText) {
  TempDir tmp;
  // The unprivileged user must own this directory to create the two test directories inside it.
  ASSERT_EQ(::chown(tmp.path().c_str(), testing_support::unprivileged_uid(),
                    testing_support::unprivileged_gid()),
            0);
  // The outcomes are gathered into one string and compared after the run, so a failure shows the
  // whole sequence at once.
  const auto run = testing_support::run_unprivileged(tmp.path(), [&] {
    const fs::path locked = tmp / "locked";  // a parent nobody may write into
    const fs::path data = tmp / "data";
    const fs::path file = data / "launcher_session.json";
    fs::create_directories(locked);
    fs::create_directories(data);
    ::chmod(locked.c_str(), 0500);
    std::string out;
    {
      // The parent has mode 0500, so the data directory below it cannot be created.
      FakeApp app{locked / "com.plenthar.korrinlauncher"};
      out += "create: " + describe(save_launcher_session(app, {"a", "r"})) + "; ";
      out += "load: " + describe(load_launcher_session(app)) + "; ";
      out += "clear: " + describe(clear_launcher_session(app)) + "; ";
    }
    FakeApp app{data};
    (void)save_launcher_session(app, {"a", "r"});
    ::chmod(file.c_str(), 0);
    // Mode 0 shuts out the owner too. The file already holds the tokens a and r from the save just
    // before.
    out += "unreadable: " + describe(load_launcher_session(app)) + "; ";
    out += "unwritable: " + describe(save_launcher_session(app, {"b", "r"})) + "; ";
    ::chmod(file.c_str(), 0600);
    ::chmod(data.c_str(), 0500);
    // Deleting needs write permission on the directory and not on the file, so the file is
    // readable again while its directory is 0500.
    out += "undeletable: " + describe(clear_launcher_session(app)) + "; ";
    // Access token "a" shows that neither the failed save of "b" nor the failed clear changed the
    // file.
    out += "still there: " + describe(load_launcher_session(app));
    ::chmod(data.c_str(), 0700);
    ::chmod(locked.c_str(), 0700);
    return out;
  });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output,
            "create: Permission denied (os error 13); load: nothing; clear: Permission denied (os "
            "error 13); "
            "unreadable: nothing; unwritable: Permission denied (os error 13); "
            "undeletable: Permission denied (os error 13); still there: {a|r}");
}

// An existing token file of another user that we may write but not chmod:
// the save fails before a single token byte lands in it.
TEST(SessionStorePermissions, NoTokenIsWrittenWhenTheBitsCannotBeNarrowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user";
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chown(tmp.path().c_str(), testing_support::unprivileged_uid(),
                    testing_support::unprivileged_gid()),
            0);
  // The directory is handed over but the file created next stays with root. Its mode 0666 lets the
  // other user write to it, while changing the mode is left to its owner.
  ASSERT_EQ(::chown(data.c_str(), testing_support::unprivileged_uid(),
                    testing_support::unprivileged_gid()),
            0);
  const fs::path file = data / "launcher_session.json";
  write_file(file, "previous");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const auto run = testing_support::run_unprivileged(tmp.path(), [&] {
    FakeApp app{data};
    return describe(save_launcher_session(app, {"secret-access", "secret-refresh"}));
  });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output, "Operation not permitted (os error 1)");
  // Both tokens contain "secret", so one search covers them. The old content need not survive,
  // only the new must be absent.
  EXPECT_EQ(read_file(file).find("secret"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0666u);
}

}  // namespace

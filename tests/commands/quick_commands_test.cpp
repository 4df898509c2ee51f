/*
 * Runs the session and launch commands through the real dispatcher and compares the answers as
 * text. A test builds a call from JSON arguments or from raw bridge text; the dispatcher either
 * takes it or leaves it, and a recording responder holds the answer that the test waits for.
 * answer_of folds the outcome into one string, such as "resolve null" or "reject unknown path".
 * The tests then look at the files left behind, their content, their mode or their absence,
 * because a refused call must not leave traces.
 */
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/fake_app.hpp"
#include "common/file_checks.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "lib.hpp"
#include "shell/router.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeApp;
using testing_support::read_file;
using testing_support::RecordingResponder;
using testing_support::TempDir;
using testing_support::write_file;

// The ok flag and the payload mean something only once answered is set; a call that was not
// handled keeps the defaults.
struct Outcome {
  bool handled = false;
  bool answered = false;
  bool ok = false;
  std::string payload;
};

// The page's call as the shell would deliver it; waits for the answer when
// the dispatcher took the call.
Outcome dispatch(shell::CommandCall& command,
                 const std::shared_ptr<RecordingResponder>& responder) {
  Outcome outcome;
  outcome.handled = launcher::dispatch(command);
  if (!outcome.handled) return outcome;
  // Waiting is right only for a call the dispatcher took: nobody would answer one it left, which
  // is why that case returns above.
  const auto answer = responder->wait();
  outcome.answered = true;
  outcome.ok = answer.ok;
  outcome.payload = answer.payload;
  return outcome;
}

// Arguments given as a json value cannot hold the same key twice, so the tests for repeated keys
// go through call_message instead.
Outcome call(FakeApp& app, const std::string& name, json args = json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  shell::CommandCall command{name, std::move(args), responder, &app};
  return dispatch(command, responder);
}

// The bridge's message text, read as the bridge reads it.
Outcome call_message(FakeApp& app, std::string_view text) {
  auto message = shell::parse_bridge_message(text);
  EXPECT_TRUE(message) << text;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a message that does not
  // parse is recorded as a failure and yields an Outcome that reads "not handled".
  if (!message) return {};
  auto responder = std::make_shared<RecordingResponder>();
  shell::CommandCall command{std::move(message->command), std::move(message->args), responder, &app,
                             std::move(message->repeated)};
  return dispatch(command, responder);
}

std::string answer_of(const Outcome& o) {
  if (!o.handled) return "not handled";
  return (o.ok ? "resolve " : "reject ") + o.payload;
}

class QuickCommands : public ::testing::Test {
 protected:
  // This directory is not created by the fixture, so tests can use its absence as proof that a
  // command touched nothing. It is also called while app_ is being initialised, so tmp_ must be
  // declared before app_.
  fs::path data_dir() const { return tmp_ / "com.plenthar.korrinlauncher"; }
  fs::path session_file() const { return data_dir() / "launcher_session.json"; }
  fs::path game_dir() const { return data_dir() / "game"; }

  TempDir tmp_;
  FakeApp app_{data_dir()};
};

TEST_F(QuickCommands, RememberedSessionLifecycle) {
  EXPECT_EQ(answer_of(call(app_, "load_saved_session")), "resolve null") << "nothing remembered";
  // Loading creates the data directory even when there is no session to return.
  EXPECT_TRUE(fs::is_directory(data_dir()));

  // The quote must come back escaped and the two UTF-8 bytes unchanged, both in the file and in
  // the answer; the number is an extra member.
  const json tokens = {{"access", "a\"1"}, {"refresh", "r\xC3\xA9"}, {"expires_in", 3600}};
  EXPECT_EQ(answer_of(call(app_, "save_saved_session", {{"tokens", tokens}})), "resolve null");
  EXPECT_EQ(read_file(session_file()), "{\"access\":\"a\\\"1\",\"refresh\":\"r\xC3\xA9\"}")
      << "extra member dropped";
  // The file holds tokens, so its owner alone may read or write it.
  EXPECT_EQ(testing_support::mode_of(session_file()), 0600u);
  EXPECT_EQ(answer_of(call(app_, "load_saved_session")),
            "resolve {\"access\":\"a\\\"1\",\"refresh\":\"r\xC3\xA9\"}");

  EXPECT_EQ(
      answer_of(call(app_, "save_saved_session", {{"tokens", json::array({"arr-a", "arr-r"})}})),
      "resolve null")
      << "the array form";
  // The array is read by position, access first and refresh second, and is stored in the same
  // object form as before.
  EXPECT_EQ(read_file(session_file()), R"({"access":"arr-a","refresh":"arr-r"})");

  EXPECT_EQ(answer_of(call(app_, "sign_out")), "resolve null");
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(answer_of(call(app_, "sign_out")), "resolve null") << "nothing left to forget";
  EXPECT_EQ(answer_of(call(app_, "load_saved_session")), "resolve null");
}

TEST_F(QuickCommands, DamagedSessionLoadsAsNull) {
  fs::create_directories(data_dir());
  // With refresh missing the file is valid JSON but no session, and loading treats it like no file
  // at all.
  write_file(session_file(), R"({"access":"a"})");
  EXPECT_EQ(answer_of(call(app_, "load_saved_session")), "resolve null");
  fs::remove(session_file());
  // A directory in the file's place cannot be read or removed as a file. Loading hides that behind
  // null, while signing out has to report it, since the session's path is still occupied.
  fs::create_directory(session_file());
  EXPECT_EQ(answer_of(call(app_, "load_saved_session")), "resolve null");
  EXPECT_EQ(answer_of(call(app_, "sign_out")), "reject Is a directory (os error 21)");
}

TEST(QuickCommandsWithoutHome, SessionCommandsAnswerUnknownPath) {
  FakeApp app{std::nullopt};
  // Loading answers null even without a data directory; the commands that must write or delete
  // there reject.
  EXPECT_EQ(answer_of(call(app, "load_saved_session")), "resolve null");
  EXPECT_EQ(
      answer_of(call(app, "save_saved_session", {{"tokens", {{"access", "a"}, {"refresh", "r"}}}})),
      "reject unknown path");
  EXPECT_EQ(answer_of(call(app, "sign_out")), "reject unknown path");
  EXPECT_EQ(answer_of(call(app, "launch_game", {{"tokens", {{"access", "a"}, {"refresh", "r"}}}})),
            "reject unknown path");
}

TEST_F(QuickCommands, BadTokensFailBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {"launch without refresh",
       "launch_game",
       {{"tokens", {{"access", "a"}}}},
       "reject invalid args `tokens` for command `launch_game`: missing field `refresh`"},
      {"launch without tokens", "launch_game", json::object(),
       "reject command launch_game missing required key tokens"},
      {"save with a number for access",
       "save_saved_session",
       {{"tokens", {{"access", 1}, {"refresh", "r"}}}},
       "reject invalid args `tokens` for command `save_saved_session`: invalid type: number for "
       "`access`, expected a string"},
      {"save with a one-element array",
       "save_saved_session",
       {{"tokens", json::array({"a"})}},
       "reject invalid args `tokens` for command `save_saved_session`: invalid length 1, expected "
       "an array of two strings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(call(app_, c.command, c.args)), c.expected) << c.name;
    // Checked after each case, so a command that created its directory before validating the
    // tokens would be caught at the row that did it.
    EXPECT_FALSE(fs::exists(data_dir())) << c.name << ": nothing may be touched";
  }
}

// These calls start from message text because the repetition is lost once the arguments are a json
// value. The parser notes repeated members separately, and call_message hands that list to the
// command along with the arguments.
TEST_F(QuickCommands, RepeatedKeysInTheArgumentsAreRefused) {
  struct Case {
    const char* name;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"access twice",
       R"({"cmd":"save_saved_session","args":{"tokens":{"access":"a","access":"b","refresh":"r"}}})",
       "reject invalid args `tokens` for command `save_saved_session`: member `access` occurs "
       "twice"},
      {"refresh twice",
       R"({"cmd":"launch_game","args":{"tokens":{"refresh":"r","access":"a","refresh":"s"}}})",
       "reject invalid args `tokens` for command `launch_game`: member `refresh` occurs twice"},
      {"the argument twice",
       R"({"cmd":"save_saved_session","args":{"tokens":["a","r"],"tokens":["b","r"]}})",
       "reject invalid args `tokens` for command `save_saved_session`: member `tokens` occurs "
       "twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(call_message(app_, c.message)), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(data_dir())) << c.name << ": nothing may be touched";
  }

  // What the command does not read is ignored, repeated or not.
  EXPECT_EQ(
      answer_of(call_message(
          app_,
          R"({"cmd":"save_saved_session","args":{"x":1,"x":2,"tokens":{"access":"a","e":{"k":1,"k":2},"refresh":"r"}}})")),
      "resolve null");
  // Here x occurs twice, and so does k inside the unread member e, yet the session is saved: a
  // repetition counts only where the command reads the value.
  EXPECT_EQ(read_file(session_file()), R"({"access":"a","refresh":"r"})");
}

TEST_F(QuickCommands, NamesAreMatchedExactly) {
  // Matching neither folds case nor trims: "sign_out " with a trailing space is a different name,
  // and so is the empty one.
  for (const char* name : {"Load_saved_session", "Launch_game", "SIGN_OUT", "sign_out ", ""}) {
    EXPECT_EQ(answer_of(call(app_, name)), "not handled") << '"' << name << '"';
  }
  EXPECT_FALSE(fs::exists(data_dir()));
}

// The page's key is accessToken in camel case; the other spelling is not accepted as an alias, and
// the call fails before the data directory is created.
TEST_F(QuickCommands, SnakeCaseAccessTokenIsAMissingKey) {
  EXPECT_EQ(answer_of(call(app_, "check_update", {{"access_token", "t"}})),
            "reject command check_update missing required key accessToken");
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(QuickCommands, LaunchWithoutAGameLeavesTheHandOffFile) {
  const json tokens = {{"refresh", "r\\2"}, {"access", "a 1"}};
  EXPECT_EQ(answer_of(call(app_, "launch_game", {{"tokens", tokens}})),
            "reject game executable not found at " + (game_dir() / "Korrin").string());
  // The session is written before the executable is looked for, so the file is there although the
  // launch was rejected. Its members have the fixed order, not the order of the arguments.
  EXPECT_EQ(read_file(game_dir() / "session.json"), R"({"access":"a 1","refresh":"r\\2"})");
  EXPECT_EQ(testing_support::mode_of(game_dir() / "session.json"), 0600u);
}

TEST_F(QuickCommands, LaunchHandsTheSessionOverBeforeTheGameStarts) {
  fs::create_directories(game_dir());
  const fs::path report = tmp_ / "seen-by-game";
  // The script writes to a .part file and renames it, so the report appears under its final name
  // with its content complete. It opens session.json by a relative name, which works only if the
  // game is started in its own directory.
  write_file(game_dir() / "Korrin",
             "#!/bin/sh\ncat session.json > \"$KORRIN_REPORT.part\"\nmv \"$KORRIN_REPORT.part\" "
             "\"$KORRIN_REPORT\"\n");
  // The script finds the report's path through its inherited environment, so this must be set
  // before the launch.
  testing_support::ScopedEnv env("KORRIN_REPORT", report.string());
  EXPECT_EQ(answer_of(call(app_, "launch_game", {{"tokens", json::array({"acc", "ref"})}})),
            "resolve null");
  // The command's answer does not tell that the script has finished, so the test waits for the
  // report, for at most ten seconds.
  ASSERT_TRUE(testing_support::wait_for_file(report, 10s));
  EXPECT_EQ(read_file(report), R"({"access":"acc","refresh":"ref"})");
  EXPECT_EQ(testing_support::mode_of(game_dir() / "Korrin"), 0755u);
}

}  // namespace

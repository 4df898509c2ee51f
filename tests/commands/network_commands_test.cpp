// The three network commands run as the dispatcher runs them, against the
// loopback test server, with a data directory and TMPDIR of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/fake_app.hpp"
#include "common/running_copy.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "common/test_server.hpp"
#include "lib.hpp"
#include "local_state/extract.hpp"
#include "local_state/install.hpp"

namespace {

using namespace testing_support;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// Path and query as the launcher sends them. The same string registers the reply and is compared
// with the request target.
constexpr const char* DOWNLOAD = "/client/download?platform=linux";

// The order of the members matters: app and the paths are built from data, so data must come
// first. Members are destroyed in reverse, so tmpdir goes before the directory it points into.
struct NetworkCommands : ::testing::Test {
  TempDir data;
  FakeApp app{data.path()};
  TestServer server;
  fs::path tmp = data / "tmp";
  fs::path game = data / "game";
  fs::path old_name = tmp / "korrin-update.zip";  // where the archive used to go
  ScopedEnv tmpdir{"TMPDIR", (data / "tmp").string()};

  // Creates tmp but not game, because some tests check whether the command itself creates the game
  // directory.
  NetworkCommands() { fs::create_directory(tmp); }

  // The version is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  void latest_is(const std::string& version) {
    server.on("/client/latest", ServedReply::json(200, R"({"version":")" + version + R"("})"));
  }
  // Writes through the directory that game_install_dir gives, while marker() reads from game. The
  // tests rely on the two being the same place.
  void marker_holds(const std::string& version) {
    ASSERT_TRUE(launcher::install::write_installed_version(
        *launcher::install::game_install_dir(app), version));
  }
  std::optional<std::string> marker() { return launcher::install::read_installed_version(game); }
  // Counts the entries directly in tmp, of whatever kind; a leftover archive shows up as one.
  std::size_t names_in_tmp() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), {}));
  }
  std::vector<std::uint64_t> downloaded_in_events() {
    std::vector<std::uint64_t> out;
    for (const auto& [name, payload] : app.events())
      out.push_back(nlohmann::json::parse(payload)["downloaded"]);
    return out;
  }
  // A real zip made by the zip tool from a small tree.
  std::string build_zip() {
    TempDir tree;
    write_file(tree / "Korrin", "#!/bin/sh\necho korrin\n");
    fs::create_directory(tree / "data");
    write_file(tree / "data" / "readme.txt", std::string(50000, 'r'));
    // Changing into the tree first keeps its own path out of the names in the archive, so they
    // start at Korrin and data.
    const std::string command =
        "cd '" + tree.path().string() + "' && zip -q -r build.zip Korrin data";
    // ASSERT macros need a function that returns void, so a failure here is thrown instead.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("zip failed");
    return read_file(tree / "build.zip");
  }
};

// --- login ----------------------------------------------------------------------------

TEST_F(NetworkCommands, LoginAnswersTheTokensAndTouchesNoFile) {
  server.on("/auth/login",
            ServedReply::json(200, R"({"userId":7,"refresh":"r-1","access":"a-1"})"));
  auto tokens = app.await(launcher::login(" ann ", "pw", {server.base()}));
  ASSERT_TRUE(tokens) << tokens.error();
  // The extra userId is ignored, and the order of the output is fixed regardless of the order in
  // the reply.
  EXPECT_EQ(launcher::to_json(*tokens), R"({"access":"a-1","refresh":"r-1"})");
  // The user name goes out with its spaces, so trimming is not done on this side.
  EXPECT_EQ(server.requests().back().body, R"({"password":"pw","usernameOrEmail":" ann "})");

  // Empty strings are accepted as tokens: the fields have to be there, but their content is not
  // judged.
  server.on("/auth/login", ServedReply::json(200, R"({"access":"","refresh":""})"));
  tokens = app.await(launcher::login("ann", "pw", {server.base()}));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (launcher::AuthTokens{"", ""}));

  server.on("/auth/login", ServedReply::json(401, R"({"detail":"wrong password"})"));
  tokens = app.await(launcher::login("ann", "bad", {server.base()}));
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), R"(server returned 401 Unauthorized: {"detail":"wrong password"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), {}), 1) << "only the test's tmp";
}

// --- check_update -------------------------------------------------------------------------

TEST_F(NetworkCommands, CheckUpdateComparesTheMarkerByteForByte) {
  latest_is("1.0.0");
  auto status = app.await(launcher::check_update(app, "tok", {server.base()}));
  ASSERT_TRUE(status) << status.error();
  // No marker has been written yet, which counts as not up to date.
  EXPECT_EQ(*status, (launcher::UpdateStatus{"1.0.0", false}));
  EXPECT_TRUE(fs::is_directory(game)) << "the first run creates the game directory";

  // Equality is the whole test; versions are not ordered. An installed 2.0.0 against a latest
  // 1.9.9 is therefore not up to date, and neither is a version that differs by a trailing space
  // or by case. An empty marker equals an empty latest version, unlike the missing marker above.
  struct Case {
    std::string installed, latest;
    bool up_to_date;
  } cases[] = {
      {"1.0.0", "1.0.0", true}, {"1.0.0", "1.0.0 ", false}, {"2.0.0", "1.9.9", false},
      {"", "", true},           {"1.9", "1.10", false},     {"v1", "V1", false},
  };
  for (const auto& c : cases) {
    marker_holds(c.installed);
    latest_is(c.latest);
    status = app.await(launcher::check_update(app, "tok", {server.base()}));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (launcher::UpdateStatus{c.latest, c.up_to_date}))
        << c.installed << " / " << c.latest;
  }
  EXPECT_EQ(server.requests().back().field("Authorization"), "Bearer tok");
}

TEST_F(NetworkCommands, CheckUpdateFailingAtTheServiceCreatesNoDirectory) {
  // Nothing listens on this port, so the connection itself fails and the text names the full URL.
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
  auto status = app.await(launcher::check_update(app, "tok", {down}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "error sending request for url (" + down + "/client/latest)");

  server.on("/client/latest", ServedReply::json(401, R"({"detail":"token expired"})"));
  status = app.await(launcher::check_update(app, "tok", {server.base()}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), R"(server returned 401 Unauthorized: {"detail":"token expired"})");
  // After both failures the directory is still missing, so it is created only once the service has
  // answered with a version.
  EXPECT_FALSE(fs::exists(game));

  // Without a data directory the command fails even though the service would answer.
  FakeApp homeless(std::nullopt);
  latest_is("1");
  status = homeless.await(launcher::check_update(homeless, "tok", {server.base()}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "unknown path");
}

// --- download_and_install ------------------------------------------------------------------

TEST_F(NetworkCommands, InstallRecordsTheVersionAskedForBeforeTheDownload) {
  latest_is("1.0");
  ServedReply build;
  build.body = build_zip();
  build.chunk_size = 8192;
  // The service publishes a newer build while ours downloads.
  server.on(DOWNLOAD, [&](const ReceivedRequest&) {
    // Runs while the download request is being served, after the launcher has asked for the
    // version. A launcher that asked again after the download would record 2.0, so the expected
    // marker of 1.0 and the count of two requests both guard the order. It also means that
    // server.on is called from inside a handler.
    latest_is("2.0");
    return build;
  });
  marker_holds("0.9");
  const auto result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(marker(), "1.0");
  EXPECT_EQ(names_in_tmp(), 0u);
  EXPECT_EQ(read_file(game / "Korrin"), "#!/bin/sh\necho korrin\n");
  EXPECT_EQ(read_file(game / "data" / "readme.txt"), std::string(50000, 'r'));
  const auto events = downloaded_in_events();
  ASSERT_FALSE(events.empty());
  // The last event accounts for the whole archive, not just for its earlier pieces.
  EXPECT_EQ(events.back(), build.body.size());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/client/latest");
  EXPECT_EQ(requests[1].target, DOWNLOAD);
}

TEST_F(NetworkCommands, InstallOfAnEmptyBodyFailsWithTheZipReadersText) {
  latest_is("1.0");
  server.on(DOWNLOAD, ServedReply{});
  marker_holds("0.9");
  const auto result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(names_in_tmp(), 0u);
  TempDir scratch;
  write_file(scratch / "empty.zip", "");
  // Takes the expected text from the zip reader itself, given an empty file, so the test does not
  // depend on its wording.
  const auto reader = launcher::install::extract_zip(scratch / "empty.zip", scratch / "out");
  ASSERT_FALSE(reader);
  EXPECT_EQ(result.error(), reader.error());
  EXPECT_TRUE(app.events().empty());
  // The old version stays recorded, because the marker may change only after a successful
  // extraction.
  EXPECT_EQ(marker(), "0.9");
}

TEST_F(NetworkCommands, InstallFailuresLeaveTheFilesAsTheyWere) {
  marker_holds("0.9");
  latest_is("1.0");

  ServedReply missing;
  missing.status = 404;
  missing.body = "no such build";
  server.on(DOWNLOAD, missing);
  // An archive an earlier version of the launcher left at the old name is never touched.
  write_file(old_name, "archive of an earlier run");
  // The time stamp catches an archive that was rewritten with identical content, which comparing
  // bytes would miss.
  const auto old_time = fs::last_write_time(old_name);
  auto result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server returned 404 Not Found: no such build");

  ServedReply broken;
  broken.body = std::string(100000, 'z');
  broken.chunk_size = 10000;
  broken.break_after = 30000;
  server.on(DOWNLOAD, broken);
  result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error decoding response body");

  // Now the version request fails, so the download reply registered above plays no part. The
  // version is put back before the next case.
  server.on("/client/latest", ServedReply::json(500, ""));
  result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server returned 500 Internal Server Error: ");

  latest_is("1.0");
  ServedReply garbage;
  garbage.body = "this is not a zip archive";
  server.on(DOWNLOAD, garbage);
  result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  // rfind with position 0 matches at the start alone, so this checks the prefix and leaves the
  // reader's detail open.
  EXPECT_EQ(result.error().rfind("invalid Zip archive", 0), 0u) << result.error();

  // Checked once after the four failures, so it covers damage done by any of them.
  EXPECT_EQ(marker(), "0.9");
  EXPECT_EQ(names_in_tmp(), 1u) << "nothing but the old archive";
  EXPECT_EQ(read_file(old_name), "archive of an earlier run");
  EXPECT_EQ(fs::last_write_time(old_name), old_time);

  // And with it still there, an install goes through.
  ServedReply build;
  build.body = build_zip();
  server.on(DOWNLOAD, build);
  result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(marker(), "1.0");
  EXPECT_EQ(read_file(old_name), "archive of an earlier run");
  EXPECT_EQ(names_in_tmp(), 1u);
}

TEST_F(NetworkCommands, InstallWhileTheGameRunsChangesNothingAndAsksForNoDownload) {
  marker_holds("0.9");
  fs::create_directories(game / "data");
  // Content that differs from the new archive's readme, so a partial install would be noticed.
  write_file(game / "data" / "readme.txt", "the old build's");
  // Linux refuses to open a program for writing while it runs, with error 26. That is what the
  // install must run into before it replaces anything.
  RunningCopy running(game / "Korrin");
  const std::string old_game = read_file(game / "Korrin");
  latest_is("1.0");
  ServedReply build;
  build.body = build_zip();
  server.on(DOWNLOAD, build);

  auto result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Text file busy (os error 26)");
  // One request means that the busy game is noticed after the version was asked for but before the
  // archive is fetched.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/client/latest");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(names_in_tmp(), 0u);
  EXPECT_EQ(marker(), "0.9");
  EXPECT_EQ(read_file(game / "data" / "readme.txt"), "the old build's");
  EXPECT_EQ(read_file(game / "Korrin"), old_game);

  // Once the game has ended, the next attempt installs.
  running.end();
  result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(marker(), "1.0");
  EXPECT_EQ(read_file(game / "Korrin"), "#!/bin/sh\necho korrin\n");
  EXPECT_EQ(read_file(game / "data" / "readme.txt"), std::string(50000, 'r'));
}

TEST_F(NetworkCommands, InstallWithAMissingTemporaryDirectoryFailsAfterTheReplyBeforeAnyEvent) {
  // Replaces the fixture's TMPDIR with a path that does not exist.
  ScopedEnv missing("TMPDIR", (data / "gone").string());
  latest_is("1.0");
  ServedReply build;
  build.body = "zip";
  server.on(DOWNLOAD, build);
  const auto result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  // Both requests were made, so the temporary file is opened after the download was answered. The
  // game directory checked below had been created by then too.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(fs::is_directory(game));
}

// An empty TMPDIR counts as unset, so the archive goes to /tmp rather than
// wherever the working directory is.
TEST_F(NetworkCommands, InstallWithAnEmptyTemporaryDirectoryUsesTmp) {
  latest_is("1.0");
  ServedReply build;
  build.body = build_zip();
  server.on(DOWNLOAD, build);
  ScopedEnv empty("TMPDIR", "");
  const auto result = app.await(launcher::download_and_install(app, "tok", {server.base()}));
  // Success and the marker are what can be checked here: /tmp is shared with other programs, so
  // counting its names would prove nothing.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(marker(), "1.0");
}

TEST_F(NetworkCommands, InstallWithoutAHomeAsksNothing) {
  FakeApp homeless(std::nullopt);
  const auto result =
      homeless.await(launcher::download_and_install(homeless, "tok", {server.base()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unknown path");
  // The install directory is worked out before the service is contacted, so without one not even
  // the version is requested.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

// The demo game and the demo build archive, as the launcher will meet them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Both paths come from macros that the build has to define; without them this test does not
// compile.
const fs::path GAME = DEMO_GAME_BIN;
const fs::path ARCHIVE = DEMO_ARCHIVE;

// Hashes the text and spells out the first four digest bytes as eight lower-case hex digits, high
// half first: a byte 0x3f becomes "3f". The tests work out the digest here themselves, so the
// game's own figure is checked against a second calculation.
std::string sha256_prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < 4; ++i) {
    hex.push_back(HEX[digest[i] >> 4]);
    hex.push_back(HEX[digest[i] & 0xf]);
  }
  return hex;
}

// The status is empty when the program did not end in time. An empty optional equals no number, so
// a check against 0 or 1 then fails as it should.
struct Run {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs a program to its end with no display, so that nothing can open a window.
Run run(const std::vector<std::string>& argv, const fs::path& cwd, std::vector<std::string> env,
        const fs::path& err_file) {
  ChildProcess child({argv, err_file, cwd, std::move(env), {"DISPLAY", "WAYLAND_DISPLAY"}});
  child.close_stdin();
  Run result;
  // Stdout is drained before the wait: a child that had filled the pipe would block on writing and
  // could not exit.
  result.out = child.read_all_stdout();
  result.status = child.wait_for_exit(std::chrono::seconds(20));
  // Read after the exit, when whatever the child wrote to stderr is in the file.
  result.err = read_file(err_file);
  return result;
}

TEST(DemoGame, ReportsItsStartAndWhatItMadeOfSessionJson) {
  // The quote has to be escaped in JSON and \xc3\xa9 is one character in two UTF-8 bytes, so the
  // digest matches only if the game undoes the escape and hashes the plain bytes.
  const std::string access = "acc\"ess-\xc3\xa9-token";
  struct Case {
    const char* name;
    // Without a value no file is written, which the game must tell apart from a file it cannot
    // use.
    std::optional<std::string> session_json;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"as the launcher writes it", nlohmann::json{{"access", access}, {"refresh", "r"}}.dump(),
       "ok"},
      {"missing", std::nullopt, "missing"},
      {"not JSON", "{\"access\":", "invalid"},
      {"no refresh token", R"({"access":"a"})", "invalid"},
      {"access not a string", R"({"access":1,"refresh":"r"})", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game_dir;
    // The report and stderr go to a second directory, so the game's own holds nothing but
    // session.json.
    TempDir elsewhere;
    if (c.session_json) write_file(game_dir / "session.json", *c.session_json);
    const auto report_file = elsewhere / "report.json";
    const auto result = run({GAME.string(), "--level", "forest"}, game_dir.path(),
                            {"KORRIN_DEMO_REPORT=" + report_file.string(), "KORRIN_DEMO_EXIT=1"},
                            elsewhere / "err.txt");
    EXPECT_EQ(result.status, 0) << result.err;
    // The last argument turns exceptions off: an absent or broken report becomes a discarded
    // value, which the next check catches while printing the raw text.
    const auto report = nlohmann::json::parse(read_file(report_file), nullptr, false);
    ASSERT_TRUE(report.is_object()) << read_file(report_file);
    // canonical() resolves symbolic links, since a process sees its working directory with links
    // resolved.
    EXPECT_EQ(report["cwd"], fs::canonical(game_dir.path()).string());
    EXPECT_EQ(report["argv"], nlohmann::json({GAME.string(), "--level", "forest"}));
    EXPECT_EQ(report["session"], c.state);
    if (std::string(c.state) == "ok") {
      EXPECT_EQ(report["token_digest"], sha256_prefix(access));
    } else {
      EXPECT_FALSE(report.contains("token_digest"));
    }
  }
}

// Leaves KORRIN_DEMO_EXIT unset, so the game goes on to the display and ends with status 1.
TEST(DemoGame, ShowsADigestOfTheTokenNeverTheToken) {
  TempDir game_dir;
  const std::string access = "secret-access-token-1234";
  write_file(game_dir / "session.json",
             nlohmann::json{{"access", access}, {"refresh", "secret-refresh"}}.dump());
  // Without a display the game says what it would show, then gives up.
  const auto result = run({GAME.string()}, game_dir.path(), {}, game_dir / "err.txt");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Korrin: signed in, session token digest " + sha256_prefix(access) + "\n");
  EXPECT_NE(result.err.find("cannot open a display"), std::string::npos) << result.err;
  // Looks for the leading part of each token, so a shortened token in either stream is found too.
  for (const auto* secret : {"secret-access", "secret-refresh"}) {
    EXPECT_EQ((result.out + result.err).find(secret), std::string::npos);
  }
}

TEST(DemoArchive, TestsCleanWithKorrinAtTheRootAndBothStorageMethods) {
  TempDir dir;
  // Option -t makes unzip unpack every entry in memory and compare its checksum.
  const auto check =
      run({"/usr/bin/unzip", "-tq", ARCHIVE.string()}, dir.path(), {}, dir / "err.txt");
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const auto listing =
      run({"/usr/bin/unzip", "-Z", ARCHIVE.string()}, dir.path(), {}, dir / "err.txt");
  ASSERT_EQ(listing.status, 0) << listing.err;
  // The name ends a listing line, so the space before it and the newline after it pin Korrin to
  // the root; "game/Korrin" would not match.
  EXPECT_NE(listing.out.find(" Korrin\n"), std::string::npos) << listing.out;
  // In this listing defN marks a deflated entry and stor one kept uncompressed.
  EXPECT_NE(listing.out.find(" defN "), std::string::npos);
  EXPECT_NE(listing.out.find(" stor "), std::string::npos);
  EXPECT_NE(listing.out.find(" levels/forest/map_01.txt\n"), std::string::npos);
  const auto size = fs::file_size(ARCHIVE);
  // Shifting by 20 counts in MiB: the size must lie between 15728640 and 47185920 bytes.
  EXPECT_GT(size, 15u << 20);
  EXPECT_LT(size, 45u << 20);

  // The Korrin in the archive is the game itself.
  const auto unpacked =
      run({"/usr/bin/unzip", "-q", ARCHIVE.string(), "Korrin", "-d", (dir / "game").string()},
          dir.path(), {}, dir / "err.txt");
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const auto report_file = dir / "report.json";
  const auto game =
      run({(dir / "game" / "Korrin").string()}, dir / "game",
          {"KORRIN_DEMO_REPORT=" + report_file.string(), "KORRIN_DEMO_EXIT=1"}, dir / "err.txt");
  // Starting the unpacked file also needs its executable bit, which unzip takes from the archive.
  EXPECT_EQ(game.status, 0) << game.err;
  EXPECT_EQ(nlohmann::json::parse(read_file(report_file))["session"], "missing");
}

}  // namespace

// The issued tokens kept in a file: what lets a remembered session through
// a restart of the service, and what must never leak from that file.

#include <sys/stat.h>

#include <regex>

#include "service_fixture.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class KeptTokensTest : public DevServiceTest {
 protected:
  std::unique_ptr<RunningService> start_kept(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--tokens-file", tokens_file.string()});
    return start(std::move(extra));
  }

  static unsigned latest_status(const RunningService& service, const std::string& token) {
    return service.call(bearer_get("/client/latest", token)).status;
  }

  fs::path tokens_file = dir / "state" / "issued-tokens.json";
};

TEST_F(KeptTokensTest, ARestartKeepsTheTokensAndFreshForgetsThem) {
  std::string first, second;
  {
    const auto service = start_kept();
    first = login(*service).access;
  }
  {
    const auto service = start_kept();
    EXPECT_EQ(latest_status(*service, first), 200u) << "a token of the run before";
    second = login(*service).access;
    EXPECT_EQ(service->call(bearer_get("/client/download?platform=linux", first)).body,
              archive_bytes);
  }
  std::string third;
  {
    const auto service = start_kept({"--fresh"});
    EXPECT_EQ(latest_status(*service, first), 401u);
    EXPECT_EQ(latest_status(*service, second), 401u);
    third = login(*service).access;
  }
  // Forgotten for good, not only for the fresh run.
  const auto service = start_kept();
  EXPECT_EQ(latest_status(*service, first), 401u);
  EXPECT_EQ(latest_status(*service, third), 200u);
  // Without the file a service knows nothing of them.
  const auto forgetful = start();
  EXPECT_EQ(latest_status(*forgetful, third), 401u);
}

TEST_F(KeptTokensTest, TheFileHoldsDigestsOnlyAndIsTheOwnersAlone) {
  // A file left readable by others (an old one, or made by hand) is
  // replaced by one that is not, whatever the umask.
  fs::create_directories(tokens_file.parent_path());
  write_file(tokens_file, R"({"access_token_sha256":[]})");
  fs::permissions(tokens_file, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  const mode_t old_umask = ::umask(0);
  const auto service = start_kept();
  ::umask(old_umask);
  const auto tokens = login(*service);
  login(*service, "demo@example.com");

  struct stat info {};
  ASSERT_EQ(::stat(tokens_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto text = read_file(tokens_file);
  EXPECT_EQ(text.find(tokens.access), std::string::npos) << text;
  EXPECT_EQ(text.find(tokens.refresh), std::string::npos) << text;
  const std::regex digest("\"[0-9a-f]{64}\"");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), digest), std::sregex_iterator()),
      2)
      << text;
  EXPECT_FALSE(fs::exists(tokens_file.string() + ".tmp"));
}

TEST_F(KeptTokensTest, ASignInWhoseTokenCannotBeKeptFailsAndLosesNothing) {
  const auto service = start_kept();
  const auto kept = login(*service).access;
  // Nothing can be renamed over a directory that holds something.
  fs::remove(tokens_file);
  fs::create_directories(tokens_file / "in-the-way");
  const auto reply = service->call(login_request("demo", "demo"));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error":"the token could not be stored"})");
  EXPECT_NE(service->log_with("POST /auth/login 500").find("issued-tokens.json"),
            std::string::npos);
  EXPECT_EQ(latest_status(*service, kept), 200u);
  EXPECT_FALSE(fs::exists(tokens_file.string() + ".tmp"));
}

TEST_F(KeptTokensTest, OnlyTheNewestThousandAreKept) {
  // The file is the store: fill it to the limit by hand, then one sign-in
  // pushes the oldest out, in the running service and in the file.
  nlohmann::json digests = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    digests.push_back(hex);
  }
  fs::create_directories(tokens_file.parent_path());
  write_file(tokens_file, nlohmann::json{{"access_token_sha256", digests}}.dump());
  {
    const auto service = start_kept();
    login(*service);
  }
  const auto kept = nlohmann::json::parse(read_file(tokens_file))["access_token_sha256"];
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept[0], digests[1]);
  EXPECT_EQ(kept[998], digests[999]);
}

}  // namespace

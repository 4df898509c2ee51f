/*
 * Checks where the application's data directory is resolved to from the environment and the user's
 * account entry. An absolute XDG_DATA_HOME wins, then a non-empty HOME, then the home in the
 * account entry, and with none of them the call fails. The tests set these variables themselves
 * and compare the path or the error; one also checks that resolving creates nothing.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/run_as.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "shell/paths.hpp"

namespace {

using testing_support::ScopedEnv;

constexpr const char* ID = "com.plenthar.korrinlauncher";

// Looks up the home by real user ID and gives an empty string when there is none, so the test can
// stop rather than expect a path built on nothing.
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(AppDataDir, FollowsTheDirectoryRules) {
  const std::string account = account_home();
  ASSERT_FALSE(account.empty()) << "the test user has no home in its account entry";
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", "/srv/data", "/home/p", std::string("/srv/data/") + ID},
      {"relative XDG_DATA_HOME ignored", "srv/data", "/home/p",
       std::string("/home/p/.local/share/") + ID},
      {"empty XDG_DATA_HOME ignored", "", "/home/p", std::string("/home/p/.local/share/") + ID},
      {"no XDG_DATA_HOME", std::nullopt, "/home/p", std::string("/home/p/.local/share/") + ID},
      {"empty HOME: the account entry", std::nullopt, "", account + "/.local/share/" + ID},
      {"no HOME: the account entry", std::nullopt, std::nullopt, account + "/.local/share/" + ID},
      {"absolute XDG_DATA_HOME needs no home", "/srv/data", std::nullopt,
       std::string("/srv/data/") + ID},
  };
  for (const auto& c : cases) {
    // Both variables are set for each case, as a value inherited from the shell that runs the
    // tests could decide the result.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = shell::resolve_app_data_dir(ID);
    ASSERT_TRUE(dir) << c.name << ": " << dir.error();
    EXPECT_EQ(dir->string(), c.expected) << c.name;
  }
}

TEST(AppDataDir, IsNeverCreatedByResolving) {
  testing_support::TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "data").string());
  const auto dir = shell::resolve_app_data_dir(ID);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp / "data" / ID);
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

// A user without an account entry and without $HOME has no home at all.
TEST(AppDataDir, UnknownPathWithoutAnyHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  // Any ID without an entry will do, so the search goes up from here until the lookup finds none.
  uid_t stranger = 61000;
  while (::getpwuid(stranger) != nullptr) ++stranger;
  const auto run = testing_support::run_as(stranger, stranger, {}, [] {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    const auto without = shell::resolve_app_data_dir(ID);
    ::setenv("HOME", "", 1);
    const auto empty = shell::resolve_app_data_dir(ID);
    // Both results travel in the one string the run returns, first with HOME unset, then with it
    // empty.
    return (without ? without->string() : without.error()) + "|" +
           (empty ? empty->string() : empty.error());
  });
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.output, "unknown path|unknown path");
}

}  // namespace

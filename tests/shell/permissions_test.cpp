/*
 * Checks whether a window's page may run an operation, given the configured capabilities and a
 * table that expands permission sets into operations. A request passes when a capability names its
 * window, accepts where its page comes from and grants the operation; an address to open must also
 * fit the allowed patterns. The other tests cover the search for unknown set names in a
 * configuration, and glob matching on its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/permissions.hpp"

namespace {

using shell::Capability;
using shell::PermissionRequest;
using shell::PermissionTable;

// The launcher's one capability, as its configuration states it.
const std::vector<Capability> LAUNCHER = {{
    {"main"},
    true,
    {"core:default", "opener:default"},
    {"mailto:*", "tel:*", "http://*", "https://*"},
}};

// Joins the core sets with the two operations behind opener:default, so that the names LAUNCHER
// uses can be resolved.
PermissionTable table() {
  PermissionTable t = PermissionTable::core();
  t.add_set("opener:default", {"opener:open_url", "opener:reveal_item_in_dir"});
  return t;
}

// The refusal is the whole message, so a row pins down which condition refused the request and not
// just that it was refused. A remote page asking for an https address inside the scope is told
// about the page, not the address.
struct Case {
  const char* name;
  const char* window;
  bool local;
  const char* operation;
  std::optional<const char*> address;
  const char* refusal;  // null: allowed
};

TEST(Permissions, LauncherCapability) {
  const Case cases[] = {
      {"listen", "main", true, "core:event.listen", {}, nullptr},
      {"unlisten", "main", true, "core:event.unlisten", {}, nullptr},
      {"name", "main", true, "core:app.name", {}, nullptr},
      {"version", "main", true, "core:app.version", {}, nullptr},
      {"reveal", "main", true, "opener:reveal_item_in_dir", {}, nullptr},
      {"https", "main", true, "opener:open_url", "https://example.com/a?b", nullptr},
      {"http", "main", true, "opener:open_url", "http://example.com", nullptr},
      {"mailto", "main", true, "opener:open_url", "mailto:player@example.com", nullptr},
      {"tel", "main", true, "opener:open_url", "tel:+4912345", nullptr},
      {"window creation is in no default set",
       "main",
       true,
       "core:window.create",
       {},
       "core:window.create not allowed on window main: no permission of this window grants it"},
      {"an operation nobody grants",
       "main",
       true,
       "core:path.resolve",
       {},
       "core:path.resolve not allowed on window main: no permission of this window grants it"},
      {"file address", "main", true, "opener:open_url", "file:///etc/passwd",
       "opener:open_url not allowed on window main: the address is outside the allowed scope"},
      {"script address", "main", true, "opener:open_url", "javascript:alert(1)",
       "opener:open_url not allowed on window main: the address is outside the allowed scope"},
      {"scheme only matches as written", "main", true, "opener:open_url", "HTTPS://example.com",
       "opener:open_url not allowed on window main: the address is outside the allowed scope"},
      {"ftp", "main", true, "opener:open_url", "ftp://example.com",
       "opener:open_url not allowed on window main: the address is outside the allowed scope"},
      {"remote page",
       "main",
       false,
       "core:event.listen",
       {},
       "core:event.listen not allowed on window main: the page is not the application's own"},
      {"remote page, scoped", "main", false, "opener:open_url", "https://example.com",
       "opener:open_url not allowed on window main: the page is not the application's own"},
      {"other window",
       "settings",
       true,
       "core:event.listen",
       {},
       "core:event.listen not allowed on window settings: no capability names this window"},
      {"label is matched whole",
       "main2",
       true,
       "core:app.name",
       {},
       "core:app.name not allowed on window main2: no capability names this window"},
  };
  const PermissionTable t = table();
  for (const auto& c : cases) {
    const PermissionRequest request{
        c.window, c.local, c.operation,
        c.address ? std::optional<std::string_view>(*c.address) : std::nullopt};
    const auto verdict = shell::check_permission(LAUNCHER, t, request);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(verdict) << c.name << ": " << (verdict ? "" : verdict.error());
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), c.refusal) << c.name;
    }
  }
}

TEST(Permissions, GrantsComeFromAnyMatchingCapability) {
  // The second capability grants only window creation and, with false, accepts a page that is not
  // the application's own. Grants stay with the windows a capability names: main gets no window
  // creation from tool-*, and tool-1 gets no event.listen from core:default.
  const std::vector<Capability> capabilities = {
      {{"main"}, true, {"core:default"}, {}},
      {{"tool-*"}, false, {"core:window:allow-create"}, {}},
  };
  const PermissionTable t = table();
  EXPECT_FALSE(shell::check_permission(capabilities, t, {"main", true, "core:window.create", {}}));
  EXPECT_TRUE(
      shell::check_permission(capabilities, t, {"tool-1", false, "core:window.create", {}}));
  EXPECT_FALSE(
      shell::check_permission(capabilities, t, {"tool-1", false, "core:event.listen", {}}));
  // An empty list grants nothing, even to main on a local page.
  EXPECT_FALSE(shell::check_permission({}, t, {"main", true, "core:event.listen", {}}));
}

TEST(Permissions, UnknownSetIsAConfigurationError) {
  const PermissionTable t = table();
  EXPECT_TRUE(shell::validate_capabilities(LAUNCHER, t));
  const std::vector<Capability> broken = {
      {{"main"}, true, {"core:default", "opener:everything"}, {}}};
  const auto verdict = shell::validate_capabilities(broken, t);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "unknown permission set opener:everything");
}

TEST(Permissions, GlobPatterns) {
  // A pattern must cover the whole text, and a star may stand for nothing: a*c takes abbbc but not
  // abcd, whose d is left over. The last row has many stars and no b to find, which a matcher that
  // tries every split would take very long over.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"*", "", true},
      {"*", "anything", true},
      {"https://*", "https://", true},
      {"https://*", "http://x", false},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"*b*", "aaabaaa", true},
      {"a**", "a", true},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& [pattern, text, matches] : cases) {
    EXPECT_EQ(shell::glob_match(pattern, text), matches) << pattern << " ~ " << text;
  }
}

}  // namespace

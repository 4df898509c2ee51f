/*
 * Decides whether a page may call an operation, refusing unless one capability clears each test. A
 * call is matched from capability to permission set to operation: windows and addresses go through
 * glob_match, while set and operation names are compared exactly through PermissionTable. A set
 * the table lacks just grants nothing during a check; validate_capabilities is what reports such a
 * name as an error, so it needs the table already filled.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace shell {

PermissionTable PermissionTable::core() {
  PermissionTable table;
  // The default set of each core module. Creating windows is deliberately in
  // none of them: a page gets it only from a capability that names
  // "core:window:allow-create".
  const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
      {"core:event:default", {"core:event.listen", "core:event.unlisten"}},
      {"core:app:default", {"core:app.name", "core:app.version"}},
      {"core:path:default", {}},
      {"core:image:default", {}},
      {"core:resources:default", {}},
      {"core:window:default", {}},
      {"core:webview:default", {}},
      {"core:menu:default", {}},
      {"core:tray:default", {}},
  };
  std::vector<std::string> all;
  for (const auto& [id, operations] : modules) {
    all.insert(all.end(), operations.begin(), operations.end());
    table.add_set(id, operations);
  }
  // The union of the module sets, gathered in the loop above. The window creation set is added
  // afterwards on its own, so it stays out of this default.
  table.add_set("core:default", std::move(all));
  table.add_set("core:window:allow-create", {"core:window.create"});
  return table;
}

void PermissionTable::add_set(std::string id, std::vector<std::string> operations) {
  // The lookup creates the entry, so a set with no operations still counts as known to has_set.
  // Adding an id again extends its list instead of replacing it.
  auto& granted = sets_[std::move(id)];
  granted.insert(granted.end(), operations.begin(), operations.end());
}

bool PermissionTable::has_set(std::string_view id) const { return sets_.find(id) != sets_.end(); }

bool PermissionTable::grants(std::string_view set, std::string_view operation) const {
  const auto it = sets_.find(set);
  if (it == sets_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), operation) != it->second.end();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear enough for short
  // patterns and safe against pathological ones.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a star in the text cannot use up the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The latest star takes one more character and matching restarts behind it. With "a*bc" and
      // "abbc", the first b matches, c fails against the second b, and the retry from there
      // matches "bc".
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

support::Result<void> check_permission(std::span<const Capability> capabilities,
                                       const PermissionTable& table,
                                       const PermissionRequest& request) {
  // How far the best capability got, to say why the call was refused.
  enum Stage { WINDOW, PAGE, GRANT, SCOPE };
  // The stages are declared in the order of the tests, so std::max keeps the furthest one reached.
  // If one capability fails on the window and another on the scope, the message speaks of the
  // address.
  Stage best = WINDOW;
  for (const Capability& capability : capabilities) {
    const bool names_window = std::any_of(
        capability.windows.begin(), capability.windows.end(),
        [&](const std::string& pattern) { return glob_match(pattern, request.window_label); });
    if (!names_window) continue;
    best = std::max(best, PAGE);
    if (capability.local_pages_only && !request.local_page) continue;
    best = std::max(best, GRANT);
    const bool granted =
        std::any_of(capability.permissions.begin(), capability.permissions.end(),
                    [&](const std::string& set) { return table.grants(set, request.operation); });
    if (!granted) continue;
    best = std::max(best, SCOPE);
    // Without an address the scope is not looked at, so the caller has to supply one for a scoped
    // operation. With an address, an empty scope list refuses.
    if (request.address) {
      const bool in_scope = std::any_of(
          capability.open_url_scope.begin(), capability.open_url_scope.end(),
          [&](const std::string& pattern) { return glob_match(pattern, *request.address); });
      if (!in_scope) continue;
    }
    return {};
  }
  std::string why;
  switch (best) {
    case WINDOW:
      why = "no capability names this window";
      break;
    case PAGE:
      why = "the page is not the application's own";
      break;
    case GRANT:
      why = "no permission of this window grants it";
      break;
    default:
      why = "the address is outside the allowed scope";
      break;
  }
  return support::fail(std::string(request.operation) + " not allowed on window " +
                       std::string(request.window_label) + ": " + why);
}

support::Result<void> validate_capabilities(std::span<const Capability> capabilities,
                                            const PermissionTable& table) {
  for (const Capability& capability : capabilities) {
    for (const std::string& set : capability.permissions) {
      if (!table.has_set(set)) return support::fail("unknown permission set " + set);
    }
  }
  return {};
}

}  // namespace shell

#pragma once
// Which of the shell's own operations (and plug-ins' operations) a page may
// call. The launcher's commands never come here: they are open to its page.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "support/result.hpp"

namespace shell {

// Permission sets by name ("owner:set"), each granting a list of operations.
class PermissionTable {
 public:
  // The shell's own sets: "core:default" and one set per core module.
  static PermissionTable core();

  void add_set(std::string id, std::vector<std::string> operations);
  bool has_set(std::string_view id) const;
  bool grants(std::string_view set, std::string_view operation) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> sets_;
};

struct PermissionRequest {
  std::string_view window_label;
  bool local_page = false;
  std::string_view operation;  // e.g. "core:window.create"
  // For operations limited by an address scope (open_url): the address.
  std::optional<std::string_view> address;
};

// Allowed when one capability names the window, admits the page, holds a
// set that grants the operation and, for a scoped operation, has a pattern
// the address matches. Otherwise the shell's not-allowed error.
support::Result<void> check_permission(std::span<const Capability> capabilities,
                                       const PermissionTable& table,
                                       const PermissionRequest& request);

// A capability naming a set nobody defines is a broken configuration.
support::Result<void> validate_capabilities(std::span<const Capability> capabilities,
                                            const PermissionTable& table);

// "*" stands for any run of characters, everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell

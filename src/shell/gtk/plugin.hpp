#pragma once
// Plug-ins add page scripts and operations of their own to the shell.

#include <string>
#include <vector>

#include "shell/router.hpp"

namespace shell {

struct Plugin {
  std::string name;
  std::string page_script;  // injected into local pages after the bridge, before their own scripts
  std::vector<Operation> operations;  // named "<plugin>:<operation>"
  // What the permission set "<plugin>:default" grants.
  std::vector<std::string> default_set;
};

// Hands web, mail and telephone links to the desktop instead of following
// them in the view; offers open_url and reveal_item_in_dir.
Plugin opener_plugin();

// Only in automation builds: operations the end-to-end tests use to make
// events, long tasks and unanswered calls ("test:emit", "test:hold",
// "test:drop"), granted by "test:default".
Plugin automation_test_plugin();

}  // namespace shell

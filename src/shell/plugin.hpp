#pragma once
// Plug-ins add page scripts and operations of their own to the shell.

#include <string>

namespace shell {

struct Plugin {
  std::string name;
  std::string page_script;  // injected into local pages before their own scripts
};

// Hands web, mail and telephone links to the desktop instead of following
// them in the view; offers open_url and reveal_item_in_dir.
Plugin opener_plugin();

}  // namespace shell

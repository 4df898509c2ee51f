#pragma once
// The page side of the script bridge, injected before the page's own
// scripts: the frozen global window.__SHELL__ with invoke and listen.

#include <string>
#include <string_view>

namespace shell {

// `channel` is the name of the script message handler it posts to.
std::string bridge_script(std::string_view channel);

}  // namespace shell

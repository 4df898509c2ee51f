#pragma once
// The native side of the script bridge: takes the page's calls from its
// script message handler, routes them and answers each exactly once.

#include <string>
#include <vector>

namespace shell {

class Application;
struct View;

// Registers the message handler and injects the bridge and the plug-ins'
// page scripts into the view's local pages.
void attach_bridge(Application& app, View& view, const std::vector<std::string>& page_scripts);

}  // namespace shell

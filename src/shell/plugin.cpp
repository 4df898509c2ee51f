/*
 * Gives the plug-in its name and no page script to inject.
 */
#include "shell/plugin.hpp"

namespace shell {

Plugin opener_plugin() { return Plugin{"opener", {}}; }

}  // namespace shell

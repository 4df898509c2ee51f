// A build without automation: the driver can never be let in.

#include "shell/gtk/automation.hpp"

namespace shell {

void enable_automation(WebKitWebContext*, Application&) {}

}  // namespace shell

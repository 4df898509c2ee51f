#pragma once
// Lets WebKitWebDriver drive the application (automation builds only).

#include <webkit2/webkit2.h>

namespace shell {

class Application;

// Allows automation on the context and hands the driver the application's
// own first view, which must exist and be controlled by automation.
void enable_automation(WebKitWebContext* web_context, Application& app);

}  // namespace shell

#pragma once
// Serves the compiled-in page over the application's own URL scheme.

#include <webkit2/webkit2.h>

namespace shell {

class Application;

void register_page_server(WebKitWebContext* web_context, Application& app);

}  // namespace shell

#pragma once
// What the web engine is asked for: only what the launcher's page uses.

#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

// A web context that keeps nothing on disk and holds little in memory.
GObjectPtr<WebKitWebContext> lean_web_context();

// Settings for a view of the launcher's page.
GObjectPtr<WebKitSettings> page_settings();

}  // namespace shell

#pragma once
// One toplevel window holding one web view, as the configuration says.

#include <webkit2/webkit2.h>

#include "shell/context.hpp"
#include "support/result.hpp"

namespace shell {

struct WindowParts {
  GtkWidget* window = nullptr;        // a toplevel: GTK owns it until destroyed
  WebKitWebView* web_view = nullptr;  // owned by the window
};

// Builds the window and its view (not yet showing any page). The view is
// marked as controlled by automation when `automation` is set, which is
// what WebKitWebDriver requires of the view it is handed.
support::Result<WindowParts> create_window(const WindowConfig& config, const Icon& icon,
                                           WebKitWebContext* web_context,
                                           WebKitUserContentManager* content, bool automation);

// Shows the window as configured (visible, focused).
void present_window(const WindowConfig& config, const WindowParts& parts);

}  // namespace shell

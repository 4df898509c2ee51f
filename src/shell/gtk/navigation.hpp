#pragma once
// What the view may navigate to, and handing addresses to the desktop.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "support/result.hpp"

namespace shell {

class Application;

// Ignores every navigation, of the main frame or of a subframe, that is
// not to the application's own page; web, mail and telephone addresses go
// to the desktop instead. A remote frame inside the page could otherwise
// post to the bridge under the page's address.
void guard_navigation(Application& app, WebKitWebView* web_view);

// Opens `uri` with the desktop's default handler; `done` gets the outcome
// on the main thread.
void open_with_desktop(const std::string& uri, std::function<void(support::Result<void>)> done);

// http, https, mailto and tel: what the desktop is given instead of the view.
bool is_desktop_address(std::string_view uri);

}  // namespace shell

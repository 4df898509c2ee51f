/*
 * Decides what happens to each navigation the view asks about and passes addresses to the desktop.
 * The policy handler lets the application's own page load and ignores the rest, launching those
 * with a desktop scheme. A launch is asynchronous: its callback travels in a heap object that the
 * completion handler takes back and frees.
 */
#include "shell/gtk/navigation.hpp"

#include <array>

#include "shell/gtk/app.hpp"

namespace shell {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is folded, so the prefix must be given in lower case.
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves the other decisions, those on responses, to the engine's default handling.
    return FALSE;
  }
  auto& app = *static_cast<Application*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  // There is one window: a new one is never opened, not even for the page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app.is_own_address(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // No caller waits for this launch, so its outcome is dropped.
  if (is_desktop_address(uri)) open_with_desktop(uri, [](const support::Result<void>&) {});
  return TRUE;
}

struct Launch {
  std::function<void(support::Result<void>)> done;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Owned from here on, so both returns below free it.
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) return launch->done({});
  // Copied before the error that holds the text is freed.
  std::string message = error != nullptr ? error->message : "the desktop could not open it";
  g_clear_error(&error);
  launch->done(support::fail(std::move(message)));
}

}  // namespace

bool is_desktop_address(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> SCHEMES{"http:", "https:", "mailto:", "tel:"};
  for (const std::string_view scheme : SCHEMES) {
    if (starts_with_ignoring_case(uri, scheme)) return true;
  }
  return false;
}

void guard_navigation(Application& app, WebKitWebView* web_view) {
  // The handler gets a bare pointer, so the application must outlive the view's signals.
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
}

void open_with_desktop(const std::string& uri, std::function<void(support::Result<void>)> done) {
  // The _async form reports real failures; gtk_show_uri_on_window claims
  // success even when nothing opened.
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          new Launch{std::move(done)});
}

}  // namespace shell

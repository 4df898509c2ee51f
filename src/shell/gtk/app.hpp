#pragma once
// The running application: what Builder::run starts and the parts (window,
// page server, bridge, events, automation) share. Internal to the shell.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/event_hub.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/plugin.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"

namespace shell {

struct View {
  std::uint64_t id = 0;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  GObjectPtr<WebKitWebView> web_view;
  GObjectPtr<WebKitUserContentManager> content;
};

class Application final : public AppHandle {
 public:
  Application(Context context, std::vector<Plugin> plugins, CommandHandler handler);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Creates the web context and the configured windows. Needs GTK.
  support::Result<void> start();
  // Ends the event loop; a non-empty text makes it a failure.
  void quit(std::string failure = {});
  const std::string& failure() const { return failure_; }

  // AppHandle
  support::Result<std::filesystem::path> app_data_dir() override;
  bool emit(std::string_view event, std::string payload_json) override;
  Runtime& runtime() override { return runtime_; }

  const Context& context() const { return context_; }
  EventHub& events() { return events_; }
  // "<scheme>://localhost"
  const std::string& origin() const { return origin_; }
  // The application's own page: served by its page server, or in the
  // development flavour by the development server.
  bool is_local_page(std::string_view uri) const;
  // Navigation inside the view is allowed to these addresses only.
  bool is_own_address(std::string_view uri) const;

  View* find_view(WebKitWebView* web_view);
  View* view(std::uint64_t id);
  View* first_view();
  Caller caller_of(const View& view) const;
  void route(CommandCall call, const Caller& caller);

  support::Result<void> open_window(const WindowConfig& config);

 private:
  void window_closed(std::uint64_t view_id);
  // The event hub's one way into the engine.
  void evaluate_in(std::uint64_t view_id, const std::string& script);
  static void on_destroy(GtkWidget* window, gpointer data);

  Context context_;
  std::vector<Plugin> plugins_;
  std::string origin_;
  Runtime runtime_;
  EventHub events_;
  Router router_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::map<std::uint64_t, std::unique_ptr<View>> views_;
  std::uint64_t next_view_id_ = 1;
  std::string failure_;
};

}  // namespace shell

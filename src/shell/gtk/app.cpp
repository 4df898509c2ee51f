/*
 * Sets up the application and ties its windows to the router and the event hub. The constructor
 * only wires the parts together; start checks the configuration, prepares one shared web context
 * and opens the configured windows. Event scripts and page calls carry a view's id and look it up
 * in views_, so a script for a window that has gone is dropped. Closing the last window, a quit
 * signal or the loss of a web process ends the GTK loop through quit.
 */
#include "shell/gtk/app.hpp"

#include "shell/gtk/automation.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/core_operations.hpp"
#include "shell/gtk/engine_settings.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/page_server.hpp"
#include "shell/gtk/quit_signals.hpp"
#include "shell/gtk/window.hpp"
#include "shell/paths.hpp"

namespace shell {

namespace {

// Built once for the router and again for the check in start; both must see the same sets. A
// plugin called "test" adds "test:default" to the core ones.
PermissionTable permissions_with(const std::vector<Plugin>& plugins) {
  PermissionTable table = PermissionTable::core();
  for (const Plugin& plugin : plugins) table.add_set(plugin.name + ":default", plugin.default_set);
  return table;
}

// One instance per view, shared by both signal handlers below.
struct ViewSignalData {
  Application* app;
  std::uint64_t view_id;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without handlers: the old one's registrations
  // would only make the shell send events nobody receives.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& [app, view_id] = *static_cast<ViewSignalData*>(data);
  app->events().forget_listeners(view_id);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // A termination requested through WebKit's own API is no failure, so the application keeps
  // running.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& app = *static_cast<ViewSignalData*>(data)->app;
  // The same Ctrl-C ended the web process and is ending us.
  if (quit_signal_arrived()) return app.quit();
  app.quit(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
               ? "the page's web process ran out of memory"
               : "the page's web process crashed");
}

// The engine's menu offers Back, Forward, Stop and Reload; a reload in the
// middle of a download starts a second one into the same file.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  // TRUE tells WebKit that the signal is handled, which keeps the menu from showing.
  return TRUE;
}

}  // namespace

// The later initialisers read context_ and plugins_, not the parameters, which have been moved
// from by then. Members are initialised in declaration order, so these two must stay declared
// ahead of origin_, events_ and router_.
Application::Application(Context context, std::vector<Plugin> plugins, CommandHandler handler)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      origin_(context_.page.scheme + "://localhost"),
      runtime_(0, 0),
      events_(post_to_main,
              [this](std::uint64_t id, const std::string& script) { evaluate_in(id, script); }),
      router_(context_.capabilities, permissions_with(plugins_)) {
  for (Operation& operation : core_operations(*this)) router_.add(std::move(operation));
  for (const Plugin& plugin : plugins_) {
    for (const Operation& operation : plugin.operations) router_.add(operation);
  }
  router_.set_handler(std::move(handler));
}

support::Result<void> Application::start() {
  if (auto valid = validate_capabilities(context_.capabilities, permissions_with(plugins_));
      !valid) {
    return valid;
  }
  if (context_.windows.empty()) return support::fail("the configuration lists no window");
  if (auto handled = quit_on_signals([this] { quit(); }); !handled) return handled;
  web_context_ = lean_web_context();
  // The page server and automation have to be in place before the loop below, since open_window
  // creates views from this context and starts loading at once.
  register_page_server(web_context_.get(), *this);
  if (context_.automation) enable_automation(web_context_.get(), *this);
  for (const WindowConfig& config : context_.windows) {
    if (auto opened = open_window(config); !opened) return opened;
  }
  return {};
}

// Builds the window, connects everything that depends on the view, and only then loads the page.
// Labels must be unique among the open windows; one becomes free again when its window closes.
support::Result<void> Application::open_window(const WindowConfig& config) {
  for (const auto& [id, view] : views_) {
    if (view->label == config.label)
      return support::fail("a window labelled " + config.label + " exists");
  }
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto parts = create_window(config, context_.window_icon, web_context_.get(), content.get(),
                             context_.automation);
  if (!parts) return parts.failure();

  auto view = std::make_unique<View>();
  view->id = next_view_id_++;
  view->label = config.label;
  view->window = parts->window;
  view->web_view = GObjectPtr<WebKitWebView>::ref(parts->web_view);
  view->content = std::move(content);

  std::vector<std::string> page_scripts;
  for (const Plugin& plugin : plugins_) page_scripts.push_back(plugin.page_script);
  // Attached before the load, because the bridge's scripts are injected at document start and the
  // first document would otherwise run without them.
  attach_bridge(*this, *view, page_scripts);
  guard_navigation(*this, parts->web_view);
  // The load-changed connection owns this data and deletes it with its closure; the
  // web-process-terminated connection only borrows it.
  auto* data = new ViewSignalData{this, view->id};
  g_signal_connect_data(
      parts->web_view, "load-changed", G_CALLBACK(on_load_changed), data,
      [](gpointer d, GClosure*) { delete static_cast<ViewSignalData*>(d); }, GConnectFlags{});
  g_signal_connect(parts->web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   data);
  g_signal_connect(parts->window, "destroy", G_CALLBACK(on_destroy), this);
  // The development server's page keeps the menu, for the inspector.
  if (context_.page.dev_server_url.empty()) {
    g_signal_connect(parts->web_view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  }
  events_.add_view(view->id);

  // Stored before loading begins, so that calls and events from the page's first scripts on find
  // their view.
  views_.emplace(view->id, std::move(view));

  const std::string page = context_.page.dev_server_url.empty() ? origin_ + "/" + config.page
                                                                : context_.page.dev_server_url;
  webkit_web_view_load_uri(parts->web_view, page.c_str());
  present_window(config, *parts);
  return {};
}

void Application::on_destroy(GtkWidget* window, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  for (const auto& [id, view] : app.views_) {
    // Returns at once because window_closed erases the entry the loop is standing on.
    if (view->window == window) return app.window_closed(id);
  }
}

// Takes the id by value: the caller's reference is to the map key that erase destroys.
void Application::window_closed(std::uint64_t view_id) {
  events_.remove_view(view_id);
  views_.erase(view_id);
  if (views_.empty()) quit();
}

void Application::evaluate_in(std::uint64_t view_id, const std::string& script) {
  if (const View* target = view(view_id)) {
    // No callback is given, so the script's result and any error in it go unnoticed here.
    webkit_web_view_evaluate_javascript(target->web_view.get(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void Application::quit(std::string failure) {
  // The first failure text is kept: a quit() without text after a crash cannot clear it, nor can a
  // second failure replace it.
  if (failure_.empty()) failure_ = std::move(failure);
  gtk_main_quit();
}

support::Result<std::filesystem::path> Application::app_data_dir() {
  return resolve_app_data_dir(context_.identity.identifier);
}

bool Application::emit(std::string_view event, std::string payload_json) {
  return events_.emit(event, std::move(payload_json));
}

bool Application::is_local_page(std::string_view uri) const {
  if (!context_.page.dev_server_url.empty()) return uri.starts_with(context_.page.dev_server_url);
  return uri.starts_with(origin_ + "/");
}

// Wider than is_local_page: any host under the application's scheme passes, and the scheme stays
// allowed beside a development server. An address may therefore be open to navigation without
// counting as local.
bool Application::is_own_address(std::string_view uri) const {
  if (!context_.page.dev_server_url.empty() && uri.starts_with(context_.page.dev_server_url))
    return true;
  return uri.starts_with(context_.page.scheme + ":");
}

View* Application::find_view(WebKitWebView* web_view) {
  for (const auto& [id, view] : views_) {
    if (view->web_view.get() == web_view) return view.get();
  }
  return nullptr;
}

View* Application::view(std::uint64_t id) {
  const auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second.get();
}

// Ids count upwards from 1 and the map is ordered by them, so this is the oldest view still open.
View* Application::first_view() { return views_.empty() ? nullptr : views_.begin()->second.get(); }

// Reads the address at the time of the call, so the result describes the page shown now and should
// not be kept across a navigation. A view without an address yields an empty one, which is not
// local.
Caller Application::caller_of(const View& view) const {
  const char* uri = webkit_web_view_get_uri(view.web_view.get());
  Caller caller{view.id, view.label, uri != nullptr ? uri : "", false};
  caller.local_page = is_local_page(caller.page_uri);
  return caller;
}

void Application::route(CommandCall call, const Caller& caller) {
  router_.route(std::move(call), caller);
}

}  // namespace shell

#include "shell/gtk/automation.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "shell/gtk/app.hpp"
#include "shell/gtk/plugin.hpp"
#include "support/json.hpp"

namespace shell {

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  View* view = static_cast<Application*>(data)->first_view();
  return view != nullptr ? view->web_view.get() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  const Identity& identity = app.context().identity;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, identity.product_name.c_str());
  unsigned parts[3] = {0, 0, 0};
  std::sscanf(identity.version.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &app);
}

// Emits `count` events {"seq": i} from a worker, then answers.
void test_emit(CommandCall& call, const Caller&) {
  auto event = string_argument(call, "event");
  if (!event) return call.responder->reject(event.error());
  auto count = unsigned_argument(call, "count");
  if (!count) return call.responder->reject(count.error());
  AppHandle* app = call.app;
  app->runtime().spawn([](AppHandle* app, std::shared_ptr<Responder> responder, std::string name,
                          std::uint64_t n) -> asio::awaitable<void> {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!app->emit(name, support::JsonObjectWriter().uint64("seq", i).finish())) {
        co_return responder->reject("event could not be queued");
      }
    }
    responder->resolve("null");
  }(app, call.responder, std::move(*event), *count));
}

// Keeps a worker busy for `seconds`, the way a long download does.
void test_hold(CommandCall& call, const Caller&) {
  auto seconds = unsigned_argument(call, "seconds");
  if (!seconds) return call.responder->reject(seconds.error());
  call.app->runtime().spawn(
      [](std::shared_ptr<Responder> responder, std::uint64_t s) -> asio::awaitable<void> {
        std::this_thread::sleep_for(std::chrono::seconds(s));
        responder->resolve("null");
        co_return;
      }(call.responder, *seconds));
}

// Takes the call to a worker and lets it go unanswered there, as a faulty
// body would: the page must still get an answer.
void test_drop(CommandCall& call, const Caller&) {
  call.app->runtime().spawn([](std::shared_ptr<Responder> responder) -> asio::awaitable<void> {
    responder.reset();
    co_return;
  }(std::move(call.responder)));
}

// How many handlers the shell holds for the calling view, so that a test can
// see registrations go with the document that made them.
void test_listeners(CommandCall& call, const Caller& caller) {
  auto* app = dynamic_cast<Application*>(call.app);
  if (app == nullptr) return call.responder->reject("no application window");
  call.responder->resolve(std::to_string(app->events().registrations(caller.view_id)));
}

}  // namespace

void enable_automation(WebKitWebContext* web_context, Application& app) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

Plugin automation_test_plugin() {
  return Plugin{"test",
                "",
                {{"test:emit", "", test_emit},
                 {"test:hold", "", test_hold},
                 {"test:drop", "", test_drop},
                 {"test:listeners", "", test_listeners}},
                {"test:emit", "test:hold", "test:drop", "test:listeners"}};
}

}  // namespace shell

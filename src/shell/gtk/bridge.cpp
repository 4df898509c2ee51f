#include "shell/gtk/bridge.hpp"

#include <webkit2/webkit2.h>

#include "shell/bridge_script.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell {

namespace {

constexpr const char* CHANNEL = "__shell";

// Answers through the view's pending reply. Replies may be produced on any
// thread; the reply object is only touched on the main thread. A call whose
// responder is dropped unanswered still settles, with an error.
class BridgeResponder final : public Responder {
 public:
  BridgeResponder(WebKitScriptMessageReply* reply, JSCContext* js, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(GObjectPtr<JSCContext>::ref(js)),
        command_(std::move(command)) {}
  ~BridgeResponder() override {
    if (!answered()) reject("command " + command_ + " ended without an answer");
  }
  BridgeResponder(const BridgeResponder&) = delete;
  BridgeResponder& operator=(const BridgeResponder&) = delete;

 protected:
  void deliver(bool ok, std::string payload) override {
    auto pending = std::make_shared<Pending>(reply_, std::move(js_));
    reply_ = nullptr;
    post_to_main([pending, answer = page_answer(ok, payload)] {
      // With its length: the answer is never cut short.
      GBytes* bytes = g_bytes_new(answer.data(), answer.size());
      auto value =
          GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(pending->js.get(), bytes));
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(pending->reply, value.get());
    });
  }

 private:
  // Released on the main thread, where the hand-off runs and drops it.
  struct Pending {
    Pending(WebKitScriptMessageReply* r, GObjectPtr<JSCContext> j) : reply(r), js(std::move(j)) {}
    ~Pending() { webkit_script_message_reply_unref(reply); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> js;
  };

  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> js_;
  std::string command_;
};

struct BridgeData {
  Application* app;
  std::uint64_t view_id;  // looked up per call: the view may be gone
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& [app, view_id] = *static_cast<BridgeData*>(data);
  const View* view = app->view(view_id);
  const Caller caller = view != nullptr ? app->caller_of(*view) : Caller{};
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  auto message = parse_bridge_message(text);
  const std::string command = message ? message->command : std::string();
  auto responder = std::make_shared<BridgeResponder>(reply, jsc_value_get_context(value), command);
  if (!message) {
    responder->reject(message.error());
    return TRUE;
  }
  CommandCall call{std::move(message->command), std::move(message->args), responder, app,
                   std::move(message->repeated)};
  app->route(std::move(call), caller);
  return TRUE;
}

WebKitUserScript* local_script(const std::string& source, const char* const* allow) {
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

}  // namespace

void attach_bridge(Application& app, View& view, const std::vector<std::string>& page_scripts) {
  WebKitUserContentManager* content = view.content.get();
  // The scripts go into the application's own pages only; other origins
  // never see the bridge (the handler refuses them by address as well).
  std::vector<std::string> patterns{app.origin() + "/*"};
  if (const std::string& dev = app.context().page.dev_server_url; !dev.empty()) {
    // Patterns match the host without its port; the handler still refuses
    // any address but the development server's own.
    if (GUri* uri = g_uri_parse(dev.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      patterns.push_back(std::string(g_uri_get_scheme(uri)) + "://" + g_uri_get_host(uri) + "/*");
      g_uri_unref(uri);
    }
  }
  std::vector<const char*> allow;
  allow.reserve(patterns.size() + 1);
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);
  // Lives as long as the content manager, which lives as long as the view.
  auto* data = new BridgeData{&app, view.id};
  const std::string signal = std::string("script-message-with-reply-received::") + CHANNEL;
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(on_message), data,
      [](gpointer d, GClosure*) { delete static_cast<BridgeData*>(d); }, GConnectFlags{});

  std::vector<std::string> sources{bridge_script(CHANNEL)};
  sources.insert(sources.end(), page_scripts.begin(), page_scripts.end());
  for (const std::string& source : sources) {
    if (source.empty()) continue;
    WebKitUserScript* script = local_script(source, allow.data());
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

}  // namespace shell

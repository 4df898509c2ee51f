/*
 * Builds the table of operations the shell answers itself. Each entry pairs a name with a handler
 * that takes its arguments from the call, acts on the application and settles the call's responder
 * once, with a result or an error. Most handlers keep a reference to the application, so it must
 * outlive the returned table.
 */
#include "shell/gtk/core_operations.hpp"

#include "shell/gtk/app.hpp"
#include "support/json.hpp"

namespace shell {

namespace {

struct Subscription {
  std::string event;
  std::uint64_t handler = 0;
};

// Stops at the first argument that cannot be read, so the caller's rejection names the event's
// error before the handler's.
support::Result<Subscription> subscription(const CommandCall& call) {
  auto event = string_argument(call, "event");
  if (!event) return event.failure();
  auto handler = unsigned_argument(call, "handler");
  if (!handler) return handler.failure();
  return Subscription{std::move(*event), *handler};
}

// The text is encoded once, when the table is built, and the closure owns the result; later
// changes to the source text would not show in the answer.
Operation answer_text(std::string name, const std::string& text) {
  return Operation{std::move(name), "",
                   [json = support::json_string(text)](CommandCall& call, const Caller&) {
                     call.responder->resolve(json);
                   }};
}

}  // namespace

std::vector<Operation> core_operations(Application& app) {
  std::vector<Operation> operations;
  operations.push_back({"core:event.listen", "", [&app](CommandCall& call, const Caller& caller) {
                          auto wanted = subscription(call);
                          if (!wanted) return call.responder->reject(wanted.error());
                          // The view id comes from the caller, not from the arguments, so a page
                          // can register handlers for its own view only. An id the hub does not
                          // know is ignored, yet the call still resolves.
                          app.events().listen(caller.view_id, wanted->event, wanted->handler);
                          call.responder->resolve("null");
                        }});
  operations.push_back({"core:event.unlisten", "", [&app](CommandCall& call, const Caller& caller) {
                          auto wanted = subscription(call);
                          if (!wanted) return call.responder->reject(wanted.error());
                          app.events().unlisten(caller.view_id, wanted->event, wanted->handler);
                          call.responder->resolve("null");
                        }});
  operations.push_back(answer_text("core:app.name", app.context().identity.product_name));
  operations.push_back(answer_text("core:app.version", app.context().identity.version));
  operations.push_back({"core:window.create", "", [&app](CommandCall& call, const Caller&) {
                          auto label = string_argument(call, "label");
                          if (!label) return call.responder->reject(label.error());
                          // A copy of the first configured window serves as the template, so the
                          // new label and title leave the configuration untouched.
                          WindowConfig config = app.context().windows.empty()
                                                    ? WindowConfig{}
                                                    : app.context().windows.front();
                          config.label = std::move(*label);
                          // The title is optional: if it cannot be read, the template's title
                          // stays and no error is reported.
                          if (auto title = string_argument(call, "title"))
                            config.title = std::move(*title);
                          auto opened = app.open_window(config);
                          if (!opened) return call.responder->reject(opened.error());
                          call.responder->resolve("null");
                        }});
  return operations;
}

}  // namespace shell

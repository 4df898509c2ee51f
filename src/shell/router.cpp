/*
 * Turns raw bridge text into a message and decides who answers a call. A call passes the page
 * check, then the argument check, then a lookup among the registered operations, and reaches the
 * handler only when no operation has its name. Refusals and escaped exceptions become rejections
 * through the call's responder.
 */
#include "shell/router.hpp"

#include <exception>

#include "support/json.hpp"

namespace shell {

namespace {

// A null or empty `what` leaves the colon off: "command x failed" against "command x failed:
// timeout".
std::string failure_text(std::string_view command, const char* what) {
  std::string text = "command " + std::string(command) + " failed";
  if (what != nullptr && *what != '\0') text += std::string(": ") + what;
  return text;
}

}  // namespace

// Registering a name again replaces the earlier operation. The key is a copy, so the stored
// operation keeps its own name for permission requests.
void Router::add(Operation operation) {
  std::string name = operation.name;
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

std::string foreign_page_error(std::string_view page_uri) {
  return "the page at " + std::string(page_uri) + " may not call the application";
}

void Router::route(CommandCall call, const Caller& caller) {
  // A responder outlives the call: keep one to answer when a body throws
  // after it moved the call away.
  const std::shared_ptr<Responder> responder = call.responder;
  // Copied because `call` may have been moved from by the time a rejection has to name it.
  const std::string name = call.name;
  if (!caller.local_page) return responder->reject(foreign_page_error(caller.page_uri));
  if (!call.args.is_object()) {
    return responder->reject("command " + call.name + " expects its arguments as an object");
  }
  try {
    if (const auto it = operations_.find(call.name); it != operations_.end()) {
      const Operation& operation = it->second;
      PermissionRequest request{caller.window_label, caller.local_page, operation.name,
                                std::nullopt};
      std::string address;
      if (!operation.scope_argument.empty()) {
        auto value = string_argument(call, operation.scope_argument);
        if (!value) return responder->reject(value.error());
        address = std::move(*value);
        request.address = address;
      }
      if (auto allowed = check_permission(capabilities_, table_, request); !allowed) {
        return responder->reject(allowed.error());
      }
      operation.run(call, caller);
      return;
    }
    // False means the handler declined; an unset handler counts the same, so both end as an
    // unknown command.
    if (handler_ && handler_(call)) return;
    responder->reject(unknown_command_error(name));
  } catch (const std::exception& e) {
    responder->reject(failure_text(name, e.what()));
  } catch (...) {
    responder->reject(failure_text(name, nullptr));
  }
}

support::Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto read = support::read_json_document(text);
  if (!read || !read->value.is_object()) return support::fail("malformed bridge message");
  nlohmann::json& document = read->value;
  const auto command = document.find("cmd");
  if (command == document.end() || !command->is_string()) {
    return support::fail("malformed bridge message: no command name");
  }
  BridgeMessage message{command->get<std::string>(), nlohmann::json::object(), {}};
  if (const auto args = document.find("args"); args != document.end())
    message.args = std::move(*args);
  // A key repeated in the object of {"args": {"list": [{...}]}} has the path args, list, 0 and is
  // passed on as list, 0, counted from the arguments. Repeats under other members are dropped
  // along with those members.
  for (const support::RepeatedKey& repeated : read->repeated) {
    if (repeated.path.empty()) {
      return support::fail("malformed bridge message: " +
                           support::repeated_key_error(repeated.key));
    }
    if (repeated.path.front() != "args") continue;
    message.repeated.push_back(
        {std::vector<std::string>(repeated.path.begin() + 1, repeated.path.end()), repeated.key});
  }
  return message;
}

}  // namespace shell

#pragma once
// Routes one page call: refuses pages that are not the application's own,
// runs the shell's and plug-ins' operations behind the permission check,
// then asks the launcher's handler; whatever nobody takes is unknown.
// GTK-free, so the rules that make every call settle are testable alone.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/permissions.hpp"

namespace shell {

// Who made a call, as far as the shell can tell: the view's window and the
// address the view shows.
struct Caller {
  std::uint64_t view_id = 0;
  std::string window_label;
  std::string page_uri;
  bool local_page = false;
};

// An operation of the shell or of a plug-in, named "owner:name".
struct Operation {
  std::string name;
  // Non-empty: this argument holds an address that must match the scope.
  std::string scope_argument;
  std::function<void(CommandCall& call, const Caller& caller)> run;
};

class Router {
 public:
  Router(std::vector<Capability> capabilities, PermissionTable table)
      : capabilities_(std::move(capabilities)), table_(std::move(table)) {}

  void add(Operation operation);
  void set_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // Answers the call unless an operation or the handler took it to answer
  // later; an exception escaping either is turned into the answer.
  void route(CommandCall call, const Caller& caller);

 private:
  std::vector<Capability> capabilities_;
  PermissionTable table_;
  std::map<std::string, Operation, std::less<>> operations_;
  CommandHandler handler_;
};

// The text a call from a page that is not the application's own receives.
std::string foreign_page_error(std::string_view page_uri);

// Reads the bridge's message {"cmd": string, "args": object} with the
// strict reader. A key repeated in the message itself makes it malformed;
// those in the arguments go with the call (see CommandCall::repeated).
struct BridgeMessage {
  std::string command;
  nlohmann::json args;
  std::vector<support::RepeatedKey> repeated;
};
support::Result<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace shell

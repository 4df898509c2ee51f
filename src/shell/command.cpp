/*
 * Builds the texts that go back to the page and pulls typed arguments out of a CommandCall. The
 * typed readers go through find_argument, which settles presence and repetition, and then check
 * the JSON type themselves. Their failures carry finished messages that name the command and the
 * key.
 */
#include "shell/command.hpp"

#include "support/utf8.hpp"

namespace shell {

std::string page_answer(bool ok, std::string_view payload) {
  const std::string text = support::utf8_lossy(payload);
  // A success payload is spliced in unquoted, so it must already be JSON text: 5 gives {"ok":5}.
  // An error is bare text and gets quoted here: no gives {"error":"no"}.
  if (ok) return "{\"ok\":" + text + "}";
  return "{\"error\":" + support::json_string(text) + "}";
}

std::string unknown_command_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

support::Result<const nlohmann::json*> find_argument(const CommandCall& call,
                                                     std::string_view key) {
  // Args that are not an object count as having no arguments and give the missing-key error.
  const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || it == call.args.end()) {
    return support::fail(missing_argument_error(call.name, key));
  }
  for (const support::RepeatedKey& repeated : call.repeated) {
    // An empty path means the repeat sits directly in args; deeper ones are left to the argument's
    // own reader.
    if (repeated.path.empty() && repeated.key == key) {
      return support::fail(
          invalid_argument_error(call.name, key, support::repeated_key_error(key)));
    }
  }
  // Points into call.args, so it is valid only while the call lives and its args stay unchanged.
  return &*it;
}

std::vector<std::string> keys_repeated_in(const CommandCall& call, std::string_view key) {
  std::vector<std::string> keys;
  for (const support::RepeatedKey& repeated : call.repeated) {
    // Exactly one step deep: for key `tokens`, a key repeated directly in that object is listed,
    // one repeated in an object nested further down is not.
    if (repeated.path.size() == 1 && repeated.path.front() == key) keys.push_back(repeated.key);
  }
  return keys;
}

namespace {

support::Failure wrong_type(const CommandCall& call, std::string_view key,
                            const nlohmann::json& value, std::string_view expected) {
  return support::fail(invalid_argument_error(
      call.name, key,
      std::string("invalid type: ") + value.type_name() + ", expected " + std::string(expected)));
}

}  // namespace

support::Result<std::string> string_argument(const CommandCall& call, std::string_view key) {
  auto value = find_argument(call, key);
  if (!value) return value.failure();
  if (!(*value)->is_string()) return wrong_type(call, key, **value, "a string");
  return (*value)->get<std::string>();
}

support::Result<std::uint64_t> unsigned_argument(const CommandCall& call, std::string_view key) {
  auto value = find_argument(call, key);
  if (!value) return value.failure();
  // Tests how the number is stored, not its value: a negative integer or a floating 5.0 is
  // refused, so the conversion below cannot wrap or truncate.
  if (!(*value)->is_number_unsigned()) return wrong_type(call, key, **value, "an unsigned integer");
  return (*value)->get<std::uint64_t>();
}

}  // namespace shell

/*
 * Turns the records into compact JSON and reads AuthTokens back from a value the page sent.
 * Reading accepts an array or an object and checks the shape before it extracts a string. A
 * mismatch comes back as a failure text that says what was found or missing.
 */
#include "records/records.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace launcher {

using support::fail;

std::string to_json(const AuthTokens& tokens) {
  return support::JsonObjectWriter()
      .string("access", tokens.access)
      .string("refresh", tokens.refresh)
      .finish();
}

std::string to_json(const UpdateStatus& status) {
  return support::JsonObjectWriter()
      .string("version", status.version)
      .boolean("up_to_date", status.up_to_date)
      .finish();
}

std::string to_json(const DownloadProgress& progress) {
  return support::JsonObjectWriter()
      .uint64("downloaded", progress.downloaded)
      .uint64("total", progress.total)
      .finish();
}

namespace {
const char* type_name(const nlohmann::json& v) { return v.type_name(); }
}  // namespace

support::Result<AuthTokens> auth_tokens_from_json(const nlohmann::json& value,
                                                  const std::vector<std::string>& repeated) {
  // The array form is positional: ["a","r"] gives access "a" and refresh "r", while one or three
  // items fail on length before their types are looked at.
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected an array of two strings");
    }
    for (const auto& item : value) {
      if (!item.is_string()) {
        return fail(std::string("invalid type: ") + type_name(item) + ", expected a string");
      }
    }
    return AuthTokens{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) {
    return fail(std::string("invalid type: ") + type_name(value) +
                ", expected an object with `access` and `refresh`");
  }
  // The parsed object holds one value per key, so a duplicate shows only in `repeated`. It is
  // refused before a value is picked.
  for (const std::string& key : repeated) {
    if (key == "access" || key == "refresh") return fail(support::repeated_key_error(key));
  }
  AuthTokens tokens;
  // Access is checked first, so an object lacking both reports `access`. The pointers let one loop
  // fill both members.
  for (const auto& [key, field] :
       {std::pair{"access", &tokens.access}, std::pair{"refresh", &tokens.refresh}}) {
    const auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) {
      return fail(std::string("invalid type: ") + type_name(*it) + " for `" + key +
                  "`, expected a string");
    }
    *field = it->get<std::string>();
  }
  return tokens;
}

}  // namespace launcher

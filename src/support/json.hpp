#pragma once
// Compact JSON text as the launcher writes it, and strict readers for the
// small records it reads from files and service replies and for the page's
// messages.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace support {

// Quotation mark and backslash escaped, b t n f r short escapes, other
// controls as \u00xx; everything else, "/" and non-ASCII included, verbatim.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Builds one compact object, members in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& uint64(std::string_view key, std::uint64_t value);
  JsonObjectWriter& boolean(std::string_view key, bool value);
  std::string finish();

 private:
  void key(std::string_view key);
  std::string text_ = "{";
};

// Reads a document whose value is an object holding every listed key as a
// string. Other members are ignored whatever they hold; a listed key that is
// missing, repeated or not a string, a byte-order mark, or anything but
// whitespace after the document makes it unreadable. Values come back in the
// order of `keys`; the error says what was wrong.
Result<std::vector<std::string>> read_string_record(std::string_view text,
                                                    std::initializer_list<std::string_view> keys);

// The strict readers' description of a key met twice in one object.
std::string repeated_key_error(std::string_view key);

// A key met twice in one object. `path` leads from the top of the document
// to that object: member names, and array positions in decimal.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};

// A whole document, read as strictly as the records are. A byte-order mark,
// malformed JSON or anything but whitespace after it fails the reading. A
// repeated key does not: the JSON library would keep the last one silently,
// so each is noted for the caller to refuse the part it spoils.
struct JsonDocument {
  nlohmann::json value;
  std::vector<RepeatedKey> repeated;
};
Result<JsonDocument> read_json_document(std::string_view text);

}  // namespace support

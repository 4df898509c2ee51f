#pragma once
// Compact JSON text as the launcher writes it, and strict readers for the
// small records it reads from files and service replies.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace support

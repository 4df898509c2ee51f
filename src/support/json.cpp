/*
 * Writes JSON text directly and reads it strictly through nlohmann's event parser. On the writing
 * side, json_string and JsonObjectWriter share append_json_string for quoting and escaping. On the
 * reading side, read_strictly passes the parser's events to one of two receivers and returns what
 * its finish makes of them. DocumentSax builds the whole value and records repeated keys, while
 * RecordSax picks out required string members and refuses a repeat of one. Text for RecordSax
 * first has its numbers replaced, so that a huge one in an ignored member does no harm.
 */
#include "support/json.hpp"

#include <nlohmann/json.hpp>

namespace support {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Unsigned, because bytes of multi-byte UTF-8 may be negative as char and would then pass the
    // test for control characters below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          // The two hex digits of the byte complete the four that the escape needs: 0x1b gives 1
          // and b after the zeros. Bytes from 0x20 up that have no case above are copied
          // unchanged, without a check that they form valid UTF-8.
          out.push_back(HEX[byte >> 4]);
          out.push_back(HEX[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void JsonObjectWriter::key(std::string_view key) {
  // More than one character means a member already follows the opening brace, so a comma is due.
  // Keys are not compared with earlier ones; a key given twice is written twice.
  if (text_.size() > 1) text_.push_back(',');
  append_json_string(text_, key);
  text_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view key, std::string_view value) {
  this->key(key);
  append_json_string(text_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::uint64(std::string_view key, std::uint64_t value) {
  this->key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view key, bool value) {
  this->key(key);
  text_ += value ? "true" : "false";
  return *this;
}

std::string JsonObjectWriter::finish() {
  text_.push_back('}');
  // The text is moved out, so the writer is spent after this call.
  return std::move(text_);
}

namespace {

// Watches only the members of the outermost object; nested values of
// ignored members are skipped by depth.
class RecordSax {
 public:
  using json = nlohmann::json;

  RecordSax(std::initializer_list<std::string_view> keys)
      : keys_(keys), values_(keys.size()), seen_(keys.size()) {}

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }
  bool string(std::string& value) {
    // A string is kept only when it is the direct value of a wanted key. Clearing pending_ lets
    // the values of later, ignored members pass.
    if (depth_ == 1 && pending_ >= 0) {
      values_[static_cast<std::size_t>(pending_)] = std::move(value);
      pending_ = -1;
      return true;
    }
    return scalar("a string");
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // Checked before the depth grows, while a wanted key of the outermost object can still be
    // recognised as having the wrong type.
    if (!check_container("an object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return refuse("the document is not an object");
    if (!check_container("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    // Keys of nested objects do not count: if "b" is wanted, a document with "b" only inside
    // member "a" is reported as missing it.
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_.begin()[i] != name) continue;
      // A repeat is refused only for a wanted key; ignored members may occur any number of times.
      if (seen_[i]) return refuse(repeated_key_error(name));
      seen_[i] = true;
      pending_ = static_cast<int>(i);
      return true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  // The values come back in the order of the requested keys, not in that of the document. Of
  // several missing members, the first in that order is named.
  Result<std::vector<std::string>> finish(bool parsed) {
    if (!parsed) return fail(error_.empty() ? "invalid JSON" : error_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!seen_[i]) return fail("missing member `" + std::string(keys_.begin()[i]) + "`");
    }
    return std::move(values_);
  }

 private:
  bool scalar(const char* kind) {
    if (depth_ == 0) return refuse("the document is not an object");
    if (depth_ == 1 && pending_ >= 0) return wrong_type(kind);
    return true;
  }
  bool check_container(const char* kind) {
    if (depth_ == 1 && pending_ >= 0) return wrong_type(kind);
    return true;
  }
  bool wrong_type(const char* kind) {
    return refuse("member `" + std::string(keys_.begin()[pending_]) + "` is " + kind +
                  ", expected a string");
  }
  // Returning false stops the parser, so the reason stored here is the one finish reports.
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // An initializer_list does not own its elements, so the caller's list must outlive this reader.
  std::initializer_list<std::string_view> keys_;
  std::vector<std::string> values_;
  std::vector<bool> seen_;
  int pending_ = -1;
  int depth_ = 0;
  std::string error_;
};

// Whether `run` is a number as JSON writes it: -? int frac? exp?
bool is_json_number(std::string_view run) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < run.size() && run[i] >= '0' && run[i] <= '9') ++i;
    return i - from;
  };
  if (i < run.size() && run[i] == '-') ++i;
  // A leading zero stands alone: for "01" the scan stops after the 0, and the final length check
  // refuses the run.
  if (i < run.size() && run[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < run.size() && run[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == run.size();
}

// The record reader never reads a number, but the JSON library refuses one
// too large for a double (1e400) wherever it stands. Every well-formed
// number outside strings becomes 0, which leaves the document as valid or
// as broken as it was; malformed ones stay for the library to refuse.
std::string without_number_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied together with the character after it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      // Takes the longest run of number characters and judges it as a whole: 1e400 becomes 0,
      // while 1-2 stays as it is and is refused by the parser.
      while (end < text.size() &&
             std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      const std::string_view run = text.substr(i, end - i);
      if (is_json_number(run)) {
        out.push_back('0');
      } else {
        out.append(run);
      }
      i = end;
      continue;
    }
    if (c == '"') in_string = true;
    out.push_back(c);
    ++i;
  }
  return out;
}

// Builds the whole value, as nlohmann's own parser would, and notes each
// repeated key with where it was met.
class DocumentSax {
 public:
  using json = nlohmann::json;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const std::string&) { return put(value); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    Open& object = open_.back();
    // Checked before the new value is stored, so a key met three times is noted twice. For a "b"
    // repeated in the first element of array "a", the path is "a", "0" and the key is "b".
    if (object.value->contains(name)) document_.repeated.push_back({path(), name});
    object.key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Result<JsonDocument> finish(bool parsed) {
    if (!parsed) return fail(error_.empty() ? "invalid JSON" : error_);
    return std::move(document_);
  }

 private:
  struct Open {
    // Points into the document under construction. It stays valid because a parent gains no
    // further element or member until this container is closed and popped.
    json* value;
    std::string key;  // of the member being read, in an object
  };

  // Where the innermost open container lies: the keys and positions above it.
  std::vector<std::string> path() const {
    std::vector<std::string> out;
    // Stops before the innermost container, whose own key or position tells of the member being
    // read and not of where the container lies.
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      const Open& parent = open_[i];
      // place() has already appended the element being read, so its index is the array's size less
      // one.
      out.push_back(parent.value->is_array() ? std::to_string(parent.value->size() - 1)
                                             : parent.key);
    }
    return out;
  }
  // The new value's place: the top, the end of an array, or the member whose
  // key was read last (a repeated key's later value replaces the earlier).
  json* place() {
    if (open_.empty()) return &document_.value;
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      // The null only makes room; the caller assigns the real value through the returned pointer.
      parent.value->push_back(nullptr);
      return &parent.value->back();
    }
    return &(*parent.value)[parent.key];
  }
  bool put(json value) {
    *place() = std::move(value);
    return true;
  }
  bool open(json container) {
    // The container is stored in its final place while still empty, and its contents are then
    // written there directly, so closing it needs no copy.
    json* at = place();
    *at = std::move(container);
    open_.push_back({at, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonDocument document_;
  std::vector<Open> open_;
  std::string error_;
};

template <class Sax>
auto read_strictly(std::string_view text, Sax& sax) -> decltype(sax.finish(true)) {
  // The JSON library would skip a byte-order mark silently; a document with one is not ours.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return fail("the document starts with a byte-order mark");
  bool parsed = false;
  try {
    // The last argument makes the parser refuse anything but white space after the value.
    parsed = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return sax.finish(parsed);
}

}  // namespace

std::string repeated_key_error(std::string_view key) {
  return "member `" + std::string(key) + "` occurs twice";
}

// Repeated keys do not fail the read; they are returned beside the value for the caller to judge.
// Numbers are kept here, so one too large for a double is refused.
Result<JsonDocument> read_json_document(std::string_view text) {
  DocumentSax sax;
  return read_strictly(text, sax);
}

Result<std::vector<std::string>> read_string_record(std::string_view text,
                                                    std::initializer_list<std::string_view> keys) {
  RecordSax sax(keys);
  // Positions in a parser message count in this rewritten text, which can be shorter than the
  // caller's.
  const std::string document = without_number_values(text);
  return read_strictly(document, sax);
}

}  // namespace support

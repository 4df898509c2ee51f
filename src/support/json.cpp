#include "support/json.hpp"

#include <nlohmann/json.hpp>

namespace support {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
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
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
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
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_.begin()[i] != name) continue;
      if (seen_[i]) return refuse("member `" + name + "` occurs twice");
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
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::initializer_list<std::string_view> keys_;
  std::vector<std::string> values_;
  std::vector<bool> seen_;
  int pending_ = -1;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Result<std::vector<std::string>> read_string_record(std::string_view text,
                                                    std::initializer_list<std::string_view> keys) {
  // The JSON library would skip a byte-order mark silently; a record with one is not ours.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return fail("the document starts with a byte-order mark");
  RecordSax sax(keys);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return sax.finish(parsed);
}

}  // namespace support

/*
 * Builds the message for a failed reply from its status and its body, with the body decoded to
 * UTF-8. The charset is taken from the Content-Type header by a strict parser that gives up on the
 * whole header at the first syntax error. When that yields no known encoding, UTF-8 is used, so a
 * bad header never prevents a message.
 */
#include "api_client/text/error_text.hpp"

#include "api_client/text/encodings.hpp"

namespace launcher::api_client {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  // Returns nullopt for a malformed header and an empty string for a sound one without a charset.
  // It reads from the current position onward, so a reader serves for one call.
  std::optional<std::string> charset() {
    skip_ows();
    if (token().empty() || !take('/') || token().empty()) return std::nullopt;
    std::optional<std::string> charset;
    for (;;) {
      skip_ows();
      // Reached only when the whole header has parsed. "text/html; charset=utf-8; x" gives
      // nullopt, although a charset was already found.
      if (at_end()) return charset.value_or("");
      if (!take(';')) return std::nullopt;
      skip_ows();
      if (at_end() || peek() == ';') continue;  // an empty parameter
      std::string name(token());
      // No space is allowed around the equals sign, so "charset = utf-8" is malformed.
      if (name.empty() || !take('=')) return std::nullopt;
      std::string value;
      if (!at_end() && peek() == '"') {
        if (!quoted(value)) return std::nullopt;
      } else {
        value = token();
        if (value.empty()) return std::nullopt;
      }
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // The first charset wins; later ones must still be well formed but are ignored.
      if (name == "charset" && !charset) charset = std::move(value);
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Callers must check at_end() first.
  char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_ows() {
    while (!at_end() && is_ows(peek())) ++pos_;
  }
  std::string_view token() {
    const std::size_t start = pos_;
    while (!at_end() && is_tchar(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool quoted(std::string& value) {
    // Steps over the opening quote, which the caller has already seen.
    ++pos_;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        // A backslash makes the next character literal, so an escaped quote doesn't end the value.
        value.push_back(text_[pos_++]);
      } else {
        value.push_back(c);
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
  for (char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab, and bytes outside ASCII, rule out the header before it is
    // parsed.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  auto charset = MediaTypeReader(content_type).charset();
  // Covers both a missing charset and an empty quoted one.
  if (charset && charset->empty()) return std::nullopt;
  return charset;
}

std::string decode_body(std::optional<std::string_view> content_type, std::string_view body) {
  const text::Encoding* encoding = &text::utf8();
  if (content_type) {
    if (const auto charset = charset_parameter(*content_type)) {
      // An unknown label leaves UTF-8 in place.
      if (const auto* named = text::encoding_for_label(*charset)) encoding = named;
    }
  }
  // A byte-order mark in the body still overrides the header here.
  return text::decode(*encoding, body);
}

std::string error_text(unsigned status, std::optional<std::string_view> content_type,
                       std::string_view body) {
  return "server returned " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
         ": " + decode_body(content_type, body);
}

}  // namespace launcher::api_client

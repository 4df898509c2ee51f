#pragma once
// The data behind text decoding: the label table and, per encoding, how it
// is decoded and where glibc's tables differ from the Standard's indexes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace launcher::api_client::text {

struct Label {
  std::string_view label;
  std::string_view encoding;
};
inline constexpr std::size_t kLabelCount = 228;
extern const std::array<Label, kLabelCount> kLabels;

enum class Kind {
  utf8,
  utf16le,
  utf16be,
  single_byte,     // ASCII below 0x80, a table from iconv above
  multi_byte,      // iconv over the whole text
  replacement,     // one U+FFFD for any non-empty input
  x_user_defined,  // 0x80..0xFF to U+F780..U+F7FF
};

// A byte (or, for multi-byte encodings, a single byte that iconv refuses)
// that the Standard maps to `code_point` where glibc does not.
struct Mend {
  std::uint8_t byte;
  char32_t code_point;
};

// The byte ranges of a multi-byte encoding whose bytes start a sequence.
struct LeadRange {
  std::uint8_t first;
  std::uint8_t last;
};

struct Encoding {
  std::string_view name;
  Kind kind;
  const char* iconv_name;
  std::span<const Mend> mends;
  std::span<const LeadRange> leads;
};

}  // namespace launcher::api_client::text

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
inline constexpr std::size_t LABEL_COUNT = 228;
extern const std::array<Label, LABEL_COUNT> LABELS;

enum class Kind {
  utf8,
  utf16le,
  utf16be,
  single_byte,  // ASCII below 0x80, a table from iconv above
  gb18030,      // the multi-byte ones: the Standard's decoder steps,
  big5,         // each character looked up through iconv
  euc_jp,
  iso_2022_jp,
  shift_jis,
  euc_kr,
  replacement,     // one U+FFFD for any non-empty input
  x_user_defined,  // 0x80..0xFF to U+F780..U+F7FF
};

// A byte of a single-byte encoding that the Standard maps to `code_point`
// where glibc does not.
struct Mend {
  std::uint8_t byte;
  char32_t code_point;
};

// The same for a two-byte sequence (lead << 8 | trail) of a multi-byte one.
struct PairMend {
  std::uint16_t bytes;
  char32_t code_point;
};

struct Encoding {
  std::string_view name;
  Kind kind;
  const char* iconv_name;
  std::span<const Mend> mends;
  std::span<const PairMend> pair_mends;
};

}  // namespace launcher::api_client::text

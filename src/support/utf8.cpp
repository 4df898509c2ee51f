#include "support/utf8.hpp"

namespace support {

namespace {

struct Lead {
  int length;  // 0: never starts a sequence
  unsigned char second_low;
  unsigned char second_high;
};

// The ranges of well-formed sequences: the second byte is what excludes
// overlong forms, surrogates and values past U+10FFFF.
Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    std::size_t good = 1;  // bytes of the sequence that are well-formed so far
    if (lead.length > 0) {
      while (good < static_cast<std::size_t>(lead.length) && i + good < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[i + good]);
        const unsigned char low = good == 1 ? lead.second_low : 0x80;
        const unsigned char high = good == 1 ? lead.second_high : 0xBF;
        if (next < low || next > high) break;
        ++good;
      }
    }
    if (lead.length > 0 && good == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, good));
    } else {
      out.append(REPLACEMENT);
    }
    i += good;
  }
  return out;
}

}  // namespace support

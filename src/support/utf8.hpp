#pragma once

#include <string>
#include <string_view>

namespace support {

// `bytes` as UTF-8 text: each maximal ill-formed subpart (the longest start of
// a sequence that could still have become valid, or else one byte) becomes
// one U+FFFD; valid sequences are kept as they are.
std::string utf8_lossy(std::string_view bytes);

}  // namespace support

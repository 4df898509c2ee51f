#pragma once
#include <string>
#include <string_view>

namespace zip {

// Entry names without the UTF-8 flag are in IBM code page 437. The lower
// half is ASCII; the upper half maps to the characters of that code page.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace zip

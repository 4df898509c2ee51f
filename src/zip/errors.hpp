#pragma once
// The reader's error texts. The prefixes are what the player sees, so every
// failure in zip/ is built through these few helpers.

#include <string>
#include <string_view>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace zip::detail {

inline support::Failure invalid(std::string_view detail) {
  return support::fail("invalid Zip archive: " + std::string(detail));
}

inline support::Failure unsupported(std::string_view detail) {
  return support::fail("unsupported Zip archive: " + std::string(detail));
}

inline support::Failure read_failure(int error_number) {
  return support::fail("i/o error: " + support::io_error_text(error_number));
}

inline support::Failure checksum_mismatch() { return support::fail("Invalid checksum"); }

}  // namespace zip::detail

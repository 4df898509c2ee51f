/*
 * Answers an extraction request with a fixed failure, reading neither path.
 */
#include "install.hpp"

namespace launcher::install {

support::Result<void> extract_zip(const std::filesystem::path&, const std::filesystem::path&) {
  return support::fail("archive extraction is not built yet");
}

}  // namespace launcher::install

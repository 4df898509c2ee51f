// The charset choice and the decoding of an error body: whatever the header
// and the bytes, the text comes back as well-formed UTF-8 and the error text
// keeps its prefix.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/text/error_text.hpp"
#include "support/utf8.hpp"

namespace {

bool well_formed_utf8(std::string_view s) { return support::utf8_lossy(s) == s; }

}  // namespace

// Input: one byte giving the Content-Type's length (0xFF: no header), the
// header, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t header_length = static_cast<unsigned char>(input[0]);
  std::optional<std::string_view> content_type;
  std::string_view body = input.substr(1);
  if (header_length != 0xFF) {
    content_type = body.substr(0, header_length);
    body.remove_prefix(std::min(header_length, body.size()));
  }
  if (content_type) (void)launcher::api_client::charset_parameter(*content_type);
  const std::string text = launcher::api_client::decode_body(content_type, body);
  if (!well_formed_utf8(text)) std::abort();
  const std::string error = launcher::api_client::error_text(404, content_type, body);
  if (error.rfind("server returned 404 Not Found: ", 0) != 0 || error.substr(31) != text)
    std::abort();
  return 0;
}

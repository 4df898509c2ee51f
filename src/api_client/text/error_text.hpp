#pragma once
// The error text of a reply whose status is not a success.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::api_client {

// "<unknown status code>" for a code without a phrase.
std::string_view reason_phrase(unsigned code);

// The charset parameter of a Content-Type value, when the value is visible
// ASCII, spaces and tabs, parses as a media type and has that parameter.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The body as text, in the encoding the Content-Type names (UTF-8 when it
// names none or one the Encoding Standard does not know).
std::string decode_body(std::optional<std::string_view> content_type, std::string_view body);

// "server returned 404 Not Found: " and the body text, whole.
std::string error_text(unsigned status, std::optional<std::string_view> content_type,
                       std::string_view body);

}  // namespace launcher::api_client

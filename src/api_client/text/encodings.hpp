#pragma once
// Text decoding of reply bodies the way browsers do it: the Encoding
// Standard's labels and decoders, glibc iconv doing the table work.

#include <string>
#include <string_view>

namespace launcher::api_client::text {

struct Encoding;

// The encoding a label names (surrounding whitespace and letter case do not
// count), or nullptr when the label is not one of the Standard's.
const Encoding* encoding_for_label(std::string_view label);
const Encoding& utf8();
std::string_view name(const Encoding& encoding);

// Decodes `bytes` to UTF-8. A byte-order mark at the start picks UTF-8,
// UTF-16LE or UTF-16BE over `encoding` and is dropped; malformed input
// becomes U+FFFD as the Standard's decoder for the encoding produces it.
std::string decode(const Encoding& encoding, std::string_view bytes);

}  // namespace launcher::api_client::text

// The page server's path lookup: whatever path a page asks for, the answer
// is one of the table's files or none, the document stands in for every
// unknown path, and percent-decoding agrees with a UTF-8 decoder written
// here step by step after the Encoding Standard's.
//
// Input: the request path, then NUL-separated asset keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_path.hpp"
#include "support/utf8.hpp"

namespace {

using shell::Asset;

std::string percent_encode_all(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

// The reference: one byte at a time, a byte that breaks a sequence ends it
// with one U+FFFD and is then read afresh; a sequence that completes is
// kept as it came.
std::string reference_utf8_lossy(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  std::size_t start = 0;
  int seen = 0, needed = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        out += bytes[i];
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        out += REPLACEMENT;
      }
      continue;
    }
    if (b < lower || b > upper) {
      seen = needed = 0;
      lower = 0x80;
      upper = 0xBF;
      out += REPLACEMENT;
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    if (++seen == needed) {
      out += bytes.substr(start, i + 1 - start);
      seen = needed = 0;
    }
  }
  if (needed != 0) out += REPLACEMENT;
  return out;
}

bool in_table(const std::vector<Asset>& table, const Asset* found) {
  return found == nullptr || (found >= table.data() && found < table.data() + table.size());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; pieces.size() < 17;) {
    const std::size_t end = input.find('\0', start);
    pieces.push_back(
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string_view request = pieces.front();
  // Keys as the asset table holds them: each with its leading "/".
  std::vector<std::string> keys;
  for (std::size_t i = 1; i < pieces.size(); ++i) keys.push_back("/" + std::string(pieces[i]));
  std::vector<Asset> table;
  for (const auto& key : keys) table.push_back({key, {}});

  const Asset* found = shell::find_page_asset(table, request);
  check(in_table(table, found));

  keys.emplace_back("/index.html");
  table.clear();
  for (const auto& key : keys) table.push_back({key, {}});
  const Asset* with_document = shell::find_page_asset(table, request);
  check(with_document != nullptr && in_table(table, with_document));

  // A key that is valid UTF-8 is reached by its own name and by that name
  // with every byte percent-encoded.
  if (keys.size() > 1) {
    const std::string_view name = std::string_view(keys.front()).substr(1);
    if (!name.empty() && !name.starts_with('/') && !name.ends_with('/') &&
        reference_utf8_lossy(name) == name) {
      const Asset* by_encoded = shell::find_page_asset(table, "/" + percent_encode_all(name));
      check(by_encoded != nullptr && by_encoded->key == keys.front());
      if (name.find('%') == std::string_view::npos) {
        const Asset* by_name = shell::find_page_asset(table, "/" + std::string(name));
        check(by_name != nullptr && by_name->key == keys.front());
      }
    }
  }

  // Two decoders of the same rule must agree, with and without escapes.
  const std::string decoded = shell::percent_decode_lossy(request);
  const std::string expected = reference_utf8_lossy(request);
  check(reference_utf8_lossy(decoded) == decoded);
  check(support::utf8_lossy(request) == expected);
  check(shell::percent_decode_lossy(percent_encode_all(request)) == expected);
  if (request.find('%') == std::string_view::npos) check(decoded == expected);

  const std::string_view type = shell::content_type_for(request);
  check(!type.empty());
  std::string upper(request);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  check(shell::content_type_for(upper) == type);
  return 0;
}

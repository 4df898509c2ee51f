/*
 * Maps a request path to a compiled-in asset and names its content type. The path is trimmed and
 * decoded, then compared as text with the asset keys, candidate by candidate, so the file system
 * plays no part. The type comes from the key's last extension alone.
 */
#include "shell/page_path.hpp"

#include "support/utf8.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: a "%4" at the end of the text is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes the whole escape, so decoding happens once: "%2541"
        // gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Done only after all the bytes are there, since one character may span several escapes, as in
  // "%C3%A9".
  return support::utf8_lossy(bytes);
}

const Asset* find_page_asset(std::span<const Asset> assets, std::string_view request_path) {
  // "/docs/" becomes "docs" and tries the keys "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html" in turn.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const auto lookup = [&](const std::string& relative) -> const Asset* {
    const std::string key = "/" + relative;
    for (const Asset& asset : assets) {
      if (asset.key == key) return &asset;
    }
    return nullptr;
  };
  // Because of the last candidate, an unknown path gets the index page; null means that page is
  // missing too.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const Asset* found = lookup(candidate)) return found;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // Only the last segment counts: the dot in "/v1.2/readme" is no extension, and that key gets the
  // fallback type.
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& [suffix, type] : TYPES) {
      if (extension.size() != suffix.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = extension[i];
        // Folds the key's letters only, so the suffixes in the table must stay lower case;
        // "/Logo.PNG" matches ".png".
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != suffix[i]) same = false;
      }
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace shell

#pragma once
// How the page server turns a request path into one of the compiled-in
// files. No GTK here, so the rules can be tested on their own.

#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

// Replaces every "%XX" by its byte and then reads the bytes as UTF-8, each
// invalid sequence becoming U+FFFD. A "%" without two hex digits stays.
std::string percent_decode_lossy(std::string_view text);

// One trailing "/" off, percent-decoded, one leading "/" off (empty means
// "index.html"); then the path, the path + ".html", the path +
// "/index.html" and finally "index.html". Null when none of them exists.
const Asset* find_page_asset(std::span<const Asset> assets, std::string_view request_path);

// The content type of a file by its name's extension.
std::string_view content_type_for(std::string_view key);

}  // namespace shell

#pragma once
// The page's files are stored Brotli-compressed and decompressed when served.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace shell {

support::Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace shell

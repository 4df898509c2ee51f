#pragma once
// Small pieces the service's parts share.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace dev_service {

// Random bytes from the system's CSPRNG, as lower-case hex.
support::Result<std::string> random_hex(std::size_t bytes);

// Lower-case hex of the SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

std::string to_hex(std::string_view bytes);

bool ascii_iequal(std::string_view a, std::string_view b);

// The whole file; the error is the I/O error text.
support::Result<std::string> read_file(const std::filesystem::path& path);

// Opens the file for reading and closes it again.
support::Result<void> check_readable(const std::filesystem::path& path);

}  // namespace dev_service

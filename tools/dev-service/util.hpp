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

// Replaces the file whole: the text goes to a temporary beside it, mode 0600
// from its creation on, which is then renamed over it, so a crash leaves the
// old file or the new one and nobody else can read either.
support::Result<void> replace_private_file(const std::filesystem::path& path,
                                           std::string_view text);

// Opens the file for reading and closes it again.
support::Result<void> check_readable(const std::filesystem::path& path);

}  // namespace dev_service

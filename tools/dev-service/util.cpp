/*
 * Helpers for hex text, hashing, random values and files. Both the random and the digest functions
 * produce raw bytes and pass them through the same hex encoder, so their output is lower case and
 * twice the byte count. File operations report failures as results carrying the system's error.
 */
#include "util.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/files.hpp"
#include "support/io_error.hpp"

namespace dev_service {

std::string to_hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Plain char may be signed, and a negative value would index outside HEX. Byte 0xAF gives 10
    // and 15, hence "af".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0xf]);
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // Passing both end iterators makes texts of different lengths unequal instead of reading past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&lower](char x, char y) { return lower(x) == lower(y); });
}

support::Result<std::string> random_hex(std::size_t bytes) {
  std::string buffer(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(bytes)) != 1) {
    return support::fail("the random number generator failed");
  }
  return to_hex(buffer);
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  // SHA-256 sets `size` to 32, so only that part of the larger buffer is encoded, giving 64
  // characters.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

support::Result<void> replace_private_file(const std::filesystem::path& path,
                                           std::string_view text) {
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = support::make_directories(path.parent_path()); !made) return made;
  }
  const std::filesystem::path temporary = path.string() + ".tmp";
  // A leftover temporary, or something planted in its place, is never written through.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return support::fail(support::last_io_error());
  if (auto written = support::write_whole_file(temporary, text, support::FileMode::owner_only);
      !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before the unlink, which could overwrite errno.
    const auto error = support::last_io_error();
    ::unlink(temporary.c_str());
    return support::fail(error);
  }
  return {};
}

support::Result<void> check_readable(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::fail(support::last_io_error());
  return {};
}

}  // namespace dev_service

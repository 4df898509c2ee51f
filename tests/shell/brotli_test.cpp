/*
 * Packs sample texts with the Brotli encoder and checks that shell::brotli_decompress restores
 * them, or reports one fixed error when the packed bytes are damaged.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "shell/brotli.hpp"

namespace {

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the length written, so out is cut to it
  // before returning.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(Brotli, RoundTrips) {
  std::mt19937 random(7);
  std::string noise(std::size_t{3} * 1024 * 1024, '\0');  // far more than one output step
  // The fixed seed gives the same noise on each run; random bytes hardly shrink, so the packed
  // input is about 3 MiB too.
  for (char& c : noise) c = static_cast<char>(random());
  const std::string cases[] = {"", "<!doctype html>", std::string(1 << 20, 'a'), noise};
  for (const auto& original : cases) {
    auto decoded = shell::brotli_decompress(compress(original));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, original);
  }
}

TEST(Brotli, DamagedDataIsAnError) {
  const std::string packed = compress(std::string(100000, 'x') + "tail");
  // The first input is valid up to the cut, so the decoder has to notice that the stream stopped
  // early.
  for (const std::string& damaged :
       {packed.substr(0, packed.size() / 2), std::string("not brotli at all")}) {
    auto decoded = shell::brotli_decompress(damaged);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "corrupt compressed asset");
  }
}

}  // namespace

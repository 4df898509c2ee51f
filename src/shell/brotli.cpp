/*
 * Inflates one complete Brotli buffer into a string, growing the output for as long as the decoder
 * asks for more room.
 */
#include "shell/brotli.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace shell {

support::Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return support::fail("out of memory");
  std::string out;
  const auto* in_next = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t in_left = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    // Adds four times the input size but at least 16 KiB per pass: 1000 bytes in give 16384 of
    // room, 10000 give 40000.
    out.resize(used + std::max<std::size_t>(compressed.size() * 4, std::size_t{16} * 1024));
    // Taken afresh on each pass, because the resize may have moved the buffer.
    auto* out_next = reinterpret_cast<std::uint8_t*>(out.data() + used);
    std::size_t out_left = out.size() - used;
    result =
        BrotliDecoderDecompressStream(state, &in_left, &in_next, &out_left, &out_next, nullptr);
    // Cuts the unused tail, so the next pass appends right behind the bytes already written.
    out.resize(out.size() - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT here means the data ended early.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return support::fail("corrupt compressed asset");
  return out;
}

}  // namespace shell

#pragma once
// What the LZMA and XZ decoders share with the XZ blocks (inside zip/
// only): liblzma's stream with the reader's allocator, and the start of a
// block decoder from the block's header.

#include <lzma.h>

#include <array>
#include <cstdint>

#include "zip/stream_decoder.hpp"
#include "zip/xz_blocks.hpp"

namespace zip::detail {

// No LZMA or XZ entry may use a larger dictionary, whatever it declares.
inline constexpr std::uint64_t max_dictionary = 256u << 20;

// liblzma serves both the raw LZMA of method 14 and the XZ streams of 95.
class LzmaStep {
 public:
  LzmaStep();
  ~LzmaStep();
  LzmaStep(const LzmaStep&) = delete;
  LzmaStep& operator=(const LzmaStep&) = delete;

  Step run(Buffers& io, bool input_done);

 protected:
  lzma_stream lz_ = LZMA_STREAM_INIT;
};

using Filters = std::array<lzma_filter, LZMA_FILTERS_MAX + 1>;

Filters filled_filters();

// Starts `lz` on the block whose header `block` has been set up for, with
// each dictionary cut to what `output_bound` bytes can reach; one needing
// more than `limit` is too large. With `index_sizes`, the block's sizes
// must be those (unpadded, uncompressed) and are enforced while decoding.
Step start_block_decoder(lzma_stream& lz, lzma_block& block, Filters& filters,
                         const std::uint8_t* header, std::uint64_t output_bound,
                         std::uint64_t limit, const XzBlock* index_sizes = nullptr);

}  // namespace zip::detail

#pragma once
// What the LZMA and XZ decoders share with the XZ blocks (inside zip/
// only): liblzma's stream with the reader's allocator, headers gathered
// from the input, and the XZ block header.

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zip/stream_decoder.hpp"
#include "zip/xz_blocks.hpp"

namespace zip::detail {

// No LZMA or XZ entry may use a larger dictionary, whatever it declares.
inline constexpr std::uint64_t MAX_DICTIONARY = 256u << 20;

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

// Bytes of a header collected across input chunks.
template <std::size_t capacity>
struct Gathered {
  std::array<std::uint8_t, capacity> bytes{};
  std::size_t used = 0;

  // True once `size` bytes are in hand; the next call starts a new header.
  bool fill(Buffers& io, std::size_t size) {
    std::size_t take = std::min(io.avail_in, size - used);
    if (take > 0) std::memcpy(bytes.data() + used, io.next_in, take);
    used += take;
    io.next_in += take;
    io.avail_in -= take;
    if (used < size) return false;
    used = 0;
    return true;
  }
};

// An XZ block header: the one place its bytes are taken apart, for the
// decoders and for the memory an entry declares. It owns the options of
// the filters it lists, and the lzma_block that a block decoder started
// from it goes on using, so it stays where it is.
class XzBlockHeader {
 public:
  XzBlockHeader();
  ~XzBlockHeader();
  XzBlockHeader(const XzBlockHeader&) = delete;
  XzBlockHeader& operator=(const XzBlockHeader&) = delete;

  // The size of the header that starts with `first`; 0 where `first`
  // starts the index instead.
  static std::uint32_t size(std::uint8_t first);

  // Reads the header at `header`, size(header[0]) bytes, of a stream with
  // the integrity check `check`; false when it is damaged.
  bool parse(const std::uint8_t* header, lzma_check check);

  // The largest dictionary its filters declare; 0 without an LZMA filter.
  std::uint64_t dictionary() const;

  // Starts `lz` on the block, with each dictionary cut to what
  // `output_bound` bytes can reach; one needing more than `limit` is too
  // large. With `index_sizes`, the block's sizes must be those (unpadded,
  // uncompressed) and are enforced while decoding.
  Step start_decoder(lzma_stream& lz, std::uint64_t output_bound, std::uint64_t limit,
                     const XzBlock* index_sizes = nullptr);

  // Once decoded, the block's sizes as the decoder found them.
  const lzma_block& block() const { return block_; }

 private:
  std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters_;
  lzma_block block_{};
};

}  // namespace zip::detail

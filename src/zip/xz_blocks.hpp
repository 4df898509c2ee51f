#pragma once
// The blocks of an XZ entry, each decoded on its own. Multi-threaded XZ
// encoders cut a stream into blocks and list them in the stream's index,
// so a large entry can be decoded on several threads; only entries that
// are exactly one plain stream whose index agrees with the entry qualify,
// everything else is left to the entry's own reader, which reports what is
// wrong with it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "zip/file.hpp"

namespace zip {

struct XzBlock {
  std::uint64_t offset = 0;  // of its header, in the archive
  std::uint64_t unpadded_size = 0;
  std::uint64_t uncompressed_offset = 0;  // in the entry's data
  std::uint64_t uncompressed_size = 0;
};

struct XzBlocks {
  const File* file = nullptr;
  std::uint32_t check = 0;       // the stream's integrity check (lzma_check)
  std::uint64_t dictionary = 0;  // the entry's decoder_memory(): no block may use more
  std::vector<XzBlock> blocks;   // empty when the entry does not qualify

  // What block `index`'s decoder may allocate for its dictionary.
  std::uint64_t memory(std::size_t index) const;
};

// One block's data. It ends (read() returns 0) only once the block's sizes
// match the index and its integrity check has been verified; any fault,
// including a dictionary larger than `XzBlocks::memory`, is a failure.
class XzBlockReader {
 public:
  XzBlockReader(const XzBlocks& blocks, std::size_t index);
  XzBlockReader(XzBlockReader&&) noexcept;
  XzBlockReader& operator=(XzBlockReader&&) noexcept;
  ~XzBlockReader();

  support::Result<std::size_t> read(std::span<std::uint8_t> out);
  // The CRC-32 of what has been read so far.
  std::uint32_t crc32() const { return crc_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint32_t crc_ = 0;
};

}  // namespace zip

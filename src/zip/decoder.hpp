#pragma once
// The compressed side of an entry: its bytes read from the archive in
// chunks, and one decoder per compression method that pulls those chunks as
// it needs them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "zip/archive.hpp"
#include "zip/file.hpp"
#include "zip/xz_blocks.hpp"

namespace zip {

class InputSource {
 public:
  InputSource(const File& file, std::uint64_t offset, std::uint64_t length);

  // The next chunk of the entry's compressed bytes, valid until the next
  // call; empty once they are all handed out.
  support::Result<std::span<const std::uint8_t>> next();
  bool at_end() const { return remaining_ == 0; }

 private:
  const File* file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::vector<std::uint8_t> buffer_;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills the front of `out`; returns 0 only once the compressed stream has
  // ended. Damaged or cut-off data fails with "invalid Zip archive: ...".
  virtual support::Result<std::size_t> read(InputSource& in, std::span<std::uint8_t> out) = 0;
};

support::Result<std::unique_ptr<Decoder>> make_decoder(const Entry& entry);

// decoder_memory(entry) with the dictionary an LZMA or XZ entry's data
// declares, read from its header at `data_offset`.
std::uint64_t declared_decoder_memory(const Entry& entry, const File& file,
                                      std::uint64_t data_offset);

std::unique_ptr<Decoder> make_deflate64_decoder();
support::Result<std::unique_ptr<Decoder>> make_lzma_decoder(std::uint64_t uncompressed_size);
support::Result<std::unique_ptr<Decoder>> make_xz_decoder(std::uint64_t uncompressed_size);

// The blocks of the XZ stream at `data_offset` when it qualifies (see
// xz_blocks.hpp), each decoder allowed no more than `dictionary`.
XzBlocks find_xz_blocks(const File& file, std::uint64_t data_offset, std::uint64_t compressed_size,
                        std::uint64_t uncompressed_size, std::uint64_t dictionary);

}  // namespace zip

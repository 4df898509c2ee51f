#pragma once
// Taking an XZ stream apart for the tests that damage it: where its blocks
// are, and the stream with its index or its footer rewritten (checksums
// made to match again, so only the sizes or flags lie).

#include <lzma.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zip_test {

struct XzRecord {
  // Informative only: with_index passes on just the two sizes, so editing this changes nothing
  // there.
  std::uint64_t offset = 0;  // of the block's header in the stream
  // Header, compressed data and check, without the padding that brings a block to a multiple of
  // four bytes.
  std::uint64_t unpadded_size = 0;
  std::uint64_t uncompressed_size = 0;
};

// Flipping the same byte twice restores it; a position past the end throws.
inline std::string with_byte_flipped(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

inline lzma_stream_flags xz_footer(const std::string& stream) {
  lzma_stream_flags footer{};
  if (stream.size() < 2 * std::size_t{LZMA_STREAM_HEADER_SIZE} ||
      lzma_stream_footer_decode(&footer, reinterpret_cast<const std::uint8_t*>(stream.data()) +
                                             stream.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
    throw std::runtime_error("no XZ footer");
  }
  return footer;
}

inline std::vector<XzRecord> xz_records(const std::string& stream) {
  lzma_stream_flags footer = xz_footer(stream);
  // The index sits right before the footer: in 1000 bytes with a backward_size of 28 it starts at
  // 1000 - 12 - 28 = 960.
  std::size_t index_at = stream.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  lzma_index* index = nullptr;
  std::uint64_t memory = UINT64_MAX;
  std::size_t pos = index_at;
  if (lzma_index_buffer_decode(&index, &memory, nullptr,
                               reinterpret_cast<const std::uint8_t*>(stream.data()), &pos,
                               index_at + footer.backward_size) != LZMA_OK) {
    throw std::runtime_error("no XZ index");
  }
  std::vector<XzRecord> records;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  // The iterator returns true when no block is left, hence the negation.
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    records.push_back({iter.block.compressed_stream_offset, iter.block.unpadded_size,
                       iter.block.uncompressed_size});
  }
  lzma_index_end(index, nullptr);
  return records;
}

// The stream with a footer of the flags `change` leaves, its checksum
// made to match.
inline std::string with_footer(std::string stream,
                               const std::function<void(lzma_stream_flags&)>& change) {
  lzma_stream_flags flags = xz_footer(stream);
  change(flags);
  auto* footer =
      reinterpret_cast<std::uint8_t*>(stream.data()) + stream.size() - LZMA_STREAM_HEADER_SIZE;
  if (lzma_stream_footer_encode(&flags, footer) != LZMA_OK)
    throw std::runtime_error("lzma_stream_footer_encode");
  return stream;
}

// The stream with an index of the records `change` leaves.
inline std::string with_index(const std::string& stream,
                              const std::function<void(std::vector<XzRecord>&)>& change) {
  std::vector<XzRecord> records = xz_records(stream);
  change(records);
  lzma_stream_flags flags = xz_footer(stream);
  lzma_index* index = lzma_index_init(nullptr);
  for (const XzRecord& r : records) {
    if (lzma_index_append(index, nullptr, r.unpadded_size, r.uncompressed_size) != LZMA_OK)
      throw std::runtime_error("lzma_index_append");
  }
  std::string encoded(lzma_index_size(index), '\0');
  std::size_t pos = 0;
  if (lzma_index_buffer_encode(index, reinterpret_cast<std::uint8_t*>(encoded.data()), &pos,
                               encoded.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_index_buffer_encode");
  }
  lzma_index_end(index, nullptr);
  std::size_t index_at = stream.size() - LZMA_STREAM_HEADER_SIZE - flags.backward_size;
  return with_footer(
      stream.substr(0, index_at) + encoded + stream.substr(index_at + flags.backward_size),
      [&](lzma_stream_flags& footer) { footer.backward_size = encoded.size(); });
}

}  // namespace zip_test

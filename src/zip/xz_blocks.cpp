// The blocks of an XZ entry found from its stream's index, and each one
// decoded on its own by liblzma's block decoder.

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zip/crc32.hpp"
#include "zip/decoder.hpp"
#include "zip/errors.hpp"
#include "zip/lzma_shared.hpp"
#include "zip/xz_blocks.hpp"

namespace zip {

using detail::Buffers;
using detail::LzmaStep;
using detail::Step;
using detail::StreamDecoder;

namespace {

// One block of a stream whose index has been read, its header already in
// hand; the block decoder checks its sizes and its integrity check.
class XzBlockDecoder final : public StreamDecoder<XzBlockDecoder>, LzmaStep {
 public:
  static constexpr const char* NAME = "XZ";
  bool init() { return true; }

  Step start(const XzBlocks& blocks, std::size_t index, const std::uint8_t* header) {
    if (!block_.parse(header, static_cast<lzma_check>(blocks.check))) return Step::corrupt;
    const XzBlock& sizes = blocks.blocks[index];
    return block_.start_decoder(lz_, sizes.uncompressed_size, blocks.memory(index), &sizes);
  }

  Step step(Buffers& io, bool input_done) { return run(io, input_done); }

 private:
  detail::XzBlockHeader block_;
};

// An index larger than this (some 6,000 blocks) is not worth taking apart:
// the entry is decoded as one stream instead.
constexpr std::uint64_t MAX_INDEX_SIZE = 128u << 10;
constexpr std::uint64_t MAX_INDEX_MEMORY = 1u << 20;

struct IndexDeleter {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};

}  // namespace

std::uint64_t XzBlocks::memory(std::size_t index) const {
  return std::clamp<std::uint64_t>(blocks[index].uncompressed_size, LZMA_DICT_SIZE_MIN,
                                   std::max<std::uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
}

XzBlocks find_xz_blocks(const File& file, std::uint64_t data_offset, std::uint64_t compressed_size,
                        std::uint64_t uncompressed_size, std::uint64_t dictionary) {
  XzBlocks found;
  found.file = &file;
  found.dictionary = dictionary;
  // A stream header and footer around the blocks and the index.
  constexpr std::uint64_t FRAME = std::uint64_t{2} * LZMA_STREAM_HEADER_SIZE;
  if (compressed_size < FRAME) return found;
  std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE> header{}, footer{};
  std::uint64_t footer_offset = data_offset + compressed_size - LZMA_STREAM_HEADER_SIZE;
  if (!file.read_at(data_offset, header) || !file.read_at(footer_offset, footer)) return found;
  lzma_stream_flags header_flags{}, footer_flags{};
  if (lzma_stream_header_decode(&header_flags, header.data()) != LZMA_OK ||
      lzma_stream_footer_decode(&footer_flags, footer.data()) != LZMA_OK ||
      lzma_stream_flags_compare(&header_flags, &footer_flags) != LZMA_OK) {
    return found;
  }
  std::uint64_t index_size = footer_flags.backward_size;
  if (index_size > MAX_INDEX_SIZE || index_size > compressed_size - FRAME) return found;
  std::vector<std::uint8_t> encoded(static_cast<std::size_t>(index_size));
  if (!file.read_at(footer_offset - index_size, encoded)) return found;
  lzma_index* decoded = nullptr;
  std::uint64_t memory = MAX_INDEX_MEMORY;
  std::size_t used = 0;
  if (lzma_index_buffer_decode(&decoded, &memory, nullptr, encoded.data(), &used, encoded.size()) !=
      LZMA_OK) {
    return found;
  }
  std::unique_ptr<lzma_index, IndexDeleter> index(decoded);
  // One stream filling the entry exactly, with no padding after it, and
  // the data the entry says it holds.
  if (used != encoded.size() || lzma_index_stream_size(index.get()) != compressed_size ||
      lzma_index_uncompressed_size(index.get()) != uncompressed_size ||
      lzma_index_block_count(index.get()) < 2) {
    return found;
  }
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index.get());
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    found.blocks.push_back({data_offset + iter.block.compressed_file_offset,
                            iter.block.unpadded_size, iter.block.uncompressed_file_offset,
                            iter.block.uncompressed_size});
  }
  found.check = static_cast<std::uint32_t>(header_flags.check);
  return found;
}

struct XzBlockReader::State {
  State(const XzBlocks& b, std::size_t i) : blocks(&b), index(i) {}
  const XzBlocks* blocks;
  std::size_t index;
  std::optional<InputSource> input;
  XzBlockDecoder decoder;
  std::uint64_t produced = 0;
};

XzBlockReader::XzBlockReader(const XzBlocks& blocks, std::size_t index)
    : state_(std::make_unique<State>(blocks, index)) {}
XzBlockReader::XzBlockReader(XzBlockReader&&) noexcept = default;
XzBlockReader& XzBlockReader::operator=(XzBlockReader&&) noexcept = default;
XzBlockReader::~XzBlockReader() = default;

// Failures here are never shown: the entry is then decoded as one stream,
// which gives the text it fails with.
support::Result<std::size_t> XzBlockReader::read(std::span<std::uint8_t> out) {
  State& s = *state_;
  const XzBlock& block = s.blocks->blocks[s.index];
  const File& file = *s.blocks->file;
  if (!s.input) {
    std::array<std::uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header{};
    if (auto read = file.read_at(block.offset, std::span(header.data(), 1)); !read)
      return read.failure();
    std::uint32_t header_size = detail::XzBlockHeader::size(header[0]);
    if (header_size == 0 || header_size >= block.unpadded_size)
      return detail::invalid("Corrupt XZ data");
    if (auto read = file.read_at(block.offset, std::span(header.data(), header_size)); !read)
      return read.failure();
    Step started = s.decoder.start(*s.blocks, s.index, header.data());
    if (started == Step::too_large) return detail::unsupported("XZ dictionary is too large");
    if (started != Step::more) return detail::invalid("Corrupt XZ data");
    std::uint64_t padded = (block.unpadded_size + 3) & ~std::uint64_t{3};
    s.input.emplace(file, block.offset + header_size, padded - header_size);
  }
  auto got = s.decoder.read(*s.input, out);
  if (!got) return got;
  if (*got == 0) {
    if (s.produced != block.uncompressed_size || !s.input->at_end())
      return detail::invalid("Corrupt XZ data");
    return got;
  }
  s.produced += *got;
  crc_ = zip::crc32(crc_, out.first(*got));
  return got;
}

}  // namespace zip

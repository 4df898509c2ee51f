// The decoders over liblzma: the raw LZMA of method 14 and the XZ streams
// of method 95, whose blocks are started here with each dictionary cut to
// what the entry can use before it is allocated.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "zip/decoder.hpp"
#include "zip/errors.hpp"
#include "zip/lzma_shared.hpp"

namespace zip {

using detail::Buffers;
using detail::LzmaStep;
using detail::MAX_DICTIONARY;
using detail::Step;
using detail::StreamDecoder;

namespace {

// Once the C allocator has seen a large block freed, it keeps later blocks
// of that size in its per-thread arenas instead of giving them back, so
// dictionaries freed by one thread after another pile up: with many threads
// the peak doubled. Large ones are mapped and unmapped here instead.
struct alignas(std::max_align_t) AllocationHead {
  std::size_t size;
};
constexpr std::size_t MAPPED_FROM = std::size_t{1} << 20;

void* allocate_for_lzma(void* /*opaque*/, std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - sizeof(AllocationHead)) / size) return nullptr;
  const std::size_t total = count * size + sizeof(AllocationHead);
  void* base = nullptr;
  if (total >= MAPPED_FROM) {
    base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
  } else {
    base = std::malloc(total);
    if (base == nullptr) return nullptr;
  }
  auto* head = static_cast<AllocationHead*>(base);
  head->size = total;
  return head + 1;
}

void free_for_lzma(void* /*opaque*/, void* pointer) {
  if (pointer == nullptr) return;
  auto* head = static_cast<AllocationHead*>(pointer) - 1;
  if (head->size >= MAPPED_FROM) {
    ::munmap(head, head->size);
  } else {
    std::free(head);
  }
}

const lzma_allocator LZMA_MEMORY{allocate_for_lzma, free_for_lzma, nullptr};

// Method 14 puts a header before the raw stream: two version bytes, the
// size of the properties (5) and the properties themselves, the last four
// of them the dictionary's size.
constexpr std::size_t LZMA_HEADER_SIZE = 9;

struct LzmaProperties {
  std::uint32_t lc = 0, lp = 0, pb = 0;
  std::uint32_t dictionary = 0;
};

std::optional<LzmaProperties> lzma_properties(std::span<const std::uint8_t, LZMA_HEADER_SIZE> h) {
  if (h[2] != 5 || h[3] != 0) return std::nullopt;
  unsigned int packed = h[4];
  if (packed >= 9 * 5 * 5) return std::nullopt;
  return LzmaProperties{.lc = packed % 9,
                        .lp = (packed / 9) % 5,
                        .pb = packed / 45,
                        .dictionary = std::uint32_t(h[5]) | std::uint32_t(h[6]) << 8 |
                                      std::uint32_t(h[7]) << 16 | std::uint32_t(h[8]) << 24};
}

// A window larger than the entry is never reached, so the decoder gets no
// more than the entry's stated size; one needing more than the cap fails.
std::uint32_t bounded_dictionary(std::uint64_t declared, std::uint64_t entry_size, bool& too_large,
                                 std::uint64_t limit = MAX_DICTIONARY) {
  std::uint64_t used = std::clamp<std::uint64_t>(
      entry_size, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN));
  too_large = used > limit;
  return static_cast<std::uint32_t>(std::min(used, limit));
}

}  // namespace

namespace detail {

LzmaStep::LzmaStep() { lz_.allocator = &LZMA_MEMORY; }
LzmaStep::~LzmaStep() { lzma_end(&lz_); }

Step LzmaStep::run(Buffers& io, bool input_done) {
  lz_.next_in = io.next_in;
  lz_.avail_in = io.avail_in;
  lz_.next_out = io.next_out;
  lz_.avail_out = io.avail_out;
  lzma_ret result = lzma_code(&lz_, input_done ? LZMA_FINISH : LZMA_RUN);
  io.next_in = lz_.next_in;
  io.avail_in = lz_.avail_in;
  io.next_out = lz_.next_out;
  io.avail_out = lz_.avail_out;
  if (result == LZMA_STREAM_END) return Step::end;
  if (result == LZMA_OK || result == LZMA_BUF_ERROR) return Step::more;
  return Step::corrupt;
}

XzBlockHeader::XzBlockHeader() {
  for (lzma_filter& f : filters_) f = {LZMA_VLI_UNKNOWN, nullptr};
}

XzBlockHeader::~XzBlockHeader() { lzma_filters_free(filters_.data(), nullptr); }

std::uint32_t XzBlockHeader::size(std::uint8_t first) {
  return first == 0 ? 0 : lzma_block_header_size_decode(first);
}

bool XzBlockHeader::parse(const std::uint8_t* header, lzma_check check) {
  lzma_filters_free(filters_.data(), nullptr);
  block_ = lzma_block{};
  block_.version = 1;
  block_.check = check;
  block_.header_size = size(header[0]);
  block_.filters = filters_.data();
  return block_.header_size != 0 && lzma_block_header_decode(&block_, nullptr, header) == LZMA_OK;
}

std::uint64_t XzBlockHeader::dictionary() const {
  std::uint64_t declared = 0;
  for (const lzma_filter& filter : filters_) {
    if (filter.id == LZMA_VLI_UNKNOWN) break;
    if (filter.id == LZMA_FILTER_LZMA2 || filter.id == LZMA_FILTER_LZMA1) {
      declared = std::max<std::uint64_t>(
          declared, static_cast<const lzma_options_lzma*>(filter.options)->dict_size);
    }
  }
  return declared;
}

Step XzBlockHeader::start_decoder(lzma_stream& lz, std::uint64_t output_bound, std::uint64_t limit,
                                  const XzBlock* index_sizes) {
  if (index_sizes) {
    if (lzma_block_compressed_size(&block_, index_sizes->unpadded_size) != LZMA_OK)
      return Step::corrupt;
    if (block_.uncompressed_size != LZMA_VLI_UNKNOWN &&
        block_.uncompressed_size != index_sizes->uncompressed_size) {
      return Step::corrupt;
    }
    block_.uncompressed_size = index_sizes->uncompressed_size;
  }
  for (lzma_filter& filter : filters_) {
    if (filter.id == LZMA_VLI_UNKNOWN) break;
    if (filter.id != LZMA_FILTER_LZMA2 && filter.id != LZMA_FILTER_LZMA1) continue;
    auto* options = static_cast<lzma_options_lzma*>(filter.options);
    bool too_large = false;
    options->dict_size = bounded_dictionary(options->dict_size, output_bound, too_large, limit);
    if (too_large) return Step::too_large;
  }
  Step started = lzma_block_decoder(&lz, &block_) == LZMA_OK ? Step::more : Step::corrupt;
  // The decoder has its own copy of the filter options.
  lzma_filters_free(filters_.data(), nullptr);
  return started;
}

}  // namespace detail

namespace {

// An XZ stream is taken apart here rather than by liblzma's stream decoder
// so that each block's dictionary can be cut to what the entry can use
// before it is allocated: streams and blocks are parsed with liblzma's
// header functions, blocks decoded by its block decoder, and the index
// checked against the blocks by its index hash.
class XzDecoder final : public StreamDecoder<XzDecoder>, LzmaStep {
 public:
  static constexpr const char* NAME = "XZ";
  explicit XzDecoder(std::uint64_t uncompressed_size) : uncompressed_size_(uncompressed_size) {}
  ~XzDecoder() override { lzma_index_hash_end(hash_, nullptr); }
  bool init() { return (hash_ = lzma_index_hash_init(nullptr, nullptr)) != nullptr; }

  Step step(Buffers& io, bool input_done) {
    while (true) {
      switch (part_) {
        case Part::stream_header:
          if (!gathered_.fill(io, LZMA_STREAM_HEADER_SIZE)) return Step::more;
          if (lzma_stream_header_decode(&flags_, gathered_.bytes.data()) != LZMA_OK)
            return Step::corrupt;
          part_ = Part::block_or_index;
          break;
        case Part::block_or_index:
          if (gathered_.used == 0) {
            if (io.avail_in == 0) return Step::more;
            block_header_size_ = detail::XzBlockHeader::size(io.next_in[0]);
            if (block_header_size_ == 0) {
              part_ = Part::index;
              break;
            }
          }
          if (!gathered_.fill(io, block_header_size_)) return Step::more;
          if (!block_.parse(gathered_.bytes.data(), flags_.check)) return Step::corrupt;
          if (Step started = block_.start_decoder(lz_, uncompressed_size_, MAX_DICTIONARY);
              started != Step::more) {
            return started;
          }
          part_ = Part::block;
          break;
        case Part::block: {
          Step step = run(io, false);
          if (step != Step::end) return step;
          if (lzma_index_hash_append(hash_, lzma_block_unpadded_size(&block_.block()),
                                     block_.block().uncompressed_size) != LZMA_OK) {
            return Step::corrupt;
          }
          part_ = Part::block_or_index;
          break;
        }
        case Part::index: {
          std::size_t used = 0;
          lzma_ret result = lzma_index_hash_decode(hash_, io.next_in, &used, io.avail_in);
          io.next_in += used;
          io.avail_in -= used;
          if (result == LZMA_OK || result == LZMA_BUF_ERROR) return Step::more;
          if (result != LZMA_STREAM_END) return Step::corrupt;
          part_ = Part::stream_footer;
          break;
        }
        case Part::stream_footer: {
          if (!gathered_.fill(io, LZMA_STREAM_HEADER_SIZE)) return Step::more;
          lzma_stream_flags footer{};
          if (lzma_stream_footer_decode(&footer, gathered_.bytes.data()) != LZMA_OK ||
              lzma_stream_flags_compare(&flags_, &footer) != LZMA_OK ||
              footer.backward_size != lzma_index_hash_size(hash_)) {
            return Step::corrupt;
          }
          part_ = Part::padding;
          padding_ = 0;
          break;
        }
        case Part::padding:
          // Streams may be followed by zero bytes in fours, and by more streams.
          while (io.avail_in > 0 && io.next_in[0] == 0) {
            ++io.next_in;
            --io.avail_in;
            ++padding_;
          }
          if (io.avail_in == 0)
            return input_done ? (padding_ % 4 == 0 ? Step::end : Step::corrupt) : Step::more;
          if (padding_ % 4 != 0) return Step::corrupt;
          lzma_index_hash_end(hash_, nullptr);
          if ((hash_ = lzma_index_hash_init(nullptr, nullptr)) == nullptr) return Step::corrupt;
          part_ = Part::stream_header;
          break;
      }
    }
  }

 private:
  enum class Part { stream_header, block_or_index, block, index, stream_footer, padding };

  std::uint64_t uncompressed_size_;
  Part part_ = Part::stream_header;
  detail::Gathered<LZMA_BLOCK_HEADER_SIZE_MAX> gathered_;
  std::size_t block_header_size_ = 0;
  std::uint64_t padding_ = 0;
  lzma_stream_flags flags_{};
  detail::XzBlockHeader block_;
  lzma_index_hash* hash_ = nullptr;
};

class LzmaDecoder final : public StreamDecoder<LzmaDecoder>, LzmaStep {
 public:
  static constexpr const char* NAME = "LZMA";
  explicit LzmaDecoder(std::uint64_t uncompressed_size) : uncompressed_size_(uncompressed_size) {}
  bool init() { return true; }

  Step step(Buffers& io, bool input_done) {
    if (!started_) {
      if (!header_.fill(io, LZMA_HEADER_SIZE)) return Step::more;
      started_ = true;
      if (Step started = start(); started != Step::more) return started;
    }
    return run(io, input_done);
  }

 private:
  Step start() {
    auto properties = lzma_properties(header_.bytes);
    if (!properties) return Step::corrupt;
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0)) return Step::corrupt;
    options.lc = properties->lc;
    options.lp = properties->lp;
    options.pb = properties->pb;
    bool too_large = false;
    options.dict_size = bounded_dictionary(properties->dictionary, uncompressed_size_, too_large);
    if (too_large) return Step::too_large;
    // The size is known from the directory; the end marker may follow it.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(uncompressed_size_);
    options.ext_size_high = static_cast<std::uint32_t>(uncompressed_size_ >> 32);
    std::array<lzma_filter, 2> filters{
        {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    return lzma_raw_decoder(&lz_, filters.data()) == LZMA_OK ? Step::more : Step::corrupt;
  }

  std::uint64_t uncompressed_size_;
  detail::Gathered<LZMA_HEADER_SIZE> header_;
  bool started_ = false;
};

}  // namespace

std::uint64_t declared_decoder_memory(const Entry& entry, const File& file,
                                      std::uint64_t data_offset) {
  std::uint64_t bound = decoder_memory(entry);
  if (entry.method != method::LZMA && entry.method != method::XZ) return bound;
  // Enough for method 14's header, or an XZ stream header and the largest
  // block header. A header that does not parse leaves the bound as it is:
  // the decoder will report it.
  std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX> head{};
  std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), entry.compressed_size));
  if (!file.read_at(data_offset, std::span(head.data(), size))) return bound;
  std::uint64_t declared = 0;
  if (entry.method == method::LZMA) {
    if (size < LZMA_HEADER_SIZE) return bound;
    auto properties = lzma_properties(std::span(head).first<LZMA_HEADER_SIZE>());
    if (!properties) return bound;
    declared = properties->dictionary;
  } else {
    const std::uint8_t* block = head.data() + LZMA_STREAM_HEADER_SIZE;
    lzma_stream_flags flags{};
    detail::XzBlockHeader header;
    if (size <= LZMA_STREAM_HEADER_SIZE ||
        lzma_stream_header_decode(&flags, head.data()) != LZMA_OK ||
        LZMA_STREAM_HEADER_SIZE + detail::XzBlockHeader::size(block[0]) > size ||
        !header.parse(block, flags.check)) {
      return bound;
    }
    declared = header.dictionary();
    // Later blocks may declare more; they are rare in one entry, and the
    // dictionary is never larger than the entry in any case.
    if (declared == 0) return bound;
  }
  return std::min(bound, std::max<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN));
}

support::Result<std::unique_ptr<Decoder>> make_lzma_decoder(std::uint64_t uncompressed_size) {
  return detail::started<LzmaDecoder>(uncompressed_size);
}

support::Result<std::unique_ptr<Decoder>> make_xz_decoder(std::uint64_t uncompressed_size) {
  return detail::started<XzDecoder>(uncompressed_size);
}

}  // namespace zip

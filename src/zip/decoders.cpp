// The decoders over libraries: deflate (zlib), bzip2, LZMA and XZ (liblzma)
// and Zstandard. They differ only in how one step of their library is
// called; feeding input and telling a cut-off stream from a finished one is
// shared. Stored data and deflate64 (its own file) complete the set.

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <sys/mman.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "zip/crc32.hpp"
#include "zip/decoder.hpp"
#include "zip/errors.hpp"
#include "zip/xz_blocks.hpp"

namespace zip {

namespace {

// Compressed bytes are read ahead in chunks of this size.
constexpr std::size_t input_chunk = 64u << 10;
// Inflate's output is staged in this much; measured, it makes extraction
// of a deflate archive about 15 % faster than inflating 8 KiB at a time.
constexpr std::size_t stage_size = 256u << 10;
// No LZMA or XZ entry may use a larger dictionary, whatever it declares.
constexpr std::uint64_t max_dictionary = 256u << 20;

}  // namespace

InputSource::InputSource(const File& file, std::uint64_t offset, std::uint64_t length)
    : file_(&file), offset_(offset), remaining_(length) {}

support::Result<std::span<const std::uint8_t>> InputSource::next() {
  if (remaining_ == 0) return std::span<const std::uint8_t>{};
  if (buffer_.empty())
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(input_chunk, remaining_)));
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
  std::span<std::uint8_t> chunk(buffer_.data(), count);
  if (auto read = file_->read_at(offset_, chunk); !read) return read.failure();
  offset_ += count;
  remaining_ -= count;
  return std::span<const std::uint8_t>(chunk);
}

namespace {

// Both sides of one library call, in the form every library understands.
struct Buffers {
  const std::uint8_t* next_in = nullptr;
  std::size_t avail_in = 0;
  std::uint8_t* next_out = nullptr;
  std::size_t avail_out = 0;
};

// `too_large`: the stream needs more memory than any entry may have.
enum class Step { more, end, corrupt, too_large };

// A decoder over a library whose streams are pushed through in steps:
// `Derived::step(buffers, input_done)` makes one call of the library.
template <class Derived>
class StreamDecoder : public Decoder {
 public:
  support::Result<std::size_t> read(InputSource& in, std::span<std::uint8_t> out) final {
    io_.next_out = out.data();
    io_.avail_out = out.size();
    while (!ended_ && io_.avail_out > 0) {
      if (io_.avail_in == 0 && !in.at_end()) {
        auto chunk = in.next();
        if (!chunk) return chunk.failure();
        io_.next_in = chunk->data();
        io_.avail_in = chunk->size();
      }
      bool input_done = io_.avail_in == 0 && in.at_end();
      std::size_t in_before = io_.avail_in;
      std::size_t out_before = io_.avail_out;
      Step step = static_cast<Derived*>(this)->step(io_, input_done);
      if (step == Step::corrupt)
        return detail::invalid(std::string("Corrupt ") + Derived::name + " data");
      if (step == Step::too_large)
        return detail::unsupported(std::string(Derived::name) +
                                   " dictionary is larger than 256 MiB");
      if (step == Step::end) {
        ended_ = true;
        break;
      }
      if (input_done && io_.avail_in == in_before && io_.avail_out == out_before) {
        return detail::invalid(std::string(Derived::name) + " data ends early");
      }
    }
    return out.size() - io_.avail_out;
  }

 private:
  Buffers io_;
  bool ended_ = false;
};

// The libraries count in unsigned int; chunks and output buffers are far
// smaller, but a caller's span could in principle be larger.
unsigned int clamp_uint(std::size_t n) {
  return static_cast<unsigned int>(std::min<std::size_t>(n, 1u << 30));
}

// Deflate goes through ISA-L's inflate, which measured about three times
// as fast as zlib's on the build's data: the entry being written is often
// the one that holds the others up.
class InflateDecoder final : public StreamDecoder<InflateDecoder> {
 public:
  static constexpr const char* name = "deflate";
  bool init() {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
    return true;
  }

  Step step(Buffers& io, bool) {
    state_->next_in = const_cast<std::uint8_t*>(io.next_in);
    state_->avail_in = clamp_uint(io.avail_in);
    state_->next_out = io.next_out;
    state_->avail_out = clamp_uint(io.avail_out);
    unsigned int in_given = state_->avail_in, out_given = state_->avail_out;
    int result = isal_inflate(state_.get());
    io.next_in += in_given - state_->avail_in;
    io.avail_in -= in_given - state_->avail_in;
    io.next_out += out_given - state_->avail_out;
    io.avail_out -= out_given - state_->avail_out;
    if (result < 0) return Step::corrupt;
    if (state_->block_state == ISAL_BLOCK_FINISH) return Step::end;
    return Step::more;
  }

 private:
  // About 80 KiB, most of it the window.
  std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
};

class Bzip2Decoder final : public StreamDecoder<Bzip2Decoder> {
 public:
  static constexpr const char* name = "bzip2";
  bool init() { return (initialised_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK); }
  ~Bzip2Decoder() override {
    if (initialised_) BZ2_bzDecompressEnd(&bz_);
  }

  Step step(Buffers& io, bool) {
    bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(io.next_in));
    bz_.avail_in = clamp_uint(io.avail_in);
    bz_.next_out = reinterpret_cast<char*>(io.next_out);
    bz_.avail_out = clamp_uint(io.avail_out);
    unsigned int in_given = bz_.avail_in, out_given = bz_.avail_out;
    int result = BZ2_bzDecompress(&bz_);
    io.next_in += in_given - bz_.avail_in;
    io.avail_in -= in_given - bz_.avail_in;
    io.next_out += out_given - bz_.avail_out;
    io.avail_out -= out_given - bz_.avail_out;
    if (result == BZ_STREAM_END) return Step::end;
    if (result == BZ_OK) return Step::more;
    return Step::corrupt;
  }

 private:
  bz_stream bz_{};
  bool initialised_ = false;
};

// Once the C allocator has seen a large block freed, it keeps later blocks
// of that size in its per-thread arenas instead of giving them back, so
// dictionaries freed by one thread after another pile up: with many threads
// the peak doubled. Large ones are mapped and unmapped here instead.
struct alignas(std::max_align_t) AllocationHead {
  std::size_t size;
};
constexpr std::size_t mapped_from = std::size_t{1} << 20;

void* allocate_for_lzma(void* /*opaque*/, std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - sizeof(AllocationHead)) / size) return nullptr;
  const std::size_t total = count * size + sizeof(AllocationHead);
  void* base = nullptr;
  if (total >= mapped_from) {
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
  if (head->size >= mapped_from) {
    ::munmap(head, head->size);
  } else {
    std::free(head);
  }
}

const lzma_allocator lzma_memory{allocate_for_lzma, free_for_lzma, nullptr};

// liblzma serves both the raw LZMA of method 14 and the XZ streams of 95.
class LzmaStep {
 public:
  LzmaStep() { lz_.allocator = &lzma_memory; }
  ~LzmaStep() { lzma_end(&lz_); }

  Step run(Buffers& io, bool input_done) {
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

 protected:
  lzma_stream lz_ = LZMA_STREAM_INIT;
};

// A window larger than the entry is never reached, so the decoder gets no
// more than the entry's stated size; one needing more than the cap fails.
std::uint32_t bounded_dictionary(std::uint64_t declared, std::uint64_t entry_size, bool& too_large,
                                 std::uint64_t limit = max_dictionary) {
  std::uint64_t used = std::clamp<std::uint64_t>(
      entry_size, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN));
  too_large = used > limit;
  return static_cast<std::uint32_t>(std::min(used, limit));
}

using Filters = std::array<lzma_filter, LZMA_FILTERS_MAX + 1>;

Filters filled_filters() {
  Filters filters{};
  for (lzma_filter& f : filters) f = {LZMA_VLI_UNKNOWN, nullptr};
  return filters;
}

// Starts `lz` on the block whose header `block` has been set up for, with
// each dictionary cut to what `output_bound` bytes can reach; one needing
// more than `limit` is too large. With `index_sizes`, the block's sizes
// must be those (unpadded, uncompressed) and are enforced while decoding.
Step start_block_decoder(lzma_stream& lz, lzma_block& block, Filters& filters,
                         const std::uint8_t* header, std::uint64_t output_bound,
                         std::uint64_t limit, const XzBlock* index_sizes = nullptr) {
  lzma_filters_free(filters.data(), nullptr);
  block.filters = filters.data();
  if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) return Step::corrupt;
  if (index_sizes) {
    if (lzma_block_compressed_size(&block, index_sizes->unpadded_size) != LZMA_OK)
      return Step::corrupt;
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN &&
        block.uncompressed_size != index_sizes->uncompressed_size) {
      return Step::corrupt;
    }
    block.uncompressed_size = index_sizes->uncompressed_size;
  }
  for (lzma_filter& filter : filters) {
    if (filter.id == LZMA_VLI_UNKNOWN) break;
    if (filter.id != LZMA_FILTER_LZMA2 && filter.id != LZMA_FILTER_LZMA1) continue;
    auto* options = static_cast<lzma_options_lzma*>(filter.options);
    bool too_large = false;
    options->dict_size = bounded_dictionary(options->dict_size, output_bound, too_large, limit);
    if (too_large) return Step::too_large;
  }
  Step started = lzma_block_decoder(&lz, &block) == LZMA_OK ? Step::more : Step::corrupt;
  // The decoder has its own copy of the filter options.
  lzma_filters_free(filters.data(), nullptr);
  return started;
}

// An XZ stream is taken apart here rather than by liblzma's stream decoder
// so that each block's dictionary can be cut to what the entry can use
// before it is allocated: streams and blocks are parsed with liblzma's
// header functions, blocks decoded by its block decoder, and the index
// checked against the blocks by its index hash.
class XzDecoder final : public StreamDecoder<XzDecoder>, LzmaStep {
 public:
  static constexpr const char* name = "XZ";
  explicit XzDecoder(std::uint64_t uncompressed_size) : uncompressed_size_(uncompressed_size) {}
  ~XzDecoder() override {
    lzma_filters_free(filters_.data(), nullptr);
    lzma_index_hash_end(hash_, nullptr);
  }
  bool init() { return (hash_ = lzma_index_hash_init(nullptr, nullptr)) != nullptr; }

  Step step(Buffers& io, bool input_done) {
    while (true) {
      switch (part_) {
        case Part::stream_header:
          if (!gather(io, LZMA_STREAM_HEADER_SIZE)) return Step::more;
          if (lzma_stream_header_decode(&flags_, header_.data()) != LZMA_OK) return Step::corrupt;
          part_ = Part::block_or_index;
          break;
        case Part::block_or_index:
          if (gathered_ == 0) {
            if (io.avail_in == 0) return Step::more;
            if (io.next_in[0] == 0) {
              part_ = Part::index;
              break;
            }
            block_header_size_ = lzma_block_header_size_decode(io.next_in[0]);
          }
          if (!gather(io, block_header_size_)) return Step::more;
          if (Step started = start_block(); started != Step::more) return started;
          part_ = Part::block;
          break;
        case Part::block: {
          Step step = run(io, false);
          if (step != Step::end) return step;
          if (lzma_index_hash_append(hash_, lzma_block_unpadded_size(&block_),
                                     block_.uncompressed_size) != LZMA_OK) {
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
          if (!gather(io, LZMA_STREAM_HEADER_SIZE)) return Step::more;
          lzma_stream_flags footer{};
          if (lzma_stream_footer_decode(&footer, header_.data()) != LZMA_OK ||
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

  // Collects a header of `size` bytes across input chunks into header_.
  bool gather(Buffers& io, std::size_t size) {
    std::size_t take = std::min(io.avail_in, size - gathered_);
    if (take > 0) std::memcpy(header_.data() + gathered_, io.next_in, take);
    gathered_ += take;
    io.next_in += take;
    io.avail_in -= take;
    if (gathered_ < size) return false;
    gathered_ = 0;
    return true;
  }

  Step start_block() {
    block_ = lzma_block{};
    block_.version = 1;
    block_.check = flags_.check;
    block_.header_size = static_cast<std::uint32_t>(block_header_size_);
    return start_block_decoder(lz_, block_, filters_, header_.data(), uncompressed_size_,
                               max_dictionary);
  }

  std::uint64_t uncompressed_size_;
  Part part_ = Part::stream_header;
  std::array<std::uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header_{};
  std::size_t gathered_ = 0;
  std::size_t block_header_size_ = 0;
  std::uint64_t padding_ = 0;
  lzma_stream_flags flags_{};
  lzma_block block_{};
  Filters filters_ = filled_filters();
  lzma_index_hash* hash_ = nullptr;
};

// One block of a stream whose index has been read, its header already in
// hand; the block decoder checks its sizes and its integrity check.
class XzBlockDecoder final : public StreamDecoder<XzBlockDecoder>, LzmaStep {
 public:
  static constexpr const char* name = "XZ";
  bool init() { return true; }
  ~XzBlockDecoder() override { lzma_filters_free(filters_.data(), nullptr); }

  Step start(const XzBlocks& blocks, std::size_t index, const std::uint8_t* header,
             std::uint32_t header_size) {
    block_.version = 1;
    block_.check = static_cast<lzma_check>(blocks.check);
    block_.header_size = header_size;
    const XzBlock& sizes = blocks.blocks[index];
    return start_block_decoder(lz_, block_, filters_, header, sizes.uncompressed_size,
                               blocks.memory(index), &sizes);
  }

  Step step(Buffers& io, bool input_done) { return run(io, input_done); }

 private:
  lzma_block block_{};
  Filters filters_ = filled_filters();
};

// Method 14 puts a header before the raw stream: two version bytes, the
// size of the properties (5) and the properties themselves.
class LzmaDecoder final : public StreamDecoder<LzmaDecoder>, LzmaStep {
 public:
  static constexpr const char* name = "LZMA";
  explicit LzmaDecoder(std::uint64_t uncompressed_size) : uncompressed_size_(uncompressed_size) {}
  bool init() { return true; }

  Step step(Buffers& io, bool input_done) {
    if (header_used_ < header_.size()) {
      std::size_t take = std::min(io.avail_in, header_.size() - header_used_);
      if (take > 0) std::memcpy(header_.data() + header_used_, io.next_in, take);
      header_used_ += take;
      io.next_in += take;
      io.avail_in -= take;
      if (header_used_ < header_.size()) return Step::more;
      if (Step started = start(); started != Step::more) return started;
    }
    return run(io, input_done);
  }

 private:
  Step start() {
    if (header_[2] != 5 || header_[3] != 0) return Step::corrupt;
    unsigned int packed = header_[4];
    if (packed >= 9 * 5 * 5) return Step::corrupt;
    std::uint32_t dictionary = std::uint32_t(header_[5]) | std::uint32_t(header_[6]) << 8 |
                               std::uint32_t(header_[7]) << 16 | std::uint32_t(header_[8]) << 24;
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0)) return Step::corrupt;
    options.lc = packed % 9;
    options.lp = (packed / 9) % 5;
    options.pb = packed / 45;
    bool too_large = false;
    options.dict_size = bounded_dictionary(dictionary, uncompressed_size_, too_large);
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
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_used_ = 0;
};

class ZstdDecoder final : public StreamDecoder<ZstdDecoder> {
 public:
  static constexpr const char* name = "Zstandard";
  bool init() { return (dctx_ = ZSTD_createDCtx()) != nullptr; }
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

  // An entry may hold several frames; it ends where the input ends on a
  // frame boundary.
  Step step(Buffers& io, bool input_done) {
    if (input_done && frame_complete_) return Step::end;
    ZSTD_inBuffer in{io.next_in, io.avail_in, 0};
    ZSTD_outBuffer out{io.next_out, io.avail_out, 0};
    std::size_t result = ZSTD_decompressStream(dctx_, &out, &in);
    io.next_in += in.pos;
    io.avail_in -= in.pos;
    io.next_out += out.pos;
    io.avail_out -= out.pos;
    if (ZSTD_isError(result)) return Step::corrupt;
    frame_complete_ = result == 0;
    if (input_done && frame_complete_) return Step::end;
    return Step::more;
  }

 private:
  ZSTD_DCtx* dctx_ = nullptr;
  bool frame_complete_ = false;
};

// zlib's fast loop stops whenever less than 258 bytes of output room is
// left and finishes each call byte by byte, so it is handed a larger
// buffer than the caller's and its output is passed on from there.
class Staged final : public Decoder {
 public:
  Staged(std::unique_ptr<Decoder> inner, std::size_t size)
      : inner_(std::move(inner)), buffer_(size) {}
  support::Result<std::size_t> read(InputSource& in, std::span<std::uint8_t> out) override {
    if (begin_ == end_) {
      auto got = inner_->read(in, buffer_);
      if (!got) return got;
      begin_ = 0;
      end_ = *got;
    }
    std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
  }

 private:
  std::unique_ptr<Decoder> inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

template <class D, class... Args>
support::Result<std::unique_ptr<Decoder>> started(Args&&... args) {
  auto decoder = std::make_unique<D>(std::forward<Args>(args)...);
  if (!decoder->init())
    return detail::invalid(std::string("Could not start the ") + D::name + " decoder");
  return std::unique_ptr<Decoder>(std::move(decoder));
}

// Stored data: read from the archive in input-sized chunks, which measured
// about 10 % faster than reading 8 KiB at a time straight into the caller's
// buffer.
class StoredCopy final : public Decoder {
 public:
  support::Result<std::size_t> read(InputSource& in, std::span<std::uint8_t> out) override {
    if (chunk_.empty()) {
      auto next = in.next();
      if (!next) return next.failure();
      chunk_ = *next;
    }
    std::size_t n = std::min(out.size(), chunk_.size());
    if (n == 0) return n;
    std::memcpy(out.data(), chunk_.data(), n);
    chunk_ = chunk_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> chunk_;
};

// Small entries need no more stage than their size (a size that lies only
// makes the stage smaller, not wrong).
support::Result<std::unique_ptr<Decoder>> staged(support::Result<std::unique_ptr<Decoder>> decoder,
                                                 const Entry& entry) {
  if (!decoder) return decoder;
  auto size = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(entry.uncompressed_size, 4096, stage_size));
  return std::unique_ptr<Decoder>(std::make_unique<Staged>(std::move(*decoder), size));
}

}  // namespace

std::uint64_t decoder_memory(const Entry& entry) {
  // Zstandard's default limit on the window it accepts is 2^27 bytes; its
  // window never exceeds the frame's content.
  constexpr std::uint64_t zstd_window = 128u << 20;
  // A 900k bzip2 block with its tables.
  constexpr std::uint64_t bzip2_block = 3700u << 10;
  switch (entry.method) {
    case method::lzma:
    case method::xz:
      return std::clamp<std::uint64_t>(entry.uncompressed_size, LZMA_DICT_SIZE_MIN, max_dictionary);
    case method::zstd:
      return std::min(entry.uncompressed_size, zstd_window);
    case method::bzip2:
      return bzip2_block;
    default:
      return 0;
  }
}

std::uint64_t declared_decoder_memory(const Entry& entry, const File& file,
                                      std::uint64_t data_offset) {
  std::uint64_t bound = decoder_memory(entry);
  if (entry.method != method::lzma && entry.method != method::xz) return bound;
  // Enough for method 14's header, or an XZ stream header and the largest
  // block header. A header that does not parse leaves the bound as it is:
  // the decoder will report it.
  std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX> head{};
  std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), entry.compressed_size));
  if (!file.read_at(data_offset, std::span(head.data(), size))) return bound;
  std::uint64_t declared = 0;
  if (entry.method == method::lzma) {
    if (size < 9) return bound;
    declared = std::uint32_t(head[5]) | std::uint32_t(head[6]) << 8 | std::uint32_t(head[7]) << 16 |
               std::uint32_t(head[8]) << 24;
  } else {
    const std::uint8_t* block = head.data() + LZMA_STREAM_HEADER_SIZE;
    lzma_stream_flags flags{};
    if (size <= LZMA_STREAM_HEADER_SIZE ||
        lzma_stream_header_decode(&flags, head.data()) != LZMA_OK || block[0] == 0 ||
        LZMA_STREAM_HEADER_SIZE + lzma_block_header_size_decode(block[0]) > size) {
      return bound;
    }
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
    lzma_block header{};
    header.version = 1;
    header.check = flags.check;
    header.header_size = lzma_block_header_size_decode(block[0]);
    header.filters = filters.data();
    if (lzma_block_header_decode(&header, nullptr, block) != LZMA_OK) return bound;
    for (const lzma_filter& filter : filters) {
      if (filter.id == LZMA_VLI_UNKNOWN) break;
      if (filter.id == LZMA_FILTER_LZMA2 || filter.id == LZMA_FILTER_LZMA1) {
        declared = std::max<std::uint64_t>(
            declared, static_cast<lzma_options_lzma*>(filter.options)->dict_size);
      }
    }
    lzma_filters_free(filters.data(), nullptr);
    // Later blocks may declare more; they are rare in one entry, and the
    // dictionary is never larger than the entry in any case.
    if (declared == 0) return bound;
  }
  return std::min(bound, std::max<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN));
}

support::Result<std::unique_ptr<Decoder>> make_decoder(const Entry& entry) {
  switch (entry.method) {
    case method::stored:
      return std::unique_ptr<Decoder>(std::make_unique<StoredCopy>());
    case method::deflate:
      return staged(started<InflateDecoder>(), entry);
    case method::deflate64:
      return make_deflate64_decoder();
    case method::bzip2:
      return started<Bzip2Decoder>();
    case method::lzma:
      return started<LzmaDecoder>(entry.uncompressed_size);
    case method::xz:
      return started<XzDecoder>(entry.uncompressed_size);
    case method::zstd:
      return started<ZstdDecoder>();
    default:
      return detail::unsupported("Compression method not supported");
  }
}

}  // namespace zip

namespace zip {

namespace {

// An index larger than this (some 6,000 blocks) is not worth taking apart:
// the entry is decoded as one stream instead.
constexpr std::uint64_t max_index_size = 128u << 10;
constexpr std::uint64_t max_index_memory = 1u << 20;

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
  constexpr std::uint64_t frame = std::uint64_t{2} * LZMA_STREAM_HEADER_SIZE;
  if (compressed_size < frame) return found;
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
  if (index_size > max_index_size || index_size > compressed_size - frame) return found;
  std::vector<std::uint8_t> encoded(static_cast<std::size_t>(index_size));
  if (!file.read_at(footer_offset - index_size, encoded)) return found;
  lzma_index* decoded = nullptr;
  std::uint64_t memory = max_index_memory;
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
    std::uint32_t header_size = lzma_block_header_size_decode(header[0]);
    if (header[0] == 0 || header_size >= block.unpadded_size)
      return detail::invalid("Corrupt XZ data");
    if (auto read = file.read_at(block.offset, std::span(header.data(), header_size)); !read)
      return read.failure();
    Step started = s.decoder.start(*s.blocks, s.index, header.data(), header_size);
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

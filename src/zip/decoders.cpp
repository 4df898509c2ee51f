// The decoders of stored data and over libraries: deflate (ISA-L), bzip2
// and Zstandard, and the choice of decoder for each method. LZMA and XZ
// (liblzma) have their own file, and so has deflate64.

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zip/decoder.hpp"
#include "zip/errors.hpp"
#include "zip/lzma_shared.hpp"
#include "zip/stream_decoder.hpp"

namespace zip {

using detail::Buffers;
using detail::Step;
using detail::StreamDecoder;

namespace {

// Compressed bytes are read ahead in chunks of this size.
constexpr std::size_t INPUT_CHUNK = 64u << 10;
// Inflate's output is staged in this much; measured with ISA-L, reading
// an entry 8 KiB at a time is about 15 % faster through the stage.
constexpr std::size_t STAGE_SIZE = 256u << 10;

}  // namespace

InputSource::InputSource(const File& file, std::uint64_t offset, std::uint64_t length)
    : file_(&file), offset_(offset), remaining_(length) {}

support::Result<std::span<const std::uint8_t>> InputSource::next() {
  if (remaining_ == 0) return std::span<const std::uint8_t>{};
  if (buffer_.empty())
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, remaining_)));
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
  std::span<std::uint8_t> chunk(buffer_.data(), count);
  if (auto read = file_->read_at(offset_, chunk); !read) return read.failure();
  offset_ += count;
  remaining_ -= count;
  return std::span<const std::uint8_t>(chunk);
}

namespace {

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
  static constexpr const char* NAME = "deflate";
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
  static constexpr const char* NAME = "bzip2";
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

class ZstdDecoder final : public StreamDecoder<ZstdDecoder> {
 public:
  static constexpr const char* NAME = "Zstandard";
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

// The inflater makes less headway per call when its output room is small,
// so it is handed a larger buffer than the caller's and its output is
// passed on from there.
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
      std::clamp<std::uint64_t>(entry.uncompressed_size, 4096, STAGE_SIZE));
  return std::unique_ptr<Decoder>(std::make_unique<Staged>(std::move(*decoder), size));
}

}  // namespace

std::uint64_t decoder_memory(const Entry& entry) {
  // Zstandard's default limit on the window it accepts is 2^27 bytes; its
  // window never exceeds the frame's content.
  constexpr std::uint64_t ZSTD_WINDOW = 128u << 20;
  // A 900k bzip2 block with its tables.
  constexpr std::uint64_t BZIP2_BLOCK = 3700u << 10;
  switch (entry.method) {
    case method::LZMA:
    case method::XZ:
      return std::clamp<std::uint64_t>(entry.uncompressed_size, LZMA_DICT_SIZE_MIN,
                                       detail::MAX_DICTIONARY);
    case method::ZSTD:
      return std::min(entry.uncompressed_size, ZSTD_WINDOW);
    case method::BZIP2:
      return BZIP2_BLOCK;
    default:
      return 0;
  }
}

support::Result<std::unique_ptr<Decoder>> make_decoder(const Entry& entry) {
  switch (entry.method) {
    case method::STORED:
      return std::unique_ptr<Decoder>(std::make_unique<StoredCopy>());
    case method::DEFLATE:
      return staged(detail::started<InflateDecoder>(), entry);
    case method::DEFLATE64:
      return make_deflate64_decoder();
    case method::BZIP2:
      return detail::started<Bzip2Decoder>();
    case method::LZMA:
      return make_lzma_decoder(entry.uncompressed_size);
    case method::XZ:
      return make_xz_decoder(entry.uncompressed_size);
    case method::ZSTD:
      return detail::started<ZstdDecoder>();
    default:
      return detail::unsupported("Compression method not supported");
  }
}

}  // namespace zip

// The decoders over libraries: deflate (zlib), bzip2, LZMA and XZ (liblzma)
// and Zstandard. They differ only in how one step of their library is
// called; feeding input and telling a cut-off stream from a finished one is
// shared. Stored data and deflate64 (its own file) complete the set.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "zip/decoder.hpp"
#include "zip/errors.hpp"

namespace zip {

namespace {

// Compressed bytes are read ahead in chunks of this size.
constexpr std::size_t input_chunk = std::size_t{64} * 1024;
// Inflate's output is staged in this much; measured, it makes extraction
// of a deflate archive about 15 % faster than inflating 8 KiB at a time.
constexpr std::size_t stage_size = std::size_t{256} * 1024;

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

enum class Step { more, end, corrupt };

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

class InflateDecoder final : public StreamDecoder<InflateDecoder> {
 public:
  static constexpr const char* name = "deflate";
  bool init() { return inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~InflateDecoder() override { inflateEnd(&z_); }

  Step step(Buffers& io, bool) {
    z_.next_in = const_cast<Bytef*>(io.next_in);
    z_.avail_in = clamp_uint(io.avail_in);
    z_.next_out = io.next_out;
    z_.avail_out = clamp_uint(io.avail_out);
    unsigned int in_given = z_.avail_in, out_given = z_.avail_out;
    int result = inflate(&z_, Z_NO_FLUSH);
    io.next_in += in_given - z_.avail_in;
    io.avail_in -= in_given - z_.avail_in;
    io.next_out += out_given - z_.avail_out;
    io.avail_out -= out_given - z_.avail_out;
    if (result == Z_STREAM_END) return Step::end;
    if (result == Z_OK || result == Z_BUF_ERROR) return Step::more;
    return Step::corrupt;
  }

 private:
  z_stream z_{};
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

// liblzma serves both the raw LZMA of method 14 and the XZ streams of 95.
class LzmaStep {
 public:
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

class XzDecoder final : public StreamDecoder<XzDecoder>, LzmaStep {
 public:
  static constexpr const char* name = "XZ";
  bool init() { return lzma_stream_decoder(&lz_, UINT64_MAX, 0) == LZMA_OK; }
  Step step(Buffers& io, bool input_done) { return run(io, input_done); }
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
      if (!start()) return Step::corrupt;
    }
    return run(io, input_done);
  }

 private:
  bool start() {
    if (header_[2] != 5 || header_[3] != 0) return false;
    unsigned int packed = header_[4];
    if (packed >= 9 * 5 * 5) return false;
    std::uint32_t dictionary = std::uint32_t(header_[5]) | std::uint32_t(header_[6]) << 8 |
                               std::uint32_t(header_[7]) << 16 | std::uint32_t(header_[8]) << 24;
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0)) return false;
    options.lc = packed % 9;
    options.lp = (packed / 9) % 5;
    options.pb = packed / 45;
    // A window larger than the entry is never reached; small entries of an
    // archive made with a large dictionary need not allocate all of it.
    options.dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        uncompressed_size_, LZMA_DICT_SIZE_MIN, std::max(dictionary, LZMA_DICT_SIZE_MIN)));
    // The size is known from the directory; the end marker may follow it.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(uncompressed_size_);
    options.ext_size_high = static_cast<std::uint32_t>(uncompressed_size_ >> 32);
    std::array<lzma_filter, 2> filters{
        {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    return lzma_raw_decoder(&lz_, filters.data()) == LZMA_OK;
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
      return started<XzDecoder>();
    case method::zstd:
      return started<ZstdDecoder>();
    default:
      return detail::unsupported("Compression method not supported");
  }
}

}  // namespace zip

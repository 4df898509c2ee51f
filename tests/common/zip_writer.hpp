#pragma once
// A small zip writer for fixtures: every method the reader knows except
// deflate64 (no encoder exists in reach; those fixtures come from 7z or are
// encoded by hand), and the knobs the tests need to break archives on
// purpose. Writes straight to a file; only the directory records are kept.

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zip_test {

// Low byte first on every host; bits above the 16th are dropped, so 0x12345 is written as 45 23.
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The local header signature 0x04034b50 comes out as 50 4B 03 04, "PK" and two bytes.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

inline std::string deflate_raw(std::string_view data, int level = 6) {
  // Negative window bits give raw deflate without the zlib header and checksum, which is the form
  // a zip stores.
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Asked after deflateInit2, since the bound depends on its settings. With that much room a
  // single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2(std::string_view data) {
  // The worst case bzip2 states, one percent plus 600 bytes: 1000 bytes get a buffer of 1610.
  // `size` goes in as the room and comes back as the length used.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2");
  }
  out.resize(size);
  return out;
}

// Method 14: version bytes, properties size, properties, raw LZMA stream.
inline std::string lzma_zip(std::string_view data, bool end_marker) {
  lzma_options_lzma options{};
  // The preset fills the whole structure, so the changes below must follow it.
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1u << 20;
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  // Made from the same options as the encoder's, so that the stored properties describe the stream
  // that follows.
  lzma_filter plain{LZMA_FILTER_LZMA1, &options};
  if (lzma_properties_encode(&plain, props) != LZMA_OK) throw std::runtime_error("lzma props");
  std::string out;
  out += '\x10';
  out += '\x02';
  put16(out, 5);
  out.append(reinterpret_cast<char*>(props), 5);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  // This buffer doesn't grow: half as much again plus 1024 bytes must hold the result, or
  // lzma_code doesn't reach the stream's end and this throws.
  std::string body(data.size() + data.size() / 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(body.data());
  s.avail_out = body.size();
  if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  body.resize(s.total_out);
  lzma_end(&s);
  return out + body;
}

inline std::string xz(std::string_view data, std::uint32_t preset = 6) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  // The encoder advances this from 0 to the number of bytes written.
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(
          preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
          data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("xz");
  }
  out.resize(pos);
  return out;
}

// A stream of blocks of `block_size` bytes each, listed in its index, as
// multi-threaded encoders write it.
inline std::string xz_blocks(std::string_view data, std::uint64_t block_size,
                             std::uint32_t preset = 6, std::uint32_t threads = 4) {
  // The zeroed fields matter: with no filter chain given the preset is used, and a zero timeout
  // means none.
  lzma_mt options{};
  options.threads = threads;
  options.block_size = block_size;
  options.preset = preset;
  options.check = LZMA_CHECK_CRC64;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&s, &options) != LZMA_OK) throw std::runtime_error("xz mt");
  // Each block adds its own header and check to what one block would need.
  std::string out(lzma_stream_buffer_bound(data.size()) + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) {
    // Growing may move the string, so the output pointer is worked out again from total_out, the
    // bytes already written.
    if (s.avail_out == 0) {
      out.resize(out.size() * 2);
      s.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + s.total_out;
      s.avail_out = out.size() - s.total_out;
    }
    // All the input is there from the start, so each call may pass LZMA_FINISH; LZMA_OK only means
    // there is more to do.
    result = lzma_code(&s, LZMA_FINISH);
  }
  out.resize(s.total_out);
  lzma_end(&s);
  if (result != LZMA_STREAM_END) throw std::runtime_error("xz mt: " + std::to_string(result));
  return out;
}

inline std::string zstd(std::string_view data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  // The return value is either a length or an error code, so it is tested before it is used as a
  // size.
  if (ZSTD_isError(size)) throw std::runtime_error("zstd");
  out.resize(size);
  return out;
}

// Compressed bytes for a method; LZMA with the end marker.
inline std::string compress(std::uint16_t method, std::string_view data) {
  // An entry with a method not listed here needs its `compressed` bytes set, or adding it throws.
  switch (method) {
    case 0:
      return std::string(data);
    case 8:
      return deflate_raw(data);
    case 12:
      return bzip2(data);
    case 14:
      return lzma_zip(data, true);
    case 93:
      return zstd(data);
    case 95:
      return xz(data);
    default:
      throw std::runtime_error("no encoder for method " + std::to_string(method));
  }
}

struct Entry {
  std::string name;  // stored bytes as they are
  std::string data;  // uncompressed
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  bool data_descriptor =
      false;           // sizes and CRC zero in the local header, descriptor after the data
  bool zip64 = false;  // sizes and offset in a Zip64 extra field
  std::optional<std::string> compressed;     // instead of compressing `data`
  std::optional<std::uint32_t> crc;          // instead of the data's CRC-32
  std::optional<std::uint64_t> stated_size;  // instead of data.size()
  std::optional<std::string> local_name;     // a different name in the local header
  // Unix mode bits above, DOS attributes below; unset, what zip tools
  // write for a plain file (0644) or a directory (0755, with the DOS
  // directory bit). With a mode of 0, unzip makes files only root can read.
  std::optional<std::uint32_t> external_attributes;
  std::uint16_t made_by = 0x0314;  // Unix, 2.0
};

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add(const Entry& e) {
    // Done before any byte is written, so an encoder that throws leaves the file as it was.
    std::string body = e.compressed ? *e.compressed : compress(e.method, e.data);
    Record r;
    r.entry = e;
    // Only the directory fields are kept until finish().
    r.entry.data.clear();
    r.entry.compressed.reset();
    // Taken from `data` even when `compressed` is given, so `data` should then hold the expected
    // plain bytes, or `crc` be set.
    r.crc = e.crc ? *e.crc : crc_of(e.data);
    // The real length of the body; there is no override for this one.
    r.compressed_size = body.size();
    r.size = e.stated_size ? *e.stated_size : e.data.size();
    // Noted before the header goes out, since write() moves offset_.
    r.offset = offset_;
    write(local_header(r));
    write(body);
    if (e.data_descriptor) write(descriptor(r));
    records_.push_back(std::move(r));
  }

  // A second directory record for entry `index`, pointing at its data.
  void add_again(std::size_t index) { records_.push_back(records_.at(index)); }

  // A stored entry of `size` zero bytes, left as a hole in the file so that
  // an entry past 4 GiB costs no disk space.
  void add_zeros(const std::string& name, std::uint64_t size) {
    Record r;
    r.entry.name = name;
    // Zip64 whatever the size, so that sizes and offset have 64 bits.
    r.entry.zip64 = true;
    r.size = r.compressed_size = size;
    r.crc = crc_of_zeros(size);
    r.offset = offset_;
    write(local_header(r));
    offset_ += size;
    // Seeking alone doesn't lengthen the file; the next write, at the latest that of finish(),
    // puts bytes after the hole.
    if (::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) throw std::runtime_error("lseek");
    records_.push_back(std::move(r));
  }

  // Also open to tests, which can put stray bytes between entries: offset_ moves along, so later
  // records still point at the right place.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset_ += static_cast<std::uint64_t>(n);
    }
  }

  // The central directory and end records. With `zip64_end` the Zip64 end
  // record and locator come first and the classic record is saturated.
  void finish(std::string_view comment = {}, bool zip64_end = false) {
    // Taken before the loop, so that the difference after it is the directory's size.
    std::uint64_t directory_offset = offset_;
    for (const Record& r : records_) write(central_header(r));
    std::uint64_t directory_size = offset_ - directory_offset;
    std::string end;
    if (zip64_end) {
      // Nothing of `end` is written yet, so offset_ is still where the Zip64 record will begin.
      std::uint64_t record_offset = offset_;
      put32(end, 0x06064b50);
      // The length of what follows this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
      put64(end, 44);
      put16(end, 0x032D);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, records_.size());
      put64(end, records_.size());
      put64(end, directory_size);
      put64(end, directory_offset);
      // The locator, which leads a reader from the end of the file back to the Zip64 record.
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, record_offset);
      put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // All ones tell the reader to take the value from the Zip64 record. Counts, sizes or offsets
    // too large for the classic fields therefore need `zip64_end`.
    put16(end, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(records_.size()));
    put16(end, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(records_.size()));
    put32(end, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_size));
    put32(end, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
    // Readers search backwards for the end record, and many check that this length reaches exactly
    // to the end of the file.
    put16(end, static_cast<std::uint32_t>(comment.size()));
    end += comment;
    write(end);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time, and makes any later write
    // throw.
    fd_ = -1;
  }

 private:
  struct Record {
    Entry entry;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  // Joins the checksum of one 64 KiB block to itself, so gigabytes of zeros need not be read. For
  // 200000 bytes that is 3 blocks and a rest of 3392.
  static std::uint32_t crc_of_zeros(std::uint64_t size) {
    std::string block(1 << 16, '\0');
    std::uint32_t block_crc = crc_of(block);
    uLong crc = 0;
    std::uint64_t left = size;
    for (; left >= block.size(); left -= block.size())
      crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), left));
  }

  std::uint16_t flags(const Entry& e) const {
    // 8 announces a data descriptor; 2 says that an LZMA stream has an end marker, which
    // compress() asks for.
    return static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 8 : 0) |
                                      (e.method == 14 ? 2 : 0));
  }

  std::string local_header(const Record& r) const {
    const Entry& e = r.entry;
    const std::string& name = e.local_name ? *e.local_name : e.name;
    std::string extra;
    if (e.zip64) {
      // Field 1 is the Zip64 extra, with 16 bytes for two sizes. The uncompressed size comes first
      // here, the reverse of the fixed header.
      put16(extra, 1);
      put16(extra, 16);
      put64(extra, e.data_descriptor ? 0 : r.size);
      put64(extra, e.data_descriptor ? 0 : r.compressed_size);
    }
    std::string h;
    put32(h, 0x04034b50);
    put16(h, e.zip64 ? 45 : 20);
    put16(h, flags(e));
    put16(h, e.method);
    // Time and date are zero, so no clock reading gets into a fixture.
    put32(h, 0);
    put32(h, e.data_descriptor ? 0 : r.crc);
    // Zip64 is tested first: even with a descriptor these fields stay saturated, and the zeros are
    // in the extra field.
    put32(h, e.zip64             ? 0xFFFFFFFF
             : e.data_descriptor ? 0
                                 : static_cast<std::uint32_t>(r.compressed_size));
    put32(h, e.zip64 ? 0xFFFFFFFF : e.data_descriptor ? 0 : static_cast<std::uint32_t>(r.size));
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, static_cast<std::uint32_t>(extra.size()));
    return h + name + extra;
  }

  static std::string descriptor(const Record& r) {
    std::string d;
    // Holds the values the local header left at zero. The sizes take 8 bytes each with Zip64 and 4
    // without, so it is 24 or 16 bytes long.
    put32(d, 0x08074b50);
    put32(d, r.crc);
    if (r.entry.zip64) {
      put64(d, r.compressed_size);
      put64(d, r.size);
    } else {
      put32(d, static_cast<std::uint32_t>(r.compressed_size));
      put32(d, static_cast<std::uint32_t>(r.size));
    }
    return d;
  }

  std::string central_header(const Record& r) const {
    const Entry& e = r.entry;
    std::string extra;
    if (e.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, r.size);
      put64(extra, r.compressed_size);
      put64(extra, r.offset);
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, e.made_by);
    put16(h, e.zip64 ? 45 : 20);
    put16(h, flags(e));
    put16(h, e.method);
    put32(h, 0);
    put32(h, r.crc);
    put32(h, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(r.compressed_size));
    put32(h, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(r.size));
    put16(h, static_cast<std::uint32_t>(e.name.size()));
    put16(h, static_cast<std::uint32_t>(extra.size()));
    put16(h, 0);
    put16(h, 0);
    put16(h, 0);
    const bool directory = e.name.ends_with('/');
    put32(h, e.external_attributes.value_or(directory ? (040755u << 16) | 0x10 : 0100644u << 16));
    put32(h, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(r.offset));
    return h + e.name + extra;
  }

  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::vector<Record> records_;
};

// The whole archive in one call, for the many one-liners of the tests.
inline void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries,
                          std::string_view comment = {}, bool zip64_end = false) {
  // If an entry throws, the destructor closes the file and the part written so far stays on disk.
  Writer w(path);
  for (const Entry& e : entries) w.add(e);
  w.finish(comment, zip64_end);
}

}  // namespace zip_test

#pragma once
// A zip archive read in place: the central directory is walked one record
// at a time and entry data is decompressed in a stream, so memory stays the
// same whatever the number or size of the entries.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "zip/file.hpp"
#include "zip/pieces.hpp"
#include "zip/xz_blocks.hpp"

namespace zip {

namespace method {
inline constexpr std::uint16_t STORED = 0;
inline constexpr std::uint16_t DEFLATE = 8;
inline constexpr std::uint16_t DEFLATE64 = 9;
inline constexpr std::uint16_t BZIP2 = 12;
inline constexpr std::uint16_t LZMA = 14;
inline constexpr std::uint16_t ZSTD = 93;
inline constexpr std::uint16_t XZ = 95;
}  // namespace method

namespace flag {
inline constexpr std::uint16_t ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t DATA_DESCRIPTOR = 1u << 3;
inline constexpr std::uint16_t UTF8_NAME = 1u << 11;
}  // namespace flag

// One central directory record, with the Zip64 values already applied.
struct Entry {
  std::string name;      // UTF-8: as stored with flag bit 11, else from code page 437
  std::string raw_name;  // the stored bytes, which the local header must repeat
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// The most memory the entry's decoder may allocate for its own window or
// blocks (LZMA and XZ dictionaries, Zstandard windows, bzip2 blocks), so
// that entries decoded at the same time can share one budget. The fixed
// buffers every reader has are not counted.
std::uint64_t decoder_memory(const Entry& entry);

class Decoder;
class InputSource;

// The decompressed data of one entry. Reads through a pointer to its
// archive's file, so the archive must outlive it and stay where it is.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills the front of `out` and returns how much it wrote; 0 means the end
  // of the entry, reached only once its size and CRC-32 have been checked.
  support::Result<std::size_t> read(std::span<std::uint8_t> out);

  // zip::decoder_memory(entry), made exact where the data's header tells
  // the dictionary it declares (LZMA, XZ).
  std::uint64_t decoder_memory() const { return decoder_memory_; }

  // The pieces the entry can be decoded in on several threads (see
  // pieces.hpp); none where it is read only as a whole. For some methods
  // this costs a few reads.
  Pieces pieces() const;

  // For an XZ entry, the blocks it can be decoded in on several threads
  // (see xz_blocks.hpp); none for every other entry. Reads the stream's
  // index, so it costs a few reads. pieces() gives the same, whatever the
  // method.
  XzBlocks xz_blocks() const;

 private:
  friend class Archive;
  EntryReader(const File& file, const Entry& entry, std::uint64_t data_offset,
              std::unique_ptr<Decoder> decoder, std::uint64_t decoder_memory);
  support::Result<std::size_t> finish();

  const File* file_;
  std::uint16_t method_;
  std::uint64_t data_offset_;
  std::uint64_t compressed_size_;
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::uint64_t decoder_memory_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  std::unique_ptr<InputSource> input_;
  std::unique_ptr<Decoder> decoder_;
};

class Archive {
 public:
  // Finds the end of central directory record (through a trailing comment
  // and Zip64 records) and checks every central directory record once, so
  // a damaged directory is reported before any entry is used.
  static support::Result<Archive> open(File file);

  std::uint64_t size() const { return count_; }

  // Entries in central directory order. Walking forward costs one record
  // each; going back starts the walk again from the first record.
  support::Result<Entry> entry(std::uint64_t index);

  // Checks the entry's local header against its central record and sets up
  // its decompression. Encrypted entries and unknown methods fail here.
  support::Result<EntryReader> open_entry(const Entry& entry) const;

  // An offset below which nothing is read for the entries from `index` on,
  // given entry `index`'s own local header offset: once the entries before
  // it are done with, that part of the file may be discarded. Exact for
  // entries stored in directory order, lower for any other.
  std::uint64_t unread_below(std::uint64_t index, std::uint64_t local_header_offset) const;

  const File& file() const { return file_; }

 private:
  explicit Archive(File file) : file_(std::move(file)) {}
  support::Result<Entry> read_record();

  File file_;
  std::uint64_t count_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_end_ = 0;
  // Entries 0 to ascending_ - 1 lie in the file in directory order; the
  // lowest local header offset among the rest.
  std::uint64_t ascending_ = 0;
  std::uint64_t later_lowest_ = UINT64_MAX;
  // The walk: the next record's index and offset, and a window of the
  // directory read ahead so that small records do not cost a read each.
  std::uint64_t next_index_ = 0;
  std::uint64_t next_offset_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_offset_ = 0;
};

}  // namespace zip

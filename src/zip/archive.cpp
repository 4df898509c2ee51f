#include "zip/archive.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "zip/crc32.hpp"
#include "zip/decoder.hpp"
#include "zip/errors.hpp"
#include "zip/names.hpp"

namespace zip {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t DIRECTORY_READ_AHEAD = 64u << 10;

constexpr std::uint32_t SATURATED32 = 0xFFFFFFFF;
constexpr std::uint16_t SATURATED16 = 0xFFFF;
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;

// Built from single bytes, so neither the host's byte order nor the alignment of `p` matters: 34
// 12 gives 0x1234. The caller must have that many bytes at `p`.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{le16(p)} | std::uint32_t{le16(p + 2)} << 16;
}
std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  // The first test keeps `limit - a` from wrapping. A plain sum would accept a = 2^64 - 1 and b =
  // 2, which add up to 1.
  return a <= limit && b <= limit - a;
}

// The Zip64 extra field holds, in this order, the 64-bit values of those
// fields whose 32-bit slot is saturated. `wanted` are those slots.
bool apply_zip64_extra(std::span<const std::uint8_t> extra,
                       std::initializer_list<std::uint64_t*> wanted) {
  while (extra.size() >= 4) {
    std::uint16_t id = le16(extra.data());
    std::uint16_t length = le16(extra.data() + 2);
    if (length > extra.size() - 4) break;
    if (id == ZIP64_EXTRA_ID) {
      auto data = extra.subspan(4, length);
      for (std::uint64_t* value : wanted) {
        if (data.size() < 8) return false;
        *value = le64(data.data());
        data = data.subspan(8);
      }
      return true;
    }
    extra = extra.subspan(4 + std::size_t{length});
  }
  return wanted.size() == 0;
}

}  // namespace

support::Result<Archive> Archive::open(File file) {
  Archive archive(std::move(file));
  const File& f = archive.file_;
  std::uint64_t size = f.size();
  if (size < END_RECORD_SIZE) return detail::invalid("Could not find EOCD");

  // The end record sits before a comment of at most 64 KiB. Scanning from
  // the end, take the first record whose comment ends exactly at the end of
  // the file; failing that, the first whose comment fits in it at all.
  std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, END_RECORD_SIZE + MAX_COMMENT));
  std::vector<std::uint8_t> tail(tail_size);
  std::uint64_t tail_offset = size - tail_size;
  if (auto read = f.read_at(tail_offset, tail); !read) return read.failure();
  std::optional<std::size_t> found;
  for (std::size_t at = tail_size - END_RECORD_SIZE + 1; at-- > 0;) {
    if (le32(&tail[at]) != END_SIGNATURE) continue;
    std::size_t comment = le16(&tail[at + 20]);
    if (at + END_RECORD_SIZE + comment == tail_size) {
      found = at;
      break;
    }
    if (!found && at + END_RECORD_SIZE + comment <= tail_size) found = at;
  }
  if (!found) return detail::invalid("Could not find EOCD");
  const std::uint8_t* end = &tail[*found];
  std::uint64_t end_offset = tail_offset + *found;

  std::uint64_t disk = le16(end + 4);
  std::uint64_t directory_disk = le16(end + 6);
  std::uint64_t count_here = le16(end + 8);
  std::uint64_t count = le16(end + 10);
  std::uint64_t directory_size = le32(end + 12);
  std::uint64_t directory_offset = le32(end + 16);
  std::uint64_t directory_limit = end_offset;

  if (end_offset >= ZIP64_LOCATOR_SIZE) {
    std::array<std::uint8_t, ZIP64_LOCATOR_SIZE> locator{};
    if (auto read = f.read_at(end_offset - ZIP64_LOCATOR_SIZE, locator); !read) {
      return read.failure();
    }
    if (le32(locator.data()) == ZIP64_LOCATOR_SIGNATURE) {
      std::uint64_t record_offset = le64(locator.data() + 8);
      std::array<std::uint8_t, ZIP64_END_SIZE> record{};
      if (!fits(record_offset, ZIP64_END_SIZE, end_offset - ZIP64_LOCATOR_SIZE)) {
        return detail::invalid("Invalid Zip64 end of central directory locator");
      }
      if (auto read = f.read_at(record_offset, record); !read) return read.failure();
      if (le32(record.data()) != ZIP64_END_SIGNATURE) {
        return detail::invalid("Invalid Zip64 end of central directory record");
      }
      disk = le32(record.data() + 16);
      directory_disk = le32(record.data() + 20);
      count_here = le64(record.data() + 24);
      count = le64(record.data() + 32);
      directory_size = le64(record.data() + 40);
      directory_offset = le64(record.data() + 48);
      directory_limit = record_offset;
    }
  }

  if (disk != 0 || directory_disk != 0 || count_here != count) {
    return detail::unsupported("Multi-disk archives are not supported");
  }
  if (!fits(directory_offset, directory_size, directory_limit)) {
    return detail::invalid("Central directory lies outside the archive");
  }
  if (count > directory_size / CENTRAL_HEADER_SIZE) {
    return detail::invalid("Central directory is too small for its entry count");
  }
  archive.count_ = count;
  archive.directory_offset_ = directory_offset;
  archive.directory_end_ = directory_offset + directory_size;
  archive.next_offset_ = directory_offset;

  // One pass over the whole directory now, so that a damaged record is
  // reported before anything is extracted; the walk then starts afresh.
  std::uint64_t previous = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto record = archive.read_record();
    if (!record) return record.failure();
    const std::uint64_t offset = record->local_header_offset;
    if (archive.ascending_ == i && (i == 0 || offset > previous)) {
      archive.ascending_ = i + 1;
      previous = offset;
    } else {
      archive.later_lowest_ = std::min(archive.later_lowest_, offset);
    }
  }
  archive.next_index_ = 0;
  archive.next_offset_ = directory_offset;
  return archive;
}

support::Result<Entry> Archive::entry(std::uint64_t index) {
  if (index >= count_) return support::fail("specified file not found in archive");
  // The cursor stands after the last record returned, so asking for the same index twice also
  // restarts the walk.
  if (index < next_index_) {
    next_index_ = 0;
    next_offset_ = directory_offset_;
  }
  while (next_index_ < index) {
    // Records vary in length, so the next one can be found only by reading those before it.
    if (auto skipped = read_record(); !skipped) return skipped.failure();
  }
  return read_record();
}

support::Result<Entry> Archive::read_record() {
  // The record's bytes come from the read-ahead window, read anew when the
  // record is not wholly in it.
  auto view = [this](std::uint64_t offset,
                     std::size_t length) -> support::Result<const std::uint8_t*> {
    if (!fits(offset, length, directory_end_))
      return detail::invalid("Invalid central directory header");
    if (offset < window_offset_ || offset + length > window_offset_ + window_.size()) {
      std::uint64_t span =
          std::min<std::uint64_t>(std::max(length, DIRECTORY_READ_AHEAD), directory_end_ - offset);
      window_.resize(static_cast<std::size_t>(span));
      window_offset_ = offset;
      if (auto read = file_.read_at(offset, window_); !read) {
        window_.clear();
        return read.failure();
      }
    }
    return window_.data() + (offset - window_offset_);
  };

  auto fixed = view(next_offset_, CENTRAL_HEADER_SIZE);
  if (!fixed) return fixed.failure();
  const std::uint8_t* header = *fixed;
  if (le32(header) != CENTRAL_SIGNATURE) return detail::invalid("Invalid central directory header");
  std::size_t name_length = le16(header + 28);
  std::size_t extra_length = le16(header + 30);
  std::size_t comment_length = le16(header + 32);
  std::size_t record_size = CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
  auto whole = view(next_offset_, record_size);
  if (!whole) return whole.failure();
  header = *whole;

  Entry entry;
  entry.flags = le16(header + 8);
  entry.method = le16(header + 10);
  entry.crc32 = le32(header + 16);
  entry.compressed_size = le32(header + 20);
  entry.uncompressed_size = le32(header + 24);
  entry.local_header_offset = le32(header + 42);
  std::uint64_t disk_start = le16(header + 34);
  entry.raw_name.assign(reinterpret_cast<const char*>(header + CENTRAL_HEADER_SIZE), name_length);

  std::vector<std::uint64_t*> wanted;
  if (entry.uncompressed_size == SATURATED32) wanted.push_back(&entry.uncompressed_size);
  if (entry.compressed_size == SATURATED32) wanted.push_back(&entry.compressed_size);
  if (entry.local_header_offset == SATURATED32) wanted.push_back(&entry.local_header_offset);
  if (disk_start == SATURATED16) wanted.push_back(&disk_start);
  if (!wanted.empty()) {
    std::span<const std::uint8_t> extra(header + CENTRAL_HEADER_SIZE + name_length, extra_length);
    // The disk number is only 4 bytes; it is last and never used, so
    // reading it as 8 would only misjudge a field that ends there.
    if (disk_start == SATURATED16) wanted.pop_back();
    bool ok = true;
    switch (wanted.size()) {
      case 0:
        break;
      case 1:
        ok = apply_zip64_extra(extra, {wanted[0]});
        break;
      case 2:
        ok = apply_zip64_extra(extra, {wanted[0], wanted[1]});
        break;
      default:
        ok = apply_zip64_extra(extra, {wanted[0], wanted[1], wanted[2]});
        break;
    }
    if (!ok) return detail::invalid("Invalid Zip64 extra field");
  }

  entry.name = (entry.flags & flag::UTF8_NAME) ? entry.raw_name : cp437_to_utf8(entry.raw_name);
  next_offset_ += record_size;
  ++next_index_;
  return entry;
}

std::uint64_t Archive::unread_below(std::uint64_t index, std::uint64_t local_header_offset) const {
  // The directory is still read while entries are being walked, so its own start is a limit too.
  // Within the ascending run, `local_header_offset` covers this entry and the rest of the run, and
  // later_lowest_ covers those after it. With the offsets 0, 500, 300, 900, entry 1 yields 300,
  // given a directory beyond that.
  std::uint64_t below = std::min(later_lowest_, directory_offset_);
  if (index < ascending_) below = std::min(below, local_header_offset);
  return below;
}

support::Result<EntryReader> Archive::open_entry(const Entry& entry) const {
  if (entry.flags & flag::ENCRYPTED)
    return detail::unsupported("Password required to decrypt file");
  auto decoder = make_decoder(entry);
  if (!decoder) return decoder.failure();

  std::array<std::uint8_t, LOCAL_HEADER_SIZE> header{};
  if (!fits(entry.local_header_offset, LOCAL_HEADER_SIZE, file_.size())) {
    return detail::invalid("Invalid local file header");
  }
  if (auto read = file_.read_at(entry.local_header_offset, header); !read) {
    return read.failure();
  }
  if (le32(header.data()) != LOCAL_SIGNATURE) return detail::invalid("Invalid local file header");
  std::uint16_t flags = le16(header.data() + 6);
  std::uint16_t method = le16(header.data() + 8);
  std::uint32_t crc = le32(header.data() + 14);
  std::uint64_t compressed = le32(header.data() + 18);
  std::uint64_t uncompressed = le32(header.data() + 22);
  std::size_t name_length = le16(header.data() + 26);
  std::size_t extra_length = le16(header.data() + 28);

  std::vector<std::uint8_t> variable(name_length + extra_length);
  std::uint64_t variable_offset = entry.local_header_offset + LOCAL_HEADER_SIZE;
  if (!fits(variable_offset, variable.size(), file_.size()))
    return detail::invalid("Invalid local file header");
  if (auto read = file_.read_at(variable_offset, variable); !read) return read.failure();

  if (flags & flag::ENCRYPTED) return detail::unsupported("Password required to decrypt file");
  bool same_name = std::string_view(reinterpret_cast<const char*>(variable.data()), name_length) ==
                   entry.raw_name;
  if (method != entry.method || !same_name) {
    return detail::invalid("Local file header does not match the central directory");
  }
  // With a data descriptor the local header may leave CRC and sizes at
  // zero; the central directory's values are the ones that count.
  if (!(flags & flag::DATA_DESCRIPTOR)) {
    std::span<const std::uint8_t> extra(variable.data() + name_length, extra_length);
    if (uncompressed == SATURATED32 && compressed == SATURATED32) {
      if (!apply_zip64_extra(extra, {&uncompressed, &compressed}))
        return detail::invalid("Invalid Zip64 extra field");
    } else if (uncompressed == SATURATED32 || compressed == SATURATED32) {
      if (!apply_zip64_extra(extra, {uncompressed == SATURATED32 ? &uncompressed : &compressed})) {
        return detail::invalid("Invalid Zip64 extra field");
      }
    }
    if (crc != entry.crc32 || compressed != entry.compressed_size ||
        uncompressed != entry.uncompressed_size) {
      return detail::invalid("Local file header does not match the central directory");
    }
  }

  std::uint64_t data_offset = variable_offset + variable.size();
  if (!fits(data_offset, entry.compressed_size, file_.size())) {
    return detail::invalid("Entry data extends past the end of the archive");
  }
  if (entry.method == method::STORED && entry.compressed_size != entry.uncompressed_size) {
    return detail::invalid("Stored entry sizes differ");
  }
  return EntryReader(file_, entry, data_offset, std::move(*decoder),
                     declared_decoder_memory(entry, file_, data_offset));
}

EntryReader::EntryReader(const File& file, const Entry& entry, std::uint64_t data_offset,
                         std::unique_ptr<Decoder> decoder, std::uint64_t decoder_memory)
    : file_(&file),
      method_(entry.method),
      data_offset_(data_offset),
      compressed_size_(entry.compressed_size),
      expected_size_(entry.uncompressed_size),
      expected_crc_(entry.crc32),
      decoder_memory_(decoder_memory),
      input_(std::make_unique<InputSource>(file, data_offset, entry.compressed_size)),
      decoder_(std::move(decoder)) {}

// Defaulted here because the header only forward-declares Decoder and InputSource, and unique_ptr
// needs the complete types to delete them.
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

XzBlocks EntryReader::xz_blocks() const {
  if (method_ != method::XZ) return XzBlocks{.file = file_};
  return find_xz_blocks(*file_, data_offset_, compressed_size_, expected_size_, decoder_memory_);
}

support::Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  // An empty `out` also yields 0, without any check, so only a 0 for a non-empty span marks the
  // end.
  if (done_ || out.empty()) return std::size_t{0};
  // Never asks for more than is still due: with 10 bytes expected, 8 produced and room for 4, it
  // asks for 2. An entry of size 0 goes straight to the probe below.
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), expected_size_ - produced_));
  if (want == 0) {
    // The stated size is reached: the stream must end here.
    std::array<std::uint8_t, 1> probe{};
    auto extra = decoder_->read(*input_, probe);
    if (!extra) return extra.failure();
    if (*extra != 0) return detail::invalid("Entry is larger than its stated size");
    return finish();
  }
  auto got = decoder_->read(*input_, out.first(want));
  if (!got) return got.failure();
  // Bytes were still due here, so an end of the stream makes finish report the entry as too small.
  if (*got == 0) return finish();
  crc_ = zip::crc32(crc_, out.first(*got));
  produced_ += *got;
  return *got;
}

support::Result<std::size_t> EntryReader::finish() {
  done_ = true;
  // Size is compared before the checksum, so a truncated entry is reported as such and not as a
  // checksum mismatch.
  if (produced_ != expected_size_) return detail::invalid("Entry is smaller than its stated size");
  if (crc_ != expected_crc_) return detail::checksum_mismatch();
  return std::size_t{0};
}

}  // namespace zip

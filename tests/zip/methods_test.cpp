// Every compression method through the reader: round trips at sizes that
// cross the reader's buffers, damaged streams, and the parts of deflate64
// that differ from deflate, encoded by hand.

#include <gtest/gtest.h>
#include <iconv.h>

#include "common/archive_tree.hpp"
#include "zip/crc32.hpp"
#include "zip/names.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

// Writes small archives whose entries are already compressed by the method under test, then reads
// them back through read_entry and extract and compares either the data or the exact error text.
// Methods with an encoder helper come from one table, while deflate64 streams are put together bit
// by bit in BitWriter, with the expected output built alongside. The remaining tests hold code
// page 437 decoding against iconv and CRC-32 against zlib, and read entries out of order. Tests
// that write archives do so in a temporary directory of their own.
struct Method {
  const char* label;
  std::uint16_t id;
  std::function<std::string(std::string_view)> encode;
};

// The table is built at the first call and handed out by reference. The id is what the archive
// entry carries, so rows may share one: 14 stands with and without an end marker, 93 and 95 for
// one stream and for two joined.
const std::vector<Method>& methods() {
  static const std::vector<Method> ALL = {
      {"stored", 0, [](std::string_view d) { return std::string(d); }},
      {"deflate", 8, [](std::string_view d) { return deflate_raw(d); }},
      {"bzip2", 12, [](std::string_view d) { return bzip2(d); }},
      {"LZMA with end marker", 14, [](std::string_view d) { return lzma_zip(d, true); }},
      {"LZMA without end marker", 14, [](std::string_view d) { return lzma_zip(d, false); }},
      {"Zstandard", 93, [](std::string_view d) { return zstd(d); }},
      {"Zstandard in two frames", 93,
       [](std::string_view d) {
         // Both halves are complete frames, so a decoder that stopped after the first would return
         // half of the data. For the one-byte payload 1 / 2 is 0, and the first frame holds
         // nothing.
         return zstd(d.substr(0, d.size() / 2)) + zstd(d.substr(d.size() / 2));
       }},
      {"XZ", 95, [](std::string_view d) { return xz(d); }},
      {"XZ in two streams with padding between", 95,
       [](std::string_view d) {
         // Eight zero bytes are two groups of four, the unit in which XZ allows padding.
         return xz(d.substr(0, d.size() / 2)) + std::string(8, '\0') + xz(d.substr(d.size() / 2));
       }},
  };
  return ALL;
}

TEST(Methods, RoundTrip) {
  const std::vector<std::pair<const char*, std::string>> payloads = {
      {"empty", ""},
      {"one byte", "x"},
      {"text past the input chunk", text_bytes(300000, 2)},
      {"random", random_bytes(150000, 3)},
  };
  for (const Method& m : methods()) {
    for (const auto& [label, data] : payloads) {
      SCOPED_TRACE(std::string(m.label) + ", " + label);
      TempDir root;
      write_archive(root / "a.zip",
                    {{.name = "e", .data = data, .method = m.id, .compressed = m.encode(data)}});
      EXPECT_EQ(read_entry(root / "a.zip", 0), data);
      EXPECT_EQ(read_entry(root / "a.zip", 0, 4093), data);
      // The reads above only record a failure, but this one stops the test, because the comparison
      // after it needs the extracted file.
      ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
      EXPECT_EQ(testing_support::read_file(root / "out" / "e"), data);
    }
  }
}

// The messages tell two failures apart: a stream that stops too soon "ends early", one whose bytes
// contradict its format is "Corrupt". The undamaged text goes in as the entry's data each time, so
// the stream is what differs between the cases.
TEST(Methods, DamagedStreams) {
  const std::string data = text_bytes(200000, 5);
  struct Case {
    const char* label;
    std::uint16_t method;
    std::string compressed;
    std::string expected;
  };
  auto cut = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  auto flip = [](std::string s, std::size_t at) {
    // XOR with a value other than zero always changes the byte: 0x00 becomes 0x55 and 0xFF becomes
    // 0xAA.
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  // An XZ stream ends with its index and a footer of 12 bytes. So size - 3 falls in the footer,
  // size - 14 in the last bytes of the index, and dropping 24 bytes takes the footer and 12 bytes
  // before it. For deflate64, 0x07 sets the final bit and both type bits, which makes type 3, the
  // one deflate reserves.
  const std::vector<Case> cases = {
      {"bzip2 garbage", 12, std::string(200, 'z'), "invalid Zip archive: Corrupt bzip2 data"},
      {"bzip2 cut", 12, cut(bzip2(data)), "invalid Zip archive: bzip2 data ends early"},
      {"LZMA bad header", 14, "\x10\x02\x07" + std::string(20, '\0'),
       "invalid Zip archive: Corrupt LZMA data"},
      {"LZMA cut", 14, cut(lzma_zip(data, true)), "invalid Zip archive: LZMA data ends early"},
      {"LZMA header cut", 14, "\x10\x02\x05", "invalid Zip archive: LZMA data ends early"},
      {"XZ garbage", 95, std::string(200, 'x'), "invalid Zip archive: Corrupt XZ data"},
      {"XZ cut", 95, cut(xz(data)), "invalid Zip archive: XZ data ends early"},
      {"XZ flipped byte", 95, flip(xz(data), 100), "invalid Zip archive: Corrupt XZ data"},
      {"XZ index flipped", 95, flip(xz(data), xz(data).size() - 14),
       "invalid Zip archive: Corrupt XZ data"},
      {"XZ footer flipped", 95, flip(xz(data), xz(data).size() - 3),
       "invalid Zip archive: Corrupt XZ data"},
      {"XZ padding not in fours", 95, xz(data) + std::string(3, '\0'),
       "invalid Zip archive: Corrupt XZ data"},
      {"XZ without its index", 95, xz(data).substr(0, xz(data).size() - 24),
       "invalid Zip archive: XZ data ends early"},
      {"Zstandard garbage", 93, std::string(200, 's'),
       "invalid Zip archive: Corrupt Zstandard data"},
      {"Zstandard cut", 93, cut(zstd(data)), "invalid Zip archive: Zstandard data ends early"},
      {"deflate64 reserved block type", 9, "\x07", "invalid Zip archive: Corrupt deflate64 data"},
      {"deflate64 empty", 9, "", "invalid Zip archive: deflate64 data ends early"},
      // Found by fuzzing: the LZMA header was copied from an empty input.
      {"LZMA empty", 14, "", "invalid Zip archive: LZMA data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip",
                  {{.name = "e", .data = data, .method = c.method, .compressed = c.compressed}});
    EXPECT_EQ(extract(root / "a.zip", root / "out"), c.expected);
  }
}

// Found by fuzzing: an entry with an empty name and no extra field has no
// bytes to compare against its local header.
TEST(Methods, EntryWithAnEmptyNameReads) {
  TempDir root;
  write_archive(root / "a.zip", {{.name = "", .data = "x"}});
  EXPECT_EQ(read_entry(root / "a.zip", 0), "x");
}

// Bits least significant first, as deflate packs them; Huffman codes go
// most significant bit first.
class BitWriter {
 public:
  // For example bits(6, 16) puts 0, 1, 1 and then thirteen zeros.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1u);
  }
  void code(std::uint32_t value, unsigned length) {
    // The test comes before the decrement takes effect, so the unsigned counter runs from length -
    // 1 down to 0 without wrapping. code(1, 5) puts 0, 0, 0, 0, 1.
    for (unsigned i = length; i-- > 0;) put((value >> i) & 1u);
  }
  // Fills up with zero bits to the next byte boundary and adds nothing when already on one.
  void align() {
    while (used_ != 0) put(0);
  }
  // Fixed-code literal/length symbol.
  void symbol(unsigned s) {
    // These are deflate's fixed code ranges. 'a' is 97 and becomes 0x30 + 97 = 0x91 in 8 bits, 256
    // becomes seven zero bits, and 285 becomes 0xC0 + 5 = 0xC5 in 8 bits.
    if (s < 144)
      code(0x30 + s, 8);
    else if (s < 256)
      code(0x190 + s - 144, 9);
    else if (s < 280)
      code(s - 256, 7);
    else
      code(0xC0 + s - 280, 8);
  }
  // A byte begun but not full is included with its unused high bits zero. On a byte boundary
  // nothing is added, so no stray zero byte follows the stream.
  std::string bytes() const { return used_ ? out_ + static_cast<char>(current_) : out_; }

 private:
  void put(unsigned bit) {
    // The shift binds before the or, so the bit lands at position used_, the lowest one still
    // free. The bit must be 0 or 1.
    current_ = static_cast<std::uint8_t>(current_ | bit << used_);
    if (++used_ == 8) {
      out_ += static_cast<char>(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  std::uint8_t current_ = 0;
  // Bits already placed in current_, 0 to 7 between calls.
  unsigned used_ = 0;
};

// A stored block, then a fixed block with 64 KiB of literals, the longest
// match at the farthest distance (length code 285 with 16 extra bits,
// distance code 31), and one through distance code 30.
struct Deflate64Sample {
  std::string compressed;
  std::string expected;
};

// What goes into the stream is also appended to out, so the two stay in step. far_distance must
// lie from 49153 to 65536, because distance code 31 starts at 49153 and has 14 extra bits: 65536 -
// 49153 = 16383, all of them set.
Deflate64Sample deflate64_sample(std::uint32_t far_distance = 65536) {
  BitWriter w;
  std::string out = "stored";
  w.bits(0, 1);
  w.bits(0, 2);
  // The length fields of a stored block start on a byte boundary. Three header bits and five of
  // padding fill byte 0, which puts LEN in bytes 1 and 2 and NLEN in bytes 3 and 4.
  w.align();
  w.bits(6, 16);
  w.bits(~6u & 0xFFFF, 16);
  for (char c : std::string("stored")) w.bits(static_cast<unsigned char>(c), 8);

  // The final block, of type 1, fixed codes. The stored bytes end on a byte boundary, but this
  // block would not need one.
  w.bits(1, 1);
  w.bits(1, 2);
  // Six stored bytes and 65530 literals make 65536 bytes of output, the least at which a distance
  // of 65536 is valid.
  std::string literals = random_bytes(65536 - out.size(), 11);
  for (char c : literals) w.symbol(static_cast<unsigned char>(c));
  out += literals;
  // In deflate64 length code 285 counts from 3 with 16 extra bits, giving 3 to 65538. The caller
  // must pass a distance that agrees with the code and its extra bits, since one goes into the
  // stream and the other into the expected output.
  auto match = [&](std::uint32_t length, unsigned distance_code, std::uint32_t distance_extra,
                   unsigned extra_bits, std::uint32_t distance) {
    w.symbol(285);
    w.bits(length - 3, 16);
    w.code(distance_code, 5);
    w.bits(distance_extra, extra_bits);
    // Copied byte by byte, because a match may be longer than its distance. With length 65538 and
    // distance 65536 the last two bytes come from the start of this same match.
    for (std::uint32_t i = 0; i < length; ++i) out += out[out.size() - distance];
  };
  match(65538, 31, far_distance - 49153, 14, far_distance);
  // Code 30 starts at 32769, and 32769 + 5 = 32774.
  match(1003, 30, 5, 14, 32774);
  w.symbol(256);
  return {w.bytes(), out};
}

TEST(Deflate64, LongLengthsAndFarDistances) {
  Deflate64Sample sample = deflate64_sample();
  TempDir root;
  write_archive(
      root / "a.zip",
      {{.name = "e", .data = sample.expected, .method = 9, .compressed = sample.compressed}});
  EXPECT_EQ(read_entry(root / "a.zip", 0), sample.expected);
  EXPECT_EQ(read_entry(root / "a.zip", 0, 777), sample.expected);
}

TEST(Deflate64, Damage) {
  Deflate64Sample sample = deflate64_sample();
  struct Case {
    const char* label;
    std::string compressed;
    std::string expected;
  };
  std::string bad_stored_length = sample.compressed;
  // Byte 3 is the low byte of NLEN, which goes from 0xF9 to 0xF8.
  bad_stored_length[3] ^= 1;  // NLEN no longer the complement of LEN
  // Each literal takes at least eight bits and the matches only a few bytes, so cutting 30000
  // bytes ends the stream among the literals.
  const std::vector<Case> cases = {
      {"cut", sample.compressed.substr(0, sample.compressed.size() - 30000),
       "invalid Zip archive: deflate64 data ends early"},
      {"stored length", bad_stored_length, "invalid Zip archive: Corrupt deflate64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(
        root / "a.zip",
        {{.name = "e", .data = sample.expected, .method = 9, .compressed = c.compressed}});
    EXPECT_EQ(read_entry(root / "a.zip", 0), "error: " + c.expected);
  }
}

TEST(Deflate64, DistanceBeyondTheOutputSoFar) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.symbol('a');
  w.symbol(257);  // length 3
  w.code(1, 5);   // distance 2, one byte written so far
  w.symbol(256);
  TempDir root;
  // One literal and a match of three make four bytes, so the declared data has the right length
  // and only the distance is wrong.
  write_archive(root / "a.zip",
                {{.name = "e", .data = "aaaa", .method = 9, .compressed = w.bytes()}});
  EXPECT_EQ(read_entry(root / "a.zip", 0), "error: invalid Zip archive: Corrupt deflate64 data");
}

TEST(Names, CodePage437MatchesTheSystemTable) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  // iconv_open reports failure as -1 cast to its handle type, not as null.
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));  // NOLINT(performance-no-int-to-ptr)
  for (unsigned byte = 0; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    char out[8] = {};
    char* in_ptr = &in;
    char* out_ptr = out;
    std::size_t in_left = 1, out_left = sizeof out;
    ASSERT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<std::size_t>(-1))
        << byte;
    // iconv lowers out_left by what it wrote, so the difference is the length of the result.
    // Giving that length lets byte 0 compare as a string of one NUL byte.
    EXPECT_EQ(zip::cp437_to_utf8(std::string(1, in)), std::string(out, sizeof out - out_left))
        << "byte " << byte;
  }
  iconv_close(cd);
}

TEST(Reader, EntriesInAnyOrder) {
  TempDir root;
  write_archive(root / "a.zip", {{.name = "zero", .data = "0"},
                                 {.name = "one", .data = "1", .method = 8},
                                 {.name = "two", .data = "2"}});
  auto file = zip::File::open(root / "a.zip");
  ASSERT_TRUE(file);
  auto archive = zip::Archive::open(std::move(*file));
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->size(), 3u);
  // Goes back, forward and twice to the same entry, so entry() may not depend on the one asked for
  // before.
  for (std::uint64_t index : {2, 0, 1, 1, 2}) {
    auto entry = archive->entry(index);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, (std::vector<std::string>{"zero", "one", "two"})[index]);
  }
  EXPECT_EQ(archive->entry(3).error(), "specified file not found in archive");
  EXPECT_EQ(read_entry(root / "a.zip", 1), "1");
}

}  // namespace

namespace {

TEST(Checksum, MatchesZlibAtEveryLengthAndAlignment) {
  const std::string data = zip_test::random_bytes(5000, 21);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Starts 0 to 16 meet every alignment up to 16 bytes, wherever the string's memory begins.
  for (std::size_t start = 0; start < 17; ++start) {
    // Takes every length up to 300 and then steps of 97: 300, 397, 494 and on, while the range
    // stays inside the data.
    for (std::size_t length = 0; start + length <= data.size(); length += length < 300 ? 1 : 97) {
      std::uint32_t expected = static_cast<std::uint32_t>(crc32_z(0, bytes + start, length));
      ASSERT_EQ(zip::crc32(0, std::span(bytes + start, length)), expected)
          << start << "+" << length;
    }
  }
  // Continuing from an earlier value, as the reader does chunk by chunk.
  std::uint32_t running = zip::crc32(0, std::span(bytes, 1000));
  EXPECT_EQ(zip::crc32(running, std::span(bytes + 1000, 4000)), crc32_z(0, bytes, 5000));
}

}  // namespace

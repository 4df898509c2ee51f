// The blocks of an XZ entry, read on their own: which streams qualify, that
// the blocks put together give the entry (from liblzma's multi-threaded
// encoder and from the xz tool), and that a block whose data or sizes are
// wrong fails instead of handing out wrong data. Then the same blocks as
// the entry's pieces, which check the whole themselves.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/archive_tree.hpp"
#include "common/xz_stream.hpp"
#include "zip/crc32.hpp"
#include "zip/pieces.hpp"
#include "zip/xz_blocks.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

// Puts an XZ stream into an archive, opens its entry and checks the blocks and pieces the reader
// offers for it. open_xz sets this up, read_all drains a block or piece reader, and a failure
// comes back as a string beginning with "error: ", so one comparison covers both outcomes. What to
// expect comes from xz_records, applied to the stream itself. The sample and its stream are built
// once, at first use, and shared by the tests, which damage copies of them.
const std::string& sample() {
  static const std::string DATA = text_bytes((1u << 20) + 123, 5);
  return DATA;
}

// With blocks of 128 KiB the 1 MiB + 123 bytes give eight full blocks and a ninth of 123 bytes, so
// the last one is shorter than the rest.
const std::string& sample_stream() {
  static const std::string STREAM = xz_blocks(sample(), 128u << 10, 1);
  return STREAM;
}

// One XZ entry behind a small stored one, so that its data does not start
// at the beginning of the archive.
struct Opened {
  // Optional, because open_xz fills them only once opening has succeeded. Members are destroyed
  // from the last to the first, so the blocks and the reader go before the archive.
  std::optional<zip::Archive> archive;
  std::optional<zip::EntryReader> reader;
  zip::XzBlocks blocks;
};

// Throws when the file, the archive or the entry does not open, which gtest reports as a failure
// of the test. Tests set stated or crc to make what the archive says of the entry disagree with
// its data.
Opened open_xz(const fs::path& path, const std::string& stream, const std::string& data = sample(),
               std::optional<std::uint64_t> stated = {}, std::optional<std::uint32_t> crc = {}) {
  write_archive(path, {{.name = "first", .data = "x"},
                       {.name = "e",
                        .data = data,
                        .method = 95,
                        .compressed = stream,
                        .crc = crc,
                        .stated_size = stated}});
  Opened o;
  auto file = zip::File::open(path);
  if (!file) throw std::runtime_error(file.error());
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) throw std::runtime_error(archive.error());
  o.archive.emplace(std::move(*archive));
  // Index 1, as the small stored entry is 0. The entry is taken from o.archive because the local
  // archive has been moved from.
  auto entry = o.archive->entry(1);
  auto reader = o.archive->open_entry(*entry);
  if (!reader) throw std::runtime_error(reader.error());
  o.reader.emplace(std::move(*reader));
  o.blocks = o.reader->xz_blocks();
  return o;
}

// What the block or piece reader gives, or "error: " and the failure.
template <class Reader>
std::string read_all(Reader& reader, std::uint32_t* crc = nullptr) {
  // Reads up to 7000 bytes at a time until the reader gives 0, the end of its data. On a failure
  // the data read so far is dropped and crc stays untouched, so a damaged block cannot pass for a
  // shorter one.
  std::string data, buffer(7000, '\0');
  while (true) {
    auto got =
        reader.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!got) return "error: " + got.error();
    if (*got == 0) break;
    data.append(buffer, 0, *got);
  }
  // Asked for only after the last read, when the reader has seen all of its data.
  if (crc) *crc = reader.crc32();
  return data;
}

// Makes a new reader for each call, so reads of different blocks share no position.
std::string read_block(const zip::XzBlocks& blocks, std::size_t index,
                       std::uint32_t* crc = nullptr) {
  zip::XzBlockReader reader(blocks, index);
  return read_all(reader, crc);
}

TEST(XzBlocks, BlocksTogetherGiveTheEntry) {
  TempDir root;
  std::string from_tool;
  testing_support::write_file(root / "sample", sample());
  // Needs the xz tool on the path. The 1048699 bytes in blocks of 100 KiB make eleven, ten full
  // ones and one of 24699 bytes, so both streams pass the check for at least eight.
  ASSERT_TRUE(run("xz -T4 --block-size=100KiB -6 -k -c " + quoted(root / "sample") + " > " +
                  quoted(root / "sample.xz")));
  from_tool = testing_support::read_file(root / "sample.xz");
  for (const auto& [label, stream] :
       {std::pair{"liblzma", sample_stream()}, std::pair{"xz tool", from_tool}}) {
    SCOPED_TRACE(label);
    Opened o = open_xz(root / "a.zip", stream);
    std::vector<XzRecord> records = xz_records(stream);
    ASSERT_GE(records.size(), 8u);
    ASSERT_EQ(o.blocks.blocks.size(), records.size());
    // Read from the last to the first: blocks need nothing of each other.
    std::string rebuilt(sample().size(), '?');
    std::vector<std::uint32_t> crcs(records.size());
    for (std::size_t i = records.size(); i-- > 0;) {
      const zip::XzBlock& b = o.blocks.blocks[i];
      // The two lists may count offsets from different starts, so only the distances from the
      // first block are compared.
      EXPECT_EQ(b.offset - o.blocks.blocks[0].offset, records[i].offset - records[0].offset);
      std::string data = read_block(o.blocks, i, &crcs[i]);
      // Stops here on a wrong size, before the data is put in place. If the block failed, data
      // holds the error text, and its first 80 characters are shown.
      ASSERT_EQ(data.size(), b.uncompressed_size) << data.substr(0, 80);
      rebuilt.replace(b.uncompressed_offset, data.size(), data);
    }
    EXPECT_TRUE(rebuilt == sample());
    // Starts from 0, the CRC-32 of no data. Each step adds the next block on the right and needs
    // that block's length, so the blocks must be taken in order here, although they were read
    // backwards.
    std::uint32_t whole = 0;
    for (std::size_t i = 0; i < crcs.size(); ++i)
      whole = zip::crc32_combine(whole, crcs[i], o.blocks.blocks[i].uncompressed_size);
    EXPECT_EQ(whole, crc_of(sample()));
  }
}

// Each case must give an empty list: a stream that does not qualify offers no blocks at all, not
// just those that could still be found.
TEST(XzBlocks, OnlyOnePlainStreamWithAnAgreeingIndexQualifies) {
  const std::string& good = sample_stream();
  std::string half = sample().substr(0, sample().size() / 2);
  std::string other_half = sample().substr(sample().size() / 2);
  auto flipped = [&](std::size_t at) { return with_byte_flipped(good, at); };
  struct Case {
    const char* label;
    std::string stream;
    std::optional<std::uint64_t> stated;
  };
  // The footer is as long as the stream header, 12 bytes. Going back that far and 6 more lands in
  // the index, size - 5 lands in the footer, and byte 7 lies in the header. The last two cases
  // leave the stream well formed and make only the sizes disagree, by one byte in either
  // direction.
  const std::vector<Case> cases = {
      {"one block", xz(sample(), 1), {}},
      {"two streams", xz_blocks(half, 64u << 10, 1) + xz_blocks(other_half, 64u << 10, 1), {}},
      {"stream padding", good + std::string(4, '\0'), {}},
      {"a damaged index", flipped(good.size() - LZMA_STREAM_HEADER_SIZE - 6), {}},
      {"a damaged footer", flipped(good.size() - 5), {}},
      {"a damaged stream header", flipped(7), {}},
      {"cut short", good.substr(0, good.size() - 1), {}},
      {"an index shorter than the entry",
       with_index(good, [](std::vector<XzRecord>& r) { r.back().uncompressed_size -= 1; }),
       {}},
      {"an entry larger than the index", good, sample().size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    Opened o = open_xz(root / "a.zip", c.stream, sample(), c.stated);
    EXPECT_TRUE(o.blocks.blocks.empty());
  }
  TempDir root;
  // The unchanged stream must give its blocks, or the empty lists above would prove nothing.
  EXPECT_EQ(open_xz(root / "a.zip", good).blocks.blocks.size(), xz_records(good).size());
}

// failing names the blocks that must not read. All the others must still give their exact data, so
// damage to one block does not reach its neighbours.
TEST(XzBlocks, AWrongBlockFailsWhereTheOthersRead) {
  const std::string& good = sample_stream();
  std::vector<XzRecord> records = xz_records(good);
  auto damaged = [&](std::size_t at) { return with_byte_flipped(good, at); };
  // The unpadded size leaves out the zero bytes that bring a block to a multiple of four: 101
  // rounds up to 104, and 104 stays. The check comes after those bytes, at the very end of the
  // block, so padded1 - 3 falls inside it.
  std::uint64_t padded1 = (records[1].unpadded_size + 3) & ~std::uint64_t{3};
  struct Case {
    const char* label;
    std::string stream;
    std::vector<std::size_t> failing;
  };
  const std::vector<Case> cases = {
      {"a bad byte in the second block's data",
       damaged(records[1].offset + records[1].unpadded_size / 2),
       {1}},
      {"a bad byte in the second block's check", damaged(records[1].offset + padded1 - 3), {1}},
      {"a bad byte in the second block's header", damaged(records[1].offset + 2), {1}},
      {"uncompressed sizes moved between blocks",
       with_index(good,
                  [](std::vector<XzRecord>& r) {
                    // One block gains the byte the other loses. The total still agrees with the
                    // entry, so the blocks are offered, and the wrong sizes show only when these
                    // two are read.
                    r[0].uncompressed_size += 1;
                    r[1].uncompressed_size -= 1;
                  }),
       {0, 1}},
      {"compressed sizes moved between blocks",
       with_index(good,
                  [](std::vector<XzRecord>& r) {
                    // Moved by four so that the rounded sizes change by exactly as much and their
                    // sum stays. Block 1 is then looked for four bytes too late, while the blocks
                    // from the third on keep their places.
                    r[0].unpadded_size += 4;
                    r[1].unpadded_size -= 4;
                  }),
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    Opened o = open_xz(root / "a.zip", c.stream);
    // Every block must still be listed, or the loop would have nothing to read at some index.
    ASSERT_EQ(o.blocks.blocks.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      std::string data = read_block(o.blocks, i);
      bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
      if (fails) {
        EXPECT_TRUE(data.starts_with("error: ")) << data.size();
      } else {
        EXPECT_TRUE(data == sample().substr(o.blocks.blocks[i].uncompressed_offset,
                                            o.blocks.blocks[i].uncompressed_size));
      }
    }
  }
}

TEST(XzBlocks, ABlockMayNotUseMoreDictionaryThanTheEntryHasBudgeted) {
  // The entry's budget comes from its first block; a later one declaring
  // a larger dictionary than that, and with data to reach it, fails.
  std::string data = text_bytes(3u << 20, 9);
  std::string small = xz_blocks(data.substr(0, 1u << 20), 1u << 20, 0);  // 256 KiB dictionary
  std::string large = xz_blocks(data.substr(1u << 20), 2u << 20, 6);     // 8 MiB dictionary
  // One stream made of the blocks of both: the first's blocks and the
  // second's, under a new index.
  std::vector<XzRecord> first = xz_records(small), second = xz_records(large);
  // With one block in each stream, the index follows directly after that block's padding, which
  // the two end offsets below rely on.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  std::uint64_t first_end = first[0].offset + ((first[0].unpadded_size + 3) & ~std::uint64_t{3});
  std::uint64_t second_end = second[0].offset + ((second[0].unpadded_size + 3) & ~std::uint64_t{3});
  // In order: the first stream's header and block, the second stream's block alone, then the first
  // stream's index and footer.
  std::string joined = small.substr(0, first_end) +
                       large.substr(second[0].offset, second_end - second[0].offset) +
                       small.substr(first_end);
  // The index taken over lists one block. Adding the second record makes it list both, in the
  // order they stand in the stream.
  joined = with_index(joined, [&](std::vector<XzRecord>& r) { r.push_back(second[0]); });
  TempDir root;
  Opened o = open_xz(root / "a.zip", joined, data);
  ASSERT_EQ(o.blocks.blocks.size(), 2u);
  // 256u << 10 is 262144 bytes, the dictionary of the first block, not the 8 MiB of the second.
  EXPECT_EQ(o.blocks.memory(1), 256u << 10);
  EXPECT_TRUE(read_block(o.blocks, 0) == data.substr(0, 1u << 20));
  EXPECT_EQ(read_block(o.blocks, 1), "error: unsupported Zip archive: XZ dictionary is too large");
  // The entry as one stream reads fine.
  EXPECT_TRUE(read_entry(root / "a.zip", 1) == data);
}

// The same through the method-neutral pieces, as the extraction uses them.

// Each piece's data put in its place, read in `order`, with the pieces'
// CRC-32s; "error: ..." in place of the data where a piece failed.
std::string read_pieces(const zip::Pieces& pieces, const std::vector<std::size_t>& order,
                        std::vector<std::uint32_t>& crcs) {
  // Filled with question marks, so the place of a piece that order leaves out stays visible. crcs
  // goes by piece number, not by order of reading, and holds 0 for a piece not read. The first
  // failure ends the reading.
  std::string rebuilt(sample().size(), '?');
  crcs.assign(pieces.size(), 0);
  for (std::size_t i : order) {
    zip::PieceReader reader = pieces.reader(i);
    std::string data = read_all(reader, &crcs[i]);
    if (data.starts_with("error: ")) return data;
    if (data.size() != pieces[i].size) return "error: piece " + std::to_string(i) + " size";
    rebuilt.replace(pieces[i].offset, data.size(), data);
  }
  return rebuilt;
}

TEST(Pieces, InAnyOrderTheyGiveTheEntry) {
  TempDir root;
  Opened o = open_xz(root / "a.zip", sample_stream());
  zip::Pieces pieces = o.reader->pieces();
  const std::size_t count = xz_records(sample_stream()).size();
  ASSERT_EQ(pieces.size(), count);
  // They cover the entry one after the other, each within the entry's memory.
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(pieces[i].offset, next);
    EXPECT_GT(pieces[i].memory, 0u);
    EXPECT_LE(pieces[i].memory, o.reader->decoder_memory());
    next += pieces[i].size;
  }
  EXPECT_EQ(next, sample().size());

  std::vector<std::size_t> backwards, odd_then_even;
  for (std::size_t i = count; i-- > 0;) backwards.push_back(i);
  // With nine pieces this reads 1, 3, 5, 7 and then 0, 2, 4, 6, 8.
  for (std::size_t i = 1; i < count; i += 2) odd_then_even.push_back(i);
  for (std::size_t i = 0; i < count; i += 2) odd_then_even.push_back(i);
  for (const auto& order : {backwards, odd_then_even}) {
    std::vector<std::uint32_t> crcs;
    EXPECT_TRUE(read_pieces(pieces, order, crcs) == sample());
    EXPECT_TRUE(pieces.finish(crcs));
    // The CRC-32s count in piece order, and all of them.
    std::swap(crcs[0], crcs[1]);
    EXPECT_EQ(pieces.finish(crcs).error(), "Invalid checksum");
    // Swapped back first, so that the missing last value is the only thing wrong in the next call.
    std::swap(crcs[0], crcs[1]);
    crcs.pop_back();
    EXPECT_EQ(pieces.finish(crcs).error(), "Invalid checksum");
  }

  // All at once on threads of their own, from readers made before the
  // pieces were moved.
  std::vector<zip::PieceReader> readers;
  for (std::size_t i = 0; i < count; ++i) readers.push_back(pieces.reader(i));
  zip::Pieces moved = std::move(pieces);
  std::vector<std::string> parts(count);
  std::vector<std::uint32_t> crcs(count);
  std::vector<std::thread> threads;
  // Each thread touches only its own element of readers, parts and crcs, and the vectors keep
  // their size while the threads run, so no lock is needed. i is captured by value because the
  // loop goes on changing it.
  for (std::size_t i = 0; i < count; ++i)
    threads.emplace_back([&, i] { parts[i] = read_all(readers[i], &crcs[i]); });
  // parts and crcs may be read only once every thread has ended.
  for (std::thread& t : threads) t.join();
  std::string rebuilt;
  for (const std::string& part : parts) rebuilt += part;
  EXPECT_TRUE(rebuilt == sample());
  // Asks moved, since pieces has been moved from.
  EXPECT_TRUE(moved.finish(crcs));
}

TEST(Pieces, OnlyAnEntryInBlocksHasThem) {
  for (const auto& [label, method, compressed] :
       {std::tuple{"stored", 0, sample()}, std::tuple{"deflate", 8, deflate_raw(sample())},
        std::tuple{"XZ in one block", 95, xz(sample(), 1)}}) {
    SCOPED_TRACE(label);
    TempDir root;
    write_archive(root / "a.zip", {{.name = "e",
                                    .data = sample(),
                                    .method = static_cast<std::uint16_t>(method),
                                    .compressed = compressed}});
    auto file = zip::File::open(root / "a.zip");
    ASSERT_TRUE(file);
    auto archive = zip::Archive::open(std::move(*file));
    ASSERT_TRUE(archive);
    auto reader = archive->open_entry(*archive->entry(0));
    ASSERT_TRUE(reader);
    // Having no pieces is not an error: the entry opens as usual and the list is empty.
    EXPECT_TRUE(reader->pieces().empty());
  }
}

TEST(Pieces, ADamagedPieceOrAWrongWholeFails) {
  const std::string& good = sample_stream();
  std::vector<XzRecord> records = xz_records(good);
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::uint32_t> crcs;
  TempDir root;
  {
    Opened o = open_xz(root / "a.zip",
                       with_byte_flipped(good, records[1].offset + records[1].unpadded_size / 2));
    zip::Pieces pieces = o.reader->pieces();
    ASSERT_EQ(pieces.size(), records.size());
    zip::PieceReader second = pieces.reader(1);
    EXPECT_TRUE(read_all(second).starts_with("error: "));
    // Piece 1 is known to fail, and read_pieces would stop at it. The order is shared with the
    // second half of the test, which puts the piece back.
    order.erase(order.begin() + 1);
    std::string rebuilt = read_pieces(pieces, order, crcs);
    // Compares from piece 2 on, past the question marks left where piece 1 belongs.
    EXPECT_TRUE(rebuilt.substr(pieces[2].offset) == sample().substr(pieces[2].offset));
  }
  {
    // Every piece reads, and the whole fails as reading the entry does.
    Opened o = open_xz(root / "a.zip", good, sample(), {}, crc_of(sample()) ^ 1);
    zip::Pieces pieces = o.reader->pieces();
    order.insert(order.begin() + 1, 1);
    EXPECT_TRUE(read_pieces(pieces, order, crcs) == sample());
    // The stated CRC-32 differs from the true one in a single bit while the blocks are intact, so
    // nothing fails until the combined value is compared.
    EXPECT_EQ(pieces.finish(crcs).error(), "Invalid checksum");
    EXPECT_EQ(read_entry(root / "a.zip", 1), "error: Invalid checksum");
  }
}

}  // namespace

// Zip64: the end record and locator, and sizes and offsets in the extra
// field, including an entry past 4 GiB held as a hole in a sparse file.

#include <gtest/gtest.h>

#include "common/archive_tree.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

// One archive mixes a Zip64 directory, deflated and streamed Zip64 entries and a plain one, so
// reading must handle both forms side by side.
TEST(Zip64, ExtraFieldsAndEndRecord) {
  TempDir root;
  std::string data = text_bytes(70000, 8);
  write_archive(
      root / "a.zip",
      {{.name = "plain/", .zip64 = true},
       {.name = "plain/deflated.txt", .data = data, .method = 8, .zip64 = true},
       {.name = "streamed.txt", .data = data, .method = 8, .data_descriptor = true, .zip64 = true},
       {.name = "classic.txt", .data = "classic"}},
      "comment", true);
  // Stops here on failure, since comparing a half-written tree would only add noise.
  ASSERT_EQ(extract(root / "a.zip", root / "out"), "ok");
  EXPECT_EQ(snapshot(root / "out"),
            (std::map<std::string, std::string>{{"classic.txt", "file: classic"},
                                                {"plain", "dir"},
                                                {"plain/deflated.txt", "file: " + data},
                                                {"streamed.txt", "file: " + data}}));
}

TEST(Zip64, MissingExtraFieldIsReported) {
  TempDir root;
  write_archive(root / "a.zip", {{.name = "x", .data = "x", .zip64 = true}});
  std::string bytes = testing_support::read_file(root / "a.zip");
  // Rename the central record's extra field so it is no longer Zip64.
  std::size_t central = bytes.find("PK\x01\x02");
  // A central header has 46 fixed bytes, then the name, here the single byte "x". Offset 46 + 1 is
  // therefore the low byte of the first extra field's id, and 0x0001 becomes 0x007F.
  bytes[central + 46 + 1] = 0x7F;
  testing_support::write_file(root / "a.zip", bytes);
  EXPECT_EQ(extract(root / "a.zip", root / "out"),
            "invalid Zip archive: Invalid Zip64 extra field");
}

TEST(Zip64, EntryPastFourGigabytes) {
  TempDir root;
  // 4294979641 bytes. Cut to 32 bits this would read as 12345, so a lost high half shows in the
  // size checks below.
  const std::uint64_t big = (std::uint64_t{1} << 32) + 12345;
  {
    // The inner scope destroys the writer before the archive is opened for reading.
    Writer w(root / "big.zip");
    w.add_zeros("big.bin", big);
    // This entry starts after the big one, so its header offset does not fit in 32 bits either.
    w.add({.name = "after.txt", .data = "beyond 4 GiB", .method = 8, .zip64 = true});
    w.finish({}, true);
  }
  ASSERT_GT(fs::file_size(root / "big.zip"), big);
  EXPECT_EQ(read_entry(root / "big.zip", 1), "beyond 4 GiB");

  auto file = zip::File::open(root / "big.zip");
  ASSERT_TRUE(file);
  auto archive = zip::Archive::open(std::move(*file));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->uncompressed_size, big);
  auto reader = archive->open_entry(*entry);
  ASSERT_TRUE(reader);
  // One mebibyte is reused for every read, so the 4 GiB entry never sits in memory whole.
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    auto got = reader->read(buffer);
    ASSERT_TRUE(got) << got.error();
    // A successful read of zero bytes marks the end of the entry.
    if (*got == 0) break;
    total += *got;
  }
  EXPECT_EQ(total, big);
}

}  // namespace

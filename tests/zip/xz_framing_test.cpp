// What frames the streams of an XZ entry: the footer must repeat the
// header's flags and give the index's size, and streams may be followed by
// zero bytes in fours only. The footers here have valid checksums, so only
// the check under test can refuse them.

#include <gtest/gtest.h>

#include "common/archive_tree.hpp"
#include "common/xz_stream.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

TEST(XzFraming, FooterAndPadding) {
  const std::string data = text_bytes(200000, 5);
  const std::string first = data.substr(0, data.size() / 2);
  const std::string second = data.substr(data.size() / 2);
  const std::string whole = xz(data);
  const std::string zeros(4, '\0');
  auto footer = [&](const std::function<void(lzma_stream_flags&)>& change) {
    return with_footer(whole, change);
  };
  const std::string corrupt = "invalid Zip archive: Corrupt XZ data";
  struct Case {
    const char* label;
    std::string compressed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"padding in fours after the stream", whole + zeros, "ok"},
      {"padding in fours between and after streams",
       xz(first) + zeros + zeros + xz(second) + zeros + zeros + zeros, "ok"},
      {"a footer giving the index as larger",
       footer([](lzma_stream_flags& f) { f.backward_size += 4; }), corrupt},
      {"a footer giving the index as smaller",
       footer([](lzma_stream_flags& f) { f.backward_size -= 4; }), corrupt},
      {"a footer with another check than the header's",
       footer([](lzma_stream_flags& f) { f.check = LZMA_CHECK_CRC32; }), corrupt},
      {"padding of five after the stream", whole + zeros + std::string(1, '\0'), corrupt},
      {"padding of six between streams", xz(first) + zeros + std::string(2, '\0') + xz(second),
       corrupt},
      {"bytes after the padding that are no stream", whole + zeros + "not a stream", corrupt},
      {"a stream after the padding cut short",
       xz(first) + zeros + xz(second).substr(0, xz(second).size() / 2),
       "invalid Zip archive: XZ data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip",
                  {{.name = "e", .data = data, .method = 95, .compressed = c.compressed}});
    EXPECT_EQ(extract(root / "a.zip", root / "out"), c.expected);
    if (c.expected == "ok") {
      EXPECT_TRUE(testing_support::read_file(root / "out" / "e") == data);
    }
  }
}

}  // namespace

// A hostile LZMA or XZ entry may declare a dictionary far larger than its
// data. The decoder gets only what the entry's stated size can use, and
// never more than 256 MiB: checked in a child whose address space is
// limited, where allocating the declared size would fail.

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "common/archive_tree.hpp"
#include "common/run_as.hpp"

namespace {

using namespace zip_test;
using testing_support::TempDir;

constexpr std::uint32_t HUGE = 1u << 30;

// An XZ stream of `data` whose block header declares `dictionary`.
std::string xz_declaring(std::string_view data, std::uint32_t dictionary) {
  std::string stream = xz(data, 0);
  auto* header = reinterpret_cast<std::uint8_t*>(stream.data()) + LZMA_STREAM_HEADER_SIZE;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = LZMA_CHECK_CRC64;
  block.header_size = lzma_block_header_size_decode(header[0]);
  block.filters = filters;
  if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) throw std::runtime_error("xz");
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dictionary;
  if (lzma_block_header_encode(&block, header) != LZMA_OK) throw std::runtime_error("xz");
  lzma_filters_free(filters, nullptr);
  return stream;
}

// Method 14's header holds the dictionary size right after the properties byte.
std::string lzma_declaring(std::string_view data, std::uint32_t dictionary) {
  std::string stream = lzma_zip(data, true);
  for (int i = 0; i < 4; ++i) stream[5 + i] = static_cast<char>(dictionary >> (8 * i));
  return stream;
}

long vm_size_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST(Dictionary, BoundedByTheEntrysSizeAndACap) {
  const std::string data = text_bytes(150'000, 11);
  struct Case {
    const char* label;
    std::uint16_t method;
    std::string compressed;
    std::optional<std::uint64_t> stated_size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"XZ declaring 1 GiB", 95, xz_declaring(data, HUGE), {}, "ok"},
      {"LZMA declaring 1 GiB", 14, lzma_declaring(data, HUGE), {}, "ok"},
      {"XZ declaring 1 GiB for a stated 1 GiB", 95, xz_declaring(data, HUGE), HUGE,
       "unsupported Zip archive: XZ dictionary is larger than 256 MiB"},
      {"LZMA declaring 1 GiB for a stated 1 GiB", 14, lzma_declaring(data, HUGE), HUGE,
       "unsupported Zip archive: LZMA dictionary is larger than 256 MiB"},
      // At the cap the entry is decoded, and found shorter than it says.
      {"XZ declaring 256 MiB for a stated 1 GiB", 95, xz_declaring(data, 256u << 20), HUGE,
       "invalid Zip archive: Entry is smaller than its stated size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_archive(root / "a.zip", {{.name = "e",
                                    .data = data,
                                    .method = c.method,
                                    .compressed = c.compressed,
                                    .stated_size = c.stated_size}});
    ASSERT_LT(fs::file_size(root / "a.zip"), 200'000u);
    auto run = testing_support::run_as(::geteuid(), ::getegid(), {}, [&] {
      // The sanitizers reserve more address space than any limit here.
      if (!SANITIZED) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_size_kib() + (400 << 10)) << 10;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
      }
      std::string outcome = extract(root / "a.zip", root / "out", 1);
      if (outcome == "ok" && testing_support::read_file(root / "out" / "e") != data) {
        return std::string("wrong data");
      }
      return outcome;
    });
    EXPECT_EQ(run.output, c.expected);
  }
}

}  // namespace

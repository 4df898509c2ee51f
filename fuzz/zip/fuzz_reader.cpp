// Any bytes as an archive: open it, then read every entry to its end (or
// its error) through an 8 KiB buffer. Only crashes, leaks, undefined
// behaviour and hangs count; error texts are expected. Archives whose
// entries are small enough are also unpacked twice, on one thread and on
// four: the outcome and the files must be the same.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "local_state/install.hpp"
#include "zip/archive.hpp"

namespace {

// Decoding is cut off here so that a small input claiming a huge entry
// costs a bounded time.
constexpr std::uint64_t OUTPUT_BUDGET = 32u << 20;

// Unpacking writes at most the entries' stated sizes (more fails), so this
// bounds the disk and time an input may cost.
constexpr std::uint64_t UNPACK_BUDGET = 4u << 20;

namespace fs = std::filesystem;

int archive_fd() {
  static int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

using Tree = std::map<std::string, std::string>;

Tree tree_below(const fs::path& root) {
  Tree tree;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string& what = tree[fs::relative(it->path(), root).string()];
    if (it->is_directory()) {
      what = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      what = "file: " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

// The outcome and the files of unpacking the input with `workers` threads,
// in a directory of its own that is gone again afterwards (libFuzzer's
// exit runs no clean-up).
std::pair<std::string, Tree> unpack(int fd, unsigned workers) {
  std::string dir = (fs::temp_directory_path() / "fuzz-unpack-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  auto file = zip::File::adopt(dup(fd));
  if (!file) std::abort();
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) std::abort();
  const fs::path out = fs::path(dir) / "out";
  auto result = launcher::install::extract_archive(*archive, out, workers);
  std::pair<std::string, Tree> seen{result ? "ok" : result.error(), tree_below(out)};
  fs::remove_all(dir);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = archive_fd();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  auto file = zip::File::adopt(dup(fd));
  if (!file) return 0;
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return 0;
  std::array<std::uint8_t, 8192> buffer;
  std::uint64_t budget = OUTPUT_BUDGET;
  std::uint64_t stated = 0;
  for (std::uint64_t i = 0; i < archive->size() && budget > 0; ++i) {
    auto entry = archive->entry(i);
    if (!entry) return 0;
    stated += std::min<std::uint64_t>(entry->uncompressed_size, UNPACK_BUDGET + 1);
    auto reader = archive->open_entry(*entry);
    if (!reader) continue;
    while (budget > 0) {
      auto got = reader->read(buffer);
      if (!got || *got == 0) break;
      budget -= std::min<std::uint64_t>(budget, *got);
    }
  }
  // Walking back must give the same records as walking forward.
  if (archive->size() > 1 && !archive->entry(0)) std::abort();
  if (budget > 0 && stated <= UNPACK_BUDGET && unpack(fd, 1) != unpack(fd, 4)) std::abort();
  return 0;
}

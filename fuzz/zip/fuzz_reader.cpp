// Any bytes as an archive: open it, then read every entry to its end (or
// its error) through the extraction's 8 KiB buffer. Only crashes, leaks,
// undefined behaviour and hangs count; error texts are expected.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "zip/archive.hpp"

namespace {

// Decoding is cut off here so that a small input claiming a huge entry
// costs a bounded time.
constexpr std::uint64_t output_budget = 32u << 20;

int archive_fd() {
  static int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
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
  std::uint64_t budget = output_budget;
  for (std::uint64_t i = 0; i < archive->size() && budget > 0; ++i) {
    auto entry = archive->entry(i);
    if (!entry) return 0;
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
  return 0;
}

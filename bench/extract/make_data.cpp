// bench_extract_data tree DIR [PERCENT]    writes a build of about 1 GiB, or
//                                          PERCENT of its files and sizes
// bench_extract_data xz DIR ARCHIVE [MIB]  zips DIR with XZ entries (preset 6)
//                                          as multi-threaded encoders write
//                                          them, in blocks of MIB (24)
// bench_extract_data xz1 DIR ARCHIVE       the same with one block per entry
// bench_extract_data tiny DIR [FILES]      writes FILES (100,000) files of 0-4 KiB
// bench_extract_data chunks DIR FILES      writes FILES files of 16-255 KiB, each
//                                          below one chunk of the extraction
//
// The build: about 2,000 small text files (scripts, configs, shaders),
// 300 medium files, half compressible and half random (textures, sounds),
// and four large packs. The tiny tree is what a build of many small
// scripts and configs would be, 1,000 to a directory. Everything comes from
// fixed seeds.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/zip_writer.hpp"

namespace fs = std::filesystem;

namespace {

// Text from a skewed vocabulary compresses about as well as source code.
class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : rng_(seed) {
    std::uniform_int_distribution<int> length(2, 10), letter('a', 'z');
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      for (int n = length(rng_); n > 0; --n) word += static_cast<char>(letter(rng_));
      words_.push_back(word);
    }
  }
  std::string make(std::size_t size) {
    std::string out;
    out.reserve(size + 16);
    std::geometric_distribution<int> pick(0.004);
    std::uniform_int_distribution<int> line(4, 14);
    while (out.size() < size) {
      for (int n = line(rng_); n > 0; --n) {
        out += words_[static_cast<std::size_t>(pick(rng_)) % words_.size()];
        out += ' ';
      }
      out += std::to_string(rng_() % 1000);
      out += '\n';
    }
    out.resize(size);
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

std::string random_data(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, out.data() + i);
  }
  return out;
}

void put(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, data);
}

// `percent` of the files, and of the packs' sizes: a smaller build that
// keeps the shape.
void make_tree(const fs::path& root, std::size_t percent) {
  TextMaker text(1);
  std::mt19937 rng(2);
  const auto part = [percent](std::size_t whole) { return whole * percent / 100; };
  for (std::size_t i = 0; i < part(2000); ++i) {
    std::size_t size = 512 + rng() % (std::size_t{16} * 1024);
    put(root / "scripts" / ("module" + std::to_string(i % 40)) /
            ("file" + std::to_string(i) + ".lua"),
        text.make(size));
  }
  for (std::size_t i = 0; i < part(300); ++i) {
    std::size_t size =
        std::size_t{256} * 1024 + rng() % (std::size_t{4} * 1024 * 1024 - std::size_t{256} * 1024);
    bool compressible = i % 2 == 0;
    put(root / "assets" / (compressible ? "meshes" : "textures") /
            ("asset" + std::to_string(i) + ".bin"),
        compressible ? text.make(size) : random_data(size, static_cast<unsigned>(100 + i)));
  }
  put(root / "paks" / "levels.pak", text.make(part(160u << 20)));
  put(root / "paks" / "audio.pak", random_data(part(96u << 20), 7));
  std::string mixed = text.make(part(32u << 20)) + random_data(part(32u << 20), 8);
  put(root / "paks" / "mixed.pak", mixed);
  put(root / "Korrin", random_data(part(48u << 20), 9));
}

// `files` text files of `least` to `most` bytes, `per_directory` to a
// directory.
void make_small_files(const fs::path& root, std::size_t files, std::size_t least, std::size_t most,
                      std::size_t per_directory, unsigned seed) {
  TextMaker text(seed);
  std::mt19937 rng(seed + 1);
  for (std::size_t i = 0; i < files; ++i) {
    fs::path parent = root / ("dir" + std::to_string(i / per_directory));
    if (i % per_directory == 0) fs::create_directories(parent);
    testing_support::write_file(parent / ("file" + std::to_string(i % per_directory) + ".cfg"),
                                text.make(least + rng() % (most - least + 1)));
  }
}

// A new block every three dictionaries (8 MiB at preset 6), as the xz
// tool's multi-threaded mode cuts them.
constexpr std::uint64_t XZ_BLOCK_SIZE = 24u << 20;

// Entries compressed on every core, written in directory order; in blocks
// of `block_size` or each as a single block.
void make_xz_archive(const fs::path& root, const fs::path& archive, bool blocks,
                     std::uint64_t block_size) {
  std::vector<fs::path> paths;
  for (auto& item : fs::recursive_directory_iterator(root)) paths.push_back(item.path());
  std::sort(paths.begin(), paths.end());
  std::vector<zip_test::Entry> entries(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < paths.size();) {
      zip_test::Entry& e = entries[i];
      e.name = fs::relative(paths[i], root).string();
      if (fs::is_directory(paths[i])) {
        e.name += '/';
        continue;
      }
      e.data = testing_support::read_file(paths[i]);
      e.method = 95;
      // Only the few large entries get threads of their own: each costs
      // some 170 MiB at preset 6.
      std::uint32_t threads = e.data.size() > 2 * block_size ? 4 : 1;
      e.compressed =
          blocks ? zip_test::xz_blocks(e.data, block_size, 6, threads) : zip_test::xz(e.data, 6);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    pool.emplace_back(work);
  for (auto& t : pool) t.join();
  zip_test::Writer w(archive);
  for (auto& e : entries) {
    w.add(e);
    e = {};
  }
  w.finish();
}

// A count given on the command line, or `fallback` when there is none.
std::optional<std::size_t> count_of(int argc, char** argv, int at, std::size_t fallback) {
  if (argc <= at) return fallback;
  std::size_t count = 0;
  std::string_view text = argv[at];
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto count = [&](int at, std::size_t fallback) {
    return count_of(argc, argv, at, fallback);
  };
  if (mode == "tree" && (argc == 3 || argc == 4) && count(3, 100)) {
    make_tree(argv[2], *count(3, 100));
  } else if (mode == "tiny" && (argc == 3 || argc == 4) && count(3, 100'000)) {
    make_small_files(argv[2], *count(3, 100'000), 0, 4096, 1000, 3);
  } else if (mode == "chunks" && argc == 4 && count(3, 0)) {
    make_small_files(argv[2], *count(3, 0), 16u << 10, (256u << 10) - 1024, 100, 5);
  } else if (mode == "xz" && (argc == 4 || argc == 5) && count(4, XZ_BLOCK_SIZE >> 20)) {
    make_xz_archive(argv[2], argv[3], true, std::uint64_t{*count(4, XZ_BLOCK_SIZE >> 20)} << 20);
  } else if (mode == "xz1" && argc == 4) {
    make_xz_archive(argv[2], argv[3], false, XZ_BLOCK_SIZE);
  } else {
    std::cerr << "usage: bench_extract_data tree DIR [PERCENT] | tiny DIR [FILES] | chunks DIR "
                 "FILES | xz DIR ARCHIVE [MIB] | xz1 DIR ARCHIVE\n";
    return 2;
  }
  return 0;
}

// bench_extract_data tree DIR         writes a build of about 1 GiB
// bench_extract_data xz DIR ARCHIVE   zips DIR with XZ entries (preset 6) as
//                                     multi-threaded encoders write them
// bench_extract_data xz1 DIR ARCHIVE  the same with one block per entry
// bench_extract_data tiny DIR         writes 100,000 files of 0-4 KiB
//
// The build: about 2,000 small text files (scripts, configs, shaders),
// 300 medium files, half compressible and half random (textures, sounds),
// and four large packs. The tiny tree is what a build of many small
// scripts and configs would be, in 100 directories. Everything comes from
// fixed seeds.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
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

void make_tree(const fs::path& root) {
  TextMaker text(1);
  std::mt19937 rng(2);
  for (int i = 0; i < 2000; ++i) {
    std::size_t size = 512 + rng() % (std::size_t{16} * 1024);
    put(root / "scripts" / ("module" + std::to_string(i % 40)) /
            ("file" + std::to_string(i) + ".lua"),
        text.make(size));
  }
  for (int i = 0; i < 300; ++i) {
    std::size_t size =
        std::size_t{256} * 1024 + rng() % (std::size_t{4} * 1024 * 1024 - std::size_t{256} * 1024);
    bool compressible = i % 2 == 0;
    put(root / "assets" / (compressible ? "meshes" : "textures") /
            ("asset" + std::to_string(i) + ".bin"),
        compressible ? text.make(size) : random_data(size, 100 + i));
  }
  put(root / "paks" / "levels.pak", text.make(160u << 20));
  put(root / "paks" / "audio.pak", random_data(96u << 20, 7));
  std::string mixed = text.make(32u << 20) + random_data(32u << 20, 8);
  put(root / "paks" / "mixed.pak", mixed);
  put(root / "Korrin", random_data(48u << 20, 9));
}

void make_tiny_tree(const fs::path& root) {
  TextMaker text(3);
  std::mt19937 rng(4);
  for (int dir = 0; dir < 100; ++dir) {
    fs::path parent = root / ("dir" + std::to_string(dir));
    fs::create_directories(parent);
    for (int i = 0; i < 1000; ++i) {
      testing_support::write_file(parent / ("file" + std::to_string(i) + ".cfg"),
                                  text.make(rng() % 4097));
    }
  }
}

// A new block every three dictionaries (8 MiB at preset 6), as the xz
// tool's multi-threaded mode cuts them.
constexpr std::uint64_t XZ_BLOCK_SIZE = 24u << 20;

// Entries compressed on every core, written in directory order; in blocks
// or each as a single block.
void make_xz_archive(const fs::path& root, const fs::path& archive, bool blocks) {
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
      std::uint32_t threads = e.data.size() > 2 * XZ_BLOCK_SIZE ? 4 : 1;
      e.compressed =
          blocks ? zip_test::xz_blocks(e.data, XZ_BLOCK_SIZE, 6, threads) : zip_test::xz(e.data, 6);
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tree" && argc == 3) {
    make_tree(argv[2]);
  } else if (mode == "tiny" && argc == 3) {
    make_tiny_tree(argv[2]);
  } else if ((mode == "xz" || mode == "xz1") && argc == 4) {
    make_xz_archive(argv[2], argv[3], mode == "xz");
  } else {
    std::cerr << "usage: bench_extract_data tree DIR | tiny DIR | xz DIR ARCHIVE | xz1 DIR "
                 "ARCHIVE\n";
    return 2;
  }
  return 0;
}

// Writes the demo build's level data: tile maps and height fields that
// compress well, and texture and sound banks of noise that do not, so the
// archive holds both deflated and stored entries. The output is the same on
// every run.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A splitmix64 generator: the state moves by a fixed odd step, so it passes through all 2^64
// values before it repeats, and the mixing in next() makes neighbouring seeds such as 1 and 2 give
// unrelated streams. The seed alone decides the stream.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

using Fill = std::function<void(std::string& block, Noise& noise)>;

// Calls `fill` for block after block until `size` bytes are out and cuts the last block to fit. A
// `fill` must leave at least one byte in the block, or `done` never moves. An error from
// create_directories is dropped because opening the file then fails and is reported below.
bool write(const fs::path& path, std::size_t size, std::uint64_t seed, const Fill& fill) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Noise noise(seed);
  std::string block;
  for (std::size_t done = 0; out && done < size;) {
    block.clear();
    fill(block, noise);
    const std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  // Closing flushes what is still buffered, so a disk that fills up at the very end also shows in
  // the test below.
  out.close();
  if (!out) std::fprintf(stderr, "korrin-make-levels: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

// Rows of tiles in long runs, like a hand-drawn map.
void tile_rows(std::string& block, Noise& noise) {
  static constexpr char TILES[] = "..,,~~##^^TT==";
  for (int row = 0; row < 64; ++row) {
    for (int col = 0; col < 255;) {
      const auto value = noise.next();
      const char tile = TILES[value % (sizeof(TILES) - 1)];
      // Bits above the low eight pick the length, 4 to 31 columns. The last run of a row is cut at
      // column 255, so a row with its newline is 256 bytes.
      const int run = 4 + static_cast<int>((value >> 8) % 28);
      for (int i = 0; i < run && col < 255; ++i, ++col) block.push_back(tile);
    }
    block.push_back('\n');
  }
}

// 16-bit heights that wander slowly.
Fill heights() {
  // The height lives in the closure and carries on from block to block; each call of heights()
  // starts a new walk at 2000.
  return [height = std::int32_t{2000}](std::string& block, Noise& noise) mutable {
    for (int i = 0; i < 4096; ++i) {
      height += static_cast<std::int32_t>(noise.next() % 5) - 2;
      // Low byte first, whatever the machine's byte order: 2000 is 0x07d0 and is written as d0 07.
      block.push_back(static_cast<char>(height & 0xff));
      block.push_back(static_cast<char>((height >> 8) & 0xff));
    }
  };
}

void random_bytes(std::string& block, Noise& noise) {
  for (int i = 0; i < 8192; ++i) {
    const auto value = noise.next();
    block.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korrin-make-levels OUT_DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  constexpr std::size_t MI_B = std::size_t{1024} * 1024;
  bool ok = true;
  // Each file takes the next seed, so forest uses 1 to 3 and caves 4 to 6. Adding or moving a file
  // changes the contents of those after it. Once a write fails, `ok &&` skips the remaining ones.
  std::uint64_t seed = 1;
  for (const char* world : {"forest", "caves", "ridge"}) {
    const fs::path dir = out / "levels" / world;
    ok = ok && write(dir / "map_01.txt", 3 * MI_B / 2, seed++, tile_rows);
    ok = ok && write(dir / "map_02.txt", 3 * MI_B / 2, seed++, tile_rows);
    ok = ok && write(dir / "height.bin", 2 * MI_B, seed++, heights());
  }
  for (const char* name : {"grass", "rock", "water", "bark", "sky", "sand"}) {
    ok = ok &&
         write(out / "textures" / (std::string(name) + ".tex"), 5 * MI_B / 2, seed++, random_bytes);
  }
  for (const char* name : {"theme", "wind", "steps"}) {
    ok = ok && write(out / "audio" / (std::string(name) + ".ogg"), 2 * MI_B, seed++, random_bytes);
  }
  const std::string readme = "Generated level data of the Korrin demo build.\n";
  ok = ok && write(out / "levels" / "README.txt", readme.size(), 0,
                   [&readme](std::string& block, Noise&) { block = readme; });
  return ok ? 0 : 1;
}

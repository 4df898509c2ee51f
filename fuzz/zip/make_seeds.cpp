// Writes the fuzzer's seed corpus: small archives of every method and of
// the directory layouts the reader knows.

#include <filesystem>
#include <iostream>
#include <string>

#include "common/zip_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_zip_seeds DIRECTORY\n";
    return 2;
  }
  namespace fs = std::filesystem;
  using zip_test::Entry;
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::string text;
  for (int i = 0; text.size() < 3000; ++i)
    text += "level " + std::to_string(i % 37) + " mesh texture\n";
  std::string mixed = text;
  for (int i = 0; i < 500; ++i) mixed += static_cast<char>((i * 7919) & 0xFF);

  for (std::uint16_t method : {0, 8, 12, 14, 93, 95}) {
    zip_test::write_archive(
        dir / ("method-" + std::to_string(method) + ".zip"),
        {{.name = "dir/", .method = 0}, {.name = "dir/file.txt", .data = mixed, .method = method}});
  }
  // A deflate stream without matches of length 258 is also a valid
  // deflate64 stream, which gives that decoder a start.
  zip_test::write_archive(
      dir / "method-9.zip",
      {{.name = "d64.txt", .data = text, .method = 9, .compressed = zip_test::deflate_raw(text)}});
  zip_test::write_archive(
      dir / "lzma-no-marker.zip",
      {{.name = "l", .data = text, .method = 14, .compressed = zip_test::lzma_zip(text, false)}});
  zip_test::write_archive(dir / "zip64.zip",
                          {{.name = "a", .data = text, .method = 8, .zip64 = true},
                           {.name = "b", .data = "b", .data_descriptor = true, .zip64 = true}},
                          "comment", true);
  zip_test::write_archive(dir / "descriptors.zip",
                          {{.name = "caf\xC3\xA9",
                            .data = text,
                            .method = 8,
                            .flags = 1u << 11,
                            .data_descriptor = true},
                           {.name = "\x82t\x82", .data = "cp437"}},
                          "a trailing comment");
  // Unpacked on four threads, an XZ entry of several blocks behind a few
  // others is decoded block by block.
  std::string longer;
  while (longer.size() < 40000) longer += mixed;
  zip_test::write_archive(dir / "xz-blocks.zip",
                          {{.name = "a", .data = text, .method = 8},
                           {.name = "b", .data = text, .method = 95},
                           {.name = "c/blocks.txt",
                            .data = longer,
                            .method = 95,
                            .compressed = zip_test::xz_blocks(longer, 8192, 1)},
                           {.name = "d", .data = "after"}});
  zip_test::write_archive(dir / "empty.zip", {});
  return 0;
}

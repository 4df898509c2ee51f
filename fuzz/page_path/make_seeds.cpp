// Writes the seed corpus: the page's own requests and the awkward ones,
// each followed by a small table of keys.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  using namespace std::string_literals;
  const std::string table =
      "\0index.html\0assets/index-abc123.js\0guide/index.html\0docs.html\0caf\xC3\xA9.txt"s;
  const std::vector<std::string> requests = {
      "/",
      "",
      "/index.html",
      "/assets/index-abc123.js",
      "/assets/index-abc123.js/",
      "/%61ssets/index-abc123.%6As",
      "/guide/",
      "/docs",
      "//",
      "%2Fdocs.html",
      "/caf%C3%A9.txt",
      "/caf%E9.txt",
      "/%F0%9F%98%80%ED%A0%80%C0%AF%F4%90%80%80",
      "/caf%zz%4",
      "/%00",
      "/ICON.SVG",
      "/../../etc/passwd",
  };
  int n = 0;
  for (const auto& request : requests) {
    std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary) << request << table;
  }
  return 0;
}

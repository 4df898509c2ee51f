// Writes the seed corpus: valid records and their near misses.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::vector<std::string> seeds = {
      R"({"access":"a","refresh":"r"})",
      R"( {"refresh":"r\n","x":[1,{"y":null}],"access":"\u00e9"} )",
      R"({"access":"a","access":"b","refresh":"r"})",
      R"({"version":"1.0.0"})",
      R"({"version":1})",
      R"(["a","r"])",
      "\xEF\xBB\xBF{\"version\":\"1\"}",
      R"({"version":"1"} trailing)",
      R"({"access":"\ud83d\ude00","refresh":"\\\"\/"})",
  };
  int n = 0;
  for (const auto& seed : seeds) {
    // The temporary stream closes at the semicolon, so each file is complete before the next one
    // starts.
    std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary) << seed;
  }
  return 0;
}

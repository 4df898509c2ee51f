// bench_extract ARCHIVE DESTINATION: extract_zip as a command. It uses the
// processors it may run on, so `taskset` sets how many.

#include <iostream>

#include "local_state/extract.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " ARCHIVE DESTINATION\n";
    return 2;
  }
  auto result = launcher::install::extract_zip(argv[1], argv[2]);
  if (!result) {
    std::cerr << result.error() << '\n';
    return 1;
  }
  return 0;
}

// bench_extract ARCHIVE DESTINATION [BUFFER_SIZE]: extract_zip as a command,
// optionally with another copy buffer size than the product's.

#include <cstdlib>
#include <iostream>

#include "local_state/install.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: " << argv[0] << " ARCHIVE DESTINATION [BUFFER_SIZE]\n";
    return 2;
  }
  const std::size_t buffer_size =
      argc == 4 ? std::strtoull(argv[3], nullptr, 10) : launcher::install::kCopyBufferSize;
  if (buffer_size == 0) {
    std::cerr << "BUFFER_SIZE must be a positive number\n";
    return 2;
  }
  auto result = launcher::install::detail::extract_zip(argv[1], argv[2], buffer_size);
  if (!result) {
    std::cerr << result.error() << '\n';
    return 1;
  }
  return 0;
}

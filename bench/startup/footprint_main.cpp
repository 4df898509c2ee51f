// process-footprint PID: the memory of PID and every process below it, as
// one JSON line (see footprint.hpp for what each figure counts).

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "footprint.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: process-footprint PID\n");
    return 2;
  }
  const pid_t root = std::atoi(argv[1]);
  std::vector<pid_t> tree{root};
  std::ostringstream each;
  for (const footprint::Proc& p : footprint::descendants(root)) {
    tree.push_back(p.pid);
    each << (each.tellp() > 0 ? "," : "") << "{\"name\":\"" << p.name
         << "\",\"pss_kib\":" << footprint::pss_kib(p.pid) << "}";
  }
  const auto total = footprint::measure(tree);
  if (total.rss_kib == 0) {
    std::fprintf(stderr, "process-footprint: no process %d\n", root);
    return 1;
  }
  std::printf(
      "{\"rss_kib\":%ld,\"pss_kib\":%ld,\"alone_kib\":%ld,\"main_pss_kib\":%ld,\"helpers\":[%s]}\n",
      total.rss_kib, total.pss_kib, total.alone_kib, footprint::pss_kib(root), each.str().c_str());
  return 0;
}

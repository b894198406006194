// Fills a folder with sample files for the benchmarks run by scripts (bench/sshfs):
//
//   make_files FOLDER COUNT KIND...
//
// file i gets KIND number i modulo the kinds given: 0 pre-1.02 (to be
// converted), 1 already converted, 2 an ordinary object module, 3 an
// incorrect version, 4 no object module.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_files FOLDER COUNT KIND...\n");
    return 2;
  }
  std::vector<int> kinds;
  for (int i = 3; i < argc; ++i) kinds.push_back(std::atoi(argv[i]));
  haldrix::bench::fill_folder(argv[1], std::atoi(argv[2]), kinds);
  return 0;
}

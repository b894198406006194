// Measures what haldrix costs in one process. Generates its own data
// under a scratch folder and prints every figure beside its target. Its
// parts, by the names BENCH_ONLY takes:
//
//   files         20,000 files in one folder, and the same with --journal
//   walk          the record walk over 256 MiB, beside `cat`
//   calls         system calls per file, by outcome (strace)
//   memory        peak memory for 100,000 files and for one 1 GiB file
//   undo          peak memory of --undo over a journal of 100,000 entries
//   instructions  user-space instructions per file at -j1, beside the floor
//   deep-memory   peak memory over trees 5,000 and 10,000 folders deep
//
//   haldrix_bench HALDRIX_BINARY FLOOR_BINARY SCRATCH_FOLDER
//
// FLOOR_BINARY is bench/floor.c built: the least a program can do per file
// (list, sort, open, read, write, stamp, print). The system calls and
// instructions per file are counted at -j1, one file at a time
// (bench/jobs_bench.cc measures -j); the rest runs as the user runs it,
// with the default number of jobs. BENCH_QUICK counts instructions over
// fewer files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/omf_builder.h"

namespace {

using namespace haldrix::bench;
using haldrix::SCREEN_OBJECT_SIGNATURE;
using haldrix::testing::ObjectBuilder;

// "-j1" where the build takes it: the counts per file are of one file at a time.
std::vector<std::string> one_at_a_time;

// A file of about `size` bytes: a chain of records with bodies of 0 to
// `longest` bytes, then a pre-1.02 header record.
void write_chain(const fs::path& path, std::size_t size, unsigned longest = 255) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 random(42);
  std::vector<char> block;
  std::size_t written = 0;
  const unsigned char types[] = {0x88, 0x90, 0x96, 0x98, 0xA0};
  while (written < size) {
    block.clear();
    while (block.size() < (1 << 20)) {
      unsigned length = random() % (longest + 1);
      block.push_back(static_cast<char>(types[random() % 5]));
      block.push_back(static_cast<char>(length & 0xFF));
      block.push_back(static_cast<char>(length >> 8));
      block.insert(block.end(), length, '\x5A');
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    written += block.size();
  }
  Bytes header = ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'}).bytes();
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
}

// System calls by name from `strace -c -f` output.
std::map<std::string, long> syscall_counts(const std::string& summary_file) {
  std::map<std::string, long> counts;
  std::ifstream in(summary_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // "% time seconds usecs/call calls [errors] syscall"
    if (words.size() < 5 || words[0].find('.') == std::string::npos || words.back() == "total") continue;
    counts[words.back()] = std::stol(words[3]);
  }
  return counts;
}

std::map<std::string, long> traced_run(const std::string& haldrix, const fs::path& scratch, const std::string& pattern,
                                       const std::string& option = "") {
  fs::path summary = scratch / "strace.txt";
  std::vector<std::string> command{"strace", "-c", "-f", "-o", summary.string(), haldrix};
  command.insert(command.end(), one_at_a_time.begin(), one_at_a_time.end());
  command.push_back(pattern);
  if (!option.empty()) command.push_back(option);
  run(command, (scratch / "out.txt").string());
  return syscall_counts(summary.string());
}

// How user-space instructions are counted: by the processor's counter
// (perf stat -e instructions:u) where this machine gives it, else by
// callgrind.
bool perf_counts() {
  static const bool counts =
      std::system("perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9][0-9]*,,*instructions'") == 0;
  return counts;
}

// The user-space instructions a command executes.
long long instructions(const std::vector<std::string>& command, const fs::path& scratch) {
  fs::path log = scratch / "counted.txt";
  std::vector<std::string> counted;
  if (perf_counts()) {
    counted = {"perf", "stat", "-x", ",", "-e", "instructions:u", "-o", log.string(), "--"};
  } else {
    counted = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"};
  }
  counted.insert(counted.end(), command.begin(), command.end());
  run(counted, "/dev/null", perf_counts() ? "/dev/null" : log.string());
  std::ifstream in(log);
  std::string line;
  long long total = -1;
  while (std::getline(in, line)) {
    if (perf_counts()) {
      if (line.find("instructions") != std::string::npos && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        total = std::stoll(line);
      }
      continue;
    }
    std::size_t at = line.find("Collected :");
    if (at != std::string::npos) total = std::stoll(line.substr(at + 11));
  }
  return total;
}

// Instructions per file of `command` over a fresh folder of files of the
// kinds given: the difference between n and 4n files over 3n, so that
// start-up does not count.
double instructions_per_file(const std::string& program, bool pattern_apart, const std::vector<int>& kinds, int n,
                             const fs::path& scratch) {
  std::vector<std::string> command{program};
  if (!pattern_apart) command.insert(command.end(), one_at_a_time.begin(), one_at_a_time.end());
  long long counts[2];
  for (int i = 0; i < 2; ++i) {
    fs::path folder = scratch / ("counted" + std::to_string(i));
    fs::remove_all(folder);
    fill_folder(folder, i == 0 ? n : 4 * n, kinds);
    std::vector<std::string> counted = command;
    if (pattern_apart) counted.insert(counted.end(), {folder.string(), "*.obj"});
    else counted.push_back((folder / "*.obj").string());
    counts[i] = instructions(counted, scratch);
    fs::remove_all(folder);
  }
  return static_cast<double>(counts[1] - counts[0]) / (3.0 * n);
}

// Makes `depth` nested folders "d" below `top`, a call at a time.
void make_chain(const fs::path& top, int depth) {
  fs::create_directories(top);
  int at = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && at >= 0; ++i) {
    mkdirat(at, "d", 0755);
    int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
    close(at);
    at = next;
  }
  if (at >= 0) close(at);
}

}  // namespace

int main(int argc, char** argv) {
  Launcher::get().start();
  if (argc != 4) {
    std::fprintf(stderr, "usage: haldrix_bench HALDRIX_BINARY FLOOR_BINARY SCRATCH_FOLDER\n");
    return 2;
  }
  std::string haldrix = fs::absolute(argv[1]).string();
  std::string floor = fs::absolute(argv[2]).string();
  fs::path scratch = fs::absolute(argv[3]);
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  bool all_met = true;
  const Selection& selection = Selection::get();
  if (takes_jobs(haldrix)) one_at_a_time = {"-j1"};

  // 1. 20,000 files in one folder: half pre-1.02, a quarter converted, a
  // quarter ordinary; then the same with the undo journal, best of three.
  if (selection.wants("files")) {
    double plain = 1e9, journaled = 1e9;
    for (int i = 0; i < 3; ++i) {
      for (bool journal : {false, true}) {
        fs::path folder = scratch / "many";
        fs::remove_all(folder);
        fill_folder(folder, 20000, {0, 1, 0, 2});
        fs::remove(scratch / "run.journal");
        // The files just made are put on the disk first: else the journal's
        // first flush writes them out too (a journaling file system flushes
        // what was written before it), and that is the benchmark's cost.
        ::sync();
        std::vector<std::string> command{haldrix, (folder / "*.obj").string()};
        if (journal) command.push_back("--journal=" + (scratch / "run.journal").string());
        Measure m = run(command);
        (journal ? journaled : plain) = std::min(journal ? journaled : plain, m.wall_seconds);
        if (i == 0 && !journal) {
          std::printf("20,000 files in one folder%s: %.0f files/s, wall %.3f s, CPU %.3f s, peak memory %.1f MiB\n",
                      one_at_a_time.empty() ? "" : " (default -j)", 20000 / m.wall_seconds, m.wall_seconds,
                      m.cpu_seconds, m.peak_kib / 1024.0);
        }
      }
    }
    double ratio = journaled / plain;
    all_met &= target(ratio <= 1.3, "The same with --journal: %.3f s beside %.3f s, %.2fx (target <= 1.3x)", journaled,
                      plain, ratio);
    fs::remove_all(scratch / "many");
  }

  // 2. The walk over a 256 MiB chain of small records, beside cat; then the
  // worst case, records of length 0, three bytes each.
  for (unsigned longest : {255u, 0u}) {
    if (!selection.wants("walk")) break;
    fs::path chain = scratch / "chain.obj";
    write_chain(chain, 256u << 20, longest);
    double mib = static_cast<double>(fs::file_size(chain)) / (1 << 20);
    run({"cat", chain.string()});  // into the page cache for both
    double walk = 1e9, cat = 1e9;
    for (int i = 0; i < 5; ++i) {
      walk = std::min(walk, run({haldrix, "--dry-run", chain.string()}).wall_seconds);
      cat = std::min(cat, run({"cat", chain.string()}).wall_seconds);
    }
    double ratio = cat / walk;
    if (longest > 0) {
      all_met &= target(ratio >= 0.5,
                        "Walk over %.0f MiB of records of 3 to %u bytes: %.0f MiB/s; cat: %.0f MiB/s; walk/cat = %.2f"
                        " (target >= 0.50)",
                        mib, longest + 3, mib / walk, mib / cat, ratio);
    } else {
      std::printf("Walk over %.0f MiB of empty records, 3 bytes each (the worst case): %.0f MiB/s, %.0f million records/s; walk/cat = %.2f\n",
                  mib, mib / walk, mib * (1 << 20) / 3 / walk / 1e6, ratio);
    }
    fs::remove(chain);
  }

  // 3. System calls per file by outcome, beyond the directory read and the output.
  if (selection.wants("calls")) {
    fs::path empty = scratch / "empty";
    fs::create_directories(empty);
    std::map<std::string, long> base = traced_run(haldrix, scratch, (empty / "*.obj").string());
    std::printf("System calls per file (1,000 files of each outcome; beyond the directory read and output):\n");
    for (int kind = 0; kind < 5; ++kind) {
      fs::path folder = scratch / ("kind" + std::to_string(kind));
      fill_folder(folder, 1000, {kind});
      std::map<std::string, long> counts = traced_run(haldrix, scratch, (folder / "*.obj").string());
      double per_file = 0;
      std::string by_kind;
      for (const auto& [name, calls] : counts) {
        // The directory read (getdents64, and the memory its list of
        // names grows into) and the output are shared by all files.
        if (name == "getdents64" || name == "write" || name == "brk" || name == "mmap" || name == "munmap") {
          continue;
        }
        long beyond = calls - (base.count(name) ? base[name] : 0);
        if (beyond <= 0) continue;
        per_file += beyond / 1000.0;
        char part[64];
        std::snprintf(part, sizeof part, " %s %.2f", name.c_str(), beyond / 1000.0);
        by_kind += part;
      }
      double most = kind == 0 ? 6 : 4;
      all_met &= target(per_file <= most, "  %-20s %.2f per file (target <= %.0f):%s", KIND_NAMES[kind], per_file, most,
                        by_kind.c_str());
      if (kind == 0) {
        fs::remove_all(folder);
        fill_folder(folder, 1000, {kind});
        fs::path journal = scratch / "calls.journal";
        fs::remove(journal);
        std::map<std::string, long> with = traced_run(haldrix, scratch, (folder / "*.obj").string(), "--journal=" + journal.string());
        double extra_writes = (with["write"] - counts["write"]) / 1000.0;
        long syncs = with["fsync"];
        all_met &= target(extra_writes <= 1.01 && syncs == 1,
                          "  with --journal: %.2f more write per converted file, %ld fsync per run (target <= 1 and 1)",
                          extra_writes, syncs);
        long writes = counts["write"];
        all_met &= target(writes < 100,
                          "  standard output: %ld write calls for the banner and 1,000 report lines (target: blocks, not"
                          " a call per line)",
                          writes);
      }
    }
  }

  // 4. Peak memory: 100,000 matched files, and one 1 GiB file.
  if (selection.wants("memory")) {
    fs::path folder = scratch / "hundred-thousand";
    fill_folder(folder, 100000, {1, 2});
    Measure m = run({haldrix, (folder / "*.obj").string()});
    double mib = m.peak_kib / 1024.0;
    all_met &= target(mib < 32, "Peak memory for 100,000 matched files: %.1f MiB (target < 32 MiB)", mib);
    fs::remove_all(folder);

    fs::path big = scratch / "big.obj";
    write_chain(big, 1u << 30);
    m = run({haldrix, big.string()});
    mib = m.peak_kib / 1024.0;
    all_met &= target(mib < 8, "Peak memory for one 1 GiB file: %.1f MiB, walked in %.2f s (target < 8 MiB)", mib,
                      m.wall_seconds);
  }

  // 4b. Peak memory of --undo over the journal of a run that converted 100,000 files.
  if (selection.wants("undo")) {
    fs::path folder = scratch / "hundred-thousand";
    fill_folder(folder, 100000, {0});
    fs::path journal = scratch / "hundred-thousand.journal";
    fs::remove(journal);
    run({haldrix, "-q", "--journal=" + journal.string(), (folder / "*.obj").string()});
    Measure m = run({haldrix, "-q", "--summary", "--undo=" + journal.string()});
    double mib = m.peak_kib / 1024.0;
    std::printf("Peak memory of --undo over 100,000 entries (a %.1f MiB journal): %.1f MiB, in %.2f s (target < 16 MiB)",
                static_cast<double>(fs::file_size(journal)) / (1 << 20), mib, m.wall_seconds);
    verdict(mib < 16);
    all_met &= mib < 16;
    fs::remove_all(folder);
    fs::remove(journal);
  }


  // 5. User-space instructions per file at -j1, beside the floor program's:
  // over files to convert (the target), then over the mixed folder.
  if (!selection.wants("instructions")) {
  } else if (perf_counts() || std::system("valgrind --version >/dev/null 2>&1") == 0) {
    const char* counter = perf_counts() ? "perf stat -e instructions:u" : "callgrind";
    int n = selection.quick ? 1000 : 2000;
    double ours = instructions_per_file(haldrix, false, {0}, n, scratch);
    double least = instructions_per_file(floor, true, {0}, n, scratch);
    all_met &= target(ours <= least,
                      "User-space instructions per converted file, -j1 (%s, %d and %d files): %.0f; the floor"
                      " program: %.0f; %.2fx (target <= 1x)",
                      counter, n, 4 * n, ours, least, ours / least);
    if (!selection.quick) {
      ours = instructions_per_file(haldrix, false, {0, 1, 0, 2}, n, scratch);
      least = instructions_per_file(floor, true, {0, 1, 0, 2}, n, scratch);
      std::printf("  the same over the mixed folder (half to convert, a quarter converted, a quarter ordinary): %.0f;"
                  " the floor program: %.0f; %.2fx\n",
                  ours, least, ours / least);
    }
  } else {
    std::printf("User-space instructions per file: neither perf's counter nor valgrind is here\n");
  }

  // 6. Peak memory over deep trees: it grows with the depth, not faster.
  if (selection.wants("deep-memory")) {
    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    int deepest = files.rlim_max == RLIM_INFINITY || files.rlim_max > 10100 ? 10000 : static_cast<int>(files.rlim_max) - 100;
    double peak[2];
    for (int i = 0; i < 2; ++i) {
      fs::path tree = scratch / "deep";
      make_chain(tree, deepest / (2 - i));
      peak[i] = run({haldrix, "-r", "-n", (tree / "*.obj").string()}).peak_kib / 1024.0;
      run({"rm", "-rf", tree.string()});
    }
    all_met &= target(peak[1] <= 2 * peak[0] + 1,
                      "Peak memory for trees %d and %d folders deep: %.1f and %.1f MiB (target: twice the depth, at"
                      " most twice the memory)",
                      deepest / 2, deepest, peak[0], peak[1]);
  }

  fs::remove_all(scratch);
  print_summary("One process");
  return all_met ? 0 : 1;
}

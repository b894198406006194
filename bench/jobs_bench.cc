// Measures what -j N buys and costs: the speed-up over -j1 on a file
// system whose every call waits (bench/latency_shim.c, preloaded, adds
// the wait), beside the ceiling of bench/parallel_floor.c at the same N;
// the speed-up on a warm local folder, and that no N is slower than -j1
// there, down to folders of 1 and 10 files; names that name no file in a
// large folder; and the peak memory at -j16 beside -j1. Each run's report
// and the files it leaves are compared with those of -j1. Every figure is
// printed beside its target.
//
//   jobs_bench HALDRIX_BINARY PARALLEL_FLOOR_BINARY LATENCY_SHIM SCRATCH_FOLDER
//
// BENCH_SCALE (default 1) scales the numbers of files, for a quick run on
// a slow machine (the targets are for the full numbers); BENCH_LATENCY_US
// (default 200) is the wait per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace haldrix::bench;

const int JOBS[] = {1, 2, 4, 8, 16, 32};
const std::vector<int> MIX = {0, 1, 0, 2};  // half pre-1.02, a quarter converted, a quarter ordinary

bool with_jobs = false;  // the binary takes -j; without it every run is one file at a time

std::vector<std::string> haldrix_command(const std::string& haldrix, int jobs, std::vector<std::string> rest) {
  std::vector<std::string> command{haldrix};
  if (with_jobs) command.push_back("-j" + std::to_string(jobs));
  command.insert(command.end(), rest.begin(), rest.end());
  return command;
}

// Puts back the bytes of the files that a run converts (kind 0), in place:
// the folder is then as fill_folder() made it, and stays in the page cache.
void refresh_folder(const fs::path& folder, int count, const std::vector<int>& kinds) {
  static const Bytes old = sample(0);
  for (int i = 0; i < count; ++i) {
    if (kinds[static_cast<std::size_t>(i) % kinds.size()] != 0) continue;
    int fd = open((folder / file_name(i)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, old.data(), old.size(), 0) != static_cast<ssize_t>(old.size())) {
      std::fprintf(stderr, "jobs_bench: cannot refresh %s\n", (folder / file_name(i)).c_str());
      std::exit(1);
    }
    close(fd);
  }
}

// A folder of `count` files, or a tree of `folders` folders of `count`
// files each (folders == 0: the files in `top` itself).
struct Data {
  fs::path top;
  int folders = 0;
  int count = 0;

  void make() const {
    fs::remove_all(top);
    if (folders == 0) fill_folder(top, count, MIX);
    for (int f = 0; f < folders; ++f) fill_folder(folder(f), count, MIX);
  }
  void refresh() const {
    if (folders == 0) refresh_folder(top, count, MIX);
    for (int f = 0; f < folders; ++f) refresh_folder(folder(f), count, MIX);
  }
  fs::path folder(int f) const {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", f);
    return top / name;
  }
  int files() const { return folders == 0 ? count : folders * count; }
};

// Every file below a folder: its bytes' hash and its last-write time.
using Snapshot = std::map<std::string, std::pair<std::uint64_t, std::int64_t>>;

Snapshot snapshot(const fs::path& top) {
  Snapshot files;
  std::vector<char> bytes;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    files[entry.path().string()] = {hash, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
  }
  return files;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What differs between a run's report and files and those of -j1; empty if nothing.
struct Check {
  std::string report_j1;
  Snapshot files_j1;
  std::vector<std::string> faults;

  // Compares a run at `jobs` (its report in `out`; `before` the files before it).
  void compare(int jobs, const fs::path& out, const Snapshot& before, const Snapshot& after) {
    std::string report = read_text(out);
    std::string at = "-j" + std::to_string(jobs) + ": ";
    int moved = 0;
    for (const auto& [name, file] : after) {
      auto was = before.find(name);
      if (was != before.end() && was->second.second != file.second) ++moved;
    }
    if (moved > 0) faults.push_back(at + std::to_string(moved) + " files' last-write times changed");
    if (jobs == 1) {
      report_j1 = report;
      files_j1 = after;
      return;
    }
    if (report != report_j1) {
      std::istringstream a(report_j1), b(report);
      std::string line_a, line_b;
      int line = 1;
      while (std::getline(a, line_a) && std::getline(b, line_b) && line_a == line_b) ++line;
      faults.push_back(at + "the report differs from -j1's from line " + std::to_string(line) + ": '" + line_b +
                       "' where -j1 has '" + line_a + "'");
    }
    int differ = 0;
    for (const auto& [name, file] : after) {
      auto j1 = files_j1.find(name);
      if (j1 == files_j1.end() || j1->second.first != file.first) ++differ;
    }
    if (differ > 0 || after.size() != files_j1.size()) {
      faults.push_back(at + std::to_string(differ) + " files' bytes differ from those -j1 leaves");
    }
  }

  void print() const {
    if (faults.empty()) {
      std::printf("  every report and every file as with -j1; no last-write time moved\n");
      return;
    }
    for (const std::string& fault : faults) std::printf("  DIFFERS %s\n", fault.c_str());
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Best {
  double wall = 1e9;
  long peak_kib = 0;
  void add(const Measure& m) {
    wall = std::min(wall, m.wall_seconds);
    peak_kib = std::max(peak_kib, m.peak_kib);
  }
};

// haldrix at each N over `data`, with `options`, beside the parallel floor
// (if given), best of `rounds`, fresh data before each run.
struct Series {
  std::map<int, Best> tool, floor;
  Check check;
};

Series measure(const std::string& haldrix, const std::string& floor, const Data& data, bool recursive, int rounds,
               const RunOptions& options, const fs::path& scratch) {
  Series series;
  fs::path out = scratch / "report.txt";
  std::vector<std::string> rest;
  if (recursive) rest.push_back("-r");
  rest.push_back((data.top / "*.obj").string());
  for (int round = 0; round < rounds; ++round) {
    for (int jobs : JOBS) {
      data.refresh();
      Snapshot before;
      if (round == 0) before = snapshot(data.top);
      Measure m = run(haldrix_command(haldrix, jobs, rest), out.string(), "/dev/null", options);
      if (m.status != 0) series.check.faults.push_back("-j" + std::to_string(jobs) + ": status " + std::to_string(m.status));
      series.tool[jobs].add(m);
      if (round == 0) series.check.compare(jobs, out, before, snapshot(data.top));
      if (!floor.empty()) {
        data.refresh();
        std::vector<std::string> command{floor, std::to_string(jobs), data.top.string(), "*.obj"};
        if (recursive) command.push_back("-r");
        series.floor[jobs].add(run(command, "/dev/null", "/dev/null", options));
      }
    }
  }
  return series;
}

void print_series(const Series& series, int files, bool with_floor) {
  double one = series.tool.at(1).wall;
  std::printf("  %4s %9s %9s %9s", "N", "wall s", "speed-up", "peak MiB");
  if (with_floor) std::printf(" %12s %14s %16s", "floor wall s", "floor speed-up", "of floor's speed-up");
  std::printf("\n");
  for (int jobs : JOBS) {
    const Best& t = series.tool.at(jobs);
    std::printf("  %4d %9.3f %8.2fx %9.1f", jobs, t.wall, one / t.wall, t.peak_kib / 1024.0);
    if (with_floor) {
      const Best& f = series.floor.at(jobs);
      double floor_speed_up = series.floor.at(1).wall / f.wall;
      std::printf(" %12.3f %13.2fx %15.0f%%", f.wall, floor_speed_up, 100 * (one / t.wall) / floor_speed_up);
    }
    std::printf("\n");
  }
  std::printf("  (%d files; -j1 %.0f files/s)\n", files, files / one);
}

int scaled(int count, double scale, int least) { return std::max(least, static_cast<int>(std::lround(count * scale))); }

}  // namespace

int main(int argc, char** argv) {
  Launcher::get().start();
  if (argc != 5) {
    std::fprintf(stderr, "usage: jobs_bench HALDRIX_BINARY PARALLEL_FLOOR_BINARY LATENCY_SHIM SCRATCH_FOLDER\n");
    return 2;
  }
  std::string haldrix = fs::absolute(argv[1]).string();
  std::string floor = fs::absolute(argv[2]).string();
  std::string shim = fs::absolute(argv[3]).string();
  fs::path scratch = fs::absolute(argv[4]);
  const char* scale_text = std::getenv("BENCH_SCALE");
  double scale = scale_text != nullptr ? std::atof(scale_text) : 1.0;
  if (!(scale > 0)) scale = 1.0;
  const char* latency_text = std::getenv("BENCH_LATENCY_US");
  std::string latency = latency_text != nullptr && *latency_text != '\0' ? latency_text : "200";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  bool all_met = true;
  with_jobs = takes_jobs(haldrix);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("-j: %ld CPUs online%s%s\n", cpus, scale != 1.0 ? "; BENCH_SCALE=" : "", scale != 1.0 ? scale_text : "");
  if (!with_jobs) std::printf("  THIS BUILD TAKES NO -j: every run below is one file at a time\n");

  RunOptions slow;
  slow.environment = {{"LD_PRELOAD", shim}, {"HALDRIX_LATENCY_US", latency}};
  slow.time_limit_seconds = 600;

  // 1. A folder of 2,000 files at 200 us per call.
  {
    Data data{scratch / "slow", 0, scaled(2000, scale, 100)};
    data.make();
    std::printf("%s us per file-system call (simulated), one folder: haldrix -jN and the parallel floor, best of 3\n",
                latency.c_str());
    Series series = measure(haldrix, floor, data, false, 3, slow, scratch);
    print_series(series, data.files(), true);
    series.check.print();
    double speed_up = series.tool.at(1).wall / series.tool.at(16).wall;
    std::printf("  -j16: %.2fx over -j1 (target >= 12x)", speed_up);
    verdict(speed_up >= 12);
    all_met &= speed_up >= 12 && series.check.faults.empty();
    fs::remove_all(data.top);
  }

  // 2. -r over 100 folders of 20 files at 200 us per call.
  {
    Data data{scratch / "slow-tree", scaled(100, scale, 10), 20};
    data.make();
    std::printf("%s us per call, -r over %d folders of %d files: best of 3\n", latency.c_str(), data.folders, data.count);
    Series series = measure(haldrix, floor, data, true, 3, slow, scratch);
    print_series(series, data.files(), true);
    series.check.print();
    double speed_up = series.tool.at(1).wall / series.tool.at(16).wall;
    std::printf("  -r -j16: %.2fx over -j1 (target >= 8x)", speed_up);
    verdict(speed_up >= 8);
    all_met &= speed_up >= 8 && series.check.faults.empty();
    fs::remove_all(data.top);
  }

  // 3. A warm local folder of 50,000 files; peak memory at -j16 beside -j1.
  Data large{scratch / "local", 0, scaled(50000, scale, 1000)};
  large.make();
  {
    std::printf("Warm local folder: haldrix -jN and the parallel floor, best of 5\n");
    Series series = measure(haldrix, floor, large, false, 5, {}, scratch);
    print_series(series, large.files(), true);
    series.check.print();
    double one = series.tool.at(1).wall;
    double speed_up = one / series.tool.at(16).wall;
    std::printf("  -j16: %.2fx over -j1 (target >= 3x)", speed_up);
    verdict(speed_up >= 3);
    all_met &= speed_up >= 3 && series.check.faults.empty();
    double slowest = 1e9;
    for (int jobs : JOBS) slowest = std::min(slowest, one / series.tool.at(jobs).wall);
    std::printf("  the least speed-up of any N: %.2fx (target: no N slower than -j1, >= 0.95x)", slowest);
    verdict(slowest >= 0.95);
    all_met &= slowest >= 0.95;
    double j1 = series.tool.at(1).peak_kib / 1024.0, j16 = series.tool.at(16).peak_kib / 1024.0;
    double allowed = 1.5 * j1 + 4;
    std::printf("  peak memory at -j16: %.1f MiB beside %.1f MiB at -j1 (target <= 1.5 x -j1 + 4 MiB = %.1f MiB)", j16, j1,
                allowed);
    verdict(j16 <= allowed);
    all_met &= j16 <= allowed;
  }

  // 4. Folders of 1 and 10 files: no N slower than -j1 (the median of runs taken in turn).
  for (int count : {1, 10}) {
    Data data{scratch / ("small" + std::to_string(count)), 0, count};
    data.make();
    const int runs = 101;
    std::map<int, std::vector<double>> walls;
    for (int i = 0; i < runs; ++i) {
      for (int jobs : JOBS) {
        data.refresh();
        walls[jobs].push_back(run(haldrix_command(haldrix, jobs, {(data.top / "*.obj").string()})).wall_seconds);
      }
    }
    double one = median(walls[1]);
    std::printf("Warm local folder of %d file%s, median of %d runs: -j1 %.2f ms; time beside -j1:", count,
                count == 1 ? "" : "s", runs, one * 1000);
    double worst = 0;
    for (int jobs : JOBS) {
      if (jobs == 1) continue;
      double ratio = median(walls[jobs]) / one;
      worst = std::max(worst, ratio);
      std::printf(" -j%d %.2f", jobs, ratio);
    }
    std::printf(" (target <= 1.05: no slower)");
    verdict(worst <= 1.05);
    all_met &= worst <= 1.05;
    fs::remove_all(data.top);
  }

  // 5. 2,000 names that name no file, through --files-from, in the folder of 50,000.
  {
    int names = scaled(2000, scale, 100);
    fs::path list = scratch / "missing.txt";
    {
      std::ofstream out(list);
      for (int i = 0; i < names; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m%06d.obj", i);
        out << (large.top / name).string() << '\n';
      }
    }
    RunOptions limited;
    limited.time_limit_seconds = 30;
    for (int jobs : {1, 16}) {
      fs::path err = scratch / "missing.err";
      Measure m = run(haldrix_command(haldrix, jobs, {"--files-from=" + list.string()}), "/dev/null", err.string(), limited);
      std::string said = read_text(err);
      long lines = std::count(said.begin(), said.end(), '\n');
      long missing = 0;
      for (std::size_t at = 0; (at = said.find("no such file", at)) != std::string::npos; ++at) ++missing;
      std::printf("%d names that name no file (--files-from) in a folder of %d, -j%d: %s%.2f s, %ld of %ld lines on"
                  " standard error say 'no such file', status %d (target <= 1 s)",
                  names, large.files(), jobs, m.timed_out ? "killed after " : "", m.wall_seconds, missing, lines,
                  m.status);
      bool met = !m.timed_out && m.wall_seconds <= 1 && missing == names && m.status == 1;
      verdict(met);
      all_met &= met;
    }
  }
  fs::remove_all(large.top);

  // 6. System calls per file at -j16, for what threads add (no target: -j1's are bench/haldrix_bench.cc's).
  if (with_jobs && std::system("strace -V >/dev/null 2>&1") == 0) {
    Data data{scratch / "traced", 0, 1000};
    fs::path summary = scratch / "strace.txt";
    std::printf("System calls per converted file at -j16 (strace -f, 1,000 files, beyond 0 files' run):");
    std::map<std::string, double> per_file;
    for (int count : {0, 1000}) {
      data.count = count;
      fs::remove_all(data.top);
      fs::create_directories(data.top);
      fill_folder(data.top, count, {0});
      std::vector<std::string> command{"strace", "-c", "-f", "-o", summary.string(), haldrix, "-j16",
                                       (data.top / "*.obj").string()};
      run(command);
      std::ifstream in(summary);
      for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() < 5 || words[0].find('.') == std::string::npos || words.back() == "total") continue;
        per_file[words.back()] += (count == 0 ? -1.0 : 1.0) * std::stol(words[3]) / 1000.0;
      }
    }
    double total = 0;
    for (const auto& [name, calls] : per_file) {
      if (calls < 0.005 || name == "getdents64") continue;
      total += calls;
      std::printf(" %s %.2f", name.c_str(), calls);
    }
    std::printf("; %.2f in all\n", total);
    fs::remove_all(data.top);
  }

  fs::remove_all(scratch);
  std::printf(all_met ? "Every -j target met.\n" : "Some -j targets missed.\n");
  return all_met ? 0 : 1;
}

// Measures what -j N buys and costs, each figure beside its target and
// beside bench/parallel_floor.c (the least a program can do with N
// threads) at the same N. Its parts, by the names BENCH_ONLY takes:
//
//   latency  200 us per file-system call (bench/latency_shim.c, preloaded):
//            one folder, and -r over a tree; -j16's speed-up over -j1
//   local    an idle machine, a warm local folder of 50,000 converted
//            files, -n: the default -j's speed-up over -j1; -j8 and -j16
//            beside the floor; no N slower than a smaller N, for N = 1, 2,
//            4, 8, ... up to the CPUs
//   tree     -r -n over a deep tree (1,000 levels of 10 files) and a wide
//            one (5,000 folders of 2): the default -j's speed-up over -j1
//   busy     every CPU kept busy by a spinning process: the default -j
//            beside -j1 over 50,000 converted files (-n) and over 20,000
//            files to convert
//   mixed    a warm local folder of 50,000 files to convert, converted and
//            ordinary: no N slower than -j1, and peak memory
//   small    folders of 1 and 10 files: no N slower than -j1
//   missing  2,000 names that name no file (--files-from)
//   thread-calls  system calls per converted file at -j16 (strace)
//   undo-latency  200 us per call: --undo of a journal of 2,000 upgrades
//            at -j1, -j8, -j16 and the default; the default's speed-up
//            over -j1
//
// Times are medians of runs taken in turn (the N interleaved, their order
// turned each round); each run starts from fresh files, and each report
// and each set of files is compared with those of -j1.
//
//   jobs_bench HALDRIX_BINARY PARALLEL_FLOOR_BINARY LATENCY_SHIM SCRATCH_FOLDER
//
// BENCH_SCALE (default 1; 0.2 with BENCH_QUICK) scales the numbers of
// files (the targets are for the full numbers); BENCH_QUICK also takes
// fewer rounds; BENCH_LATENCY_US (default 200) is the wait per call;
// BENCH_DEFAULT_JOBS (default: the CPUs, at most 8, as the tool's own
// default) is the number of threads of the floor beside the default -j.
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

const int DEFAULT = 0;                      // a number of jobs: no -j given, the tool's default
const std::vector<int> MIX = {0, 1, 0, 2};  // half pre-1.02, a quarter converted, a quarter ordinary
const std::vector<int> CONVERTED = {1};     // already converted
const std::vector<int> TO_CONVERT = {0};    // pre-1.02

bool with_jobs = false;  // the binary takes -j; without it every run is one file at a time
int default_threads = 8;  // the floor's threads beside the default -j

std::string jobs_name(int jobs) { return jobs == DEFAULT ? "default" : "-j" + std::to_string(jobs); }

std::vector<std::string> haldrix_command(const std::string& haldrix, int jobs, std::vector<std::string> rest) {
  std::vector<std::string> command{haldrix};
  if (with_jobs && jobs != DEFAULT) command.push_back("-j" + std::to_string(jobs));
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

// Folders of `count` files each, of the given kinds, below (or at) `top`.
struct Data {
  fs::path top;
  std::vector<fs::path> folders;
  int count = 0;
  std::vector<int> kinds = MIX;

  // `count` files in `top` itself.
  static Data flat(const fs::path& top, int count, const std::vector<int>& kinds) { return {top, {top}, count, kinds}; }
  // `folders` folders side by side in `top` (which holds no file), of `count` files each.
  static Data wide(const fs::path& top, int folders, int count, const std::vector<int>& kinds) {
    Data data{top, {}, count, kinds};
    for (int f = 0; f < folders; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "d%04d", f);
      data.folders.push_back(top / name);
    }
    return data;
  }
  // `levels` folders each in the one before ("top", "top/d", "top/d/d", ...), of `count` files each.
  static Data deep(const fs::path& top, int levels, int count, const std::vector<int>& kinds) {
    Data data{top, {}, count, kinds};
    fs::path at = top;
    for (int level = 0; level < levels; ++level, at /= "d") data.folders.push_back(at);
    return data;
  }

  void make() const {
    fs::remove_all(top);
    fs::create_directories(top);
    for (const fs::path& folder : folders) fill_folder(folder, count, kinds);
  }
  void refresh() const {
    if (std::find(kinds.begin(), kinds.end(), 0) == kinds.end()) return;
    for (const fs::path& folder : folders) refresh_folder(folder, count, kinds);
  }
  int files() const { return static_cast<int>(folders.size()) * count; }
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
    std::string at = jobs_name(jobs) + ": ";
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

  // Prints what differs, and keeps the verdict for the summary.
  bool print(const char* what) const {
    for (const std::string& fault : faults) std::printf("  DIFFERS %s\n", fault.c_str());
    return target(faults.empty(), "  %s: every report and every file as with -j1, no last-write time moved", what);
  }
};

// How haldrix and the floor are run over the data.
struct Way {
  bool recursive = false;
  bool dry_run = false;
  bool with_floor = true;
  RunOptions options;
};

// The times of haldrix (and of the floor, at as many threads) at each N.
struct Series {
  std::vector<int> jobs;
  std::map<int, std::vector<double>> tool, floor;
  std::map<int, long> peak_kib;
  Check check;

  double at(int n) const { return median(tool.at(n)); }
  double floor_at(int n) const { return median(floor.at(n)); }
  // How many times faster than -j1 N is.
  double speed_up(int n) const { return at(1) / at(n); }
  double floor_speed_up(int n) const { return floor_at(1) / floor_at(n); }
};

// haldrix at each N of `jobs` (which begins with 1) over `data`, beside
// the parallel floor; `rounds` rounds, the N taken in turn, their order
// turned by one each round; fresh data before each run; the first
// round's reports and files compared with -j1's.
Series measure(const std::string& haldrix, const std::string& floor, const Data& data, const std::vector<int>& jobs,
               const Way& way, int rounds, const fs::path& scratch) {
  Series series;
  series.jobs = jobs;
  fs::path out = scratch / "report.txt";
  std::vector<std::string> rest;
  if (way.recursive) rest.push_back("-r");
  if (way.dry_run) rest.push_back("-n");
  rest.push_back((data.top / "*.obj").string());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      int n = jobs[(i + static_cast<std::size_t>(round)) % jobs.size()];
      data.refresh();
      Snapshot before;
      if (round == 0) before = snapshot(data.top);
      Measure m = run(haldrix_command(haldrix, n, rest), out.string(), "/dev/null", way.options);
      if (m.status != 0) series.check.faults.push_back(jobs_name(n) + ": status " + std::to_string(m.status));
      series.tool[n].push_back(m.wall_seconds);
      series.peak_kib[n] = std::max(series.peak_kib[n], m.peak_kib);
      if (round == 0) series.check.compare(n, out, before, snapshot(data.top));
      if (way.with_floor) {
        data.refresh();
        int threads = n == DEFAULT ? default_threads : n;
        std::vector<std::string> command{floor, std::to_string(threads), data.top.string(), "*.obj"};
        if (way.recursive) command.push_back("-r");
        series.floor[n].push_back(run(command, "/dev/null", "/dev/null", way.options).wall_seconds);
      }
    }
  }
  return series;
}

void print_series(const Series& series, int files) {
  bool with_floor = !series.floor.empty();
  double one = series.at(1);
  std::printf("  %8s %9s %9s %9s", "N", "wall s", "speed-up", "peak MiB");
  if (with_floor) std::printf(" %12s %14s %15s", "floor wall s", "floor speed-up", "time / floor's");
  std::printf("\n");
  for (int n : series.jobs) {
    std::printf("  %8s %9.4f %8.2fx %9.1f", jobs_name(n).c_str(), series.at(n), one / series.at(n),
                series.peak_kib.at(n) / 1024.0);
    if (with_floor) {
      std::printf(" %12.4f %13.2fx %14.2fx", series.floor_at(n), series.floor_speed_up(n), series.at(n) / series.floor_at(n));
    }
    std::printf("\n");
  }
  std::printf("  (%d files; -j1 %.0f files/s%s)\n", files, files / one,
              with_floor ? ("; the floor beside the default at " + std::to_string(default_threads) + " threads").c_str() : "");
}

// Says so when the machine is not idle (a load average of 1 or more over
// the last minute), since the idle figures are then not what they say.
void note_load() {
  double load[1];
  if (getloadavg(load, 1) == 1 && load[0] >= 1) {
    std::printf("  (load average %.1f over the last minute: the machine may not be idle)\n", load[0]);
  }
}

int scaled(int count, double scale, int least) { return std::max(least, static_cast<int>(std::lround(count * scale))); }

// 1, 2, 4, 8, ... below `cpus`, then `cpus`.
std::vector<int> doublings_up_to(int cpus) {
  std::vector<int> jobs;
  for (int n = 1; n < cpus; n *= 2) jobs.push_back(n);
  jobs.push_back(cpus);
  return jobs;
}

// `jobs` with `more` added where not in it already.
std::vector<int> with(std::vector<int> jobs, std::initializer_list<int> more) {
  for (int n : more) {
    if (std::find(jobs.begin(), jobs.end(), n) == jobs.end()) jobs.push_back(n);
  }
  return jobs;
}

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
  const Selection& selection = Selection::get();
  const char* scale_text = std::getenv("BENCH_SCALE");
  double scale = scale_text != nullptr && *scale_text != '\0' ? std::atof(scale_text) : selection.quick ? 0.2 : 1.0;
  if (!(scale > 0)) scale = 1.0;
  const char* latency_text = std::getenv("BENCH_LATENCY_US");
  std::string latency = latency_text != nullptr && *latency_text != '\0' ? latency_text : "200";
  int cpus = cpu_count();
  default_threads = std::clamp(cpus, 1, 8);
  if (const char* text = std::getenv("BENCH_DEFAULT_JOBS"); text != nullptr && std::atoi(text) > 0) {
    default_threads = std::atoi(text);
  }
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  with_jobs = takes_jobs(haldrix);
  std::printf("-j: %d CPUs; the floor beside the default -j at %d threads; scale %g%s\n", cpus, default_threads, scale,
              selection.quick ? " (quick: fewer rounds)" : "");
  if (!with_jobs) std::printf("  THIS BUILD TAKES NO -j: every run below is one file at a time\n");

  // 1. At 200 us per call: a folder of 2,000 files, and -r over 100 folders of 20.
  if (selection.wants("latency")) {
    Way slow;
    slow.options.environment = {{"LD_PRELOAD", shim}, {"HALDRIX_LATENCY_US", latency}};
    slow.options.time_limit_seconds = 600;
    const std::vector<int> jobs = {1, 2, 4, 8, 16, 32, DEFAULT};
    int rounds = selection.rounds(3, 1);
    for (bool recursive : {false, true}) {
      Data data = recursive ? Data::wide(scratch / "slow-tree", scaled(100, scale, 10), 20, MIX)
                            : Data::flat(scratch / "slow", scaled(2000, scale, 100), MIX);
      data.make();
      slow.recursive = recursive;
      if (recursive) {
        std::printf("%s us per call (simulated), -r over %zu folders of %d files: median of %d\n", latency.c_str(),
                    data.folders.size(), data.count, rounds);
      } else {
        std::printf("%s us per file-system call (simulated), one folder: median of %d\n", latency.c_str(), rounds);
      }
      Series series = measure(haldrix, floor, data, jobs, slow, rounds, scratch);
      print_series(series, data.files());
      series.check.print(recursive ? "latency -r" : "latency");
      double wanted = recursive ? 8 : 12;
      target(series.speed_up(16) >= wanted, "  latency%s: -j16's speed-up over -j1 %.2fx (floor %.2fx; target >= %.0fx)",
             recursive ? " -r" : "", series.speed_up(16), series.floor_speed_up(16), wanted);
      fs::remove_all(data.top);
    }
  }

  // 2. An idle machine, a warm local folder of 50,000 converted files, -n.
  if (selection.wants("local")) {
    Data data = Data::flat(scratch / "local", scaled(50000, scale, 1000), CONVERTED);
    data.make();
    std::vector<int> up_to_cpus = doublings_up_to(cpus);
    std::vector<int> jobs = with(up_to_cpus, {16, 32, DEFAULT});
    Way way;
    way.dry_run = true;
    int rounds = selection.rounds(7, 3);
    std::printf("Idle machine, warm local folder of converted files, -n: median of %d\n", rounds);
    note_load();
    Series series = measure(haldrix, floor, data, jobs, way, rounds, scratch);
    print_series(series, data.files());
    series.check.print("local");
    target(series.speed_up(DEFAULT) >= 3, "  local: the default -j's speed-up over -j1 %.2fx (floor %.2fx; target >= 3x)",
           series.speed_up(DEFAULT), series.floor_speed_up(DEFAULT));
    for (int n : {8, 16}) {
      double ratio = series.at(n) / series.floor_at(n);
      target(ratio <= 1.5, "  local: -j%d %.4f s, %.2fx the floor's %.4f s at %d threads (target <= 1.5x)", n,
             series.at(n), ratio, series.floor_at(n), n);
    }
    // The worst N beside the fastest smaller N; 5% is taken for noise.
    double worst = 0;
    int worst_n = 1, worst_against = 1;
    for (std::size_t i = 1; i < up_to_cpus.size(); ++i) {
      int fastest = up_to_cpus[0];
      for (std::size_t j = 0; j < i; ++j) {
        if (series.at(up_to_cpus[j]) < series.at(fastest)) fastest = up_to_cpus[j];
      }
      double ratio = series.at(up_to_cpus[i]) / series.at(fastest);
      if (ratio > worst) worst = ratio, worst_n = up_to_cpus[i], worst_against = fastest;
    }
    target(worst <= 1.05, "  local: no N slower than a smaller N up to %d: the worst, -j%d, %.2fx -j%d's time (target <= 1.05x)",
           cpus, worst_n, worst, worst_against);
    fs::remove_all(data.top);
  }

  // 3. -r -n over a deep tree and a wide one, of converted files.
  if (selection.wants("tree")) {
    int rounds = selection.rounds(7, 3);
    Way way;
    way.recursive = true;
    way.dry_run = true;
    for (bool deep : {true, false}) {
      Data data = deep ? Data::deep(scratch / "deep", scaled(1000, scale, 10), 10, CONVERTED)
                       : Data::wide(scratch / "wide", scaled(5000, scale, 10), 2, CONVERTED);
      data.make();
      const char* what = deep ? "deep" : "wide";
      std::printf("-r -n over a %s tree: %zu folders %s of %d converted files, median of %d\n", what,
                  data.folders.size(), deep ? "each in the one before" : "side by side", data.count, rounds);
      note_load();
      Series series = measure(haldrix, floor, data, {1, DEFAULT}, way, rounds, scratch);
      print_series(series, data.files());
      series.check.print(deep ? "tree, deep" : "tree, wide");
      target(series.speed_up(DEFAULT) >= 1.5,
             "  tree, %s: the default -j's speed-up over -j1 %.2fx (floor %.2fx; target >= 1.5x)", what,
             series.speed_up(DEFAULT), series.floor_speed_up(DEFAULT));
      fs::remove_all(data.top);
    }
  }

  // 4. A busy machine: a spinning process on every CPU while haldrix runs.
  if (selection.wants("busy")) {
    int rounds = selection.rounds(11, 5);
    for (bool converted : {true, false}) {
      Data data = converted ? Data::flat(scratch / "busy-converted", scaled(50000, scale, 1000), CONVERTED)
                            : Data::flat(scratch / "busy-to-convert", scaled(20000, scale, 1000), TO_CONVERT);
      data.make();
      ::sync();
      Way way;
      way.dry_run = converted;
      const char* what = converted ? "converted files, -n" : "files to convert";
      std::printf("Busy machine (%d spinning processes), %s: median of %d\n", cpus, what, rounds);
      Series series;
      {
        Spinners spinning(cpus);
        series = measure(haldrix, floor, data, {1, DEFAULT}, way, rounds, scratch);
      }
      print_series(series, data.files());
      series.check.print(converted ? "busy, converted" : "busy, to convert");
      double ratio = series.at(DEFAULT) / series.at(1);
      target(ratio <= 1.1, "  busy, %d %s: the default -j %.2fx -j1's time (floor %.2fx; target <= 1.1x)", data.files(),
             what, ratio, series.floor_at(DEFAULT) / series.floor_at(1));
      fs::remove_all(data.top);
    }
  }

  // 5. A warm local folder of 50,000 files, mixed, converted by each run:
  // no N slower than -j1; peak memory at -j16 beside -j1.
  Data large = Data::flat(scratch / "mixed", scaled(50000, scale, 1000), MIX);
  if (selection.wants("mixed") || selection.wants("missing")) large.make();
  if (selection.wants("mixed")) {
    int rounds = selection.rounds(5, 3);
    std::printf("Warm local folder, mixed, each run converting: median of %d\n", rounds);
    Way way;
    Series series = measure(haldrix, floor, large, {1, 2, 4, 8, 16, 32, DEFAULT}, way, rounds, scratch);
    print_series(series, large.files());
    series.check.print("mixed");
    double slowest = 1e9;
    for (int n : series.jobs) slowest = std::min(slowest, series.speed_up(n));
    target(slowest >= 0.95, "  mixed: the least speed-up of any N %.2fx (target: no N slower than -j1, >= 0.95x)",
           slowest);
    double j1 = series.peak_kib.at(1) / 1024.0, j16 = series.peak_kib.at(16) / 1024.0;
    double allowed = 1.5 * j1 + 4;
    target(j16 <= allowed, "  mixed: peak memory at -j16 %.1f MiB beside %.1f MiB at -j1 (target <= 1.5 x -j1 + 4 MiB = %.1f MiB)",
           j16, j1, allowed);
  }

  // 6. Folders of 1 and 10 files: no N slower than -j1 (the median of runs taken in turn).
  if (selection.wants("small")) {
    for (int count : {1, 10}) {
      Data data = Data::flat(scratch / ("small" + std::to_string(count)), count, MIX);
      data.make();
      const int runs = selection.rounds(101, 21);
      const int jobs_list[] = {1, 2, 4, 8, 16, 32};
      std::map<int, std::vector<double>> walls;
      for (int i = 0; i < runs; ++i) {
        for (int jobs : jobs_list) {
          data.refresh();
          walls[jobs].push_back(run(haldrix_command(haldrix, jobs, {(data.top / "*.obj").string()})).wall_seconds);
        }
      }
      double one = median(walls[1]);
      std::printf("Warm local folder of %d file%s, median of %d runs: -j1 %.2f ms; time beside -j1:", count,
                  count == 1 ? "" : "s", runs, one * 1000);
      double worst = 0;
      for (int jobs : jobs_list) {
        if (jobs == 1) continue;
        double ratio = median(walls[jobs]) / one;
        worst = std::max(worst, ratio);
        std::printf(" -j%d %.2f", jobs, ratio);
      }
      std::printf("\n");
      target(worst <= 1.05, "  small, %d file%s: the slowest N %.2fx -j1's time (target <= 1.05: no slower)", count,
             count == 1 ? "" : "s", worst);
      fs::remove_all(data.top);
    }
  }

  // 7. 2,000 names that name no file, through --files-from, in the folder of 50,000.
  if (selection.wants("missing")) {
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
      bool met = !m.timed_out && m.wall_seconds <= 1 && missing == names && m.status == 1;
      target(met,
             "%d names that name no file (--files-from) in a folder of %d, -j%d: %s%.2f s, %ld of %ld lines on"
             " standard error say 'no such file', status %d (target <= 1 s)",
             names, large.files(), jobs, m.timed_out ? "killed after " : "", m.wall_seconds, missing, lines, m.status);
    }
  }
  fs::remove_all(large.top);

  // 8. System calls per file at -j16, for what threads add (no target: -j1's are bench/haldrix_bench.cc's).
  if (selection.wants("thread-calls") && with_jobs && std::system("strace -V >/dev/null 2>&1") == 0) {
    fs::path top = scratch / "traced";
    fs::path summary = scratch / "strace.txt";
    std::printf("System calls per converted file at -j16 (strace -f, 1,000 files, beyond 0 files' run):");
    std::map<std::string, double> per_file;
    for (int count : {0, 1000}) {
      fs::remove_all(top);
      fs::create_directories(top);
      fill_folder(top, count, {0});
      std::vector<std::string> command{"strace", "-c", "-f", "-o", summary.string(), haldrix, "-j16",
                                       (top / "*.obj").string()};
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
    fs::remove_all(top);
  }

  // 9. At 200 us per call: --undo of a journal of 2,000 upgrades. The
  // journal is written once, without the wait, and kept; before each undo
  // the files are converted again without a journal (in place, their times
  // kept, so the kept journal still tells them) and the journal copied back.
  if (selection.wants("undo-latency")) {
    Data data = Data::flat(scratch / "undo-slow", scaled(2000, scale, 100), TO_CONVERT);
    data.make();
    fs::path journal = scratch / "undo.journal", kept = scratch / "undo.journal.kept", out = scratch / "report.txt";
    std::vector<std::string> convert{haldrix, "-q", (data.top / "*.obj").string()};
    const Snapshot old = snapshot(data.top);
    std::vector<std::string> first = convert;
    first.push_back("--journal=" + journal.string());
    Measure journaled = run(first);
    fs::copy_file(journal, kept, fs::copy_options::overwrite_existing);
    const Snapshot converted = snapshot(data.top);
    RunOptions slow;
    slow.environment = {{"LD_PRELOAD", shim}, {"HALDRIX_LATENCY_US", latency}};
    slow.time_limit_seconds = 600;
    const std::vector<int> jobs = {1, 8, 16, DEFAULT};
    int rounds = selection.rounds(3, 1);
    const std::string all_restored =
        std::to_string(data.files()) + " files: " + std::to_string(data.files()) + " restored";
    std::printf("%s us per file-system call (simulated), --undo of a journal of %d upgrades: median of %d\n",
                latency.c_str(), data.files(), rounds);
    note_load();
    Series series;
    series.jobs = jobs;
    std::vector<std::string> unrestored;  // what any run left other than as before the journaled run
    if (journaled.status != 0) unrestored.push_back("the journaled run: status " + std::to_string(journaled.status));
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        int n = jobs[(i + static_cast<std::size_t>(round)) % jobs.size()];
        std::string at = jobs_name(n) + ", round " + std::to_string(round + 1) + ": ";
        Measure again = run(convert);
        if (again.status != 0 || snapshot(data.top) != converted) {
          unrestored.push_back(at + "the files could not be converted again as the journal tells them");
        }
        fs::copy_file(kept, journal, fs::copy_options::overwrite_existing);
        Measure m = run(haldrix_command(haldrix, n, {"-q", "--summary", "--undo=" + journal.string()}), out.string(),
                        "/dev/null", slow);
        if (m.status != 0 || m.timed_out) {
          unrestored.push_back(at + (m.timed_out ? "killed" : "status " + std::to_string(m.status)));
        }
        series.tool[n].push_back(m.wall_seconds);
        series.peak_kib[n] = std::max(series.peak_kib[n], m.peak_kib);
        std::string summary = read_text(out);  // its last line
        while (!summary.empty() && summary.back() == '\n') summary.pop_back();
        summary.erase(0, summary.rfind('\n') + 1);  // npos + 1 is 0: a report of one line is kept whole
        if (summary != all_restored) {
          unrestored.push_back(at + "the summary says '" + summary + "', not '" + all_restored + "'");
        }
        Snapshot after = snapshot(data.top);
        int differ = 0;
        for (const auto& [name, file] : old) {
          auto now = after.find(name);
          if (now == after.end() || now->second != file) ++differ;
        }
        if (differ > 0 || after.size() != old.size()) {
          unrestored.push_back(at + std::to_string(differ) +
                               " files hold other bytes or another time than before the journaled run");
        }
        // The first round's reports beside -j1's (which runs first).
        if (round == 0) series.check.compare(n, out, converted, after);
      }
    }
    print_series(series, data.files());
    series.check.print("undo-latency");
    for (const std::string& fault : unrestored) std::printf("  NOT RESTORED %s\n", fault.c_str());
    target(unrestored.empty(), "  undo-latency: every run says '%s', and leaves every file with its pre-1.02 bytes and time",
           all_restored.c_str());
    target(series.speed_up(DEFAULT) >= 5, "  undo-latency: the default -j's speed-up over -j1 %.2fx (target >= 5x)",
           series.speed_up(DEFAULT));
    fs::remove_all(data.top);
    fs::remove(journal);
    fs::remove(kept);
  }

  fs::remove_all(scratch);
  print_summary("-j");
  bool all_met = std::all_of(figures().begin(), figures().end(), [](const auto& figure) { return figure.second; });
  return all_met ? 0 : 1;
}

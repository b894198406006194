// What the benchmarks share: running a command and taking its cost, and
// the sample files they fill folders with.
#ifndef HALDRIX_BENCH_BENCH_SUPPORT_H_
#define HALDRIX_BENCH_BENCH_SUPPORT_H_

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/omf_builder.h"

namespace haldrix::bench {

namespace fs = std::filesystem;
using haldrix::testing::Bytes;

struct Measure {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  long peak_kib = 0;
  int status = -1;
  bool timed_out = false;
};

// Extra settings of a command's run: variables put in its environment,
// and the time after which it is killed (0: never).
struct RunOptions {
  std::vector<std::pair<std::string, std::string>> environment;
  double time_limit_seconds = 0;
};

// Runs a command with standard output to `out` and returns its cost, from
// this process.
inline Measure run_here(const std::vector<std::string>& command, const std::string& out, const std::string& err,
                        const RunOptions& options) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  Measure m;
  if (options.time_limit_seconds > 0) {
    for (;;) {
      pid_t ended = wait4(child, &status, WNOHANG, &usage);
      if (ended == child) break;
      double so_far = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (so_far > options.time_limit_seconds) {
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
        m.timed_out = true;
        break;
      }
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  } else {
    wait4(child, &status, 0, &usage);
  }
  m.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  m.peak_kib = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// A process forked at the start, while the benchmark is still small, that
// runs the commands: a child's peak memory (ru_maxrss) counts the memory
// of the process it was forked from, up to its exec, so forked from the
// benchmark itself, once it holds its lists of files, it would be the
// benchmark's.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher launcher;
    return launcher;
  }

  // Forks the launcher; to be called first thing in main().
  void start() {
    int requests[2], answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) return;
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      close(requests[1]);
      close(answers[0]);
      serve(requests[0], answers[1]);
      _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    to_ = requests[1];
    from_ = answers[0];
  }

  bool started() const { return to_ >= 0; }

  Measure run(const std::vector<std::string>& command, const std::string& out, const std::string& err,
              const RunOptions& options) {
    std::string request;
    put(request, command.size());
    for (const std::string& a : command) put(request, a);
    put(request, out);
    put(request, err);
    put(request, options.environment.size());
    for (const auto& [name, value] : options.environment) put(request, name), put(request, value);
    put(request, static_cast<std::size_t>(options.time_limit_seconds * 1000));
    Measure m;
    if (!write_all(to_, request.data(), request.size()) || !read_all(from_, &m, sizeof m)) {
      std::fprintf(stderr, "bench: the launcher is gone\n");
      std::exit(1);
    }
    return m;
  }

 private:
  static void put(std::string& to, std::size_t n) { to.append(reinterpret_cast<const char*>(&n), sizeof n); }
  static void put(std::string& to, const std::string& text) { put(to, text.size()), to += text; }

  static bool read_all(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
      ssize_t got = read(fd, at, size);
      if (got <= 0) return false;
      at += got, size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t put = write(fd, at, size);
      if (put <= 0) return false;
      at += put, size -= static_cast<std::size_t>(put);
    }
    return true;
  }
  static bool get(int fd, std::size_t* n) { return read_all(fd, n, sizeof *n); }
  static bool get(int fd, std::string* text) {
    std::size_t n = 0;
    if (!get(fd, &n)) return false;
    text->resize(n);
    return read_all(fd, text->data(), n);
  }

  static void serve(int in, int out) {
    for (;;) {
      std::size_t n = 0, limit = 0;
      if (!get(in, &n)) return;
      std::vector<std::string> command(n);
      for (std::string& a : command) get(in, &a);
      std::string to, err;
      get(in, &to), get(in, &err);
      RunOptions options;
      get(in, &n);
      options.environment.resize(n);
      for (auto& [name, value] : options.environment) get(in, &name), get(in, &value);
      if (!get(in, &limit)) return;
      options.time_limit_seconds = static_cast<double>(limit) / 1000;
      Measure m = run_here(command, to, err, options);
      if (!write_all(out, &m, sizeof m)) return;
    }
  }

  int to_ = -1, from_ = -1;
};

// Runs a command with standard output to `out` and returns its cost:
// through the launcher once started.
inline Measure run(const std::vector<std::string>& command, const std::string& out = "/dev/null",
                   const std::string& err = "/dev/null", const RunOptions& options = {}) {
  if (Launcher::get().started()) return Launcher::get().run(command, out, err, options);
  return run_here(command, out, err, options);
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sample of each kind: 0 pre-1.02 (to be converted), 1 already
// converted, 2 an ordinary object module, 3 an incorrect version, 4 a file
// that is no object module.
inline Bytes sample(int kind) {
  using haldrix::SCREEN_OBJECT_SIGNATURE;
  switch (kind) {
    case 0: return haldrix::testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'});
    case 1: return haldrix::testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 0});
    case 2: return haldrix::testing::sample_object_module();
    case 3: return haldrix::testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 3, 0, 'L'});
    default: return haldrix::testing::ObjectBuilder().text("A text file\n").bytes();
  }
}

inline const char* const KIND_NAMES[] = {"converted", "already converted", "not a Screen Object", "incorrect version",
                                         "unknown record"};

// The name of the i-th file of a filled folder.
inline std::string file_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "s%06d.obj", i);
  return name;
}

// Fills a folder with `count` files: kind i for the share given.
inline void fill_folder(const fs::path& folder, int count, const std::vector<int>& kinds) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    write_file(folder / file_name(i), sample(kinds[static_cast<std::size_t>(i) % kinds.size()]));
  }
}

// Whether the haldrix at `binary` takes -j (its help names --jobs).
inline bool takes_jobs(const std::string& binary) {
  std::string command = "'" + binary + "' --help 2>/dev/null";
  std::FILE* help = popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, help)) > 0;) text.append(block, got);
  pclose(help);
  return text.find("--jobs") != std::string::npos;
}

inline void verdict(bool met) { std::printf("  %s\n", met ? "[target met]" : "[TARGET MISSED]"); }

// The figures printed beside their targets so far, each with whether it
// was met, for the summary at the end.
inline std::vector<std::pair<std::string, bool>>& figures() {
  static std::vector<std::pair<std::string, bool>> all;
  return all;
}

// Prints a figure beside its target (the text, from printf's `format`),
// then whether the target was met, and keeps it for the summary; returns
// `met`.
__attribute__((format(printf, 2, 3))) inline bool target(bool met, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::printf("%s", text);
  verdict(met);
  figures().emplace_back(text, met);
  return met;
}

// Prints every figure kept by target(), and how many were met.
inline void print_summary(const char* what) {
  std::size_t met = 0;
  for (const auto& [text, was_met] : figures()) met += was_met;
  std::printf("%s: %zu of %zu targets met\n", what, met, figures().size());
  for (const auto& [text, was_met] : figures()) std::printf("  %-9s %s\n", was_met ? "met" : "NOT MET", text.c_str());
}

// Which parts of a benchmark run: BENCH_ONLY, a list of part names split
// by commas or spaces (all parts when unset or empty); BENCH_QUICK (set
// and not 0) asks each part for fewer rounds over fewer files.
struct Selection {
  std::vector<std::string> only;
  bool quick = false;

  static const Selection& get() {
    static const Selection selection = [] {
      Selection s;
      if (const char* text = std::getenv("BENCH_ONLY")) {
        std::string names = text;
        std::replace(names.begin(), names.end(), ',', ' ');
        std::istringstream in(names);
        for (std::string name; in >> name;) s.only.push_back(name);
      }
      const char* quick = std::getenv("BENCH_QUICK");
      s.quick = quick != nullptr && *quick != '\0' && std::string(quick) != "0";
      return s;
    }();
    return selection;
  }

  // Whether the part `name` is to run.
  bool wants(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }

  // `full` rounds, or `few` in a quick run.
  int rounds(int full, int few) const { return quick ? few : full; }
};

// The CPUs this process may run on, as nproc counts them.
inline int cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// The median of some values (0 if none).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A busy machine, as a shared runner is: while it lives, one process per
// CPU spins at the ordinary priority. Each dies with the benchmark, should
// the benchmark die first.
class Spinners {
 public:
  explicit Spinners(int count) {
    pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace haldrix::bench

#endif  // HALDRIX_BENCH_BENCH_SUPPORT_H_

// Runs the haldrix binary as a user would, and captures what it says.
#ifndef HALDRIX_TESTS_RUN_TOOL_H_
#define HALDRIX_TESTS_RUN_TOOL_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_files.h"

namespace haldrix::testing {

/// What one run of a command printed and how it ended.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

inline std::string text_of(const fs::path& path) {
  Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

/// How long one run of a command may take before the test fails.
inline constexpr int RUN_TIMEOUT_MS = 60 * 1000;

/// Runs `command` (a program and its arguments) in `cwd` with no standard
/// input and `environment` ("NAME=value") added; standard output goes to
/// `out_path` when given, else is captured.
inline RunResult run_command(const std::vector<std::string>& command, const fs::path& cwd,
                             const fs::path& out_path = {},
                             const std::vector<std::string>& environment = {}) {
  TempDir capture;
  fs::path out_file = out_path.empty() ? capture / "out" : out_path;
  fs::path err_file = capture / "err";
  pid_t child = ::fork();
  if (child == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only the three standard streams, whatever the test runner left open:
    // tests of the open-file limit count on what the run may still open.
    ::close_range(3, ~0U, 0);
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  RunResult result;
  if (child < 0) return result;
  // A run that hangs fails the test within a minute instead of holding it up.
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 5) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return result;
    if (waited_ms >= RUN_TIMEOUT_MS) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << command[0] << " did not end within " << RUN_TIMEOUT_MS / 1000 << " s";
      return result;
    }
    ::usleep(5000);
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out_path.empty()) result.out = text_of(out_file);
  result.err = text_of(err_file);
  return result;
}

/// The binary under test: HALDRIX_TEST_BINARY where set (to run the tests
/// against an older build, and see them fail), else the one built with them.
inline std::string haldrix_binary() {
  const char* other = std::getenv("HALDRIX_TEST_BINARY");
  return other && *other ? other : HALDRIX_BINARY;
}

/// The emulator the tests run under (qemu-user, for a cross build), as the
/// test runner names it in HALDRIX_TEST_EMULATOR; empty where they run on
/// the machine itself.
inline std::string emulator() {
  const char* name = std::getenv("HALDRIX_TEST_EMULATOR");
  return name ? name : "";
}

/// Whether strace can trace haldrix here: on the machine itself it can;
/// under an emulator it traces the emulator, which may not let it, and one
/// traced run tells.
inline bool strace_traces() {
  static const bool traces = [] {
    if (emulator().empty()) return true;
    TempDir dir;
    RunResult run = run_command({"strace", "-f", "-qq", "-o", "/dev/null", haldrix_binary(), "--version"}, dir.path());
    return run.status == 0 && run.out.rfind("haldrix ", 0) == 0;
  }();
  return traces;
}

/// Skips a test that runs haldrix under strace where strace cannot trace it.
#define SKIP_UNLESS_STRACE_TRACES()                                                                  \
  if (!::haldrix::testing::strace_traces())                                                          \
  GTEST_SKIP() << "strace cannot trace haldrix under the emulator " << ::haldrix::testing::emulator()

/// Runs haldrix with `args` in `cwd`, with `environment` added.
inline RunResult run_haldrix(const std::vector<std::string>& args, const fs::path& cwd,
                             const std::vector<std::string>& environment = {}) {
  std::vector<std::string> command{haldrix_binary()};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, cwd, {}, environment);
}

/// The setting that makes a run with several files in hand give them to
/// its threads from the second file on, as it would on a slow disk: test
/// folders are too small and fast for it to start them otherwise.
inline const std::string THREADS_AT_ONCE = "HALDRIX_SERIAL_US=0";

/// Runs haldrix with `args` in `cwd`, with `input` on its standard input.
inline RunResult run_haldrix_with_input(const std::vector<std::string>& args, const fs::path& cwd,
                                        const std::string& input) {
  TempDir feed;
  std::ofstream(feed / "in", std::ios::binary) << input;
  std::string command = "exec \"$0\" \"$@\" < '" + (feed / "in").string() + "'";
  std::vector<std::string> argv{"sh", "-c", command, HALDRIX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, cwd);
}

/// The banner every run over files starts with.
inline const std::string BANNER =
    "HALDRIX.EXE\n"
    "  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n";

/// A path as the report shows it: a to z upper-cased.
inline std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

/// A file's metadata, for telling whether the tool touched it.
inline struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Gives a file a last-write time with a nanosecond part, far in the past.
inline void set_old_stamp(const fs::path& path, long nanoseconds = 123456789) {
  struct timespec times[2] = {{1000000000, 0}, {946684800, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}


/// Runs haldrix under strace, which makes every `syscall` that works on
/// `target` (a file or directory, by its descriptor) fail with `error`.
inline RunResult run_haldrix_with_fault(const fs::path& target, const std::string& syscall,
                                        const std::string& error,
                                        const std::vector<std::string>& args, const fs::path& cwd,
                                        const std::vector<std::string>& environment = {}) {
  std::vector<std::string> command{"strace", "-f", "-qq", "-o", "/dev/null", "-P", fs::absolute(target).string(),
                                   "-e", "trace=" + syscall, "-e", "inject=" + syscall + ":error=" + error,
                                   haldrix_binary()};
  command.insert(command.end(), args.begin(), args.end());
  // LeakSanitizer cannot work under a tracer, and would fail the run at its end.
  std::vector<std::string> settings{"ASAN_OPTIONS=detect_leaks=0"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  return run_command(command, cwd, {}, settings);
}

#ifdef OPEN_HOOK_LIBRARY
/// Runs haldrix with the test hook preloaded: `action` happens to the file
/// called `name` (see tests/open_hook.cc).
inline RunResult run_with_open_hook(const std::vector<std::string>& args, const fs::path& cwd,
                                    const std::string& name, const std::string& action,
                                    const std::vector<std::string>& environment = {}) {
  std::vector<std::string> command{haldrix_binary()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> settings{std::string("LD_PRELOAD=") + OPEN_HOOK_LIBRARY, "HALDRIX_TEST_HOOK_NAME=" + name,
                                    "HALDRIX_TEST_HOOK_ACTION=" + action, "ASAN_OPTIONS=verify_asan_link_order=0"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  return run_command(command, cwd, {}, settings);
}
#endif

/// What a run on a pseudo-terminal printed: what the terminal received,
/// and what went to files instead.
struct TerminalRun {
  std::string terminal;  // the bytes the terminal received, its line ends as "\r\n"
  std::string out;       // standard output, where it went to a file
  std::string err;       // standard error, where it went to a file
  int status = -1;
};

/// Runs haldrix with `args` in `cwd`, with `environment` added, with its
/// standard output and standard error on a pseudo-terminal where
/// `out_on_terminal` and `err_on_terminal` say so, and else in files.
inline TerminalRun run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd, bool out_on_terminal,
                                   bool err_on_terminal, const std::vector<std::string>& environment = {}) {
  TempDir capture;
  TerminalRun result;
  int terminal = -1, screen = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 200;
  if (::openpty(&terminal, &screen, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  pid_t child = ::fork();
  if (child == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = out_on_terminal ? screen : ::open((capture / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = err_on_terminal ? screen : ::open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(terminal);
    if (screen > 2) ::close(screen);
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    std::vector<std::string> command{haldrix_binary()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(screen);
  // What the terminal receives, until the last writer has closed it (EIO).
  for (int waited_ms = 0; waited_ms < RUN_TIMEOUT_MS;) {
    struct pollfd ready {terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) {
      waited_ms += 100;
      continue;
    }
    char data[4096];
    ssize_t got = ::read(terminal, data, sizeof data);
    if (got <= 0) break;
    result.terminal.append(data, static_cast<std::size_t>(got));
  }
  int status = 0;
  for (int waited_ms = 0; ::waitpid(child, &status, WNOHANG) == 0; waited_ms += 5) {
    if (waited_ms >= RUN_TIMEOUT_MS) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "haldrix did not end within " << RUN_TIMEOUT_MS / 1000 << " s";
      break;
    }
    ::usleep(5000);
  }
  ::close(terminal);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!out_on_terminal) result.out = text_of(capture / "out");
  if (!err_on_terminal) result.err = text_of(capture / "err");
  return result;
}

/// Runs haldrix through the shell after `limits` (such as "ulimit -s 1024"),
/// so that it meets the limits a user's shell may set.
inline RunResult run_haldrix_limited(const std::string& limits, const std::vector<std::string>& args,
                                     const fs::path& cwd) {
  std::vector<std::string> command{"sh", "-c", limits + " && exec \"$0\" \"$@\"", haldrix_binary()};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, cwd);
}

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_RUN_TOOL_H_

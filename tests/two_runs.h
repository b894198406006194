// Runs of the binary that go at once: started, held at a gate, let go
// together, and waited for; and what two runs over one tree must leave.
#ifndef HALDRIX_TESTS_TWO_RUNS_H_
#define HALDRIX_TESTS_TWO_RUNS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_tool.h"
#include "tests/test_files.h"

namespace haldrix::testing {

/// Waits until `ready()` holds, for up to `seconds`; whether it came to hold.
template <typename Ready>
bool eventually(int seconds, Ready ready) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

/// A run of the binary in progress: it starts once `go()` is called.
class Started {
 public:
  /// Starts haldrix with `args` in `cwd`, waiting at its gate.
  Started(const std::vector<std::string>& args, const fs::path& cwd) : out_(capture_ / "out") {
    int gate[2];
    EXPECT_EQ(::pipe(gate), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      char go;
      if (::read(gate[0], &go, 1) != 1) _exit(125);
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((capture_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
      ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
      ::close_range(3, ~0U, 0);
      std::vector<std::string> command{haldrix_binary()};
      command.insert(command.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& arg : command) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(gate[0]);
    gate_ = gate[1];
  }
  ~Started() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (gate_ >= 0) ::close(gate_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  /// Lets it go.
  void go() {
    EXPECT_EQ(::write(gate_, "g", 1), 1);
    ::close(gate_);
    gate_ = -1;
  }
  /// The process.
  pid_t pid() const { return pid_; }
  /// Whether it has `path` open now.
  bool has_open(const fs::path& path) const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ignored)) {
      if (fs::read_symlink(entry.path(), ignored) == path) return true;
    }
    return false;
  }
  /// Waits for its end: what it printed, and how it ended.
  RunResult wait() {
    RunResult result;
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      ended_ = true;
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = text_of(out_);
    result.err = text_of(capture_ / "err");
    return result;
  }

 private:
  TempDir capture_;
  fs::path out_;
  pid_t pid_ = -1;
  int gate_ = -1;
  bool ended_ = false;
};

/// The report lines of `out`, by what comes before " - ".
inline std::map<std::string, std::string> outcomes_of(const std::string& out) {
  std::map<std::string, std::string> outcomes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::size_t dash = line.find(" - ");
    if (dash != std::string::npos) outcomes[line.substr(0, dash)] = line.substr(dash + 1);
  }
  return outcomes;
}

/// Expects each of `names` reported converted by exactly one of two runs,
/// and found converted already by the other.
inline void expect_each_converted_once(const std::vector<std::string>& names, const RunResult& one,
                                       const RunResult& other) {
  std::map<std::string, std::string> first = outcomes_of(one.out), second = outcomes_of(other.out);
  int both = 0, neither = 0;
  for (const std::string& name : names) {
    bool by_first = first[name] == "- Converted", by_second = second[name] == "- Converted";
    both += by_first && by_second;
    neither += !by_first && !by_second;
    if (by_first != by_second) {
      EXPECT_EQ(by_first ? second[name] : first[name], "- Has already been converted") << name;
    }
  }
  EXPECT_EQ(both, 0) << "files both runs say they converted";
  EXPECT_EQ(neither, 0) << "files neither run converted";
}

/// The last-write time each upgrade of a journal recorded, by the file's
/// absolute path, in nanoseconds since 1970.
inline std::map<std::string, long long> journaled_times(const fs::path& journal) {
  std::map<std::string, long long> times;
  std::istringstream lines(text_of(journal));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("upgrade path=", 0) != 0) continue;
    std::size_t end = line.find(' ', 13), at = line.find(" mtime=");
    if (end == std::string::npos || at == std::string::npos) continue;
    std::string path;
    for (std::size_t i = 13; i < end; ++i) {
      if (line[i] == '%' && i + 2 < end) {
        path += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += line[i];
      }
    }
    std::size_t dot = line.find('.', at);
    times[path] = std::stoll(line.substr(at + 7, dot - at - 7)) * 1000000000LL + std::stoll(line.substr(dot + 1, 9));
  }
  return times;
}

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_TWO_RUNS_H_

// A real network share for a test program, brought up and down through
// tests/shares/share.sh with names of this process's own, so that several
// test runs on one machine never meet.
#ifndef HALDRIX_TESTS_SHARES_SHARE_H_
#define HALDRIX_TESTS_SHARES_SHARE_H_

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_tool.h"
#include "tests/two_runs.h"
#include "tests/test_files.h"

namespace haldrix::testing {

/// The names this process gives its shares: its own state folder, network
/// namespace, subnet, devices and ports, all made from its process id.
inline std::vector<std::string> share_names() {
  static const std::vector<std::string> names = [] {
    long pid = static_cast<long>(::getpid());
    // A /24 in 10.128.0.0/9 from the pid, passing over any the machine already routes.
    std::string routes = run_command({"ip", "-o", "-4", "route", "show", "table", "all"}, "/").out;
    std::string subnet;
    for (long k = 0; k < 1000; ++k) {
      long n = pid + k;
      subnet = "10." + std::to_string(128 + (n / 250) % 127) + "." + std::to_string(1 + n % 250);
      if (routes.find(subnet + ".") == std::string::npos) break;
    }
    std::string id = std::to_string(pid);
    return std::vector<std::string>{"HX_STATE=/tmp/haldrix-share-test-" + id,
                                    "HX_NETNS=hxt" + id,
                                    "HX_NET=" + subnet,
                                    "HX_DEV=hx" + id,
                                    "HX_SSH_PORT=" + std::to_string(20000 + pid % 20000),
                                    "HX_SMB_PORT=" + std::to_string(40000 + pid % 20000)};
  }();
  return names;
}

/// Runs share.sh with `args` under this process's names.
inline RunResult run_share_script(const std::vector<std::string>& args) {
  std::vector<std::string> command{"bash", HALDRIX_SHARE_SCRIPT};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, "/", {}, share_names());
}

/// Takes down what test processes that are gone (killed before their end)
/// left up, by the names their process ids gave them; once a process.
inline void take_down_stale_shares() {
  static bool done = false;
  if (done) return;
  done = true;
  std::error_code ignored;
  const std::string prefix = "haldrix-share-test-";
  for (const auto& entry : fs::directory_iterator("/tmp", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string id = name.substr(prefix.size());
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::kill(static_cast<pid_t>(std::stol(id)), 0) == 0 || errno != ESRCH) continue;
    for (const char* kind : {"sshfs", "sshfs-nocache", "smbnetfs", "smb-off", "smb-writes"}) {
      run_command({"bash", HALDRIX_SHARE_SCRIPT, "down", kind}, "/", {},
                  {"HX_STATE=" + entry.path().string(), "HX_NETNS=hxt" + id, "HX_DEV=hx" + id});
    }
    std::ifstream mounts("/proc/mounts");
    std::string table((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    if (table.find(" " + entry.path().string() + "/") == std::string::npos) fs::remove_all(entry.path(), ignored);
  }
}

/// One share of a kind that share.sh knows, up for as long as it lives.
class Share {
 public:
  /// Brings `kind` up over a link delayed by `delay` ("none" for none);
  /// where the machine cannot, `skipped()` says why.
  Share(std::string kind, std::string delay) : kind_(std::move(kind)) {
    RunResult check = run_share_script({"check", kind_});
    if (check.status != 0) {
      why_ = check.err;
      return;
    }
    take_down_stale_shares();
    RunResult up = run_share_script({"up", kind_, delay});
    if (up.status != 0) {
      failed_ = "share.sh up " + kind_ + " failed: " + up.err + up.out;
      return;
    }
    read_env(up.out);
  }
  ~Share() {
    run_share_script({"down", kind_});
    // The state folder goes too, once nothing is mounted in it.
    std::string state = share_names()[0].substr(std::string("HX_STATE=").size());
    std::ifstream mounts("/proc/mounts");
    std::string table((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    if (table.find(" " + state + "/") == std::string::npos) fs::remove_all(state, ignored);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  /// Why the machine cannot bring it up ("" where it can).
  const std::string& skipped() const { return why_; }
  /// Why bringing it up failed where the machine could ("" where it did not).
  const std::string& failed() const { return failed_; }
  /// The export, as the server sees it.
  const fs::path& server() const { return server_; }
  /// The export through the mount.
  const fs::path& client() const { return client_; }
  /// The kind of share.
  const std::string& kind() const { return kind_; }
  /// Seconds the client may take to put a write on the server (rclone's write-back).
  int settle() const { return settle_; }

  /// Unmounts the client and mounts it again; false with a failure where it could not.
  bool remount() {
    RunResult again = run_share_script({"remount", kind_});
    EXPECT_EQ(again.status, 0) << again.err;
    if (again.status == 0) read_env(again.out);
    return again.status == 0;
  }
  /// Kills the client (a fault).
  bool kill_client() {
    RunResult killed = run_share_script({"kill-client", kind_});
    EXPECT_EQ(killed.status, 0) << killed.err;
    return killed.status == 0;
  }

 private:
  void read_env(const std::string& env) {
    std::istringstream lines(env);
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(lines, line);) {
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    server_ = values["EXPORT"];
    client_ = values["MNT"];
    settle_ = std::atoi(values["SETTLE"].c_str());
  }

  std::string kind_;
  std::string why_;
  std::string failed_;
  fs::path server_;
  fs::path client_;
  int settle_ = 0;
};

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_SHARES_SHARE_H_

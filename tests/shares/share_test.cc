// The binary through real network shares, each brought up by the test on a
// link of its own: the same report, status and bytes as on a local disk,
// and every time stamp as the share can keep it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/shares/share.h"
#include "tests/shares/share_files.h"
#include "tests/test_files.h"

namespace haldrix::testing {
namespace {

// The shares brought up by this process, one a kind, down at its end.
std::map<std::string, std::unique_ptr<Share>>& shares() {
  static std::map<std::string, std::unique_ptr<Share>> up;
  return up;
}

class SharesDown : public ::testing::Environment {
 public:
  void TearDown() override { shares().clear(); }
};
const auto* const shares_down = ::testing::AddGlobalTestEnvironment(new SharesDown);

// The share of `kind`, brought up on its first use over a link that takes 1 ms each way.
Share* share_of(const std::string& kind) {
  std::unique_ptr<Share>& share = shares()[kind];
  if (!share) share = std::make_unique<Share>(kind, "1");
  return share.get();
}

// What a share keeps of a last-write time, in nanoseconds.
long long precision_of(const std::string& kind) {
  if (kind == "smb-writes" || kind == "smb-off") return 100;  // SMB's 100 ns, through rclone
  return 1000000000;                                           // sshfs and smbnetfs: whole seconds
}

class OnAShare : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    share_ = share_of(GetParam());
    if (!share_->skipped().empty()) GTEST_SKIP() << share_->skipped();
    ASSERT_EQ(share_->failed(), "");
  }
  // A fresh folder of the export, named `name`, as the server and the client see it.
  fs::path on_server(const std::string& name) const { return share_->server() / name; }
  fs::path on_client(const std::string& name) const { return share_->client() / name; }
  // Waits until the client sees the tree the server holds at `name`.
  void wait_until_seen(const std::string& name, const Tree& tree) const {
    for (const auto& [path, made] : tree) {
      fs::path seen = on_client(name) / path;
      ASSERT_TRUE(eventually(60, [&] { return ::access(seen.c_str(), F_OK) == 0; })) << seen;
    }
  }
  Share* share_ = nullptr;
};

std::string kind_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// Through the share at -j1 and at the default, a tree made on the server
// ends as a copy of it on the local disk does, and each converted file keeps
// its time as the share can.
class SameAsLocal : public OnAShare {};

TEST_P(SameAsLocal, ReportStatusBytesAndTimes) {
  TempDir local;
  Tree tree = make_share_tree(local / "tree");
  RunResult expected = run_haldrix({"-r", "*.obj"}, local / "tree");
  ASSERT_NE(expected.out.find("- Converted"), std::string::npos) << expected.out;
  std::map<std::string, Bytes> after;
  for (const auto& [name, was] : tree) after[name] = read_file(local / "tree" / name);

  const std::vector<std::vector<std::string>> runs = {{"-j1", "-r", "*.obj"}, {"-r", "*.obj"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::string folder = "same" + std::to_string(i);
    make_share_tree(on_server(folder));
    wait_until_seen(folder, tree);
    RunResult run = run_haldrix(runs[i], on_client(folder));
    SCOPED_TRACE(runs[i][0]);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.status, expected.status) << run.err;
    expect_on_server(on_server(folder), tree, after, precision_of(GetParam()), share_->settle());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SameAsLocal, ::testing::Values("sshfs", "smbnetfs", "smb-writes"), kind_name);

// A dry run says what the real run then does, through a client that
// refuses what an open for update reads (rclone without its cache) as
// through one that does not; --check only reads, so it checks such a tree.
class DryRun : public OnAShare {};

TEST_P(DryRun, SaysWhatTheRealRunDoes) {
  Tree tree = make_share_tree(on_server("dry"), 4);
  wait_until_seen("dry", tree);
  RunResult dry = run_haldrix({"-n", "-r", "*.obj"}, on_client("dry"));
  RunResult real = run_haldrix({"-r", "*.obj"}, on_client("dry"));
  std::string foretold = real.out;
  for (std::size_t at; (at = foretold.find("- Converted\n")) != std::string::npos;) {
    foretold.replace(at, 12, "- Would be converted\n");
  }
  EXPECT_EQ(dry.out, foretold);
  EXPECT_EQ(dry.status, real.status);
  if (GetParam() == "smb-off") {
    EXPECT_NE(real.out.find("N1.OBJ - Error reading Screen Object\n"), std::string::npos) << real.out;
  } else {
    EXPECT_NE(real.out.find("N1.OBJ - Converted\n"), std::string::npos) << real.out;
  }

  // What the real run left is checked through reads alone.
  RunResult check = run_haldrix({"--check", "-r", "*.obj"}, on_client("dry"));
  EXPECT_NE(check.out.find("N1.OBJ - " + std::string(GetParam() == "smb-off" ? "Would be converted" : "Has already been converted")),
            std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("Error reading"), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DryRun, ::testing::Values("sshfs", "smbnetfs", "smb-off"), kind_name);

}  // namespace
}  // namespace haldrix::testing

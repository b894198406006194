// The binary through real network shares, each brought up by the test on a
// link of its own: the same report, status and bytes as on a local disk,
// and every time stamp as the share can keep it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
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
  // Looks every file up through the client, last first: a client that
  // numbers inodes in the order names are looked up then gives them other
  // numbers than the run saw.
  void look_up_in_reverse(const std::string& name, const Tree& tree) const {
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      fs::path seen = on_client(name) / it->first;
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

// Every file of `tree` on the server at `root` as it was made: its bytes,
// and its time as the share can keep it (to the nanosecond where unwritten).
void expect_as_made(const fs::path& root, const Tree& tree, const std::string& kind, int settle) {
  std::map<std::string, Bytes> made;
  for (const auto& [name, was] : tree) made[name] = was.bytes;
  expect_on_server(root, tree, made, precision_of(kind), settle);
}

// Undo after the share was mounted again: the client gives other inode
// numbers, perhaps another device; every file the run converted is still
// the one it converted, and is taken back exactly.
class UndoAfterRemount : public OnAShare {};

TEST_P(UndoAfterRemount, WithTheJournalOnTheLocalDiskOrOnTheShare) {
  TempDir local;
  for (const char* where : {"local", "share"}) {
    SCOPED_TRACE(where);
    std::string folder = std::string("undo-") + where;
    Tree tree = make_share_tree(on_server(folder));
    wait_until_seen(folder, tree);
    fs::path journal = std::string(where) == "local" ? local / "run.journal" : on_client(folder + ".journal");
    RunResult run = run_haldrix({"--journal=" + journal.string(), "-r", "*.obj"}, on_client(folder));
    ASSERT_NE(run.out.find("N1.OBJ - Converted"), std::string::npos) << run.out << run.err;
    ASSERT_TRUE(share_->remount());
    look_up_in_reverse(folder, tree);

    RunResult undo = run_haldrix({"--undo=" + journal.string()}, "/");
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(undo.out.find("Changed since the run"), std::string::npos) << undo.out;
    EXPECT_NE(undo.out.find("N1.OBJ - Restored"), std::string::npos) << undo.out;
    expect_as_made(on_server(folder), tree, GetParam(), share_->settle());
  }
}

// The client killed while a journaled run writes through it: once the share
// is mounted again, undo takes back what was converted and refuses nothing
// that the run left as it was.
TEST_P(UndoAfterRemount, AfterTheClientWasKilledDuringTheRun) {
  TempDir local;
  Tree tree = make_share_tree(on_server("killed"), 300);
  wait_until_seen("killed", tree);
  Started run({"-j1", "--journal=" + (local / "run.journal").string(), "-r", "*.obj"}, on_client("killed"));
  run.go();
  // Once the first file on the server holds its new header, the client goes.
  ASSERT_TRUE(eventually(120, [&] {
    for (const auto& [name, was] : tree) {
      if (read_file(on_server("killed") / name) != was.bytes) return true;
    }
    return false;
  }));
  ASSERT_TRUE(share_->kill_client());
  RunResult killed = run.wait();
  EXPECT_NE(killed.status, 0) << killed.out;
  ASSERT_TRUE(share_->remount());
  look_up_in_reverse("killed", tree);

  RunResult undo = run_haldrix({"--undo=" + (local / "run.journal").string()}, "/");
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(undo.out.find("Changed since the run"), std::string::npos) << undo.out;
  EXPECT_NE(undo.out.find("- Restored"), std::string::npos) << undo.out;
  expect_as_made(on_server("killed"), tree, GetParam(), share_->settle());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UndoAfterRemount, ::testing::Values("sshfs", "smbnetfs"), kind_name);

// Two journaled runs at once through one client: its lock keeps one
// upgrade of a file at a time among its processes (locks are not passed on
// to the server, so runs on two clients are not kept apart).
class TwoRunsThroughOneClient : public OnAShare {};

TEST_P(TwoRunsThroughOneClient, EachFileIsConvertedOnceAndJournaledWithItsOwnTime) {
  TempDir local;
  Tree tree = make_share_tree(on_server("two"), 80);
  wait_until_seen("two", tree);
  std::vector<std::string> converted;
  for (const auto& [name, was] : tree) {
    if (was.convertible) converted.push_back(upper(name));
  }
  Started one({"--journal=" + (local / "one.journal").string(), "-r", "*.obj"}, on_client("two"));
  Started other({"--journal=" + (local / "other.journal").string(), "-r", "*.obj"}, on_client("two"));
  one.go();
  other.go();
  RunResult first = one.wait(), second = other.wait();
  expect_each_converted_once(converted, first, second);
  // Each journal recorded each file's own time, as the share keeps it, never the other run's write.
  std::size_t entries = 0;
  for (const char* journal : {"one.journal", "other.journal"}) {
    for (const auto& [path, recorded] : journaled_times(local / journal)) {
      ++entries;
      std::string name = fs::path(path).lexically_relative(on_client("two")).string();
      ASSERT_TRUE(tree.count(name)) << path;
      long long difference = recorded - nanoseconds_of(tree.at(name).mtime);
      EXPECT_LT(std::llabs(difference), precision_of(GetParam())) << name;
    }
  }
  EXPECT_EQ(entries, converted.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoRunsThroughOneClient, ::testing::Values("sshfs", "smbnetfs", "smb-writes"), kind_name);

}  // namespace
}  // namespace haldrix::testing

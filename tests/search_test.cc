// The search over a disk held in memory, through a sink that records what
// it is told: the inode each file is handed on with, where listings tell
// each file's own, one inode for every entry (as sshfs's listings do), a
// hard link beside its file, and none.
#include "cli/search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::FakeFileSystem;

// Records each file found, with the inode it came with, and closes each folder released.
class Recorder final : public SearchSink {
 public:
  explicit Recorder(FileSystem& fs) : fs_(fs) {}
  void file(Handle, const std::string& name, const std::string& path, std::uint64_t inode,
            std::size_t scout) override {
    files.emplace_back(path, inode);
    given_back.emplace_back(name, scout);
  }
  std::size_t scout(Handle, const std::string& name, std::size_t) override {
    scouted[name] = scouted.size() + 100;
    return scouted[name];
  }
  void listing_failed() override { problems.push_back("listing failed"); }
  void unopened(const std::string& path, const FileResult&) override { problems.push_back(path); }
  void directory(const std::string& path, DirectoryProblem, const std::string&) override { problems.push_back(path); }
  void no_file(const std::string& name, NameProblem) override { problems.push_back(name); }
  void opening_folder() override {}
  void opened_folder() override {}
  void release(Handle dir) override { fs_.close_directory(dir); }
  bool stop_search() override { return false; }

  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::vector<std::string> problems;
  std::map<std::string, std::size_t> scouted;  // each name told as listed, and its number
  std::vector<std::pair<std::string, std::size_t>> given_back;  // each file's name and the number it came back with

 private:
  FileSystem& fs_;
};

// What a listing tells of inodes.
enum class Told { own, one_for_all, none };

struct InodeCase {
  const char* what;
  Told told;
  bool hard_link;  // b.obj is a second name of a.obj
  // For a.obj, b.obj, c.obj: whether the file comes with its own inode (else 0, unknown).
  std::vector<bool> known;
};

TEST(Search, AnInodeTheListingGivesMoreThanOneNameIsTakenAsUnknown) {
  const std::vector<InodeCase> cases = {
      {"each its own", Told::own, false, {true, true, true}},
      {"every entry 4294967295, as sshfs lists", Told::one_for_all, false, {false, false, false}},
      {"a hard link beside its file", Told::own, true, {false, false, true}},
      {"listings that tell none", Told::none, false, {false, false, false}},
  };
  for (const InodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    testing::Bytes bytes = testing::sample_screen_object({});
    disk.file("scr/a.obj", bytes).file("scr/c.obj", bytes);
    if (c.hard_link) disk.same_file("scr/b.obj", "scr/a.obj");
    else disk.file("scr/b.obj", bytes);
    if (c.told == Told::one_for_all) disk.list_every_inode_as(4294967295u);
    if (c.told == Told::none) disk.tell_no_inodes();
    RunOptions options;
    options.jobs = 8;  // at -j1 no inode matters, and none is looked at
    Recorder recorder(disk);
    Search search(disk, options, recorder, PathStyle::posix);
    search.find("scr/*.obj", false);
    EXPECT_TRUE(recorder.problems.empty());
    ASSERT_EQ(recorder.files.size(), 3u);
    const char* names[] = {"scr/a.obj", "scr/b.obj", "scr/c.obj"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(recorder.files[i].first, names[i]);
      std::uint64_t own = disk.inode(names[i]);
      EXPECT_EQ(recorder.files[i].second, c.known[i] ? own : 0) << names[i];
    }
    EXPECT_EQ(disk.open_handles(), 0u);
  }
}

// Small folders are compared pairwise, larger ones sorted: either way an
// inode told for more than one name is forgotten on each, and only there.
TEST(Search, ForgettingSharedInodesIsTheSameForFoldersOfEverySize) {
  struct Found {
    std::uint64_t inode;
  };
  for (std::size_t size : {1, 2, 3, 15, 16, 17, 40}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<Found> found;
      for (std::size_t i = 0; i < size; ++i) found.push_back({1000 + i});
      if (shape == 1 && size >= 2) found.back().inode = found.front().inode;       // the first and the last
      if (shape == 2 && size >= 3) found[1].inode = found[2].inode = found[0].inode;  // three names
      if (shape == 3) found.front().inode = 0;                                     // 0 is no inode, never shared
      if (shape == 3 && size >= 2) found.back().inode = 0;
      std::map<std::uint64_t, int> names;
      for (const Found& one : found) ++names[one.inode];
      std::vector<Found> kept = found;
      forget_shared_inodes(&kept);
      for (std::size_t i = 0; i < size; ++i) {
        bool shared = found[i].inode != 0 && names[found[i].inode] > 1;
        EXPECT_EQ(kept[i].inode, shared ? 0 : found[i].inode) << "size " << size << ", shape " << shape << ", at " << i;
      }
    }
  }
}

TEST(Search, EachFileListedComesBackInReportOrderWithTheNumberItsListingWasGiven) {
  FakeFileSystem disk;
  testing::Bytes bytes = testing::sample_screen_object({});
  // Listed in another order than the report's.
  for (const char* name : {"scr/c.obj", "scr/A.obj", "scr/b.obj", "scr/x.txt"}) disk.file(name, bytes);
  RunOptions options;
  options.jobs = 8;
  Recorder recorder(disk);
  Search search(disk, options, recorder, PathStyle::posix);
  search.find("scr/*.obj", false);
  search.find("scr/b.obj", true);  // a typed name: its case variants are not told as listed
  std::vector<std::string> paths;
  for (const auto& [path, inode] : recorder.files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"scr/A.obj", "scr/b.obj", "scr/c.obj", "scr/b.obj"}));
  ASSERT_EQ(recorder.given_back.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, scout] = recorder.given_back[i];
    ASSERT_EQ(recorder.scouted.count(name), 1u) << name;
    EXPECT_EQ(scout, recorder.scouted[name]) << name;
  }
  EXPECT_EQ(recorder.given_back[3].second, NO_SCOUT);
  EXPECT_EQ(recorder.scouted.count("x.txt"), 0u);
}

}  // namespace
}  // namespace haldrix

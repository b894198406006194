// The journal's batch over the disk held in memory: upgrades added wait
// with their files open and untouched; commit() writes the entries, then
// the files (on the run's thread or on threads of its own), and hands back
// each upgrade by its place with its file closed; an upgrade whose entry
// cannot be made is refused at once, its file closed untouched; a journal
// that fails leaves every file of the batch untouched.
#include "cli/journal_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::FakeFileSystem;
using testing::Op;

const char* const JOURNAL = "/work/journal.txt";

Bytes pre_102() { return testing::sample_screen_object({.revision = 0, .letter_code = 'L'}); }
Bytes upgraded() { return testing::sample_screen_object({.revision = 1, .letter_code = 0}); }

// Plans the upgrade of `name` as a journaled run does.
PlannedUpgrade plan(FakeFileSystem& disk, JournalWriter& journal, const std::string& name,
                    std::vector<std::uint8_t>& buffer) {
  RunOptions options;
  options.journal = &journal;
  FileWork work = handle_file(disk, disk.current_directory(), name, options, buffer, nullptr);
  EXPECT_EQ(work.state, FileWork::State::planned) << name;
  return std::move(work.planned);
}

struct BatchCase {
  const char* what;
  bool on_threads;
  bool journal_fails;  // the batch's entries cannot be written
};

TEST(JournalBatch, CommitHandsBackEachUpgradeByItsPlaceWithItsFileClosed) {
  for (const BatchCase& c : {BatchCase{"on the run's thread", false, false}, BatchCase{"on threads", true, false},
                             BatchCase{"a journal that fails", false, true},
                             BatchCase{"a journal that fails, on threads", true, true}}) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    const std::vector<std::string> names = {"a.obj", "b.obj", "c.obj", "d.obj"};
    for (const std::string& name : names) disk.file(name, pre_102());
    disk.file("lost.obj", pre_102());
    disk.fail({.op = Op::opened_path, .path = "lost.obj"});
    disk.fail({.op = Op::absolute_path, .path = "lost.obj", .reason = "No such file or directory"});
    std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
    {
      JournalWriter journal(disk);
      ASSERT_EQ(journal.open(JOURNAL), JournalWriter::Opened::ok) << journal.error();
      if (c.journal_fails) disk.fail({.op = Op::append, .reason = "No space left on device"});
      std::size_t base = disk.open_handles();
      JournalBatch batch(disk, &journal, names.size(), buffer, 4);
      EXPECT_TRUE(batch.empty());
      for (std::size_t i = 0; i < names.size(); ++i) {
        FileResult refused;
        EXPECT_EQ(batch.add(plan(disk, journal, names[i], buffer), names[i], 10 + i, &refused), i);
        EXPECT_EQ(batch.full(), i + 1 == names.size());
        if (i == 1) {
          // One whose path cannot be told is refused, its file closed untouched.
          EXPECT_EQ(batch.add(plan(disk, journal, "lost.obj", buffer), "lost.obj", 99, &refused),
                    JournalBatch::NOT_ADDED);
          EXPECT_EQ(refused.outcome, FileOutcome::no_absolute_path);
          EXPECT_EQ(disk.open_handles(), base + 2);
        }
      }
      EXPECT_TRUE(batch.may_hold(FakeFileSystem::DEVICE, disk.inode("c.obj")));
      EXPECT_TRUE(batch.may_hold_inode(disk.inode("a.obj")));
      EXPECT_FALSE(batch.may_hold_inode(disk.inode("lost.obj")));
      // Waiting: open, untouched.
      EXPECT_EQ(disk.open_handles(), base + names.size());
      for (const std::string& name : names) EXPECT_EQ(disk.bytes(name), pre_102()) << name;

      std::vector<JournalBatch::Finished> finished = batch.commit(c.on_threads);
      ASSERT_EQ(finished.size(), names.size());
      EXPECT_TRUE(batch.empty());
      EXPECT_EQ(disk.open_handles(), base);
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(finished[i].tag, 10 + i);
        EXPECT_EQ(finished[i].info.inode, disk.inode(names[i]));
        EXPECT_EQ(finished[i].result.outcome, c.journal_fails ? FileOutcome::not_journaled : FileOutcome::converted);
        EXPECT_EQ(disk.bytes(names[i]), c.journal_fails ? pre_102() : upgraded()) << names[i];
      }
      EXPECT_EQ(disk.bytes("lost.obj"), pre_102());
      EXPECT_TRUE(batch.commit(c.on_threads).empty());  // nothing waits
    }
    EXPECT_TRUE(disk.misuses().empty());
  }
}

}  // namespace
}  // namespace haldrix

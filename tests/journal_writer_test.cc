// The journal a run writes, against a disk held in memory: what it takes
// for a journal, what it appends, and in how many calls and flushes.
#include "cli/journal_writer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/fake_file_system.h"

namespace haldrix {
namespace {

using testing::Attributes;
using testing::FakeFileSystem;
using testing::Op;

// The one journal path of these tests; text_of reads this file and no other.
const char PATH[] = "/work/j";

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const FakeFileSystem& disk) {
  std::vector<std::uint8_t> bytes = disk.bytes(PATH);
  return {bytes.begin(), bytes.end()};
}

// Opens a journal on disks prepared in different ways and checks the result, the text left behind
// and the flushes of the folder. Files that are refused must keep their text, so a mistaken name
// does not cost the user a file.
TEST(JournalWriter, TakesNothingButANewFileOrAJournal) {
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> disk;
    JournalWriter::Opened opened;
    std::string text;  // the journal's text once opened
    // A new file's name is stored in its folder, which therefore has to be flushed once; a file
    // that was already there needs no such flush.
    std::size_t folder_flushes;
  };
  // The last line has no line end, so the next entry would be joined to it. Opening the journal
  // closes the line with " cut-short" and a line end, which keeps the torn text apart from what
  // follows.
  const std::string cut = "haldrix-journal 1\nupgrade path=/work/a.obj size=1";
  const Case cases[] = {
      {"nothing there: made, with its first line, its folder flushed", [](FakeFileSystem&) {},
       JournalWriter::Opened::ok, "haldrix-journal 2\n", 1},
      {"an empty file", [](FakeFileSystem& d) { d.file(PATH, {}); }, JournalWriter::Opened::ok,
       "haldrix-journal 2\n", 0},
      {"a journal of version 1, appended to as it is",
       [](FakeFileSystem& d) { d.file(PATH, bytes_of("haldrix-journal 1\n")); }, JournalWriter::Opened::ok,
       "haldrix-journal 1\n", 0},
      {"a journal of version 2", [](FakeFileSystem& d) { d.file(PATH, bytes_of("haldrix-journal 2\r\n")); },
       JournalWriter::Opened::ok, "haldrix-journal 2\r\n", 0},
      {"a last line cut short is marked so",
       [&cut](FakeFileSystem& d) { d.file(PATH, bytes_of(cut)); }, JournalWriter::Opened::ok, cut + " cut-short\n",
       0},
      {"a file of notes", [](FakeFileSystem& d) { d.file(PATH, bytes_of("my notes\n")); },
       JournalWriter::Opened::not_a_journal, "my notes\n", 0},
      {"a later version", [](FakeFileSystem& d) { d.file(PATH, bytes_of("haldrix-journal 3\n")); },
       JournalWriter::Opened::not_a_journal, "haldrix-journal 3\n", 0},
      {"its first line alone, without a line end", [](FakeFileSystem& d) { d.file(PATH, bytes_of("haldrix-journal 2")); },
       JournalWriter::Opened::not_a_journal, "haldrix-journal 2", 0},
      {"a read-only file", [](FakeFileSystem& d) { d.file(PATH, {}, Attributes{.read_only = true}); },
       JournalWriter::Opened::failed, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh disk for each case, so files and call counts start from nothing.
    FakeFileSystem disk;
    c.disk(disk);
    JournalWriter journal(disk);
    EXPECT_EQ(journal.open(PATH), c.opened) << journal.error();
    EXPECT_EQ(text_of(disk), c.text);
    EXPECT_EQ(disk.count(Op::flush_directory_of), c.folder_flushes);
  }
  // A folder is tried apart from the table, since it has no text to compare and its error message
  // is checked instead.
  FakeFileSystem disk;
  disk.directory(PATH);
  JournalWriter journal(disk);
  EXPECT_EQ(journal.open(PATH), JournalWriter::Opened::failed);
  EXPECT_EQ(journal.error(), "Is a directory");
}

// Counts the calls that reach the disk: a batch with its closing line must be one append and one
// flush, however many entries it holds, while the done line is an append alone.
TEST(JournalWriter, ABatchIsOneFlushedAppendAndItsDoneLineIsNotFlushed) {
  FakeFileSystem disk;
  JournalWriter journal(disk);
  ASSERT_EQ(journal.open(PATH), JournalWriter::Opened::ok);
  // Counted after open, which makes appends of its own when it writes the first line.
  std::size_t appends = disk.count(Op::append), flushes = disk.count(Op::flush);
  std::string first, second;
  ASSERT_TRUE(journal.commit_batch("one\ntwo\n", &first));
  EXPECT_EQ(disk.count(Op::append), appends + 1);
  EXPECT_EQ(disk.count(Op::flush), flushes + 1);
  ASSERT_TRUE(journal.batch_done(first));
  EXPECT_EQ(disk.count(Op::append), appends + 2);
  EXPECT_EQ(disk.count(Op::flush), flushes + 1);
  ASSERT_TRUE(journal.commit_batch("three\n", &second));
  // The run's random name, and the batch's number in the run.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{16}\\.1"))) << first;
  // The first 17 characters are the 16 hex digits and the dot. They stay the same for the whole
  // run, and only the number after them goes up, from 1 to 2.
  EXPECT_EQ(second, first.substr(0, 17) + "2");
  // The count in a closing line is that of the entries before it and leaves out the closing line
  // itself: 2 for "one" and "two", 1 for "three".
  EXPECT_EQ(text_of(disk), "haldrix-journal 2\none\ntwo\nbatch name=" + first + " lines=2 end\nbatch-done name=" +
                               first + " end\nthree\nbatch name=" + second + " lines=1 end\n");
  // Another run's batches have other names.
  JournalWriter other(disk);
  ASSERT_EQ(other.open(PATH), JournalWriter::Opened::ok);
  std::string theirs;
  ASSERT_TRUE(other.commit_batch("four\n", &theirs));
  EXPECT_NE(theirs.substr(0, 16), first.substr(0, 16));
}

// After a failure the end of the journal is uncertain, so the writer stays failed: later calls
// return false without reaching the disk. Its identity is still known, and is_journal goes on
// answering.
TEST(JournalWriter, OnceAnAppendFailsNothingFurtherIsTaken) {
  FakeFileSystem disk;
  JournalWriter journal(disk);
  ASSERT_EQ(journal.open(PATH), JournalWriter::Opened::ok);
  // It is the flush that fails, not the append, so the lines may have been written. The commit
  // must still return false, since only flushed entries allow their headers to be written.
  disk.fail({.op = Op::flush, .reason = "Input/output error"});
  std::string name;
  EXPECT_FALSE(journal.commit_batch("one\n", &name));
  EXPECT_TRUE(journal.failed());
  EXPECT_EQ(journal.error(), "Input/output error");
  // Counted after the failure, so the equality below shows that neither later call tried to
  // append.
  std::size_t appends = disk.count(Op::append);
  EXPECT_FALSE(journal.batch_done(name));
  EXPECT_FALSE(journal.commit("two\n"));
  EXPECT_EQ(disk.count(Op::append), appends);
  // A run passes over its own journal, known by its identity.
  FileInfo info;
  SystemError error;
  // Opened for reading only to learn the device and inode that the disk gives the journal, which
  // are then held against what the writer remembers.
  Handle h = disk.open_file(disk.current_directory(), PATH, Access::read, false, &info, &error);
  ASSERT_NE(h, NO_HANDLE);
  disk.close_file(h, &error);
  EXPECT_TRUE(journal.is_journal(info.device, info.inode));
  // The same device with another inode is another file, so both numbers have to match.
  EXPECT_FALSE(journal.is_journal(info.device, info.inode + 1));
}

}  // namespace
}  // namespace haldrix

// The journal an undo reads, against a disk held in memory: entries newest
// first with what the journal tells of their times, damaged lines and
// entries cut short, across many blocks.
#include "cli/journal_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::FakeFileSystem;
using testing::Op;

const char PATH[] = "/work/j";
const char RUN[] = "00112233445566ff";

// A well-formed entry for /work/NAME.
std::string entry(const std::string& name, std::int64_t offset = 23) {
  std::vector<std::uint8_t> before = testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'});
  JournalEntry e;
  e.path = "/work/" + name;
  e.size = static_cast<std::int64_t>(before.size());
  e.inode = name.size();
  e.offset = offset;
  std::copy(before.begin() + 23, before.begin() + 23 + HEADER_RECORD_LENGTH, e.old_bytes);
  upgraded_record(e.old_bytes, e.new_bytes);
  return format_entry(e);
}
std::string stamp_lost(const std::string& name) {
  JournalEntry e;
  e.path = "/work/" + name;
  e.inode = name.size();
  e.offset = 23;
  return format_stamp_lost(e);
}
std::string batch(int number, std::size_t lines) { return format_batch(std::string(RUN) + "." + std::to_string(number), lines); }
std::string done(int number) { return format_batch_done(std::string(RUN) + "." + std::to_string(number)); }

struct Read {
  JournalRead opened;
  std::vector<std::string> names;  // newest first
  std::vector<Stamp> stamps;
  std::vector<std::size_t> lines;
  std::vector<DamagedLine> damaged;
  std::size_t cut_short = 0;
  bool failed = false;
};

Read read_all(FakeFileSystem& disk) {
  JournalReader reader(disk, PathStyle::posix);
  std::string error;
  Read read;
  read.opened = reader.open(PATH, &error);
  for (JournalItem item; reader.next(&item);) {
    read.names.push_back(item.entry.path.substr(6));
    read.stamps.push_back(item.stamp);
    read.lines.push_back(item.line);
  }
  read.damaged = reader.damaged_lines();
  read.cut_short = reader.cut_short();
  read.failed = reader.failed();
  return read;
}

void journal(FakeFileSystem& disk, const std::string& text) { disk.file(PATH, {text.begin(), text.end()}); }

TEST(JournalReader, HandsOutEntriesNewestFirstWithWhatItKnowsOfTheirTimes) {
  FakeFileSystem disk;
  // A run of version 1 without batch lines; a batch told done, one with a
  // file whose stamp was lost, and one never told done.
  journal(disk, "haldrix-journal 1\n" + entry("old.obj") + entry("a.obj") + entry("b.obj") + batch(1, 2) + done(1) +
                    entry("c.obj") + batch(2, 1) + stamp_lost("c.obj") + done(2) + entry("d.obj") + entry("e.obj") +
                    batch(3, 2) + "haldrix-journal 2\n");
  Read read = read_all(disk);
  ASSERT_EQ(read.opened, JournalRead::ok);
  EXPECT_EQ(read.names, (std::vector<std::string>{"e.obj", "d.obj", "c.obj", "b.obj", "a.obj", "old.obj"}));
  EXPECT_EQ(read.stamps, (std::vector<Stamp>{Stamp::unsure, Stamp::unsure, Stamp::lost, Stamp::set, Stamp::set,
                                             Stamp::set}));
  EXPECT_EQ(read.lines, (std::vector<std::size_t>{12, 11, 7, 4, 3, 2}));
  EXPECT_TRUE(read.damaged.empty());
  EXPECT_FALSE(read.failed);
}

TEST(JournalReader, TellsDamagedLinesAndEntriesCutShort) {
  FakeFileSystem disk;
  std::string cut = entry("cut.obj");
  journal(disk, "haldrix-journal 2\n" + entry("a.obj") + "something else\n" + entry("far.obj", 4000) +
                    cut.substr(0, 40) + CUT_SHORT_MARK + stamp_lost("nobody.obj") + std::string(MOST_JOURNAL_LINE + 1, 'x') +
                    "\n" + entry("b.obj") + cut.substr(0, 30));
  Read read = read_all(disk);
  ASSERT_EQ(read.opened, JournalRead::ok);
  EXPECT_EQ(read.names, (std::vector<std::string>{"b.obj", "a.obj"}));
  EXPECT_EQ(read.cut_short, 2u);
  ASSERT_EQ(read.damaged.size(), 4u);
  EXPECT_EQ(read.damaged[0].number, 3u);
  EXPECT_EQ(read.damaged[0].reason, nullptr);
  EXPECT_EQ(read.damaged[1].number, 4u);
  EXPECT_STREQ(read.damaged[1].reason, "its offset lies outside the file");
  // Known once the reading back reached the start: a stamp-lost line that tells of no entry.
  EXPECT_EQ(read.damaged[2].number, 6u);
  EXPECT_EQ(read.damaged[2].reason, nullptr);
  EXPECT_EQ(read.damaged[3].number, 7u);
  EXPECT_STREQ(read.damaged[3].reason, "it is longer than any entry");

  for (const std::string& text : {std::string("haldrix-journal 3\n"), std::string("notes\n"), std::string("haldrix-journal 2"),
                                  std::string("\nhaldrix-journal 2\n")}) {
    journal(disk, text);
    EXPECT_EQ(read_all(disk).opened, JournalRead::not_a_journal) << text;
  }
  journal(disk, "");
  read = read_all(disk);
  EXPECT_EQ(read.opened, JournalRead::ok);
  EXPECT_TRUE(read.names.empty());
}

TEST(JournalReader, ReadsBackAcrossBlocksAndSaysAFailedRead) {
  FakeFileSystem disk;
  std::string text = "haldrix-journal 2\n";
  std::vector<std::string> newest_first;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "file" + std::to_string(i) + ".obj";
    text += entry(name);
    newest_first.insert(newest_first.begin(), name);
  }
  ASSERT_GT(text.size(), 4u * 64 * 1024);
  journal(disk, text);
  disk.limit_reads(1000);  // reads cut short, as a system may
  Read read = read_all(disk);
  EXPECT_EQ(read.names, newest_first);
  EXPECT_FALSE(read.failed);

  FakeFileSystem failing;
  journal(failing, text);
  // The first pass reads it from its start a block at a time; the second read back fails.
  int forward = static_cast<int>((text.size() + 64 * 1024 - 1) / (64 * 1024));
  failing.fail({.op = Op::read_at, .nth = forward + 2, .reason = "Input/output error"});
  JournalReader reader(failing, PathStyle::posix);
  std::string error;
  ASSERT_EQ(reader.open(PATH, &error), JournalRead::ok) << error;
  std::size_t handed = 0;
  for (JournalItem item; reader.next(&item);) ++handed;
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error(), "Input/output error");
  EXPECT_LT(handed, 1000u);
}

}  // namespace
}  // namespace haldrix

// The journal's format: escaped paths, and entries written and read back.
#include "cli/journal.h"

#include <gtest/gtest.h>

#include <string>

namespace haldrix {
namespace {

TEST(JournalPath, EveryByteComesBack) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
  std::string escaped = escape_path(all);
  EXPECT_EQ(escaped.find_first_of(" \n\r\t="), std::string::npos);
  std::string back;
  ASSERT_TRUE(unescape_path(escaped, &back));
  EXPECT_EQ(back, all);
  EXPECT_EQ(escape_path("/scr/m\xc3\xa9nu 1%.obj"), "/scr/m%c3%a9nu%201%25.obj");
  for (const char* broken : {"a%", "a%4", "a%zz", "a b", "a=b"}) EXPECT_FALSE(unescape_path(broken, &back)) << broken;
}

JournalEntry sample_entry() {
  JournalEntry entry;
  entry.path = "/tmp/new\nline.obj";
  entry.size = 148;
  entry.mtime_seconds = -1;  // before 1970
  entry.mtime_nanoseconds = 5;
  entry.device = 65024;
  entry.inode = 18446744073709551615ULL;
  entry.offset = 23;
  for (std::size_t i = 0; i < HEADER_RECORD_LENGTH; ++i) {
    entry.old_bytes[i] = static_cast<std::uint8_t>(i);
    entry.new_bytes[i] = static_cast<std::uint8_t>(255 - i);
  }
  return entry;
}

TEST(JournalEntry, WrittenAndReadBack) {
  JournalEntry entry = sample_entry();
  std::string line = format_entry(entry);
  EXPECT_EQ(line.rfind("upgrade path=/tmp/new%0aline.obj size=148 mtime=-1.000000005 device=65024 "
                       "inode=18446744073709551615 offset=23 old=000102",
                       0),
            0u)
      << line;
  EXPECT_EQ(line.substr(line.size() - 5), " end\n");
  JournalEntry back;
  ASSERT_TRUE(parse_entry(line.substr(0, line.size() - 1), &back));
  EXPECT_EQ(format_entry(back), line);
}

TEST(JournalEntry, AnythingButAWholeEntryIsRefused) {
  std::string line = format_entry(sample_entry());
  line.pop_back();  // the line end
  JournalEntry entry;
  // Cut short anywhere, the entry is no entry.
  for (std::size_t cut = 0; cut < line.size(); ++cut) EXPECT_FALSE(parse_entry(line.substr(0, cut), &entry)) << cut;
  auto with = [&](const std::string& from, const std::string& to) {
    std::string changed = line;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  for (const std::string& damaged : {with("size=148", "size=x"), with("mtime=-1.000000005", "mtime=1.5"),
                                     with("offset=23", "offset=100"), with(" old=00", " old=0g"),
                                     with(" end", " end extra"), with("upgrade ", "upgrades "),
                                     with("inode=", "inode=-")}) {
    EXPECT_FALSE(parse_entry(damaged, &entry)) << damaged;
  }
}

TEST(JournalBatch, ItsLinesAreWrittenAndReadBack) {
  const std::string name = "00ff00ff00ff00ff.12";
  std::string closing = format_batch(name, 256);
  EXPECT_EQ(closing, "batch name=00ff00ff00ff00ff.12 lines=256 end\n");
  std::string done = format_batch_done(name);
  EXPECT_EQ(done, "batch-done name=00ff00ff00ff00ff.12 end\n");
  std::string back;
  std::size_t lines = 0;
  ASSERT_TRUE(parse_batch(closing.substr(0, closing.size() - 1), &back, &lines));
  EXPECT_EQ(back, name);
  EXPECT_EQ(lines, 256u);
  ASSERT_TRUE(parse_batch_done(done.substr(0, done.size() - 1), &back));
  EXPECT_EQ(back, name);
  EXPECT_FALSE(parse_batch(done.substr(0, done.size() - 1), &back, &lines));
  EXPECT_FALSE(parse_batch_done(closing.substr(0, closing.size() - 1), &back));
  for (const char* damaged : {"batch name=00ff00ff00ff00ff.12 lines=0 end", "batch name=00ff00ff00ff00ff lines=1 end",
                              "batch name=00FF00FF00FF00FF.1 lines=1 end", "batch name=00ff00ff00ff00ff.1x lines=1 end",
                              "batch name=00ff00ff00ff00ff.1 lines=-1 end", "batch name=00ff00ff00ff00ff.1 lines=1",
                              "batch lines=1 name=00ff00ff00ff00ff.1 end"}) {
    EXPECT_FALSE(parse_batch(damaged, &back, &lines)) << damaged;
  }
  for (const char* damaged : {"batch-done name=00ff00ff00ff00ff.1 end extra", "batch-done name=0ff00ff00ff00ff.1 end",
                              "batch-done name= end", "batch-done end"}) {
    EXPECT_FALSE(parse_batch_done(damaged, &back)) << damaged;
  }
}

}  // namespace
}  // namespace haldrix

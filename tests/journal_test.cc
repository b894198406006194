// The journal's format: escaped paths, and entries written and read back.
#include "cli/journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace haldrix {
namespace {

// Escapes a string of the byte values 1 to 255 and takes it back through unescape_path, so a byte
// that the two functions treat differently shows up as a mismatch. NUL is left out here: it can be
// written in an entry, but entry_fault refuses a path that holds it.
TEST(JournalPath, EveryByteComesBack) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
  std::string escaped = escape_path(all);
  // A space ends a field, "=" parts a key from its value and a line end closes the entry, so one
  // of these left raw in a path would shift the fields after it.
  EXPECT_EQ(escaped.find_first_of(" \n\r\t="), std::string::npos);
  std::string back;
  ASSERT_TRUE(unescape_path(escaped, &back));
  EXPECT_EQ(back, all);
  // Escaping goes byte by byte, not by character: the two bytes of the accented letter become two
  // escapes, in lower-case hex. The percent sign is itself escaped, to %25, or the reader could
  // not tell it from the start of an escape.
  EXPECT_EQ(escape_path("/scr/m\xc3\xa9nu 1%.obj"), "/scr/m%c3%a9nu%201%25.obj");
  // A percent sign needs two hex digits after it, and a raw space or "=" is refused although its
  // meaning is plain, since escape_path never leaves one in its output.
  for (const char* broken : {"a%", "a%4", "a%zz", "a b", "a=b"}) EXPECT_FALSE(unescape_path(broken, &back)) << broken;
}

// An entry at the edges of its fields: a line end in the path, a negative time, an inode at the
// top of its range. Its new bytes are no upgrade of the old ones, which parse_entry accepts all
// the same: only entry_fault compares the two.
JournalEntry sample_entry() {
  JournalEntry entry;
  entry.path = "/tmp/new\nline.obj";
  entry.size = 148;
  entry.mtime_seconds = -1;  // before 1970
  // Seconds and nanoseconds are written as two numbers joined by a dot, so this pair reads
  // -1.000000005 in the line although it means five nanoseconds after second -1.
  entry.mtime_nanoseconds = 5;
  entry.device = 65024;
  // The largest unsigned 64-bit number, which a reader that goes through a signed type would lose.
  entry.inode = 18446744073709551615ULL;
  entry.offset = 23;
  for (std::size_t i = 0; i < HEADER_RECORD_LENGTH; ++i) {
    // Old bytes count up from 00 and new ones down from ff. No position holds the same value in
    // both, so swapped fields cannot pass unseen.
    entry.old_bytes[i] = static_cast<std::uint8_t>(i);
    entry.new_bytes[i] = static_cast<std::uint8_t>(255 - i);
  }
  entry.has_rest = true;
  // The leading zero digit matters: the digest is written with all its 16 digits, and the reader
  // refuses 15.
  entry.rest = 0x0123456789abcdefu;
  entry.identity_lasts = false;
  return entry;
}

TEST(JournalEntry, WrittenAndReadBack) {
  JournalEntry entry = sample_entry();
  std::string line = format_entry(entry);
  // rfind with position 0 looks at the start of the line only, so a result of 0 means that the
  // line begins with this text.
  EXPECT_EQ(line.rfind("upgrade path=/tmp/new%0aline.obj size=148 mtime=-1.000000005 device=65024 "
                       "inode=18446744073709551615 offset=23 old=000102",
                       0),
            0u)
      << line;
  EXPECT_EQ(line.substr(line.size() - 5), " end\n");
  EXPECT_NE(line.find(" new=fffefd"), std::string::npos) << line;
  // The tail is 22 characters of digest, 19 of identity and 5 of " end" with its line end: 46 in
  // all.
  EXPECT_EQ(line.substr(line.size() - 46), " rest=0123456789abcdef identity=per-mount end\n");
  JournalEntry back;
  // parse_entry takes the line without its line end, so the last character is cut off first.
  ASSERT_TRUE(parse_entry(line.substr(0, line.size() - 1), &back));
  // Writing the parsed entry again and comparing the text checks each field that the line carries
  // in one go.
  EXPECT_EQ(format_entry(back), line);
  EXPECT_TRUE(back.has_rest);
  EXPECT_EQ(back.rest, 0x0123456789abcdefu);
  EXPECT_FALSE(back.identity_lasts);

  // No digest taken, a file system that keeps its numbers.
  entry.has_rest = false;
  entry.identity_lasts = true;
  line = format_entry(entry);
  EXPECT_EQ(line.substr(line.size() - 32), " rest=none identity=lasting end\n");
  // `back` still holds the digest flag and the identity of the first entry, so the parser has to
  // overwrite both, not just set them when a value is present.
  ASSERT_TRUE(parse_entry(line.substr(0, line.size() - 1), &back));
  EXPECT_FALSE(back.has_rest);
  EXPECT_TRUE(back.identity_lasts);
  EXPECT_EQ(format_entry(back), line);

  // An entry of version 1 ends after its new bytes: no digest, and the identity held to.
  std::string first = line.substr(0, line.find(" rest=")) + " end";
  JournalEntry old_entry;
  // Both flags start as the opposite of what is expected, so the checks below pass only if the
  // parser sets them itself for an entry without these fields.
  old_entry.has_rest = true;
  old_entry.identity_lasts = false;
  ASSERT_TRUE(parse_entry(first, &old_entry));
  EXPECT_FALSE(old_entry.has_rest);
  EXPECT_TRUE(old_entry.identity_lasts);
  EXPECT_EQ(old_entry.path, entry.path);
  EXPECT_EQ(old_entry.offset, 23);
}

// Each case spoils one sound entry and expects entry_fault to name the reason, first on the entry
// itself and then on the same entry after it went through format_entry and parse_entry. Parsing
// judges the form of a line, entry_fault whether its values can be acted on.
TEST(JournalEntry, AWellFormedEntryThatCannotBeTakenBackSaysWhy) {
  JournalEntry good;
  good.path = "/scr/a.obj";
  good.size = 148;
  good.offset = 23;
  std::uint8_t old_bytes[HEADER_RECORD_LENGTH] = {};
  old_bytes[14] = 0x98, old_bytes[15] = 0xBA, old_bytes[16] = 1, old_bytes[70] = 'L';
  std::copy(std::begin(old_bytes), std::end(old_bytes), good.old_bytes);
  // The new bytes are derived from the old ones by the same function the fault check is about, so
  // the unchanged entry has no fault and nullptr comes back. The cases below rely on that starting
  // point.
  ASSERT_TRUE(upgraded_record(good.old_bytes, good.new_bytes));
  EXPECT_EQ(entry_fault(good, PathStyle::posix), nullptr);
  struct Case {
    const char* why;
    std::function<void(JournalEntry&)> change;
  };
  // With a record of 101 bytes, offset 48 needs 48 + 101 = 149 bytes of a file of 148, one too
  // many, and a file of 100 bytes cannot hold a record even at offset 0. The path with a NUL gives
  // its length, 15, because the string would otherwise end at the NUL and be a sound path.
  const Case cases[] = {
      {"its path is not absolute", [](JournalEntry& e) { e.path = "scr/a.obj"; }},
      {"its path holds a NUL byte", [](JournalEntry& e) { e.path = std::string("/scr/a.obj\0.bak", 15); }},
      {"its last-write time is out of range", [](JournalEntry& e) { e.mtime_seconds = 999999999999; }},
      {"its offset lies outside the file", [](JournalEntry& e) { e.offset = 48; }},
      {"its offset lies outside the file", [](JournalEntry& e) { e.offset = -1; }},
      {"its offset lies outside the file", [](JournalEntry& e) { e.size = 100; e.offset = 0; }},
      {"its offset lies outside the file", [](JournalEntry& e) {
         // Offset plus record length passes the largest signed 64-bit number here, so a check that
         // simply adds the two would overflow instead of finding the fault.
         e.size = 9223372036854775807;
         e.offset = 9223372036854775800;
       }},
      {"its new bytes are not the upgrade of its old ones", [](JournalEntry& e) { e.new_bytes[70] = 1; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    JournalEntry entry = good;
    c.change(entry);
    const char* fault = entry_fault(entry, PathStyle::posix);
    ASSERT_NE(fault, nullptr) << c.why;
    EXPECT_STREQ(fault, c.why);
    // The line holds it whole: the reader tells the fault, not a line that is no entry.
    std::string line = format_entry(entry);
    line.pop_back();
    JournalEntry back;
    ASSERT_TRUE(parse_entry(line, &back)) << c.why;
    EXPECT_STREQ(entry_fault(back, PathStyle::posix), c.why);
  }
}

TEST(JournalEntry, AnythingButAWholeEntryIsRefused) {
  std::string line = format_entry(sample_entry());
  line.pop_back();  // the line end
  JournalEntry entry;
  // Cut short anywhere, the entry is no entry.
  for (std::size_t cut = 0; cut < line.size(); ++cut) EXPECT_FALSE(parse_entry(line.substr(0, cut), &entry)) << cut;
  // Replaces the first place where `from` occurs. Should the format change so that `from` is no
  // longer found, replace throws out_of_range, and the case cannot pass quietly on an undamaged
  // line.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string changed = line;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Beside wrong keys and lengths, these hold what lenient number parsing lets through: strtoull,
  // for one, accepts "+123" and wraps "-18446744073709551615" round to 1. A time needs nine digits
  // of nanoseconds, and nothing may follow " end".
  for (const std::string& damaged : {with("size=148", "size=x"), with("mtime=-1.000000005", "mtime=1.5"),
                                     with(" old=00", " old=0g"), with(" rest=", " digest="),
                                     with(" rest=0123456789abcdef", " rest=0123456789abcde"),
                                     with(" rest=0123456789abcdef", " rest=0123456789abcdeg"),
                                     with(" rest=0123456789abcdef", " rest=+123456789abcdef"),
                                     with("identity=per-mount", "identity=local"),
                                     with(" identity=per-mount", ""),
                                     with(" end", " end extra"), with("upgrade ", "upgrades "),
                                     with("inode=", "inode=-")}) {
    EXPECT_FALSE(parse_entry(damaged, &entry)) << damaged;
  }
}

// A batch has two lines: the closing one carries its name and the count of its lines, the done one
// the name alone. Both are formatted, compared with fixed text and parsed again without their line
// end.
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
  // The two kinds of line begin with the same word, so each parser is also given the other's line
  // and must refuse it.
  EXPECT_FALSE(parse_batch(done.substr(0, done.size() - 1), &back, &lines));
  EXPECT_FALSE(parse_batch_done(closing.substr(0, closing.size() - 1), &back));
  // A name is 16 lower-case hex digits, a dot and a decimal number. The count must be at least 1,
  // and the fields keep their order.
  for (const char* damaged : {"batch name=00ff00ff00ff00ff.12 lines=0 end", "batch name=00ff00ff00ff00ff lines=1 end",
                              "batch name=00FF00FF00FF00FF.1 lines=1 end", "batch name=00ff00ff00ff00ff.1x lines=1 end",
                              "batch name=00ff00ff00ff00ff.1 lines=-1 end", "batch name=00ff00ff00ff00ff.1 lines=1",
                              "batch lines=1 name=00ff00ff00ff00ff.1 end"}) {
    EXPECT_FALSE(parse_batch(damaged, &back, &lines)) << damaged;
  }
  // The second name has 15 hex digits, one short.
  for (const char* damaged : {"batch-done name=00ff00ff00ff00ff.1 end extra", "batch-done name=0ff00ff00ff00ff.1 end",
                              "batch-done name= end", "batch-done end"}) {
    EXPECT_FALSE(parse_batch_done(damaged, &back)) << damaged;
  }
}

}  // namespace
}  // namespace haldrix

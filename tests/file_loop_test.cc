// The file loop over a disk held in memory: the search and its order, the
// outcome of each kind of file, what each failing call comes to, and undo.
// Every test ends with no handle left open and no call on a closed one.
#include "cli/file_loop.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/journal.h"
#include "cli/journal_writer.h"
#include "tests/journal_contents.h"
#include "cli/report_text.h"
#include "cli/rest_digest.h"
#include "cli/undo.h"
#include "screen_object/memory_stream.h"
#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::Attributes;
using testing::Bytes;
using testing::Call;
using testing::FakeFileSystem;
using testing::Fault;
using testing::ObjectBuilder;
using testing::Op;
using testing::sample_object_module;
using testing::sample_screen_object;

// ---- The files.

// Where the 101 bytes an upgrade rewrites start in a sample Screen Object:
// after the comment record (20 bytes) and the header record's type and length.
constexpr std::size_t HEADER_AT = testing::SAMPLE_HEADER_AT;
// The range is half-open, so byte HEADER_END is already outside the header. With 20 bytes of
// comment record and 3 of type and length, HEADER_AT is 23 and HEADER_END is 23 + 101 = 124.
constexpr std::size_t HEADER_END = HEADER_AT + HEADER_RECORD_LENGTH;

// A pre-1.02 Screen Object with the letter code `letter`.
Bytes pre_102(std::uint8_t letter = 'L') { return sample_screen_object({.revision = 0, .letter_code = letter}); }

// What an upgrade makes of pre_102(letter), as the builder makes it: version
// 1.1, the letter's code (L 0, T 1, any other 2), a fresh checksum byte.
Bytes upgraded(std::uint8_t letter = 'L') {
  std::uint8_t code = letter == 'L' ? 0 : letter == 'T' ? 1 : 2;
  return sample_screen_object({.revision = 1, .letter_code = code});
}

// `before` with the bytes [from, to) of the header record taken from `after`: a write cut short.
Bytes mixed(const Bytes& before, const Bytes& after, std::size_t from, std::size_t to) {
  // Starts from a full copy of `before`, so the result keeps its size and every byte outside the
  // window. `from` and `to` count from HEADER_AT, not from the start of the file. mixed(before,
  // after, 10, 40) is a header whose first 40 bytes were overwritten and whose first 10 were then
  // put back: only bytes 10 to 39 are new.
  Bytes bytes = before;
  // Both inputs must hold at least HEADER_AT + to bytes, since nothing here checks their length.
  // The casts are there because vector iterators move by a signed difference.
  std::copy(after.begin() + static_cast<std::ptrdiff_t>(HEADER_AT + from),
            after.begin() + static_cast<std::ptrdiff_t>(HEADER_AT + to),
            bytes.begin() + static_cast<std::ptrdiff_t>(HEADER_AT + from));
  return bytes;
}

// A Screen Object whose header record lies past the first 64 KiB.
Bytes far_object(const testing::HeaderFields& fields) {
  // A record's length field has 16 bits, so one comment record could not push the header past
  // 65,535. Two of 40,000 characters do: the header starts beyond byte 80,000, so a reader that
  // takes 64 KiB at a time meets only comments in its first block.
  return ObjectBuilder()
      .comment(std::string(40000, 'a'))
      .comment(std::string(40000, 'b'))
      .screen_header_record(fields)
      .module_end()
      .bytes();
}

// The tests below compare whole files with upgraded(), so a builder that changed anything outside
// the header would make them demand the wrong bytes. This test pins the fixtures down before the
// loop is run at all.
TEST(Fixtures, AnUpgradeChangesTheHeaderRecordsBytesAlone) {
  for (std::uint8_t letter : {'L', 'T', 'X'}) {
    Bytes before = pre_102(letter), after = upgraded(letter);
    // Fatal on a mismatch, because the loop below indexes `after` by the size of `before`.
    ASSERT_EQ(before.size(), after.size());
    // The type byte stands three bytes before the header's contents: one for the type itself and
    // two for the record's length.
    ASSERT_EQ(before[HEADER_AT - 3], HEADER_RECORD_TYPE);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      ++differing;
      EXPECT_TRUE(i >= HEADER_AT && i < HEADER_END) << "byte " << i;
    }
    // The revision, the letter code and the checksum byte.
    EXPECT_EQ(differing, 3u) << letter;
  }
}

// ---- Running the loop.

// What the report said.
struct Said {
  std::string text;  // the text report
  // KeepingPrinter fills this when it is asked for a line, before the line is written. An entry
  // can therefore be here while `text` lacks it, as happens when the report refuses the write. The
  // paths are those the loop passed, not the upper-cased ones shown.
  std::vector<std::pair<std::string, FileResult>> files;
  std::vector<std::pair<std::string, NameProblem>> no_files;
  // Set by run() from Report::any_failure() once both the loop and the report are finished, so it
  // also covers results that were held back until the end.
  bool failed = false;  // the exit status would be 1
};

// The text report, keeping what each line was made of.
class KeepingPrinter final : public Printer {
 public:
  // The printer borrows `said` and writes into it until the run ends, so the Said must outlive the
  // printer.
  explicit KeepingPrinter(Said* said) : said_(said) {}
  void file(const std::string& path, const FileResult& result, std::string* line) override {
    // The result is kept whole, with its outcome and reason. The tests need this because the text
    // line for an open or write error does not show the system's reason.
    said_->files.emplace_back(path, result);
    text_.file(path, result, line);
  }
  void directory(const std::string& path, DirectoryProblem problem, const std::string& reason,
                 std::string* line) override {
    // Directory problems are passed on without being kept, so a test has to look for them in the
    // report text.
    text_.directory(path, problem, reason, line);
  }
  void no_file(const std::string& name, NameProblem problem, std::string* line) override {
    // Names that stand for no file leave no line in the captured text, so this list is how a test
    // learns of them.
    said_->no_files.emplace_back(name, problem);
    text_.no_file(name, problem, line);
  }
  void summary(const Counts& counts, std::string* line) override { text_.summary(counts, line); }

 private:
  TextPrinter text_{false};
  Said* said_;
};

// Where the report writes, and how many more writes it takes before it fails (-1: all).
std::string* report_text = nullptr;
// Belongs to the next call of run() alone, which sets it back to -1 before it returns. A test
// therefore sets it just before the run it is meant for.
int writes_taken = -1;
// The function has no parameter for state, so its target and its allowance are globals.
// report_text must point at a string whenever a report may write; run() sets it, and the undo test
// that builds its own report sets it itself.
bool write_report(std::string_view text) {
  // Tested before the countdown, so a value of 2 lets two writes through and refuses the third,
  // and 0 refuses the very first. A refused write adds nothing to the text.
  if (writes_taken == 0) return false;
  // Only a positive count goes down. -1 stays -1, which is what makes it mean no limit.
  if (writes_taken > 0) --writes_taken;
  *report_text += text;
  return true;
}
bool flush_report() { return true; }

// The default options are a real upgrade, without recursion and without a journal. Tests that pass
// no options rely on all three.
const RunOptions UPGRADE{};
// Built by a lambda called on the spot, so that the object can be const although one field is set
// after construction.
const RunOptions DRY_RUN = [] {
  RunOptions options;
  options.mode = WalkMode::dry_run;
  return options;
}();
const RunOptions RECURSIVE = [] {
  RunOptions options;
  options.recursive = true;
  return options;
}();

// Runs the loop over `patterns` as the command does, one after another until it must stop.
Said run(FakeFileSystem& disk, const std::vector<std::string>& patterns, const RunOptions& options = UPGRADE) {
  Said said;
  // Points into the local that is returned, so it has to be cleared before run() ends. Otherwise a
  // later write would go through a dangling pointer.
  report_text = &said.text;
  KeepingPrinter printer(&said);
  Report report(write_report, flush_report, printer);
  // Declared last, so it is destroyed first, while the report, the printer and `said` that it
  // works through still exist. The POSIX path style is fixed here because the disk in memory has
  // POSIX paths on whatever system the tests run.
  FileLoop loop(disk, options, report, PathStyle::posix);
  for (const std::string& pattern : patterns) {
    // Asked before each pattern, not only after a failure is seen. When the report or the journal
    // can no longer be written, the patterns that remain must not be searched, let alone written
    // to.
    if (loop.must_stop()) break;
    loop.process_pattern(pattern);
  }
  // The order matters. With a journal, upgrades wait in a batch and their lines come out late, so
  // the loop has to put out what it still holds before the report is closed, and the failure flag
  // is read only after both.
  loop.finish();
  report.finish();
  said.failed = report.any_failure();
  report_text = nullptr;
  // Resets the allowance, so a test that let writes fail does not spoil the next run in the same
  // process.
  writes_taken = -1;
  return said;
}

// The result the report was given for `path`.
const FileResult* result_for(const Said& said, const std::string& path) {
  // Takes the first match by the path as it was opened, with its own letter case. The pointer goes
  // into said.files, so it holds only while `said` lives and its list does not grow. Null means
  // that the report was given no result for the path.
  for (const auto& [shown, result] : said.files) {
    if (shown == path) return &result;
  }
  return nullptr;
}

// No handle left open, no call on a handle that was not open.
void expect_clean(const FakeFileSystem& disk) {
  // Neither check is fatal, so a failing test shows both together with the whole log of calls.
  EXPECT_EQ(disk.open_handles(), 0u) << disk.log();
  EXPECT_TRUE(disk.misuses().empty()) << disk.log();
}

// A file the run left as it was: its bytes and time, never written, never stamped.
void expect_untouched(const FakeFileSystem& disk, const std::string& path, const Bytes& bytes, FileTime time) {
  // Bytes and time alone would miss a write of identical bytes or a stamp with the time the file
  // already had. The two counts from the log rule out such calls as well.
  EXPECT_EQ(disk.bytes(path), bytes) << path;
  EXPECT_EQ(disk.last_write(path), time) << path;
  EXPECT_EQ(disk.count(Op::write_at, path), 0u) << path << "\n" << disk.log();
  EXPECT_EQ(disk.count(Op::set_last_write, path), 0u) << path << "\n" << disk.log();
}

// A file the run wrote to: these bytes, and one stamp with its old time, which it has again.
void expect_written(const FakeFileSystem& disk, const std::string& path, const Bytes& bytes, FileTime time) {
  // `time` must have been read before the run. The write gives the file a new time, so equality
  // here shows that the old one was set back afterwards.
  EXPECT_EQ(disk.bytes(path), bytes) << path;
  EXPECT_EQ(disk.last_write(path), time) << path;
  std::vector<Call> stamps = disk.calls(Op::set_last_write, path);
  // Fatal because the next line reads stamps[0]. A fatal check in a helper leaves only the helper,
  // so the calling test goes on to its next statement.
  ASSERT_EQ(stamps.size(), 1u) << path << "\n" << disk.log();
  EXPECT_EQ(stamps[0].time, time) << path;
}

class FileLoopTest : public ::testing::Test {
 protected:
  // Runs after every TEST_F, even one that stopped at a fatal check. Tests written with plain TEST
  // make their disks themselves, often one for each case, and have to call expect_clean on each of
  // them.
  void TearDown() override { expect_clean(disk); }
  FakeFileSystem disk;  // current directory /work
};

// ---- One folder holding a file of every walk outcome.

struct Kind {
  const char* name;
  Bytes bytes;
  const char* message;   // of the real run
  // Empty can stand for "unchanged" because no upgrade leaves an empty file. For empty.obj the two
  // meanings agree: it starts empty and stays so.
  Bytes after = {};      // the bytes a real run leaves; empty: the same
  bool fails = false;    // makes the exit status 1
};

std::vector<Kind> every_walk_outcome() {
  Bytes cut = pre_102();
  // Ends the file 60 bytes into a header of 101, so the record is recognised by its type but
  // cannot be read whole.
  cut.resize(HEADER_AT + 60);
  // Some entries differ in one point only. A header of 102 bytes is accepted at revision 1
  // (long.obj) but counts as damaged where an upgrade would be due (odd.obj). In modend.obj the
  // header comes after the module end and is not found. In readme.obj the 'H' of "Hello" is read
  // as record type 48. In later.obj the comment record takes 3 + 2 + 14 + 1 = 20 bytes, so the bad
  // type stands at 14 in hexadecimal.
  return {
      {"main.obj", pre_102('L'), "- Converted", upgraded('L')},
      {"tmenu.obj", pre_102('T'), "- Converted", upgraded('T')},
      {"xmenu.obj", pre_102('X'), "- Converted", upgraded('X')},
      {"help.obj", sample_screen_object({.revision = 1, .letter_code = 1}), "- Has already been converted"},
      {"long.obj", ObjectBuilder().screen_header_record({.revision = 1}, 102).module_end().bytes(),
       "- Has already been converted"},
      {"v2.obj", sample_screen_object({.version = 2}), "- Incorrect Screen Version"},
      {"util.obj", sample_object_module(), "- is not a QUORVEL Screen Object"},
      {"empty.obj", {}, "- is not a QUORVEL Screen Object"},
      {"modend.obj", ObjectBuilder().module_end().screen_header_record({}).bytes(), "- is not a QUORVEL Screen Object"},
      {"readme.obj", ObjectBuilder().text("Hello, world\n").bytes(), "- Unknown record type 48 at 00000000"},
      {"later.obj", ObjectBuilder().comment("QUORVEL screen").raw({0x07, 0x01, 0x00, 0xF8}).bytes(),
       "- Unknown record type 07 at 00000014"},
      {"cut.obj", cut, "- Damaged Screen Object", {}, true},
      {"odd.obj", ObjectBuilder().comment("x").screen_header_record({}, 102).module_end().bytes(),
       "- Damaged Screen Object", {}, true},
  };
}

// One line for each kind above, sorted by the upper-cased name. A kind added to
// every_walk_outcome() needs its line here, in its sorted place.
const char EVERY_OUTCOME_REPORT[] =
    "SCR/CUT.OBJ - Damaged Screen Object\n"
    "SCR/EMPTY.OBJ - is not a QUORVEL Screen Object\n"
    "SCR/HELP.OBJ - Has already been converted\n"
    "SCR/LATER.OBJ - Unknown record type 07 at 00000014\n"
    "SCR/LONG.OBJ - Has already been converted\n"
    "SCR/MAIN.OBJ - Converted\n"
    "SCR/MODEND.OBJ - is not a QUORVEL Screen Object\n"
    "SCR/ODD.OBJ - Damaged Screen Object\n"
    "SCR/README.OBJ - Unknown record type 48 at 00000000\n"
    "SCR/TMENU.OBJ - Converted\n"
    "SCR/UTIL.OBJ - is not a QUORVEL Screen Object\n"
    "SCR/V2.OBJ - Incorrect Screen Version\n"
    "SCR/XMENU.OBJ - Converted\n";

// Entries of the folder that "*.obj" must not pick: none of them is opened.
void add_entries_never_matched(FakeFileSystem& disk) {
  // Holds a convertible Screen Object under a name the pattern does not match, so picking files by
  // content instead of by name would show at once.
  disk.file("scr/notes.txt", pre_102());
  disk.directory("scr/sub.obj");
  disk.other("scr/pipe.obj");
  disk.file("scr/.hidden.obj", pre_102());
  // Hidden by its attribute while its name is ordinary, where .hidden.obj is hidden by its leading
  // dot. The loop has to honour both ways.
  disk.file("scr/secret.obj", pre_102(), {.hidden = true});
}
// Has to name the same five paths that add_entries_never_matched creates, or an entry goes
// unchecked.
const char* const NEVER_MATCHED[] = {"scr/notes.txt", "scr/sub.obj", "scr/pipe.obj", "scr/.hidden.obj",
                                     "scr/secret.obj"};

// Every kind in one folder, in an order that is not the report's.
void add_every_kind(FakeFileSystem& disk) {
  std::vector<Kind> kinds = every_walk_outcome();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Works because 5 and 13 share no factor: i * 5 % 13 runs 0, 5, 10, 2, 7, 12, 4, 9, 1, 6, 11,
    // 3, 8. With 15 kinds it would visit only 0, 5 and 10 and leave the other files out, so the
    // step has to be chosen anew when the count changes.
    const Kind& kind = kinds[(i * 5) % kinds.size()];  // 13 kinds: 5 steps through all of them
    disk.file(std::string("scr/") + kind.name, kind.bytes);
  }
  add_entries_never_matched(disk);
}

TEST_F(FileLoopTest, AFolderOfEveryOutcomeIsReportedInOrderAndOnlyUpgradesAreWritten) {
  add_every_kind(disk);
  std::vector<Kind> kinds = every_walk_outcome();
  std::vector<FileTime> times;
  // Read before the run, since they are what the loop has to give back. They are kept in the order
  // of `kinds`, which is the order the checks below index by.
  for (const Kind& kind : kinds) times.push_back(disk.last_write(std::string("scr/") + kind.name));

  Said said = run(disk, {"scr/*.obj"});
  EXPECT_EQ(said.text, EVERY_OUTCOME_REPORT);
  EXPECT_TRUE(said.failed);  // the damaged ones

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::string path = std::string("scr/") + kinds[i].name;
    SCOPED_TRACE(path);
    std::vector<Call> opens = disk.calls(Op::open_file, path);
    ASSERT_EQ(opens.size(), 1u);
    // Every file is opened for update, also those that turn out to need no change, because the
    // loop learns what a file is only by walking the opened handle. One open does for both the
    // walk and the write.
    EXPECT_EQ(opens[0].access, Access::update);
    // A search without recursion follows links. The recursive test further down expects the
    // opposite.
    EXPECT_TRUE(opens[0].follow);
    if (kinds[i].after.empty()) {
      expect_untouched(disk, path, kinds[i].bytes, times[i]);
      // What follows holds for upgraded files only, and these are the kinds with bytes in `after`.
      continue;
    }
    expect_written(disk, path, kinds[i].after, times[i]);
    std::vector<Call> writes = disk.calls(Op::write_at, path);
    ASSERT_EQ(writes.size(), 1u);
    // The header goes out as one write of 101 bytes at offset 23. Neither the record's type and
    // length nor anything behind the header is written again.
    EXPECT_EQ(writes[0].offset, static_cast<std::int64_t>(HEADER_AT));
    EXPECT_EQ(writes[0].size, HEADER_RECORD_LENGTH);
  }
  for (const char* path : NEVER_MATCHED) {
    EXPECT_EQ(disk.count(Op::open_file, path), 0u) << path;
    EXPECT_EQ(disk.count(Op::look_up, path), 0u) << path;  // not a link: nothing to ask about
  }
  EXPECT_EQ(disk.bytes("scr/notes.txt"), pre_102());
}

TEST_F(FileLoopTest, ADryRunReportsTheSameAndWritesNothing) {
  add_every_kind(disk);
  std::vector<Kind> kinds = every_walk_outcome();
  std::vector<FileTime> times;
  for (const Kind& kind : kinds) times.push_back(disk.last_write(std::string("scr/") + kind.name));

  Said said = run(disk, {"scr/*.obj"}, DRY_RUN);
  std::string expected = EVERY_OUTCOME_REPORT;
  // Replaces until nothing is found. "- Converted" has 2 + 9 = 11 characters, hence the length
  // given to replace. The new text spells "converted" in lower case, so it does not match the
  // search again and the loop ends.
  for (std::size_t at; (at = expected.find("- Converted")) != std::string::npos;) {
    expected.replace(at, 11, "- Would be converted");
  }
  EXPECT_EQ(said.text, expected);
  EXPECT_TRUE(said.failed);
  EXPECT_EQ(disk.count(Op::write_at), 0u) << disk.log();
  EXPECT_EQ(disk.count(Op::set_last_write), 0u) << disk.log();
  // A dry run asks for less access than an upgrade, so it has no handle through which it could
  // write.
  for (const Call& open : disk.calls(Op::open_file)) EXPECT_EQ(open.access, Access::probe) << open.path;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    expect_untouched(disk, std::string("scr/") + kinds[i].name, kinds[i].bytes, times[i]);
  }
}

// The same kinds as in the folder test, each alone on a disk of its own. In the folder two damaged
// files fail the whole run, so only here can one see which outcome sets the exit status.
TEST(FileLoop, EachOutcomeAloneGivesItsLineAndExitStatus) {
  for (const RunOptions& options : {UPGRADE, DRY_RUN}) {
    for (const Kind& kind : every_walk_outcome()) {
      SCOPED_TRACE(kind.name);
      FakeFileSystem disk;
      disk.file(kind.name, kind.bytes);
      Said said = run(disk, {kind.name}, options);
      std::string message = kind.message;
      // Only the kinds that a real run would change read differently in a dry run. The others give
      // the same line in both modes.
      if (options.mode == WalkMode::dry_run && !kind.after.empty()) message = "- Would be converted";
      std::string shown = kind.name;
      // Goes through unsigned char because std::toupper is undefined for negative values other
      // than EOF, and a plain char may be negative.
      for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(said.text, shown + " " + message + "\n");
      EXPECT_EQ(said.failed, kind.fails);
      // Writing needs both the real mode and a kind that is due for an upgrade. The three checks
      // below on bytes, writes and stamps all hang on this one condition.
      bool written = options.mode == WalkMode::upgrade && !kind.after.empty();
      EXPECT_EQ(disk.bytes(kind.name), written ? kind.after : kind.bytes);
      EXPECT_EQ(disk.count(Op::write_at), written ? 1u : 0u);
      EXPECT_EQ(disk.count(Op::set_last_write), written ? 1u : 0u);
      expect_clean(disk);
    }
  }
}

TEST_F(FileLoopTest, ReadsCutShortComeToTheSameOutcomes) {
  add_every_kind(disk);
  // And one whose header lies past the first block the loop reads.
  disk.file("scr/far.obj", far_object({}));
  // Each read now delivers at most 7 bytes. The loop must go on reading instead of taking a short
  // read for the end of the file, or whole files would be reported as damaged.
  disk.limit_reads(7);
  Said said = run(disk, {"scr/*.obj"});
  std::string expected = EVERY_OUTCOME_REPORT;
  // FAR sorts between EMPTY and HELP, so its line goes in just before HELP's.
  expected.insert(expected.find("SCR/HELP.OBJ"), "SCR/FAR.OBJ - Converted\n");
  EXPECT_EQ(said.text, expected);
  EXPECT_EQ(disk.bytes("scr/main.obj"), upgraded());
  EXPECT_EQ(disk.bytes("scr/far.obj"), far_object({.revision = 1, .letter_code = 0}));
  // 101 / 7 is 14 in whole numbers, and 14 reads of 7 bytes bring only 98, so the header alone
  // takes at least 15. This shows that the limit was really in force.
  EXPECT_GT(disk.count(Op::read_at, "scr/main.obj"), HEADER_RECORD_LENGTH / 7);
}

// ---- The report's order and paths.

TEST_F(FileLoopTest, MatchesAreReportedInTheOrderOfTheirUpperCasedNames) {
  // Sorting by upper case puts '[' (5B) and '_' (5F) behind 'Z' (5A), while lower-case letters
  // would come after both. The literal is split after \x9f because a hexadecimal escape takes
  // every hex digit that follows, and the 'e' of "e.obj" is one.
  for (const char* name : {"b.obj", "_x.obj", "Z.obj", "a.obj", "ab.obj", "A.obj", "[1].obj", "stra\xc3\x9f" "e.obj",
                           "tab\there.obj"}) {
    disk.file(std::string("Scr/") + name, sample_object_module());
  }
  Said said = run(disk, {"Scr/*.obj"});
  const char* message = " - is not a QUORVEL Screen Object\n";
  std::string expected;
  // The two bytes of the non-ASCII letter come through unchanged, as only ASCII letters are
  // upper-cased. The tab is shown as \t, so that a file's name cannot disturb the layout of the
  // report.
  for (const char* shown : {"SCR/A.OBJ", "SCR/A.OBJ", "SCR/AB.OBJ", "SCR/B.OBJ", "SCR/STRA\xc3\x9f" "E.OBJ",
                            "SCR/TAB\\tHERE.OBJ", "SCR/Z.OBJ", "SCR/[1].OBJ", "SCR/_X.OBJ"}) {
    expected += std::string(shown) + message;
  }
  EXPECT_EQ(said.text, expected);
  // The two that show alike come in byte order, each under the path it was opened by.
  ASSERT_GE(said.files.size(), 2u);
  // Both names show as A.OBJ, so the tie is broken by the bytes: 'A' is 41 and 'a' is 61 in
  // hexadecimal. Without such a rule the order would depend on how the directory happens to be
  // listed.
  EXPECT_EQ(said.files[0].first, "Scr/A.obj");
  EXPECT_EQ(said.files[1].first, "Scr/a.obj");
  EXPECT_FALSE(said.failed);
}

TEST(FileLoop, TheDirectoryPartIsShownAsTyped) {
  struct Case {
    const char* pattern;
    const char* report;
  };
  // Five spellings that lead to the same file. The directory part is upper-cased but not tidied:
  // "./", ".." and the doubled separator stay in the report.
  for (const Case& c : {Case{"scr/*.obj", "SCR/MAIN.OBJ - Converted\n"}, Case{"./scr/*.obj", "./SCR/MAIN.OBJ - Converted\n"},
                        Case{"/work/scr/*.obj", "/WORK/SCR/MAIN.OBJ - Converted\n"},
                        Case{"../work/scr/m*", "../WORK/SCR/MAIN.OBJ - Converted\n"},
                        Case{"scr//main.obj", "SCR//MAIN.OBJ - Converted\n"}}) {
    SCOPED_TRACE(c.pattern);
    // Every case needs a new disk, because the first run upgrades the file and a second one would
    // report it as already converted.
    FakeFileSystem disk;
    disk.file("scr/main.obj", pre_102());
    EXPECT_EQ(run(disk, {c.pattern}).text, c.report);
    EXPECT_EQ(disk.bytes("scr/main.obj"), upgraded());
    expect_clean(disk);
  }
}

// The order given beats the alphabet between patterns, while within a/t*.obj the names are sorted.
// The last pattern names a file the first one has upgraded: it is handled a second time and found
// converted, not dropped as a duplicate.
TEST_F(FileLoopTest, SeveralPatternsAreHandledInTheOrderGiven) {
  disk.file("b/one.obj", pre_102());
  disk.file("a/two.obj", pre_102());
  disk.file("a/three.obj", pre_102('T'));
  Said said = run(disk, {"b/*.obj", "a/t*.obj", "b/one.obj"});
  EXPECT_EQ(said.text,
            "B/ONE.OBJ - Converted\n"
            "A/THREE.OBJ - Converted\n"
            "A/TWO.OBJ - Converted\n"
            "B/ONE.OBJ - Has already been converted\n");
}

// ---- A name typed without wildcards.

struct TypedCase {
  const char* what;
  std::function<void(FakeFileSystem&)> disk;
  const char* typed;
  const char* report;               // standard output
  std::vector<NameProblem> problems;  // said on standard error
  // Null also means that the run has to fail, since the test sets the expected exit status from
  // this field.
  const char* converted;            // the file that was upgraded, or null
};

std::vector<TypedCase> typed_cases() {
  auto files = [](std::vector<const char*> names) {
    // Captures the names by value because the returned function outlives the parameter. The
    // pointers themselves stay valid, as they point to string literals.
    return [names](FakeFileSystem& disk) {
      for (const char* name : names) disk.file(name, pre_102());
    };
  };
  // The exact spelling is tried first. Failing that, the first case variant in report order is
  // taken: MAIN.obj comes before Main.obj and mAIN.obj because upper-case letters have the lower
  // byte values. A variant that is hidden or is a directory does not count, and the name is then
  // reported as no such file, not as hidden or as a directory.
  return {
      {"the exact name before its case variants", files({"scr/Main.obj", "scr/MAIN.OBJ", "scr/main.obj"}),
       "scr/main.obj", "SCR/MAIN.OBJ - Converted\n", {}, "scr/main.obj"},
      {"else the first case variant in report order", files({"scr/mAIN.obj", "scr/Main.obj", "scr/MAIN.obj"}),
       "scr/main.obj", "SCR/MAIN.OBJ - Converted\n", {}, "scr/MAIN.obj"},
      {"a variant under the directory as typed", files({"Scr/main.obj"}), "Scr/MAIN.OBJ", "SCR/MAIN.OBJ - Converted\n",
       {}, "Scr/main.obj"},
      {"no such file", files({"scr/other.obj"}), "scr/main.obj", "", {NameProblem::no_such_file}, nullptr},
      {"a directory", [](FakeFileSystem& d) { d.directory("scr/main.obj"); }, "scr/main.obj", "",
       {NameProblem::is_directory}, nullptr},
      {"a FIFO", [](FakeFileSystem& d) { d.other("scr/main.obj"); }, "scr/main.obj", "", {NameProblem::not_ordinary},
       nullptr},
      {"hidden by an attribute", [](FakeFileSystem& d) { d.file("scr/main.obj", pre_102(), {.hidden = true}); },
       "scr/main.obj", "", {NameProblem::hidden}, nullptr},
      {"hidden by its name", files({"scr/.main.obj"}), "scr/.main.obj", "", {NameProblem::hidden}, nullptr},
      {"a link to a file elsewhere",
       [](FakeFileSystem& d) {
         d.file("/elsewhere/real.obj", pre_102());
         d.link("scr/main.obj", "/elsewhere/real.obj");
       },
       "scr/main.obj", "SCR/MAIN.OBJ - Converted\n", {}, "/elsewhere/real.obj"},
      {"a case variant that links to a file",
       [](FakeFileSystem& d) {
         d.file("/elsewhere/real.obj", pre_102());
         // A relative target is resolved from the directory the link is in: from /work/scr, ../../
         // leads to the root and so to /elsewhere/real.obj.
         d.link("scr/MAIN.OBJ", "../../elsewhere/real.obj");
       },
       "scr/main.obj", "SCR/MAIN.OBJ - Converted\n", {}, "/elsewhere/real.obj"},
      {"a link to a directory",
       [](FakeFileSystem& d) {
         d.directory("/elsewhere");
         d.link("scr/main.obj", "/elsewhere");
       },
       "scr/main.obj", "", {NameProblem::is_directory}, nullptr},
      {"a link to nothing", [](FakeFileSystem& d) { d.link("scr/main.obj", "/nowhere/main.obj"); }, "scr/main.obj", "",
       {NameProblem::no_such_file}, nullptr},
      {"a link to a FIFO",
       [](FakeFileSystem& d) {
         d.other("/elsewhere/pipe");
         d.link("scr/main.obj", "/elsewhere/pipe");
       },
       "scr/main.obj", "", {NameProblem::not_ordinary}, nullptr},
      {"a link marked hidden",
       [](FakeFileSystem& d) {
         d.file("/elsewhere/real.obj", pre_102());
         // The mark is on the link, not on the file behind it, and it is enough to make the name
         // stand for no file.
         d.link("scr/main.obj", "/elsewhere/real.obj", {.hidden = true});
       },
       "scr/main.obj", "", {NameProblem::hidden}, nullptr},
      {"a case variant hidden by an attribute",
       [](FakeFileSystem& d) { d.file("scr/MAIN.OBJ", pre_102(), {.hidden = true}); }, "scr/main.obj", "",
       {NameProblem::no_such_file}, nullptr},
      {"a case variant that is a directory", [](FakeFileSystem& d) { d.directory("scr/MAIN.OBJ"); }, "scr/main.obj",
       "", {NameProblem::no_such_file}, nullptr},
      {"a directory that is not there", files({"scr/main.obj"}), "nodir/main.obj", "NODIR/ - Directory not found\n",
       {}, nullptr},
      {"a directory part that is a file", files({"main.obj"}), "main.obj/x.obj", "", {NameProblem::no_such_file},
       nullptr},
      {"a name that cannot be looked up",
       [](FakeFileSystem& d) {
         d.file("scr/main.obj", pre_102());
         // A look-up that fails for a reason other than a missing file must not pass for "no such
         // file". The name gets an ordinary report line with an open error.
         d.fail({.op = Op::look_up, .path = "scr/main.obj", .reason = "Permission denied"});
       },
       "scr/main.obj", "SCR/MAIN.OBJ - Error opening Screen Object\n", {}, nullptr},
      {"a directory named with its separator", files({"scr/main.obj"}), "scr/", "", {NameProblem::is_directory},
       nullptr},
      {"a directory named with its separator that is not there", files({"scr/main.obj"}), "nodir/", "",
       {NameProblem::no_such_file}, nullptr},
  };
}

TEST(FileLoop, ATypedNameNamesOneFile) {
  for (const TypedCase& c : typed_cases()) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    c.disk(disk);
    Said said = run(disk, {c.typed});
    EXPECT_EQ(said.text, c.report);
    std::vector<NameProblem> problems;
    for (const auto& [name, problem] : said.no_files) {
      // The problem is told under the name exactly as typed, without upper-casing.
      EXPECT_EQ(name, c.typed);
      problems.push_back(problem);
    }
    EXPECT_EQ(problems, c.problems);
    // For a name without wildcards, converting nothing is a failure. The wildcard patterns in the
    // hidden-file test below match nothing and still succeed.
    EXPECT_EQ(said.failed, c.converted == nullptr);
    if (c.converted) {
      EXPECT_EQ(disk.bytes(c.converted), upgraded());
      // The stamp is counted without a path, because a file reached through a link is logged under
      // the link's name and not under the one in `converted`.
      ASSERT_EQ(disk.count(Op::set_last_write), 1u) << disk.log();
    }
    // Nothing else was written, and nothing but the one file opened.
    EXPECT_EQ(disk.count(Op::write_at), c.converted ? 1u : 0u) << disk.log();
    // At most one open, not exactly one, since the names that stand for no file are turned down
    // before any open.
    EXPECT_LE(disk.count(Op::open_file), 1u) << disk.log();
    expect_clean(disk);
  }
}

// Where the exact spelling of a typed name is a directory, a FIFO or a file
// marked hidden and a case variant is an ordinary file, the name stands for
// no file, with -r as without: the variant is not taken in its place.
TEST(FileLoop, ATypedNameMeansTheSameFileWithAndWithoutRecursion) {
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> exact;  // what scr/main.obj is
  };
  std::vector<Case> cases = {
      {"a directory", [](FakeFileSystem& d) { d.directory("scr/main.obj"); }},
      {"a FIFO", [](FakeFileSystem& d) { d.other("scr/main.obj"); }},
      {"a file marked hidden", [](FakeFileSystem& d) { d.file("scr/main.obj", pre_102(), {.hidden = true}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Said said[2];
    // `recursive` also serves as the index below: false stores the result in said[0] and true in
    // said[1].
    for (bool recursive : {false, true}) {
      FakeFileSystem disk;
      c.exact(disk);
      // An ordinary, convertible case variant beside the exact name. It is the file a careless
      // search would fall back on.
      disk.file("scr/MAIN.OBJ", pre_102());
      RunOptions options;
      options.recursive = recursive;
      said[recursive] = run(disk, {"scr/main.obj"}, options);
      expect_clean(disk);
    }
    // The two modes reach a typed name by different routes, a look-up without -r and a directory
    // listing with it. Comparing their results keeps the two routes in step.
    EXPECT_EQ(said[0].text, said[1].text);
    EXPECT_EQ(said[0].no_files.size(), said[1].no_files.size());
    EXPECT_EQ(said[0].failed, said[1].failed);
  }
}

TEST_F(FileLoopTest, ATypedNameThatCannotBeLookedUpCarriesTheReason) {
  disk.file("scr/main.obj", pre_102());
  disk.fail({.op = Op::look_up, .path = "scr/main.obj", .reason = "Permission denied"});
  Said said = run(disk, {"scr/main.obj"});
  const FileResult* result = result_for(said, "scr/main.obj");
  // Fatal, because the next lines dereference the pointer.
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->outcome, FileOutcome::open_error);
  EXPECT_EQ(result->reason, "Permission denied");
  EXPECT_EQ(disk.count(Op::open_file), 0u);
}

TEST_F(FileLoopTest, ATypedNameIsLookedUpWithoutReadingItsDirectory) {
  disk.file("scr/main.obj", pre_102());
  run(disk, {"scr/main.obj"});
  // The exact name is there, so one look-up settles it. Reading the whole directory is needed only
  // to find case variants.
  EXPECT_EQ(disk.count(Op::list), 0u) << disk.log();
  EXPECT_EQ(disk.count(Op::open_directory), 0u) << disk.log();
}

// ---- Hidden names and links.

TEST_F(FileLoopTest, HiddenFilesAreNeverMatched) {
  disk.file("scr/.profile.obj", pre_102());
  disk.file("scr/desktop.obj", pre_102(), {.hidden = true});
  disk.file("scr/seen.obj", pre_102());
  disk.file("/elsewhere/real.obj", pre_102());
  disk.link("scr/marked.obj", "/elsewhere/real.obj", {.hidden = true});
  // "*" would match all five names here, so the one that remains is left by the hidden rule alone.
  // For the marked link the mark counts, although its target is an ordinary visible file.
  EXPECT_EQ(run(disk, {"scr/*"}).text, "SCR/SEEN.OBJ - Converted\n");
  EXPECT_EQ(disk.bytes("/elsewhere/real.obj"), pre_102());
  // A dot typed in the pattern does not bring hidden files in, as it would in a shell, and neither
  // does a "?" standing where the dot is.
  Said said = run(disk, {"scr/.*", "scr/.p*", "scr/?profile.obj"});
  EXPECT_EQ(said.text, "");
  EXPECT_FALSE(said.failed);  // a wildcard pattern that matches nothing is no failure
  EXPECT_EQ(disk.count(Op::open_file, "scr/.profile.obj"), 0u);
  EXPECT_EQ(disk.count(Op::open_file, "scr/desktop.obj"), 0u);
  EXPECT_EQ(disk.bytes("scr/.profile.obj"), pre_102());
  EXPECT_EQ(disk.bytes("scr/desktop.obj"), pre_102());
}

// Links of every kind beside one ordinary file.
void add_links(FakeFileSystem& disk) {
  disk.file("/elsewhere/real.obj", pre_102());
  disk.file("/work/other/near.obj", pre_102('T'));
  disk.other("/elsewhere/pipe");
  disk.link("scr/link.obj", "/elsewhere/real.obj");
  // Resolved from /work/scr, where the link is, so ../other/near.obj means /work/other/near.obj.
  // Resolved from the current directory it would miss the file.
  disk.link("scr/rel.obj", "../other/near.obj");
  disk.link("scr/dir.obj", "/elsewhere");
  disk.link("scr/dangling.obj", "/nowhere/x.obj");
  // A link to itself never reaches a file. Following it has to end in an error, not in an endless
  // loop.
  disk.link("scr/loop.obj", "loop.obj");
  disk.link("scr/fifo.obj", "/elsewhere/pipe");
  disk.link("scr/linkdir", "/elsewhere");
  disk.file("scr/plain.obj", pre_102());
}

TEST_F(FileLoopTest, LinksAreFollowedToOrdinaryFilesOnly) {
  add_links(disk);
  // The times are read from the targets, since these are the files whose times the run has to
  // restore.
  FileTime real_time = disk.last_write("/elsewhere/real.obj"), near_time = disk.last_write("other/near.obj");
  Said said = run(disk, {"scr/*.obj"});
  EXPECT_EQ(said.text,
            "SCR/LINK.OBJ - Converted\n"
            "SCR/PLAIN.OBJ - Converted\n"
            "SCR/REL.OBJ - Converted\n");
  EXPECT_FALSE(said.failed);
  // The file is opened, written and stamped through the link's name.
  EXPECT_EQ(disk.bytes("/elsewhere/real.obj"), upgraded());
  EXPECT_EQ(disk.last_write("/elsewhere/real.obj"), real_time);
  // The log keeps the path that was used for the open, so the stamp is found under the link's name
  // and not under the target's.
  ASSERT_EQ(disk.count(Op::set_last_write, "scr/link.obj"), 1u);
  EXPECT_EQ(disk.calls(Op::set_last_write, "scr/link.obj")[0].time, real_time);
  EXPECT_EQ(disk.bytes("other/near.obj"), upgraded('T'));
  EXPECT_EQ(disk.last_write("other/near.obj"), near_time);
  // The upgrade writes through the link. Had the file been replaced by a new one of the same name,
  // this entry would now be an ordinary file.
  EXPECT_EQ(disk.kind("scr/link.obj"), EntryKind::link);
  for (const char* never : {"scr/dir.obj", "scr/dangling.obj", "scr/loop.obj", "scr/fifo.obj"}) {
    EXPECT_EQ(disk.count(Op::open_file, never), 0u) << never;
  }
  EXPECT_EQ(disk.count(Op::list, "/elsewhere"), 0u);
}

// The same entries as in the test above, but here only plain.obj is left. Not following links
// keeps a recursive search inside the tree it was given and out of cycles.
TEST_F(FileLoopTest, ARecursiveSearchFollowsNoLink) {
  add_links(disk);
  FileTime real_time = disk.last_write("/elsewhere/real.obj");
  Said said = run(disk, {"scr/*.obj"}, RECURSIVE);
  EXPECT_EQ(said.text, "SCR/PLAIN.OBJ - Converted\n");
  expect_untouched(disk, "/elsewhere/real.obj", pre_102(), real_time);
  EXPECT_EQ(disk.bytes("other/near.obj"), pre_102('T'));
  // The listing already tells which entries are links, and as none is followed there is nothing to
  // look up.
  EXPECT_EQ(disk.count(Op::look_up), 0u) << disk.log();
  EXPECT_EQ(disk.count(Op::open_subdirectory), 0u) << disk.log();  // "linkdir" is no directory to enter
  // The open refuses links as well, so a file replaced by a link after the listing is still not
  // followed.
  for (const Call& open : disk.calls(Op::open_file)) EXPECT_FALSE(open.follow) << open.path;
}

// ---- Recursive searches.

void add_tree(FakeFileSystem& disk) {
  disk.file("scr/b.obj", pre_102());
  disk.file("scr/sub2/x.obj", pre_102());
  disk.file("scr/Sub1/deep/z.obj", pre_102('T'));
  disk.file("scr/Sub1/y.obj", sample_object_module());
  disk.file("scr/A.obj", pre_102());
  // A directory whose name matches the pattern. It is not reported as a file itself, but it is
  // entered, and the file inside it is converted.
  disk.file("scr/d.obj/in.obj", pre_102());
  disk.file("scr/.git/g.obj", pre_102());
  // Made by itself before anything is put in it, because the directory has to carry the hidden
  // mark, not the file inside.
  disk.directory("scr/attr", {.hidden = true});
  disk.file("scr/attr/h.obj", pre_102());
  disk.file("/elsewhere/e.obj", pre_102());
  disk.link("scr/linkdir", "/elsewhere");
  disk.file("scr/notes.txt", pre_102());
}

const char TREE_REPORT[] =
    "SCR/A.OBJ - Converted\n"
    "SCR/B.OBJ - Converted\n"
    "SCR/D.OBJ/IN.OBJ - Converted\n"
    "SCR/SUB1/Y.OBJ - is not a QUORVEL Screen Object\n"
    "SCR/SUB1/DEEP/Z.OBJ - Converted\n"
    "SCR/SUB2/X.OBJ - Converted\n";

TEST_F(FileLoopTest, ARecursiveSearchGoesDepthFirstInReportOrder) {
  add_tree(disk);
  FileTime z_time = disk.last_write("scr/Sub1/deep/z.obj");
  Said said = run(disk, {"scr/*.obj"}, RECURSIVE);
  EXPECT_EQ(said.text, TREE_REPORT);
  EXPECT_FALSE(said.failed);
  expect_written(disk, "scr/Sub1/deep/z.obj", upgraded('T'), z_time);
  for (const char* never : {"scr/.git/g.obj", "scr/attr/h.obj", "/elsewhere/e.obj", "scr/notes.txt"}) {
    EXPECT_EQ(disk.bytes(never), pre_102()) << never;
    EXPECT_EQ(disk.count(Op::open_file, never), 0u) << never;
  }
  // These must not even be listed. A check on opened files alone would miss a search that entered
  // them and matched nothing.
  for (const char* never : {"scr/.git", "scr/attr", "scr/linkdir", "/elsewhere"}) {
    EXPECT_EQ(disk.count(Op::list, never), 0u) << never;
  }
}

TEST_F(FileLoopTest, ARecursiveTypedNameNamesOneFileInEachDirectory) {
  disk.file("scr/MAIN.OBJ", pre_102());
  disk.file("scr/sub/main.obj", pre_102());
  disk.file("scr/sub/Main.obj", pre_102());
  disk.file("scr/other/x.obj", pre_102());
  disk.file("scr/other/deeper/mAin.obj", pre_102());
  // The typed name is resolved afresh in each directory, by the rule for a single one. In scr the
  // variant MAIN.OBJ is taken, in sub the exact main.obj wins over Main.obj, and other has no
  // match of its own but is still searched further down.
  Said said = run(disk, {"scr/main.obj"}, RECURSIVE);
  EXPECT_EQ(said.text,
            "SCR/MAIN.OBJ - Converted\n"
            "SCR/OTHER/DEEPER/MAIN.OBJ - Converted\n"
            "SCR/SUB/MAIN.OBJ - Converted\n");
  EXPECT_EQ(disk.bytes("scr/sub/main.obj"), upgraded());
  EXPECT_EQ(disk.bytes("scr/sub/Main.obj"), pre_102());
  EXPECT_EQ(disk.bytes("scr/other/x.obj"), pre_102());
  // One match anywhere in the tree is enough; directories without one are not complained about.
  EXPECT_TRUE(said.no_files.empty());

  // With no match in the whole tree the name is reported once and the run fails, as it would
  // without -r.
  Said none = run(disk, {"scr/none.obj"}, RECURSIVE);
  ASSERT_EQ(none.no_files.size(), 1u);
  EXPECT_EQ(none.no_files[0].second, NameProblem::no_such_file);
  EXPECT_TRUE(none.failed);
}

struct TreeFault {
  const char* what;
  std::function<void(FakeFileSystem&)> fault;
  const char* report;
  bool fails;
};

TEST(FileLoop, ADirectoryBelowThatCannotBeSearchedIsSaidAndTheSearchGoesOn) {
  // Everything that sorts before Sub1 and everything after it. These lines have to appear in every
  // case, which shows that the trouble in one directory does not stop the search.
  const char* before_sub1 = "SCR/A.OBJ - Converted\nSCR/B.OBJ - Converted\nSCR/D.OBJ/IN.OBJ - Converted\n";
  const char* after_sub1 = "SCR/SUB2/X.OBJ - Converted\n";
  auto around = [&](const std::string& middle) { return before_sub1 + middle + after_sub1; };
  // The cases keep pointers into these two strings, so they are named locals that live as long as
  // the table. A temporary passed to c_str() would leave the pointer dangling.
  std::string unreadable = around("SCR/SUB1/ - Error reading directory\n");
  std::string skipped = around("");
  // Two groups. A directory that is there but cannot be opened or listed gets a line and fails the
  // run. One that went away or turned into a link since its parent was listed is passed over
  // without a word, whether that shows at the open or during the listing.
  std::vector<TreeFault> cases = {
      {"it cannot be opened",
       [](FakeFileSystem& d) { d.fail({.op = Op::open_subdirectory, .path = "scr/Sub1", .reason = "Permission denied"}); },
       unreadable.c_str(), true},
      {"its listing fails midway",
       [](FakeFileSystem& d) { d.fail({.op = Op::list, .path = "scr/Sub1", .listed = 1}); }, unreadable.c_str(), true},
      {"it went between the listing and the open",
       [](FakeFileSystem& d) { d.before(Op::open_subdirectory, "scr/Sub1", [&d] { d.remove("scr/Sub1"); }); },
       skipped.c_str(), false},
      {"it became a link between the listing and the open",
       [](FakeFileSystem& d) {
         // The hook runs just before the open, after scr has been listed. The loop still takes
         // Sub1 for a directory, and the open itself has to turn the link away.
         d.before(Op::open_subdirectory, "scr/Sub1", [&d] { d.link("scr/Sub1", "/elsewhere"); });
       },
       skipped.c_str(), false},
      {"it went while it was open", [](FakeFileSystem& d) {
         d.fail({.op = Op::list, .path = "scr/Sub1", .kind = ErrorKind::missing, .reason = "No such file or directory"});
       },
       skipped.c_str(), false},
  };
  for (const TreeFault& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    add_tree(disk);
    c.fault(disk);
    Said said = run(disk, {"scr/*.obj"}, RECURSIVE);
    EXPECT_EQ(said.text, c.report);
    EXPECT_EQ(said.failed, c.fails);
    // Holds for the listing that fails midway too: the entry it delivered before the failure is
    // not handled. The directories below Sub1 are not reached either.
    EXPECT_EQ(disk.count(Op::open_file, "scr/Sub1/y.obj"), 0u);
    EXPECT_EQ(disk.count(Op::open_file, "/elsewhere/e.obj"), 0u);
    EXPECT_EQ(disk.count(Op::open_file, "scr/Sub1/deep/z.obj"), 0u);
    expect_clean(disk);
  }
}

// A subdirectory that the disk refuses to open by the name it listed
// (ErrorKind::bad_name: on Windows ERROR_INVALID_NAME or
// ERROR_FILENAME_EXCED_RANGE) is a directory that could not be read, said
// with status 1; only a link or a directory that went is passed over silently.
TEST(FileLoop, ASubdirectoryWhoseNameTheSystemRefusesIsSaid) {
  FakeFileSystem disk;
  add_tree(disk);
  disk.fail({.op = Op::open_subdirectory, .path = "scr/Sub1", .kind = ErrorKind::bad_name,
             .reason = "The filename or extension is too long."});
  Said said = run(disk, {"scr/*.obj"}, RECURSIVE);
  EXPECT_EQ(said.text,
            "SCR/A.OBJ - Converted\n"
            "SCR/B.OBJ - Converted\n"
            "SCR/D.OBJ/IN.OBJ - Converted\n"
            "SCR/SUB1/ - Error reading directory\n"
            "SCR/SUB2/X.OBJ - Converted\n");
  EXPECT_TRUE(said.failed);
  expect_clean(disk);
}

// ---- Directories that cannot be searched.

struct DirectoryCase {
  const char* what;
  std::function<void(FakeFileSystem&)> disk;
  const char* pattern;
  const char* report;
};

TEST(FileLoop, ADirectoryThatCannotBeSearchedIsSaid) {
  auto files = [](FakeFileSystem& d) {
    d.file("scr/main.obj", pre_102());
    d.file("scr/more.obj", pre_102());
    d.file("main.obj", pre_102());
  };
  // Puts a fault on top of the common files. Both functions are captured by value, as the result
  // is kept in the table after the arguments are gone.
  auto with = [files](std::function<void(FakeFileSystem&)> more) {
    return [files, more](FakeFileSystem& d) {
      files(d);
      more(d);
    };
  };
  // "Not found" covers a path that is not there, one that is a file, and a directory that went
  // after it was opened; the other failures read as an error. A subdirectory that goes away is
  // skipped in silence, but here the user named the directory, so it is said. The current
  // directory shows as "." without a separator.
  std::vector<DirectoryCase> cases = {
      {"it is not there", files, "nodir/*.obj", "NODIR/ - Directory not found\n"},
      {"its name is a file's", files, "main.obj/*.obj", "MAIN.OBJ/ - Directory not found\n"},
      {"it cannot be opened",
       with([](FakeFileSystem& d) { d.fail({.op = Op::open_directory, .path = "scr", .reason = "Permission denied"}); }),
       "scr/*.obj", "SCR/ - Error reading directory\n"},
      {"it cannot be read",
       with([](FakeFileSystem& d) { d.fail({.op = Op::list, .path = "scr", .reason = "Permission denied"}); }),
       "scr/*.obj", "SCR/ - Error reading directory\n"},
      {"the current one cannot be read", with([](FakeFileSystem& d) { d.fail({.op = Op::list, .path = "."}); }),
       "*.obj", ". - Error reading directory\n"},
      {"its listing fails midway", with([](FakeFileSystem& d) { d.fail({.op = Op::list, .path = "scr", .listed = 2}); }),
       "scr/*.obj", "SCR/ - Error reading directory\n"},
      {"its listing fails midway, for a case variant",
       with([](FakeFileSystem& d) { d.fail({.op = Op::list, .path = "scr", .listed = 1}); }), "scr/MAIN.OBJ",
       "SCR/ - Error reading directory\n"},
      {"it went once opened",
       with([](FakeFileSystem& d) {
         d.fail({.op = Op::list, .path = "scr", .kind = ErrorKind::missing, .reason = "No such file or directory"});
       }),
       "scr/*.obj", "SCR/ - Directory not found\n"},
  };
  // Each case runs both ways, since the directory named by the user must be treated alike with and
  // without -r.
  for (const RunOptions& options : {UPGRADE, RECURSIVE}) {
    for (const DirectoryCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (options.recursive ? ", recursive" : ""));
      FakeFileSystem disk;
      c.disk(disk);
      Said said = run(disk, {c.pattern}, options);
      // With -r a typed name that found nothing is said on standard error too.
      EXPECT_EQ(said.text, c.report);
      EXPECT_TRUE(said.failed);
      // The files a listing delivered before it failed are not handled.
      EXPECT_EQ(disk.count(Op::open_file), 0u) << disk.log();
      EXPECT_EQ(disk.bytes("scr/main.obj"), pre_102());
      expect_clean(disk);
    }
  }
}

// ---- A file that changes between the search and the open.

struct RaceCase {
  const char* what;
  RunOptions options;
  std::function<void(FakeFileSystem&)> change;  // done to scr/main.obj just before it is opened
  const char* reason;                           // why it is refused; null: passed over without a word
};

TEST(FileLoop, AFileReplacedBetweenTheSearchAndTheOpenIsNotTouched) {
  // The same change gives different reasons because the modes open differently. Opening a
  // directory for update is refused by the system with "Is a directory". The lesser access of a
  // dry run is granted, and the loop then finds that the opened handle is not an ordinary file.
  // The FIFO and the read-only file are also caught by looking at what was opened.
  std::vector<RaceCase> cases = {
      {"by a directory", UPGRADE, [](FakeFileSystem& d) { d.directory("scr/main.obj"); }, "Is a directory"},
      {"by a directory, in a dry run", DRY_RUN, [](FakeFileSystem& d) { d.directory("scr/main.obj"); },
       "not an ordinary file"},
      {"by nothing", UPGRADE, [](FakeFileSystem& d) { d.remove("scr/main.obj"); }, "No such file or directory"},
      {"by a FIFO", UPGRADE, [](FakeFileSystem& d) { d.other("scr/main.obj"); }, "not an ordinary file"},
      // As a link the listing tells of is.
      {"by a link, in a recursive search", RECURSIVE,
       [](FakeFileSystem& d) { d.link("scr/main.obj", "/elsewhere/real.obj"); }, nullptr},
      {"by a read-only file", UPGRADE, [](FakeFileSystem& d) { d.file("scr/main.obj", pre_102(), {.read_only = true}); },
       "read-only file"},
  };
  for (const RaceCase& c : cases) {
    // The wildcard goes through a listing and the typed name through a look-up or a listing. Both
    // leave a gap before the open, so each change is tried with both.
    for (const char* pattern : {"scr/m*.obj", "scr/main.obj"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + pattern);
      FakeFileSystem disk;
      disk.file("scr/main.obj", pre_102());
      disk.file("scr/next.obj", pre_102());
      disk.file("/elsewhere/real.obj", pre_102());
      // Placed on the open itself, so the search still sees the ordinary file and only the open
      // meets its replacement.
      disk.before(Op::open_file, "scr/main.obj", [&] { c.change(disk); });
      // The second pattern is a file nobody touches. Its line shows that a refused file does not
      // end the run.
      Said said = run(disk, {pattern, "scr/next.obj"}, c.options);
      std::string next = c.options.mode == WalkMode::dry_run ? "- Would be converted" : "- Converted";
      std::string main = c.reason ? "SCR/MAIN.OBJ - Error opening Screen Object\n" : "";
      EXPECT_EQ(said.text, main + "SCR/NEXT.OBJ " + next + "\n");
      const FileResult* result = result_for(said, "scr/main.obj");
      if (c.reason) {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->reason, c.reason);
      } else {
        EXPECT_EQ(result, nullptr);
      }
      EXPECT_EQ(said.failed, c.reason != nullptr);
      // No read either: the opened handle has to be judged before any of its contents are used.
      EXPECT_EQ(disk.count(Op::read_at, "scr/main.obj"), 0u) << disk.log();
      EXPECT_EQ(disk.count(Op::write_at, "scr/main.obj"), 0u) << disk.log();
      EXPECT_EQ(disk.count(Op::set_last_write, "scr/main.obj"), 0u) << disk.log();
      EXPECT_EQ(disk.bytes("/elsewhere/real.obj"), pre_102());
      expect_clean(disk);
    }
  }
}

// ---- Writes that fail.

struct WriteCase {
  const char* what;
  std::vector<Fault> faults;  // on scr/main.obj
  const char* message;
  Bytes after;
  std::string reason = "No space left on device";  // of the last call that failed
};

TEST(FileLoop, AFailedWriteLeavesTheHeaderWholeOrSaysItMayBeHalfWritten) {
  const Bytes before = pre_102(), after = upgraded();
  const std::string full = "No space left on device";
  // Describes the nth write to main.obj as failing after `landed` bytes have reached the file. The
  // first write is the upgrade, and the second puts the old bytes back.
  auto write = [&](int nth, std::size_t landed) {
    return Fault{.op = Op::write_at, .path = "scr/main.obj", .nth = nth, .reason = full, .landed = landed};
  };
  // The second read of the file is the one that checks the header after the repair. The first is
  // the walk, which takes this small file in one block.
  Fault read_back{.op = Op::read_at, .path = "scr/main.obj", .nth = 2, .reason = "Input/output error"};
  const char* whole = "- Error writing Screen Object";
  const char* half = "- Error writing Screen Object; its header may be half-written";
  // The message depends on what the header holds at the end, not on which call failed. A header
  // equal to the old or the new one is whole. After 40 new bytes landed and 10 old ones were put
  // back, bytes 10 to 39 are new and the rest old, so it is half-written. When the header cannot
  // be read again the worse message is given, even though the old bytes are back.
  std::vector<WriteCase> cases = {
      {"nothing reached the file", {write(1, 0)}, whole, before},
      {"part reached it, and the old bytes were put back", {write(1, 40)}, whole, before},
      {"part reached it, and putting the old bytes back failed", {write(1, 40), write(2, 0)}, half,
       mixed(before, after, 0, 40)},
      {"part reached it, and putting them back stopped short too", {write(1, 40), write(2, 10)}, half,
       mixed(before, after, 10, 40)},
      {"nothing reached it, and putting them back failed", {write(1, 0), write(2, 0)}, whole, before},
      {"all of it reached it though the call failed, and putting them back failed", {write(1, 101), write(2, 0)},
       whole, after},
      {"part reached it, the old bytes were put back, and reading them again failed", {write(1, 40), read_back}, half,
       before, "Input/output error"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    disk.file("scr/main.obj", before);
    disk.file("scr/next.obj", pre_102('T'));
    FileTime time = disk.last_write("scr/main.obj");
    for (const Fault& fault : c.faults) disk.fail(fault);
    Said said = run(disk, {"scr/*.obj"});
    EXPECT_EQ(said.text, std::string("SCR/MAIN.OBJ ") + c.message + "\nSCR/NEXT.OBJ - Converted\n");
    EXPECT_TRUE(said.failed);
    const FileResult* result = result_for(said, "scr/main.obj");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->reason, c.reason);
    // The file was written to, so it gets its old time back, once.
    expect_written(disk, "scr/main.obj", c.after, time);
    // Two in every case: the old bytes are put back even when the failed call is said to have
    // written nothing.
    EXPECT_EQ(disk.count(Op::write_at, "scr/main.obj"), 2u) << disk.log();
    // The handle is closed once also on the failing paths.
    EXPECT_EQ(disk.count(Op::close_file, "scr/main.obj"), 1u) << disk.log();
    EXPECT_EQ(disk.bytes("scr/next.obj"), upgraded('T'));
    expect_clean(disk);
  }
}

// The upgrade itself went well, so the file keeps its new header and the line says so. The run
// still fails, because restoring the time is part of what was promised.
TEST_F(FileLoopTest, AStampThatFailsIsSaid) {
  disk.file("scr/main.obj", pre_102());
  FileTime time = disk.last_write("scr/main.obj");
  disk.fail({.op = Op::set_last_write, .path = "scr/main.obj", .reason = "Operation not permitted"});
  Said said = run(disk, {"scr/main.obj"});
  EXPECT_EQ(said.text, "SCR/MAIN.OBJ - Converted, but its last-write time could not be restored\n");
  EXPECT_TRUE(said.failed);
  ASSERT_EQ(said.files.size(), 1u);
  EXPECT_EQ(said.files[0].second.reason, "Operation not permitted");
  EXPECT_EQ(disk.bytes("scr/main.obj"), upgraded());
  EXPECT_NE(disk.last_write("scr/main.obj"), time);  // the write's own time stayed
  std::vector<Call> stamps = disk.calls(Op::set_last_write, "scr/main.obj");
  ASSERT_EQ(stamps.size(), 1u);
  // The right time was asked for; only the call failed. It is not tried a second time.
  EXPECT_EQ(stamps[0].time, time);
}

struct CloseCase {
  const char* what;
  Bytes bytes;
  const char* report;
  bool fails;
};

// A close may be the first to report that written data did not reach the disk, so after a write
// its failure counts as a write error. After reading alone there is nothing to lose, and the
// outcome stands.
TEST(FileLoop, AFailedCloseMattersOnlyAfterAWrite) {
  std::vector<CloseCase> cases = {
      {"after a write", pre_102(), "MAIN.OBJ - Error writing Screen Object\n", true},
      {"after a walk alone", upgraded(), "MAIN.OBJ - Has already been converted\n", false},
      {"after a walk alone, of another file", sample_object_module(), "MAIN.OBJ - is not a QUORVEL Screen Object\n",
       false},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    disk.file("main.obj", c.bytes);
    FileTime time = disk.last_write("main.obj");
    // The disk counts the handle as closed although the call fails, so a second close would be
    // logged as a misuse. The count of one below checks that there is none.
    disk.fail({.op = Op::close_file, .path = "main.obj"});
    Said said = run(disk, {"main.obj"});
    EXPECT_EQ(said.text, c.report);
    EXPECT_EQ(said.failed, c.fails);
    if (c.fails) {
      EXPECT_EQ(said.files[0].second.reason, "Input/output error");
      expect_written(disk, "main.obj", upgraded(), time);  // stamped before the close
    } else {
      expect_untouched(disk, "main.obj", c.bytes, time);
    }
    EXPECT_EQ(disk.count(Op::close_file, "main.obj"), 1u);
    expect_clean(disk);
  }
}

struct ReadCase {
  const char* what;
  Bytes bytes;
  int nth;  // the read that fails
  RunOptions options;
};

TEST(FileLoop, AFailedReadIsSaidAndNothingIsWritten) {
  // Needed for the second read: the first block of 64 KiB holds only comment records, so the loop
  // has to read again to find the header.
  Bytes far = far_object({});
  std::vector<ReadCase> cases = {
      {"the first read", pre_102(), 1, UPGRADE},
      {"the first read, in a dry run", pre_102(), 1, DRY_RUN},
      {"the first read of a converted file", upgraded(), 1, UPGRADE},
      {"a read past the first block", far, 2, UPGRADE},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    disk.file("main.obj", c.bytes);
    FileTime time = disk.last_write("main.obj");
    disk.fail({.op = Op::read_at, .path = "main.obj", .nth = c.nth, .reason = "Input/output error"});
    Said said = run(disk, {"main.obj"}, c.options);
    EXPECT_EQ(said.text, "MAIN.OBJ - Error reading Screen Object\n");
    EXPECT_TRUE(said.failed);
    ASSERT_EQ(said.files.size(), 1u);
    EXPECT_EQ(said.files[0].second.reason, "Input/output error");
    // The failed read is the last one. The loop neither tries again nor walks on over a gap.
    EXPECT_EQ(disk.count(Op::read_at, "main.obj"), static_cast<std::size_t>(c.nth));
    expect_untouched(disk, "main.obj", c.bytes, time);
    expect_clean(disk);
  }
}

struct ReadOnlyCase {
  const char* what;
  RunOptions options;
  bool disk_refuses;  // as POSIX refuses anyone but root
  const char* reason;
};

TEST(FileLoop, AReadOnlyFileIsRefusedAndNeverWritten) {
  // Refused in two places. Where the open succeeds, the loop sees the read-only mark on what it
  // opened and gives its own reason. Where the disk refuses, the system's reason is passed on. The
  // report line is the same, so the test compares the reasons.
  std::vector<ReadOnlyCase> cases = {
      {"where the disk lets the open through, as for root", UPGRADE, false, "read-only file"},
      {"the same, in a dry run", DRY_RUN, false, "read-only file"},
      {"where the disk refuses the open", UPGRADE, true, "Permission denied"},
      {"the same, in a dry run", DRY_RUN, true, "Permission denied"},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    if (c.disk_refuses) disk.refuse_read_only_opens();
    disk.file("scr/main.obj", pre_102(), {.read_only = true});
    FileTime time = disk.last_write("scr/main.obj");
    Said said = run(disk, {"scr/*.obj"}, c.options);
    EXPECT_EQ(said.text, "SCR/MAIN.OBJ - Error opening Screen Object\n");
    EXPECT_TRUE(said.failed);
    ASSERT_EQ(said.files.size(), 1u);
    EXPECT_EQ(said.files[0].second.reason, c.reason);
    EXPECT_EQ(disk.count(Op::read_at), 0u) << disk.log();
    expect_untouched(disk, "scr/main.obj", pre_102(), time);
    expect_clean(disk);
  }
}

TEST_F(FileLoopTest, NoFurtherFileIsTouchedOnceTheReportCannotBeWritten) {
  disk.file("a.obj", pre_102());
  disk.file("b.obj", pre_102());
  disk.file("c.obj", pre_102());
  // The very first line fails. The loop learns this only after a.obj has been handled, which is
  // why that one file is upgraded and the others are not opened.
  writes_taken = 0;
  Said said = run(disk, {"*.obj", "c.obj"});
  EXPECT_EQ(said.text, "");
  // The printer was given the result of a.obj, so it is kept here although its line never reached
  // the text.
  EXPECT_EQ(said.files.size(), 1u);
  // The file in hand is finished; nobody would learn what became of the others.
  EXPECT_EQ(disk.bytes("a.obj"), upgraded());
  EXPECT_EQ(disk.count(Op::set_last_write, "a.obj"), 1u);
  EXPECT_EQ(disk.count(Op::open_file, "b.obj"), 0u);
  EXPECT_EQ(disk.count(Op::open_file, "c.obj"), 0u);
  EXPECT_EQ(disk.bytes("b.obj"), pre_102());
}

// ---- Undo.

constexpr FileTime TIME_BEFORE_RUN = {981173106, 123456789};
// Any value would do, as long as the entry and the file on the disk carry the same one. A file
// with another inode is taken for a different file by the undo.
constexpr std::uint64_t INODE = 4242;

// The journal entry of an upgrade of pre_102() at `path`, inode INODE, made when the file had TIME_BEFORE_RUN.
JournalEntry entry_for(const std::string& path, std::uint64_t inode = INODE) {
  JournalEntry entry;
  entry.path = path;
  Bytes before = pre_102(), after = upgraded();
  entry.size = static_cast<std::int64_t>(before.size());
  entry.mtime_seconds = TIME_BEFORE_RUN.seconds;
  entry.mtime_nanoseconds = TIME_BEFORE_RUN.nanoseconds;
  // Device and inode together identify the file, so a copy with the same bytes at the same path is
  // still told from the one the run converted.
  entry.device = FakeFileSystem::DEVICE;
  entry.inode = inode;
  entry.offset = HEADER_AT;
  // Copies the 101 header bytes at offset 23, the same range an upgrade writes. `old_bytes` is
  // what the undo puts back, and `new_bytes` is what it expects to find.
  std::copy(before.begin() + HEADER_AT, before.begin() + HEADER_END, entry.old_bytes);
  std::copy(after.begin() + HEADER_AT, after.begin() + HEADER_END, entry.new_bytes);
  return entry;
}

std::string message_of(const FileResult& result) {
  std::string message;
  append_message(result, &message);
  return message;
}

struct UndoCase {
  const char* what;
  std::function<void(FakeFileSystem&)> disk;  // the file as the undo finds it, and the faults it meets
  WalkMode mode;
  // Set means the run restored the old time, so another time now means a later write. Lost means
  // the run said it could not restore it, so the time proves nothing. Unsure means the run may
  // have ended before its stamp.
  Stamp recorded_time;  // what the journal tells of the time the run left
  const char* message;
  std::string reason;
  bool fails;
  Bytes after;                    // what the file holds after the undo
  std::size_t writes;
  // No value means the undo must not stamp at all, which is different from stamping the time the
  // file already has.
  std::optional<FileTime> stamp;  // the time the undo sets, if it sets one
  FileTime time;                  // the file's last-write time after the undo
};

// Each case builds the file as the undo finds it, runs one undo and checks message, reason, bytes,
// writes, stamp and time. The point of the table is that anything that does not match the entry
// leaves the file alone.
TEST(Undo, TakesBackExactlyWhatTheRunWrote) {
  const std::string path = "/work/scr/main.obj";
  const Bytes before = pre_102(), after = upgraded();
  const FileTime recorded = TIME_BEFORE_RUN;               // what the run gave the file back
  const FileTime later{2000000100, 7};                     // a time the file got since
  const FileTime earlier{recorded.seconds - 100, recorded.nanoseconds};
  // One nanosecond to either side of the recorded time, to pin down the boundary: the comparison
  // has to use the nanoseconds and not only the seconds.
  const FileTime just_after{recorded.seconds, recorded.nanoseconds + 1};
  const FileTime just_before{recorded.seconds, recorded.nanoseconds - 1};
  const FileTime undo_time = FakeFileSystem::FIRST_WRITE_TIME;  // what the undo's own write gives it
  // The file at `path`, as the run left it unless told otherwise.
  auto holding = [&path](Bytes bytes, Attributes marks = {}) {
    // Fills in the recorded time and inode unless the case gave its own, so a case names only what
    // is wrong with the file. An inode of 0 counts as not given.
    if (!marks.last_write) marks.last_write = TIME_BEFORE_RUN;
    if (marks.inode == 0) marks.inode = INODE;
    // Captures the bytes and marks by value, since the table keeps the function. `path` is
    // captured by reference, which holds because it lives to the end of the test.
    return [bytes, marks, &path](FakeFileSystem& d) { d.file(path, bytes, marks); };
  };
  auto failing = [&](std::vector<Fault> faults) {
    return [faults, holding, &after](FakeFileSystem& d) {
      holding(after)(d);
      for (const Fault& fault : faults) d.fail(fault);
    };
  };
  // The file is right until just before the open and changes only then. This is how the cases "it
  // became" differ from "is there": a directory found early reads "not an ordinary file", and one
  // met at the open reads "Is a directory".
  auto then = [&](Bytes bytes, std::function<void(FakeFileSystem&)> change) {
    return [bytes, change, holding, &path](FakeFileSystem& d) {
      holding(bytes)(d);
      d.before(Op::open_file, path, [&d, change] { change(d); });
    };
  };
  Bytes longer = after;
  longer.push_back(0x00);
  const std::string full = "No space left on device";
  const WalkMode upgrade = WalkMode::upgrade, dry_run = WalkMode::dry_run;
  const Stamp set = Stamp::set, lost = Stamp::lost, unsure = Stamp::unsure;
  const char* changed = "- Changed since the run; left alone";
  const char* not_opened = "- Error opening Screen Object";
  // For a run cut off, a time at or after the recorded one is accepted, since it may come from the
  // run's own write, while even one nanosecond earlier is refused. Size, header and inode must
  // match whatever the time says. In the failed writes the roles are swapped against the upgrade:
  // after 30 bytes have landed, bytes 0 to 29 are old again and the rest new.
  std::vector<UndoCase> cases = {
      {"restored", holding(after), upgrade, set, "- Restored", "", false, before, 1, recorded, recorded},
      {"in a dry run", holding(after), dry_run, set, "- Would be restored", "", false, after, 0, {}, recorded},
      {"as before already", holding(before), upgrade, set, "- Is as it was before the run already", "", false,
       before, 0, {}, recorded},
      {"the old header already, but not the time", holding(before, {.last_write = later}), upgrade, set,
       "- Held its old header already; its last-write time is set back", "", false, before, 0, recorded, recorded},
      {"the same, in a dry run", holding(before, {.last_write = later}), dry_run, set, "- Would be restored", "",
       false, before, 0, {}, later},
      {"another size", holding(longer), upgrade, set, changed, "its size is not the one recorded", true, longer, 0,
       {}, recorded},
      {"another header", holding(upgraded('T')), upgrade, set, changed, "its header is not the one the run wrote",
       true, upgraded('T'), 0, {}, recorded},
      {"another file in its place", holding(after, {.inode = 99}), upgrade, set, changed,
       "it is not the file the run converted", true, after, 0, {}, recorded},
      {"written since", holding(after, {.last_write = later}), upgrade, set, changed, "it was written since the run",
       true, after, 0, {}, later},
      {"another time, where the run could not set it back", holding(after, {.last_write = later}), upgrade, lost,
       "- Restored", "", false, before, 1, recorded, recorded},
      // The run ended before its batch was told done: a later time may be that of its own write.
      {"a later time, from a run cut off before its stamp", holding(after, {.last_write = later}), upgrade, unsure,
       "- Restored", "", false, before, 1, recorded, recorded},
      {"the same, in a dry run", holding(after, {.last_write = later}), dry_run, unsure, "- Would be restored", "",
       false, after, 0, {}, later},
      {"a nanosecond later, from a run cut off", holding(after, {.last_write = just_after}), upgrade, unsure,
       "- Restored", "", false, before, 1, recorded, recorded},
      {"an earlier time, from a run cut off", holding(after, {.last_write = earlier}), upgrade, unsure, changed,
       "it was written since the run", true, after, 0, {}, earlier},
      {"a nanosecond earlier, from a run cut off", holding(after, {.last_write = just_before}), upgrade, unsure,
       changed, "it was written since the run", true, after, 0, {}, just_before},
      {"another size, from a run cut off", holding(longer, {.last_write = later}), upgrade, unsure, changed,
       "its size is not the one recorded", true, longer, 0, {}, later},
      {"another header, from a run cut off", holding(upgraded('T'), {.last_write = later}), upgrade, unsure, changed,
       "its header is not the one the run wrote", true, upgraded('T'), 0, {}, later},
      {"another file, from a run cut off", holding(after, {.last_write = later, .inode = 99}), upgrade, unsure,
       changed, "it is not the file the run converted", true, after, 0, {}, later},
      {"the stamp fails", failing({{.op = Op::set_last_write, .reason = "Operation not permitted"}}), upgrade, set,
       "- Restored, but its last-write time could not be set back", "Operation not permitted", true, before, 1,
       recorded, undo_time},
      {"the write fails, and the new bytes are put back",
       failing({{.op = Op::write_at, .nth = 1, .reason = full, .landed = 30}}), upgrade, set,
       "- Error writing Screen Object", full, true, after, 2, recorded, recorded},
      {"the write fails, and so does putting the new bytes back",
       failing({{.op = Op::write_at, .nth = 1, .reason = full, .landed = 30},
                {.op = Op::write_at, .nth = 2, .reason = full, .landed = 0}}),
       upgrade, set, "- Error writing Screen Object; its header may be half-written", full, true,
       mixed(after, before, 0, 30), 2, recorded, recorded},
      {"the close fails", failing({{.op = Op::close_file}}), upgrade, set, "- Error writing Screen Object",
       "Input/output error", true, before, 1, recorded, recorded},
      {"the read fails", failing({{.op = Op::read_at}}), upgrade, set, "- Error reading Screen Object",
       "Input/output error", true, after, 0, {}, recorded},
      {"the file is gone", [](FakeFileSystem& d) { d.directory("/work/scr"); }, upgrade, set, not_opened,
       "No such file or directory", true, {}, 0, {}, {}},
      {"a directory is there", [&path](FakeFileSystem& d) { d.directory(path); }, upgrade, set, not_opened,
       "not an ordinary file", true, {}, 0, {}, {}},
      {"a link is there, to the file",
       [&](FakeFileSystem& d) {
         // The file behind the link matches the entry in bytes, time and inode. What keeps the
         // undo off it is that the path itself is a link.
         d.file("/elsewhere/main.obj", after, {.last_write = TIME_BEFORE_RUN, .inode = INODE});
         d.link(path, "/elsewhere/main.obj");
       },
       upgrade, set, not_opened, "not an ordinary file", true, {}, 0, {}, {}},
      {"it became a directory before the open", then(after, [&path](FakeFileSystem& d) { d.directory(path); }),
       upgrade, set, not_opened, "Is a directory", true, {}, 0, {}, {}},
      {"it became a link before the open",
       then(after, [&path](FakeFileSystem& d) { d.link(path, "/elsewhere/main.obj"); }), upgrade, set, not_opened,
       "Too many levels of symbolic links", true, {}, 0, {}, {}},
      {"the file is read-only", holding(after, {.read_only = true}), upgrade, set, not_opened, "read-only file",
       true, after, 0, {}, recorded},
  };
  for (const UndoCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    c.disk(disk);
    std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
    FileResult result = undo_upgrade(disk, entry_for(path), c.recorded_time, c.mode, buffer);
    EXPECT_EQ(message_of(result), c.message);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(outcome_row(result.outcome).failure, c.fails);
    // For a path that is gone, a directory or a link the disk gives no bytes, and this agrees with
    // the empty `after` of those cases.
    EXPECT_EQ(disk.bytes(path), c.after);
    EXPECT_EQ(disk.count(Op::write_at), c.writes) << disk.log();
    std::vector<Call> stamps = disk.calls(Op::set_last_write);
    ASSERT_EQ(stamps.size(), c.stamp ? 1u : 0u) << disk.log();
    if (c.stamp) {
      EXPECT_EQ(stamps[0].time, *c.stamp);
    }
    // Only an ordinary file has a time worth checking; the cases without one leave `time` at its
    // default.
    if (disk.kind(path) == EntryKind::file) {
      EXPECT_EQ(disk.last_write(path), c.time);
    }
    // The journal names the file itself, so a link found at its path can only have come later and
    // must not be followed.
    for (const Call& open : disk.calls(Op::open_file)) EXPECT_FALSE(open.follow);
    expect_clean(disk);
  }
}

TEST(Undo, TakesBackWhatTheLoopDid) {
  FakeFileSystem disk;
  // Time and inode are given so that the file fits entry_for(), which is made by hand. The undo
  // here depends on the loop leaving exactly the bytes and the time that such an entry describes.
  disk.file("scr/main.obj", pre_102(), {.last_write = TIME_BEFORE_RUN, .inode = INODE});
  ASSERT_EQ(run(disk, {"scr/main.obj"}).text, "SCR/MAIN.OBJ - Converted\n");
  ASSERT_EQ(disk.bytes("scr/main.obj"), upgraded());
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  FileResult result = undo_upgrade(disk, entry_for("/work/scr/main.obj"), Stamp::set, WalkMode::upgrade, buffer);
  EXPECT_EQ(result.outcome, FileOutcome::restored);
  EXPECT_EQ(disk.bytes("scr/main.obj"), pre_102());
  EXPECT_EQ(disk.last_write("scr/main.obj"), TIME_BEFORE_RUN);
  // A second undo finds it as before and writes nothing.
  std::size_t writes = disk.count(Op::write_at);
  EXPECT_EQ(undo_upgrade(disk, entry_for("/work/scr/main.obj"), Stamp::set, WalkMode::upgrade, buffer).outcome,
            FileOutcome::as_before);
  // The count from before the second undo has not moved, so finding the old header really means no
  // write, not a write of the same bytes.
  EXPECT_EQ(disk.count(Op::write_at), writes);
  expect_clean(disk);
}

// ---- With a journal.

const char JOURNAL[] = "/work/upgrade.journal";

// Runs the loop with a journal, opened afresh; `*failed` tells whether the journal failed.
Said run_with_journal(FakeFileSystem& disk, const std::vector<std::string>& patterns, bool* journal_failed = nullptr) {
  // `options` holds only a pointer to this writer, so the writer has to live until run() has
  // returned.
  JournalWriter journal(disk);
  // Not fatal, because the fatal checks of the test library can be used only in functions that
  // return nothing.
  EXPECT_EQ(journal.open(JOURNAL), JournalWriter::Opened::ok) << journal.error();
  RunOptions options;
  options.journal = &journal;
  Said said = run(disk, patterns, options);
  // Asked after the run, when the last batch has been put out. A failure in that batch would be
  // missed any earlier.
  if (journal_failed) *journal_failed = journal.failed();
  return said;
}

// The journal's entry for the pre-1.02 file `path` (relative to /work) as the disk holds it now.
JournalEntry entry_of(const FakeFileSystem& disk, const std::string& path, std::uint8_t letter = 'L') {
  JournalEntry entry;
  entry.path = "/work/" + path;
  Bytes before = pre_102(letter), after = upgraded(letter);
  entry.size = static_cast<std::int64_t>(before.size());
  // Taken from the disk at the time of the call, as is the inode. Call this before the run, while
  // the file still has the time the journal has to record.
  FileTime time = disk.last_write(path);
  entry.mtime_seconds = time.seconds;
  entry.mtime_nanoseconds = time.nanoseconds;
  entry.device = FakeFileSystem::DEVICE;
  entry.inode = disk.inode(path);
  entry.offset = HEADER_AT;
  std::copy(before.begin() + HEADER_AT, before.begin() + HEADER_END, entry.old_bytes);
  std::copy(after.begin() + HEADER_AT, after.begin() + HEADER_END, entry.new_bytes);
  MemoryStream rest(before);
  // The digest is made from the bytes before the upgrade. The result of the call decides whether
  // the entry carries one at all.
  entry.has_rest = rest_digest(rest, entry.size, HEADER_AT, &entry.rest);
  return entry;
}

std::string journal_text(const FakeFileSystem& disk) {
  Bytes bytes = disk.bytes(JOURNAL);
  return std::string(bytes.begin(), bytes.end());
}

// Where in the log the first call `op` on a path starting with `prefix` is (the log's size if none).
std::size_t first_call(const FakeFileSystem& disk, Op op, const std::string& prefix) {
  const std::vector<Call>& calls = disk.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // rfind with position 0 tests only the start of the path, so this is a prefix match. An absent
    // call gives the size of the log and so compares as later than every real one.
    if (calls[i].op == op && calls[i].path.rfind(prefix, 0) == 0) return i;
  }
  return calls.size();
}
std::size_t last_call(const FakeFileSystem& disk, Op op, const std::string& prefix) {
  const std::vector<Call>& calls = disk.calls();
  // Counts down by testing i before it is lowered, which lets the loop reach index 0 without the
  // unsigned value wrapping round.
  for (std::size_t i = calls.size(); i-- > 0;) {
    if (calls[i].op == op && calls[i].path.rfind(prefix, 0) == 0) return i;
  }
  return calls.size();
}

// A file another run is upgrading: this run first puts out its batch (so
// that it holds no file that run may wait for), then waits for the lock and
// reports what that run left; its journal tells nothing of that file.
TEST_F(FileLoopTest, AFileLockedByAnotherRunIsFoundAsThatRunLeftItOnceTheBatchIsOut) {
  disk.file("scr/a.obj", pre_102());
  disk.file("scr/b.obj", pre_102());
  FileTime b_time = disk.last_write("scr/b.obj");
  disk.locked_by_another("scr/b.obj", 3, [&] {
    // The other run's upgrade, in place, its time set back.
    SystemError error;
    FileInfo info;
    // The other run works on the same disk object, so its open goes into the same log and has to
    // be allowed for when the opens of b.obj are counted below.
    Handle other = disk.open_file(disk.current_directory(), "scr/b.obj", Access::update, false, &info, &error);
    Bytes done = upgraded();
    EXPECT_TRUE(disk.write_at(other, done.data(), done.size(), 0, &error));
    // Puts b.obj's time back as a real run would. Without this the check on b_time would fail,
    // though this run did nothing wrong.
    EXPECT_TRUE(disk.set_last_write(other, info.last_write, &error));
    EXPECT_TRUE(disk.close_file(other, &error));
  });
  Said said = run_with_journal(disk, {"scr/*.obj"});
  EXPECT_EQ(said.text, "SCR/A.OBJ - Converted\nSCR/B.OBJ - Has already been converted\n") << disk.log();
  EXPECT_FALSE(said.failed);
  EXPECT_EQ(disk.bytes("scr/b.obj"), upgraded());
  EXPECT_EQ(disk.last_write("scr/b.obj"), b_time);
  // b.obj was opened once, found locked; a.obj's upgrade reached it before b.obj was opened again, to wait.
  std::vector<std::size_t> b_opens;
  const std::vector<Call>& calls = disk.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == Op::open_file && calls[i].path == "/work/scr/b.obj") b_opens.push_back(i);
  }
  // Fatal, because b_opens[1] is read next. That open comes after the first try found the file
  // locked, so a write to a.obj before it shows that the batch was put out first.
  ASSERT_EQ(b_opens.size(), 3u) << disk.log();  // this run's two, and the other run's
  EXPECT_LT(first_call(disk, Op::write_at, "/work/scr/a.obj"), b_opens[1]) << disk.log();
  // This run did not convert b.obj, so an entry for it would make a later undo take back the other
  // run's work.
  EXPECT_EQ(journal_text(disk).find("/work/scr/b.obj"), std::string::npos) << journal_text(disk);
  EXPECT_NE(journal_text(disk).find("/work/scr/a.obj"), std::string::npos) << journal_text(disk);
}

TEST_F(FileLoopTest, EveryUpgradeIsWrittenDownBeforeItReachesItsFile) {
  disk.file("scr/c.obj", pre_102());
  disk.file("scr/a.obj", pre_102('T'));
  disk.file("scr/b.obj", upgraded());
  disk.file("scr/d.obj", sample_object_module());
  // Built before the run, because entry_of() reads the times and inodes from the disk. The entries
  // come in report order, a before c; the converted file and the plain object module get none.
  std::string expected_journal = std::string(JOURNAL_HEADER) + "\n" + format_entry(entry_of(disk, "scr/a.obj", 'T')) +
                                 format_entry(entry_of(disk, "scr/c.obj"));
  FileTime a_time = disk.last_write("scr/a.obj");
  Said said = run_with_journal(disk, {"scr/*.obj", "scr/nodir/*.obj"});
  EXPECT_EQ(said.text,
            "SCR/A.OBJ - Converted\n"
            "SCR/B.OBJ - Has already been converted\n"
            "SCR/C.OBJ - Converted\n"
            "SCR/D.OBJ - is not a QUORVEL Screen Object\n"
            "SCR/NODIR/ - Directory not found\n");
  // The entries, the line that closes their batch, and the line that tells the batch done.
  std::string journal = journal_text(disk);
  // Fatal, because the next line cuts the text at this length, and substr throws when it starts
  // past the end.
  ASSERT_EQ(journal.substr(0, expected_journal.size()), expected_journal);
  std::string rest = journal.substr(expected_journal.size()), batch, done;
  std::size_t lines = 0;
  std::size_t first_end = rest.find('\n');
  ASSERT_NE(first_end, std::string::npos) << journal;
  // The name of the batch is made by the run and cannot be known here, so the line is parsed and
  // the name found in it is used to build the expected done line. Nothing may follow that line.
  EXPECT_TRUE(parse_batch(rest.substr(0, first_end), &batch, &lines)) << journal;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(rest.substr(first_end + 1), format_batch_done(batch)) << journal;
  expect_written(disk, "scr/a.obj", upgraded('T'), a_time);
  // One append and one flush for the first line, one of each for the batch, and both before any header is
  // written; then the batch told done, with no flush of its own.
  EXPECT_EQ(disk.count(Op::append), 3u) << disk.log();
  // A flush for each step that later steps rely on: the journal's first line, and the entries
  // before any header is touched. Losing the done line does less harm, since the undo then treats
  // the batch as unfinished.
  EXPECT_EQ(disk.count(Op::flush), 2u) << disk.log();
  EXPECT_EQ(disk.count(Op::flush_directory_of), 1u) << disk.log();
  // The rule that makes an undo possible: the last flush of the journal comes before the first
  // write to any file. In the other order a crash could leave a changed header that no entry tells
  // of.
  EXPECT_LT(last_call(disk, Op::flush, JOURNAL), first_call(disk, Op::write_at, "/work/scr/")) << disk.log();
}

TEST_F(FileLoopTest, UpgradesWaitInBatchesAndAreReportedInOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  // One file in ten needs no upgrade, so about 0.9 * (1.125 * BATCH_FILES + 20), or 1.01 *
  // BATCH_FILES + 18, are converted. That is just over one batch, so exactly two are needed.
  const std::size_t files = BATCH_FILES + BATCH_FILES / 8 + 20;  // more than a batch of pre-1.02 ones
  std::string expected;
  std::size_t converted = 0;
  for (std::size_t i = 0; i < files; ++i) {
    if (i % 10 != 3) ++converted;
    char name[16];
    // Three digits with leading zeros keep the sorted order equal to the order of i. This holds
    // for up to 1,000 files; f1000 would sort before f101.
    std::snprintf(name, sizeof name, "f%03zu.obj", i);
    disk.file(std::string("scr/") + name, i % 10 == 3 ? upgraded() : pre_102());
    std::string shown = name;
    for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expected += "SCR/" + shown + (i % 10 == 3 ? " - Has already been converted\n" : " - Converted\n");
  }
  Said said = run_with_journal(disk, {"scr/*.obj"});
  // Files already converted lie among those waiting in the batch. Their lines must wait too, or
  // they would overtake the upgrades that sort before them.
  EXPECT_EQ(said.text, expected);
  EXPECT_EQ(disk.count(Op::append), 5u) << disk.log();  // the first line, two batches and each told done
  EXPECT_EQ(disk.count(Op::flush), 3u) << disk.log();
  // A waiting file keeps its handle until its batch is out, so the batch size bounds the number of
  // open files. The 3 leaves room for the few handles open beside them.
  EXPECT_LE(disk.peak_handles(), BATCH_FILES + 3);
  JournalContents contents;
  std::string error;
  ASSERT_EQ(read_journal(disk, JOURNAL, &contents, &error), JournalRead::ok) << error;
  EXPECT_EQ(contents.entries.size(), converted);
}

TEST_F(FileLoopTest, TheSameFileTwiceInABatchIsUpgradedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  disk.file("scr/a.obj", pre_102());
  // A second name for the same file, not a copy. The two share an inode, and only this can tell
  // the loop that b.obj is already waiting in the batch.
  disk.same_file("scr/b.obj", "scr/a.obj");
  disk.file("scr/c.obj", pre_102());
  disk.link("scr/d.obj", "c.obj");
  // a.obj and c.obj still wait with their old headers when their second names come up. Reading
  // them again would find them due for an upgrade, so the loop has to recognise the file and
  // report it as converted. The last pattern does the same across patterns.
  Said said = run_with_journal(disk, {"scr/*.obj", "scr/c.obj"});
  EXPECT_EQ(said.text,
            "SCR/A.OBJ - Converted\n"
            "SCR/B.OBJ - Has already been converted\n"
            "SCR/C.OBJ - Converted\n"
            "SCR/D.OBJ - Has already been converted\n"
            "SCR/C.OBJ - Has already been converted\n");
  EXPECT_EQ(disk.bytes("scr/b.obj"), upgraded());
  EXPECT_EQ(disk.count(Op::write_at), 2u) << disk.log();
  JournalContents contents;
  std::string error;
  ASSERT_EQ(read_journal(disk, JOURNAL, &contents, &error), JournalRead::ok) << error;
  // One entry for each file, not for each name. A second entry for the same file would give an
  // undo the same work twice.
  EXPECT_EQ(contents.entries.size(), 2u);
}

struct JournalFault {
  const char* what;
  Fault fault;
  std::size_t entries;    // whole entries the journal holds after the run
  std::size_t cut_short;  // entries it holds cut short
};

TEST(FileLoop, AJournalThatCannotBeWrittenStopsTheRunBeforeAnyHeaderIsWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  const std::string full = "No space left on device";
  const std::size_t batch = BATCH_FILES;
  // The second append and the second flush are the first ones for a batch, because the journal's
  // first line has already used one of each. When the flush fails the entries may be in the
  // journal, but no header has been written yet.
  std::vector<JournalFault> cases = {
      {"the append fails", {.op = Op::append, .nth = 2, .reason = full}, 0, 0},
      // Two whole entries and part of a third (its size is made to fit below).
      {"the append reaches the journal in part", {.op = Op::append, .nth = 2, .reason = full, .landed = 1}, 2, 1},
      // The entries are there, but the files keep their old headers: an undo finds them as they were.
      {"the flush fails", {.op = Op::flush, .nth = 2}, batch, 0},
  };
  for (const JournalFault& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    // A converted file among the first batch, a file after it in the folder, and one in the next pattern.
    std::string expected;
    // Makes BATCH_FILES + 1 files, of which f001 is already converted, so exactly one full batch
    // waits when the last of them is reached.
    for (std::size_t i = 0; i <= batch; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03zu.obj", i);
      disk.file(std::string("scr/") + name, i == 1 ? upgraded() : pre_102());
      name[0] = 'F';
      // Upper-cases the extension in place: "f000.obj" has its dot at index 4 and its letters at 5
      // to 7. It relies on names of exactly three digits.
      name[5] = 'O', name[6] = 'B', name[7] = 'J';
      expected += std::string("SCR/") + name +
                  (i == 1 ? " - Has already been converted\n" : " - Not converted: the journal could not be written\n");
    }
    disk.file("scr/late.obj", pre_102());
    disk.file("more/d.obj", pre_102());
    FileTime f0_time = disk.last_write("scr/f000.obj");
    Fault fault = c.fault;
    if (fault.landed > 0) {
      // f001 needs no upgrade, so the first two entries are those of f000 and f002. Their two
      // lengths plus 10 bytes leave exactly two whole entries and the beginning of a third. The 1
      // in the table only marks the case.
      fault.landed = format_entry(entry_of(disk, "scr/f000.obj")).size() +
                     format_entry(entry_of(disk, "scr/f002.obj")).size() + 10;
    }
    disk.fail(fault);
    bool journal_failed = false;
    Said said = run_with_journal(disk, {"scr/*.obj", "more/*.obj"}, &journal_failed);
    EXPECT_EQ(said.text, expected);
    EXPECT_TRUE(said.failed);
    EXPECT_TRUE(journal_failed);
    EXPECT_EQ(disk.count(Op::write_at), 0u) << disk.log();
    EXPECT_EQ(disk.count(Op::set_last_write), 0u) << disk.log();
    expect_untouched(disk, "scr/f000.obj", pre_102(), f0_time);
    // Neither the next file in the same folder nor the next pattern is opened once the journal has
    // failed.
    EXPECT_EQ(disk.count(Op::open_file, "scr/late.obj"), 0u);
    EXPECT_EQ(disk.count(Op::open_file, "more/d.obj"), 0u);
    JournalContents contents;
    std::string error;
    // A journal that broke off in the middle of an entry can still be read. The piece is counted
    // as cut short and not as a damaged line.
    ASSERT_EQ(read_journal(disk, JOURNAL, &contents, &error), JournalRead::ok) << error;
    EXPECT_EQ(contents.entries.size(), c.entries);
    EXPECT_EQ(contents.cut_short, c.cut_short);
    expect_clean(disk);
  }
}

TEST_F(FileLoopTest, AFileWhosePathCannotBeMadeAbsoluteIsNotConverted) {
  disk.file("a.obj", pre_102());
  disk.file("b.obj", pre_102());
  FileTime a_time = disk.last_write("a.obj");
  // Both ways to the path have to fail: the open file's own path is asked for first, and the path
  // made absolute is the fallback. Without a full path an undo could not find the file, so it is
  // left alone while the run goes on with b.obj.
  disk.fail({.op = Op::opened_path, .path = "a.obj"});
  disk.fail({.op = Op::absolute_path, .path = "a.obj", .reason = "No such file or directory"});
  Said said = run_with_journal(disk, {"*.obj"});
  EXPECT_EQ(said.text,
            "A.OBJ - Not converted: its absolute path, which the journal needs, could not be told\n"
            "B.OBJ - Converted\n");
  EXPECT_TRUE(said.failed);
  expect_untouched(disk, "a.obj", pre_102(), a_time);
  EXPECT_EQ(disk.bytes("b.obj"), upgraded());
}

TEST_F(FileLoopTest, TheJournalNamesTheFileOpenedNotALinkToIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  disk.file("real/a.obj", pre_102());
  disk.file("real/b.obj", pre_102());
  disk.file("scr/c.obj", pre_102());
  // One link stands for the file itself and the next for a directory on the way to it. The journal
  // must see through both, because an undo follows no links.
  disk.link("scr/l.obj", "../real/a.obj");
  disk.link("lnk", "/work/real");
  // Where the open file's own path cannot be told, its path made absolute.
  disk.fail({.op = Op::opened_path, .path = "scr/c.obj"});
  Said said = run_with_journal(disk, {"scr/l.obj", "lnk/b.obj", "scr/c.obj"});
  EXPECT_EQ(said.text, "SCR/L.OBJ - Converted\nLNK/B.OBJ - Converted\nSCR/C.OBJ - Converted\n");
  JournalContents contents;
  std::string error;
  ASSERT_EQ(read_journal(disk, JOURNAL, &contents, &error), JournalRead::ok) << error;
  std::vector<std::string> paths;
  for (const JournalEntry& entry : contents.entries) paths.push_back(entry.path);
  // The third path comes from the fallback: scr/c.obj joined to the current directory /work. The
  // entries stand in the order in which the files were handled.
  EXPECT_EQ(paths, (std::vector<std::string>{"/work/real/a.obj", "/work/real/b.obj", "/work/scr/c.obj"}));
}

TEST_F(FileLoopTest, AJournalTakesTheRunBackNewestFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  disk.file("scr/a.obj", pre_102());
  disk.file("scr/b.obj", pre_102('T'));
  disk.file("scr/c.obj", pre_102('X'));
  // The times before the run, which the undo has to bring back for all three files, also for the
  // one whose stamp is lost.
  FileTime times[] = {disk.last_write("scr/a.obj"), disk.last_write("scr/b.obj"), disk.last_write("scr/c.obj")};
  // The stamp of b fails: the journal says so, and the undo takes b back whatever its time.
  disk.fail({.op = Op::set_last_write, .path = "scr/b.obj", .nth = 1});
  Said said = run_with_journal(disk, {"scr/*.obj"});
  ASSERT_EQ(said.text,
            "SCR/A.OBJ - Converted\n"
            "SCR/B.OBJ - Converted, but its last-write time could not be restored\n"
            "SCR/C.OBJ - Converted\n");
  JournalContents contents;
  std::string error;
  ASSERT_EQ(read_journal(disk, JOURNAL, &contents, &error), JournalRead::ok) << error;
  ASSERT_EQ(contents.entries.size(), 3u);
  EXPECT_EQ(contents.stamp_lost, (std::vector<bool>{false, true, false}));

  Said undone;
  // This part does not go through run(), because the undo drives the loop from a reader and not
  // from patterns. The report's target therefore has to be set here and cleared afterwards.
  report_text = &undone.text;
  KeepingPrinter printer(&undone);
  Report report(write_report, flush_report, printer);
  bool failed = false;
  // Keeps the journal open for as long as it lives. As a local it is gone before TearDown counts
  // the open handles.
  JournalReader reader(disk);
  ASSERT_EQ(reader.open(JOURNAL, &error), JournalRead::ok) << error;
  FileLoop loop(disk, UPGRADE, report, PathStyle::posix);
  undo_run(reader, loop, &failed);
  report_text = nullptr;
  EXPECT_FALSE(failed);
  EXPECT_FALSE(report.any_failure());
  // Newest first, so that a file changed twice would be taken back through its states in reverse.
  // The paths are absolute because the undo has only those in the journal.
  EXPECT_EQ(undone.text,
            "/WORK/SCR/C.OBJ - Restored\n"
            "/WORK/SCR/B.OBJ - Restored\n"
            "/WORK/SCR/A.OBJ - Restored\n");
  EXPECT_EQ(disk.bytes("scr/a.obj"), pre_102());
  EXPECT_EQ(disk.bytes("scr/b.obj"), pre_102('T'));
  EXPECT_EQ(disk.bytes("scr/c.obj"), pre_102('X'));
  EXPECT_EQ(disk.last_write("scr/a.obj"), times[0]);
  // Restored although the run lost it: the entry recorded the old time before the write, and the
  // fault hit the first stamp only, so the one made by the undo goes through.
  EXPECT_EQ(disk.last_write("scr/b.obj"), times[1]);
  EXPECT_EQ(disk.last_write("scr/c.obj"), times[2]);
}

struct BatchCase {
  const char* what;
  std::vector<std::string> lines;  // after the first line
  // True where the run may have ended before its stamp, so that the file may still have the time
  // of the run's own write.
  std::vector<bool> unfinished;    // for each entry
  std::size_t damaged;
};

TEST(JournalBatches, TellWhichEntriesARunMayHaveLeftWithTheTimeOfItsOwnWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  // Gives each entry its own path and inode, so that no two of them can be taken for the same
  // file.
  auto upgrade = [](int n) { return format_entry(entry_for("/work/e" + std::to_string(n), INODE + n)); };
  const std::string a = "0123456789abcdef.1", b = "fedcba9876543210.7";
  // A batch line stands after its entries and covers as many of them as it says, counted back:
  // after three entries, a batch of 2 leaves the first outside. Entries outside any batch count as
  // finished. A done line has effect only after the batch of the same name, but other batches or a
  // stamp-lost line may stand between the two.
  const std::vector<BatchCase> cases = {
      {"entries of a run that named no batch", {upgrade(1), upgrade(2)}, {false, false}, 0},
      {"a batch told done", {upgrade(1), upgrade(2), format_batch(a, 2), format_batch_done(a)}, {false, false}, 0},
      {"a batch never told done", {upgrade(1), upgrade(2), format_batch(a, 2)}, {true, true}, 0},
      {"an entry before the batch's lines", {upgrade(1), upgrade(2), upgrade(3), format_batch(a, 2)},
       {false, true, true}, 0},
      {"two runs, the later told done",
       {upgrade(1), format_batch(a, 1), upgrade(2), format_batch(b, 1), format_batch_done(b)}, {true, false}, 0},
      {"two runs, the earlier told done after the later's batch",
       {upgrade(1), format_batch(a, 1), upgrade(2), format_batch(b, 1), format_batch_done(a)}, {false, true}, 0},
      {"a batch told done before it was written counts for nothing",
       {format_batch_done(a), upgrade(1), format_batch(a, 1)}, {true}, 0},
      {"a stamp-lost line between the batch and its done line",
       {upgrade(1), format_batch(a, 1), format_stamp_lost(entry_for("/work/e1", INODE + 1)), format_batch_done(a)},
       {false}, 0},
      {"a line that names no batch is damaged",
       {upgrade(1), "batch name=me lines=1 end\n", "batch-done name=" + a + " extra end\n"}, {false}, 2},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    std::string text = std::string(JOURNAL_HEADER) + "\n";
    for (const std::string& line : c.lines) text += line;
    disk.file(JOURNAL, Bytes(text.begin(), text.end()));
    JournalContents contents;
    std::string error;
    ASSERT_EQ(read_journal(disk, JOURNAL, &contents, &error), JournalRead::ok) << error;
    EXPECT_EQ(contents.unfinished, c.unfinished);
    EXPECT_EQ(contents.damaged_lines.size(), c.damaged);
    EXPECT_EQ(contents.cut_short, 0u);
  }
}

TEST(JournalReader, ReadsBackFromTheEndWhateverTheLinesAndBlocks) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  // Entries with paths from a few bytes to 30,000 (90,000 once escaped, longer than a block), among lines of every kind.
  std::vector<std::string> lines;
  std::vector<std::string> paths;
  std::vector<std::size_t> damaged;
  auto add_entry = [&](std::size_t length, std::uint64_t inode) {
    std::string path = "/work/" + std::string(length, ' ') + std::to_string(inode);
    paths.push_back(path);
    lines.push_back(format_entry(entry_for(path, inode)));
  };
  for (std::uint64_t i = 0; i < 40; ++i) {
    // Lengths are i * 37, from 0 up to 1,443, except at i = 3, 10, 17, 24, 31 and 38, where a path
    // of 30,000 spaces grows to 90,000 characters once escaped and so spans more than one block.
    add_entry(i % 7 == 3 ? 30000 : i * 37, 100 + i);
    if (i == 5) lines.push_back("not a line of any journal\r\n"), damaged.push_back(lines.size() + 1);
    // Longer than a journal line may be, so it has to count as damaged and be skipped without
    // being held whole. The entries on both sides of it must still be found.
    if (i == 9) lines.push_back("upgrade path=/" + std::string(MOST_JOURNAL_LINE + 5000, 'x') + "\n"),
                damaged.push_back(lines.size() + 1);
    // A blank line and a second header line, as below, are passed over. Neither gets a place in
    // `damaged`.
    if (i == 20) lines.push_back("\r\n");
    if (i == 30) lines.push_back(std::string(JOURNAL_HEADER) + "\n");
  }
  // A stamp-lost line with no entry before it, at the start; one for an entry, later.
  lines.insert(lines.begin(), format_stamp_lost(entry_for("/work/none", 7)));
  for (std::size_t& number : damaged) ++number;
  damaged.insert(damaged.begin(), 2);
  // Belongs to the last entry but one: paths[38] was made with inode 100 + 38. Path and inode both
  // have to fit for the line to find its entry.
  lines.push_back(format_stamp_lost(entry_for(paths[38], 138)));
  lines.push_back("upgrade path=/work/cut size=1");  // cut short: no line end
  std::string text = std::string(JOURNAL_HEADER) + "\n";
  for (const std::string& line : lines) text += line;
  // Makes sure that reading back crosses many blocks. The six long entries alone bring 6 * 90,000
  // = 540,000 characters, against 8 * 65,536 = 524,288.
  ASSERT_GT(text.size(), 8u * 64 * 1024);

  // 0 sets no limit. With 1,000 each block arrives in many short reads, which must not change what
  // is found.
  for (std::size_t most_read : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(most_read);
    FakeFileSystem disk;
    disk.limit_reads(most_read);
    disk.file(JOURNAL, Bytes(text.begin(), text.end()));
    JournalReader reader(disk);
    std::string error;
    ASSERT_EQ(reader.open(JOURNAL, &error), JournalRead::ok) << error;
    EXPECT_EQ(reader.cut_short(), 1u);
    std::vector<std::string> back;
    std::vector<Stamp> stamps;
    for (JournalItem item; reader.next(&item);) back.push_back(item.entry.path), stamps.push_back(item.stamp);
    EXPECT_FALSE(reader.failed()) << reader.error();
    std::vector<std::string> newest_first(paths.rbegin(), paths.rend());
    EXPECT_EQ(back, newest_first);
    ASSERT_EQ(stamps.size(), paths.size());
    // Index 1 is entry 38, since the list runs backwards from entry 39. The reader meets the
    // stamp-lost line before the entry it belongs to and has to remember it until then.
    for (std::size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], i == 1 ? Stamp::lost : Stamp::set) << i;
    std::vector<std::size_t> numbers;
    for (const DamagedLine& line : reader.damaged_lines()) numbers.push_back(line.number);
    EXPECT_EQ(numbers, damaged);
    // The journal stays open while the reader exists, and nothing else is open.
    EXPECT_EQ(disk.open_handles(), 1u);
  }
}

TEST(JournalReader, AJournalThatCannotBeReadBackIsToldSo) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk in memory has POSIX paths; a Windows journal takes only Windows ones";
#endif
  FakeFileSystem disk;
  std::string text = std::string(JOURNAL_HEADER) + "\n";
  for (std::uint64_t i = 0; i < 400; ++i) text += format_entry(entry_for("/work/f" + std::to_string(i), i + 1));
  disk.file(JOURNAL, Bytes(text.begin(), text.end()));
  // The first pass reads every block; going back, the third read fails.
  std::size_t blocks = (text.size() + 64 * 1024 - 1) / (64 * 1024);
  // Opening reads the journal once through, which takes `blocks` reads, the size in 64 KiB blocks
  // rounded up. Read number blocks + 3 is thus the third on the way back.
  disk.fail({.op = Op::read_at, .path = JOURNAL, .nth = static_cast<int>(blocks + 3), .reason = "Input/output error"});
  JournalReader reader(disk);
  std::string error;
  ASSERT_EQ(reader.open(JOURNAL, &error), JournalRead::ok) << error;
  // Some entries are handed out before the failure and not all of them. next() then returns false
  // as it does at the end, so a caller has to ask failed() to tell the two apart.
  std::size_t handed = 0;
  for (JournalItem item; reader.next(&item);) ++handed;
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error(), "Input/output error");
  EXPECT_GT(handed, 0u);
  EXPECT_LT(handed, 400u);
}

// ---- The disk itself, where the loop leans on it behaving as POSIX does.

TEST(FakeFileSystem, OpensAndLooksUpAsPosixDoes) {
  FakeFileSystem disk("/home/me");
  disk.file("a/file", {1, 2, 3});
  disk.link("a/link", "file");
  disk.link("a/up", "../a/file");
  SystemError error;
  FileInfo info;
  Lookup found;
  Handle here = disk.current_directory();
  // Without following, a link is refused with an error of its own kind, as O_NOFOLLOW does. The
  // loop's rule that a file replaced by a link is passed over rests on this.
  EXPECT_EQ(disk.open_file(here, "a/link", Access::read, false, &info, &error), NO_HANDLE);
  EXPECT_EQ(error.kind, ErrorKind::link);
  ASSERT_TRUE(disk.look_up(here, "a/link", false, &found, &error));
  EXPECT_EQ(found.kind, EntryKind::link);
  ASSERT_TRUE(disk.look_up(here, "/home/me/a/up", true, &found, &error));
  EXPECT_EQ(found.kind, EntryKind::file);
  // A path that goes through a file is told apart from one whose directory is missing, as POSIX
  // does with ENOTDIR and ENOENT.
  EXPECT_FALSE(disk.look_up(here, "a/file/x", true, &found, &error));
  EXPECT_EQ(error.kind, ErrorKind::not_directory);
  EXPECT_FALSE(disk.look_up(here, "b/x", true, &found, &error));
  EXPECT_EQ(error.kind, ErrorKind::missing);

  Handle file = disk.open_file(here, "a/up", Access::update, true, &info, &error);
  ASSERT_NE(file, NO_HANDLE);
  EXPECT_EQ(info.size, 3);
  EXPECT_EQ(info.inode, disk.inode("a/file"));
  disk.fail({.op = Op::write_at, .path = "a/up", .landed = 2});
  const std::uint8_t more[] = {7, 8, 9, 10};
  EXPECT_FALSE(disk.write_at(file, more, sizeof more, 2, &error));
  EXPECT_EQ(disk.bytes("a/file"), (Bytes{1, 2, 7, 8}));  // two bytes landed, one past the old end
  EXPECT_EQ(disk.last_write("a/file"), FakeFileSystem::FIRST_WRITE_TIME);
  disk.remove("a/file");  // an open file outlives its name
  std::uint8_t back[8];
  // The file is now 4 bytes long, so 8 asked for from offset 1 give 3. A short count at the end of
  // the file is no error.
  EXPECT_EQ(disk.read_at(file, back, sizeof back, 1, &error), 3);
  EXPECT_TRUE(disk.close_file(file, &error));
  // The second close has to fail and be noted as a misuse. expect_clean relies on that list, and
  // this test expects one entry in it, so it does not call expect_clean.
  EXPECT_FALSE(disk.close_file(file, &error));
  EXPECT_EQ(disk.misuses().size(), 1u);
  EXPECT_EQ(disk.open_handles(), 0u);
}

TEST(FakeFileSystem, KeepsAJournalOnItsTree) {
  FakeFileSystem disk;
  SystemError error;
  FileInfo info;
  bool created = false;
  Handle journal = disk.open_journal("runs/upgrade.journal", &created, &info, &error);
  EXPECT_EQ(journal, NO_HANDLE);  // its folder is not there
  EXPECT_EQ(error.kind, ErrorKind::missing);

  disk.directory("runs");
  journal = disk.open_journal("runs/upgrade.journal", &created, &info, &error);
  ASSERT_NE(journal, NO_HANDLE);
  EXPECT_TRUE(created);
  // Aimed at the second append: "one\n" goes in whole, and of "three\n" only "thr" arrives. This
  // gives the 4 + 3 = 7 bytes seen when the journal is opened again.
  disk.fail({.op = Op::append, .nth = 2, .reason = "No space left on device", .landed = 3});
  EXPECT_TRUE(disk.append(journal, "one\n", 4, &error));
  EXPECT_FALSE(disk.append(journal, "three\n", 6, &error));
  EXPECT_EQ(error.reason, "No space left on device");
  EXPECT_TRUE(disk.flush(journal, &error));
  EXPECT_TRUE(disk.close_file(journal, &error));
  EXPECT_TRUE(disk.flush_directory_of("runs/upgrade.journal", &error));
  EXPECT_FALSE(disk.flush_directory_of("gone/upgrade.journal", &error));

  journal = disk.open_journal("/work/runs/upgrade.journal", &created, &info, &error);
  ASSERT_NE(journal, NO_HANDLE);
  // The same file under its absolute path is opened, not made anew, and keeps its contents.
  EXPECT_FALSE(created);
  EXPECT_EQ(info.size, 7);
  EXPECT_TRUE(disk.close_file(journal, &error));
  EXPECT_EQ(disk.bytes("runs/upgrade.journal"), (Bytes{'o', 'n', 'e', '\n', 't', 'h', 'r'}));

  disk.link("runs/link.journal", "upgrade.journal");
  // A journal path that is a link is refused even though the file behind it is a good journal.
  EXPECT_EQ(disk.open_journal("runs/link.journal", &created, &info, &error), NO_HANDLE);
  EXPECT_EQ(error.kind, ErrorKind::link);
  std::string absolute;
  ASSERT_TRUE(disk.absolute_path("runs/./x", &absolute, &error));
  // The path is only joined to the current directory. The "./" stays in it, so a path made
  // absolute this way is not normalised.
  EXPECT_EQ(absolute, "/work/runs/./x");
  EXPECT_EQ(disk.count(Op::append), 2u);
  expect_clean(disk);
}

TEST(FakeFileSystem, FailsTheNthCallAndRunsAHookBeforeIt) {
  FakeFileSystem disk;
  disk.file("f", {1});
  int ran = 0;
  // Set for the second look-up, while the fault below takes the first. The first call must
  // therefore fail without running the hook, which the count of 0 shows.
  disk.before(Op::look_up, "f", [&] { ++ran; disk.remove("f"); }, 2);
  // "./f" and "f" name the same file, so a fault set under one spelling has to hit a call made
  // with the other.
  disk.fail({.op = Op::look_up, .path = "./f", .nth = 1, .kind = ErrorKind::bad_name, .reason = "File name too long"});
  SystemError error;
  Lookup found;
  EXPECT_FALSE(disk.look_up(disk.current_directory(), "f", true, &found, &error));
  EXPECT_EQ(error.kind, ErrorKind::bad_name);
  EXPECT_EQ(ran, 0);
  // Fails for a different reason from the first call: the fault is used up, and the file is gone
  // because the hook ran before the look-up itself.
  EXPECT_FALSE(disk.look_up(disk.current_directory(), "f", true, &found, &error));  // the hook took it away
  EXPECT_EQ(error.kind, ErrorKind::missing);
  EXPECT_EQ(ran, 1);
  // Calls can be counted by absolute path although they were made with a relative one. The call
  // that failed by the fault counts as well.
  EXPECT_EQ(disk.count(Op::look_up, "/work/f"), 2u);
}

}  // namespace
}  // namespace haldrix

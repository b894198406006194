// Report lines: paths upper-cased and made printable, the order of names,
// and the progress line, on a clock the tests move on.
#include "cli/report.h"
#include "cli/report_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace haldrix {
namespace {

TEST(Printable, EscapesControlBytesOnly) {
  EXPECT_EQ(printable("plain name.obj"), "plain name.obj");
  EXPECT_EQ(printable("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(printable(std::string("\x00\x1b\x1f\x7f", 4)), "\\x00\\x1B\\x1F\\x7F");
  // Bytes past 0x7F (UTF-8 and others) and the backslash stay as they are.
  EXPECT_EQ(printable("stra\xc3\x9f" "e\\\xff"), "stra\xc3\x9f" "e\\\xff");
}

TEST(Printable, ALoneSurrogateShowsAsTheReplacementCharacterOnWindows) {
  // Lone surrogates, as WTF-8 keeps them in a Windows name: a low one (ED B0..BF), two high ones (ED A0..AF).
  const std::string lone = "\xed\xbf\xbfx\xed\xa0\x80\xed\xa0\x81.obj\n";
  const std::string replaced = "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_EQ(printable(lone, PathStyle::windows), replaced + ".obj\\n");
  std::string shown;
  append_shown_path(lone, &shown, false, PathStyle::windows);
  EXPECT_EQ(shown, "\xef\xbf\xbdX\xef\xbf\xbd\xef\xbf\xbd.OBJ\\n");
  // A high and a low half one after the other are no WTF-8 (a pair is one code point there): left as bytes.
  EXPECT_EQ(printable("\xed\xa0\xbd\xed\xb8\x80\xed\xb8\x80", PathStyle::windows),
            "\xed\xa0\xbd\xed\xb8\x80\xef\xbf\xbd");
  // Everything else stays as it is: UTF-8 (U+D7FF, U+E000), bytes cut short, and every byte on POSIX.
  for (const std::string text : {"\xed\x9f\xbf\xee\x80\x80", "a\xed\xa0", "\xed\xa0z"}) {
    EXPECT_EQ(printable(text, PathStyle::windows), text);
  }
  EXPECT_EQ(printable(lone, PathStyle::posix), "\xed\xbf\xbfx\xed\xa0\x80\xed\xa0\x81.obj\\n");
  shown.clear();
  append_shown_path(lone, &shown, false, PathStyle::posix);
  EXPECT_EQ(shown, "\xed\xbf\xbfX\xed\xa0\x80\xed\xa0\x81.OBJ\\n");
}

TEST(ReportOrder, ByTheUpperCasedNameThenByBytes) {
  std::vector<std::string> names = {"Zeta.obj", "alpha.obj", "Beta.obj", "beta.obj", "BETA.obj", "a.obj", "_x.obj", "Z"};
  std::sort(names.begin(), names.end(), report_order);
  EXPECT_EQ(names, (std::vector<std::string>{"a.obj", "alpha.obj", "BETA.obj", "Beta.obj", "beta.obj", "Z", "Zeta.obj",
                                             "_x.obj"}));
}

TEST(PatternForFilesIn, TheDirectoryAsTypedThenOneSeparatorAndTheWildcards) {
  struct Case {
    const char* directory;
    PathStyle style;
    const char* pattern;
  };
  const Case cases[] = {
      {"src", PathStyle::posix, "src/*.obj"},     {"src/", PathStyle::posix, "src/*.obj"},
      {".", PathStyle::posix, "./*.obj"},         {"a\\b", PathStyle::posix, "a\\b/*.obj"},
      {"src", PathStyle::windows, "src\\*.obj"}, {"src\\", PathStyle::windows, "src\\*.obj"},
      {"src/", PathStyle::windows, "src/*.obj"},  {"c:", PathStyle::windows, "c:*.obj"},
      {"c:\\", PathStyle::windows, "c:\\*.obj"},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_for_files_in(c.directory, c.style), c.pattern) << c.directory;
}

std::string written;
bool write_to_string(std::string_view text) {
  written += text;
  return true;
}
bool nothing_to_flush() { return true; }
bool fail_to_write(std::string_view) { return false; }

TEST(Outcome, TheLibrarysWordsAreTheReports) {
  // What the library tells a user of an outcome is what the tool prints.
  const Outcome outcomes[] = {Outcome::converted,      Outcome::would_convert,     Outcome::already_converted,
                              Outcome::incorrect_version, Outcome::not_screen_object, Outcome::unknown_record,
                              Outcome::damaged,        Outcome::read_error,        Outcome::write_error,
                              Outcome::half_written};
  for (Outcome outcome : outcomes) {
    const OutcomeRow& row = outcome_row(outcome_of(outcome));
    EXPECT_STREQ(outcome_message(outcome), row.message) << row.id;
    EXPECT_STREQ(outcome_id(outcome), row.id) << row.id;
  }
}

TEST(Report, LinesAndFailures) {
  written.clear();
  TextPrinter text(false);
  Report report(write_to_string, nothing_to_flush, text);
  report.file("scr/menu\x1b.obj", FileResult{FileOutcome::converted});
  EXPECT_FALSE(report.any_failure());
  report.directory("", DirectoryProblem::unreadable);
  EXPECT_TRUE(report.any_failure());
  report.file("x", FileResult{FileOutcome::already_converted});
  EXPECT_EQ(written, "SCR/MENU\\x1B.OBJ - Converted\n. - Error reading directory\nX - Has already been converted\n");
  EXPECT_FALSE(report.output_failed());

  Report failing(fail_to_write, nothing_to_flush, text);
  failing.file("x", FileResult{FileOutcome::converted});
  EXPECT_TRUE(failing.output_failed());
}

// The clock of the progress tests, which they move on themselves, and how often it was read.
Progress::Clock::time_point test_time;
std::size_t clock_reads = 0;
Progress::Clock::time_point test_clock() {
  ++clock_reads;
  return test_time;
}
std::string on_error_output;
void write_to_error_output(std::string_view text) { on_error_output += text; }

// Counts with `files` seen: every tenth converted, every hundredth a read error.
Counts counts_of(std::size_t files) {
  Counts counts;
  for (std::size_t i = 0; i < files; ++i) {
    FileOutcome outcome = i % 100 == 99 ? FileOutcome::read_error
                          : i % 10 == 0 ? FileOutcome::converted
                                        : FileOutcome::already_converted;
    ++counts.files[static_cast<std::size_t>(outcome)];
  }
  return counts;
}

TEST(ProgressLine, ShowsAfterItsDelayAtMostEveryIntervalAndIsCleared) {
  using std::chrono::milliseconds;
  on_error_output.clear();
  test_time = {};
  Progress progress(write_to_error_output, "converted", std::chrono::seconds(1), false, test_clock);
  std::vector<std::string> lines;  // each rewrite, with the file it came at
  std::size_t files = 0;
  // Slow files, 10 ms each: the clock is read at every one.
  clock_reads = 0;
  for (; files < 300; ++files) {
    test_time += milliseconds(10);
    std::size_t before = on_error_output.size();
    progress.update(counts_of(files + 1));
    if (on_error_output.size() != before) lines.push_back(on_error_output.substr(before));
  }
  EXPECT_EQ(clock_reads, 300u);
  // At 1 s, 1.25 s, 1.5 s, 1.75 s, 2 s, 2.25 s, 2.5 s, 2.75 s, 3 s: four a second.
  ASSERT_EQ(lines.size(), 9u) << on_error_output;
  EXPECT_EQ(lines[0], "\r100 files seen, 10 converted, 1 failed\x1B[K");
  EXPECT_EQ(lines[1], "\r125 files seen, 13 converted, 1 failed\x1B[K");
  EXPECT_TRUE(progress.showing());
  progress.before_output();  // standard output is no terminal: the line stays
  EXPECT_TRUE(progress.showing());
  on_error_output.clear();
  progress.clear();
  progress.clear();
  EXPECT_EQ(on_error_output, "\r\x1B[K");
  EXPECT_FALSE(progress.showing());

  // Fast files, 1 us each: the clock is read every few dozen files, and the line still comes four times a second.
  on_error_output.clear();
  clock_reads = 0;
  Counts counts = counts_of(1);
  for (std::size_t i = 0; i < 1000000; ++i) {
    test_time += std::chrono::microseconds(1);
    progress.update(counts);
  }
  EXPECT_LE(clock_reads, 1000000u / Progress::MOST_FILES_UNTIMED + 4);
  EXPECT_EQ(on_error_output.find("\r1 file seen, 1 converted, 0 failed\x1B[K"), 0u) << on_error_output;
  // At 3.25 s, 3.5 s, 3.75 s, and at 4 s if a look falls on it.
  auto rewrites = std::count(on_error_output.begin(), on_error_output.end(), '\r');
  EXPECT_GE(rewrites, 3);
  EXPECT_LE(rewrites, 4);
  // Slow again: after at most MOST_FILES_UNTIMED files, it reads the clock at each.
  clock_reads = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    test_time += milliseconds(10);
    progress.update(counts);
  }
  EXPECT_GE(clock_reads, 40 - Progress::MOST_FILES_UNTIMED);
}

TEST(ProgressLine, IsClearedBeforeReportLinesWhereStandardOutputIsOnTheScreen) {
  on_error_output.clear();
  written.clear();
  test_time = {};
  Progress progress(write_to_error_output, "would be converted", {}, true, test_clock);
  TextPrinter text(false);
  Report report(write_to_string, nothing_to_flush, text, true);
  report.show_progress(&progress);
  report.file("a.obj", FileResult{FileOutcome::already_converted});  // not shown with quiet: the line shows
  EXPECT_EQ(on_error_output, "\r1 file seen, 0 would be converted, 0 failed\x1B[K");
  EXPECT_TRUE(progress.showing());
  report.file("b.obj", FileResult{FileOutcome::would_convert});  // a report line: the progress line goes first
  EXPECT_EQ(on_error_output, "\r1 file seen, 0 would be converted, 0 failed\x1B[K\r\x1B[K");
  EXPECT_EQ(written, "B.OBJ - Would be converted\n");
  test_time += Progress::INTERVAL;
  report.file("c.obj", FileResult{FileOutcome::already_converted});
  EXPECT_TRUE(progress.showing());
  report.finish();
  EXPECT_FALSE(progress.showing());
  EXPECT_EQ(on_error_output.substr(on_error_output.size() - 4), "\r\x1B[K");

  // A line that never shows writes nothing.
  Progress none;
  none.update(counts_of(5));
  none.clear();
  EXPECT_FALSE(none.showing());
}

}  // namespace
}  // namespace haldrix

namespace haldrix {
namespace {

TEST(ShownPaths, ShowEveryPathAsAppendShownPathDoes) {
  // Folders that change, repeat, are a prefix of the last one, or hold control bytes.
  const std::vector<std::string> paths{"a.obj",          "scr/a.obj",     "scr/b.obj",       "scr/sub/c.obj",
                                       "scr/d.obj",      "scr",           "sc/x.obj",        "Scr/e.obj",
                                       "t\x1b/f.obj",    "t\x1b/g\n.obj", "/abs/dir\\h.obj", "/abs/dir\\",
                                       "/abs/dir/i.obj", "",              "j.obj"};
  for (bool keep_case : {false, true}) {
    ShownPaths shown(keep_case);
    for (const std::string& path : paths) {
      std::string ours = "x", expected = "x";
      shown.append(path, &ours);
      append_shown_path(path, &expected, keep_case);
      EXPECT_EQ(ours, expected) << path << " keep_case " << keep_case;
    }
  }
}

}  // namespace
}  // namespace haldrix

// The report: its lines through a printer, its failures, and the outcome
// words the library shares with it.
#include "cli/report.h"
#include "cli/progress_line.h"
#include "cli/report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace haldrix {
namespace {

// Report is handed plain functions here, so the text they collect has to live outside the test;
// the test clears it before use.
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
  // A converted file is no failure, but a directory that cannot be read is one. The empty
  // directory name below is reported as a dot.
  EXPECT_FALSE(report.any_failure());
  report.directory("", DirectoryProblem::unreadable);
  EXPECT_TRUE(report.any_failure());
  report.file("x", FileResult{FileOutcome::already_converted});
  EXPECT_EQ(written, "SCR/MENU\\x1B.OBJ - Converted\n. - Error reading directory\nX - Has already been converted\n");
  EXPECT_FALSE(report.output_failed());

  // A failed write shows in output_failed, which is separate from any_failure.
  Report failing(fail_to_write, nothing_to_flush, text);
  failing.file("x", FileResult{FileOutcome::converted});
  EXPECT_TRUE(failing.output_failed());
}

// What a report written in blocks handed to the output, flush by flush.
struct Blocks {
  std::string pending;             // written since the last flush
  std::vector<std::string> out;    // each flush's bytes
  std::size_t failing_flush = 0;   // the flush that fails, counting from 1; 0: none
};
Blocks* blocks = nullptr;
bool write_to_block(std::string_view text) {
  blocks->pending += text;
  return true;
}
bool flush_block() {
  blocks->out.push_back(blocks->pending);
  blocks->pending.clear();
  return blocks->out.size() != blocks->failing_flush;
}

TEST(Report, LinesInBlocksGoOutWholeAndNoBlockPassesItsSizeButForALineLargerThanIt) {
  struct Case {
    const char* what;
    std::size_t line_size;              // of each line, its end included
    std::size_t lines;                  // all of converted files
    std::vector<std::size_t> per_block; // the lines each flush hands out
  };
  const std::size_t block = 60 * 1024;
  const std::vector<Case> cases = {
      {"lines that fill the block exactly", 1024, 61, {60, 1}},
      {"a line that would pass the block starts the next", 1025, 61, {59, 2}},
      {"lines larger than a block, each alone", block + 10, 3, {1, 1, 1}},
      {"a short line after a large one", block - 100, 3, {1, 1, 1}},
  };
  const std::string end = " - Converted\n";
  for (const Case& c : cases) {
    for (std::size_t failing : {std::size_t{0}, std::size_t{2}}) {
      SCOPED_TRACE(std::string(c.what) + (failing ? ", the second flush failing" : ""));
      Blocks out;
      out.failing_flush = failing;
      blocks = &out;
      TextPrinter text(false);
      Report report(write_to_block, flush_block, text);
      report.write_each_line(false);
      std::string expected;
      for (std::size_t i = 0; i < c.lines; ++i) {
        std::string name = std::to_string(i);
        name.resize(c.line_size - end.size(), 'a');
        report.file(name, FileResult{FileOutcome::converted});
        std::string shown = name;
        for (char& ch : shown) ch = ch == 'a' ? 'A' : ch;
        expected += shown + end;
      }
      report.finish();
      blocks = nullptr;
      std::size_t flushes = failing ? failing : c.per_block.size();
      ASSERT_EQ(out.out.size(), flushes);
      std::string all;
      std::size_t told = 0;
      for (std::size_t i = 0; i < out.out.size(); ++i) {
        std::size_t lines = i < c.per_block.size() ? c.per_block[i] : 0;
        EXPECT_EQ(out.out[i].size(), lines * c.line_size) << "flush " << i + 1;
        all += out.out[i];
        if (i + 1 != failing) told += lines;
      }
      EXPECT_EQ(all, expected.substr(0, all.size()));
      if (!failing) {
        EXPECT_EQ(all, expected);
      }
      EXPECT_EQ(report.output_failed(), failing != 0);
      EXPECT_EQ(report.changed_unreported(), c.lines - told);
    }
  }
}

// A write that gets part of its text out, then fails, as one cut short by
// a full disk: `reach` bytes of the first block reach the output.
std::size_t reach = 0;
std::string whole_text;
bool write_part(std::string_view text) {
  whole_text = text;
  return false;
}
bool flush_nothing() { return true; }
std::size_t reached_part() { return reach; }

TEST(Report, AWriteCutShortCountsOnlyTheLinesNotOutWholeAsMissing) {
  // Ten lines, of converted files but for the third and the eighth.
  auto report_ten = [](Report& report) {
    report.write_each_line(false);
    for (int i = 0; i < 10; ++i) {
      bool converted = i != 2 && i != 7;
      std::string name(1, converted ? 'c' : 'a');
      name += std::to_string(i);
      report.file(name, FileResult{converted ? FileOutcome::converted : FileOutcome::already_converted});
    }
    report.finish();
  };
  // Where each line ends in the block.
  TextPrinter text(false);
  {
    Report report(write_part, flush_nothing, text);
    report_ten(report);
  }
  std::vector<std::size_t> ends;
  for (std::size_t at = whole_text.find('\n'); at != std::string::npos; at = whole_text.find('\n', at + 1)) {
    ends.push_back(at + 1);
  }
  ASSERT_EQ(ends.size(), 10u);
  // Bytes out, and the converted files then missing from the report.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 8},               // nothing out
      {ends[0] - 1, 8},     // the first line but its end
      {ends[0], 7},         // the first line whole
      {ends[2] - 1, 6},     // two lines and all but the end of the third, of no converted file
      {ends[3], 5},         // four lines
      {ends[9] - 1, 1},     // all but the end of the last line
      {ends[9], 0},         // every byte, yet the write said it failed
  };
  for (bool told : {true, false}) {
    for (const auto& [reached, missing] : cases) {
      SCOPED_TRACE("reached " + std::to_string(reached) + (told ? "" : ", not told"));
      reach = reached;
      Report report(write_part, flush_nothing, text, false, false, told ? reached_part : nullptr);
      report_ten(report);
      EXPECT_TRUE(report.output_failed());
      EXPECT_EQ(report.changed_unreported(), told ? missing : 8u);  // untold, none is known to be out
    }
  }
}

// The progress line's clock, which the test moves on itself.
Progress::Clock::time_point test_time;
Progress::Clock::time_point test_clock() { return test_time; }
std::string on_error_output;
void write_to_error_output(std::string_view text) { on_error_output += text; }

TEST(Report, ClearsTheProgressLineBeforeItsLinesWhereStandardOutputIsOnTheScreen) {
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
}

}  // namespace
}  // namespace haldrix

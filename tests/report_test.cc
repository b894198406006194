// The report: its lines through a printer, its failures, and the outcome
// words the library shares with it.
#include "cli/report.h"
#include "cli/progress_line.h"
#include "cli/report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace haldrix {
namespace {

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

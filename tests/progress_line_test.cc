// The progress line, on a clock the tests move on.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace haldrix {
namespace {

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

TEST(ProgressLine, ALineThatNeverShowsWritesNothing) {
  Progress none;
  none.update(counts_of(5));
  none.clear();
  EXPECT_FALSE(none.showing());
}


}  // namespace
}  // namespace haldrix

// The progress line of a long run, on standard error.
#ifndef HALDRIX_CLI_PROGRESS_LINE_H_
#define HALDRIX_CLI_PROGRESS_LINE_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "cli/outcome.h"

namespace haldrix {

/// The progress line of a long run, on standard error: how many files were
/// seen, converted and failed, written over in place ("\r", then the line,
/// then erase-line) at most a few times a second, and cleared before
/// anything else is written there, and at the end. It is fed from the
/// thread that writes the report, and looks at the clock once every few
/// files only: every file where files are slow, up to MOST_FILES_UNTIMED
/// apart where they come fast.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  /// Writes text to standard error at once.
  using Write = void (*)(std::string_view text);
  /// Tells the time: the steady clock, or a test's.
  using Now = Clock::time_point (*)();
  /// The line is rewritten at most this often.
  static constexpr Clock::duration INTERVAL = std::chrono::milliseconds(250);
  /// Of the files between two looks at the clock, at most this many: after
  /// a run of fast files, the slow ones that follow wait no longer for it.
  static constexpr std::size_t MOST_FILES_UNTIMED = 16;

  /// A line that never shows.
  Progress() = default;
  /// A line that shows once the run has taken `delay`, told with
  /// `done_words` for the files done ("converted", "would be converted").
  /// With `output_on_screen` (standard output is a terminal, likely the
  /// same), it is cleared before each report line.
  Progress(Write write, const char* done_words, Clock::duration delay, bool output_on_screen, Now now = Clock::now)
      : write_(write), done_words_(done_words), output_on_screen_(output_on_screen), now_(now), next_show_(now() + delay),
        last_look_(next_show_ - delay) {}

  /// Notes that one more file was reported, `counts` being the report's
  /// counts so far; rewrites the line if it is time to.
  void update(const Counts& counts) {
    if (write_ == nullptr || ++untimed_ < files_between_looks_) return;
    look_at_the_clock(counts);
  }
  /// Before a report line on standard output: clears the line where the
  /// output shows on the screen too. It shows again at its next rewrite.
  void before_output() {
    if (output_on_screen_) clear();
  }
  /// Clears the line, if it shows: before anything else goes to standard
  /// error, and at the end. It shows again at its next rewrite.
  void clear();
  /// True while the line is on the screen.
  bool showing() const { return showing_; }

 private:
  // Tells the time; adjusts how many files go by between looks; rewrites the line if it is due.
  void look_at_the_clock(const Counts& counts);

  Write write_ = nullptr;
  const char* done_words_ = "";
  bool output_on_screen_ = false;
  Now now_ = nullptr;
  Clock::time_point next_show_;  // when the line may next be written
  Clock::time_point last_look_;
  std::size_t files_between_looks_ = 1;
  std::size_t untimed_ = 0;  // files since the last look
  bool showing_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_PROGRESS_LINE_H_

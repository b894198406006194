/*
 * Rewrites or erases a one-line tally in place, spacing its clock reads by how fast files are
 * reported.
 */
#include "cli/progress_line.h"

#include <algorithm>
#include <cstdio>

namespace haldrix {

void Progress::look_at_the_clock(const Counts& counts) {
  untimed_ = 0;
  Clock::time_point now = now_();
  // More files between looks where they come fast; a look at every file
  // once they are slow.
  Clock::duration gap = now - last_look_;
  // The gap covers all files since the last look: while it stays under 1 ms the step goes 1, 2, 4,
  // 8, 16 and stops there; from 1 to 4 ms it is kept.
  if (gap < std::chrono::milliseconds(1)) {
    if (files_between_looks_ < MOST_FILES_UNTIMED) files_between_looks_ *= 2;
  } else if (gap > std::chrono::milliseconds(4)) {
    files_between_looks_ = 1;
  }
  last_look_ = now;
  if (now < next_show_) return;
  next_show_ = now + INTERVAL;
  std::size_t seen = 0, done = 0, failed = 0;
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    seen += counts.files[i];
    if (outcome_row(static_cast<FileOutcome>(i)).failure) failed += counts.files[i];
  }
  for (FileOutcome outcome :
       {FileOutcome::converted, FileOutcome::would_convert, FileOutcome::restored, FileOutcome::would_restore}) {
    done += counts.files[static_cast<std::size_t>(outcome)];
  }
  char line[160];
  int length = std::snprintf(line, sizeof line, "\r%zu %s seen, %zu %s, %zu failed\x1B[K", seen,
                             seen == 1 ? "file" : "files", done, done_words_, failed);
  // snprintf() returns the untruncated length, or a negative one on error, hence the bounds 0 and
  // 159.
  write_(std::string_view(line, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof line) - 1))));
  showing_ = true;
}

void Progress::clear() {
  if (!showing_) return;
  // next_show_ is left alone, so clearing does not hasten the next rewrite.
  write_("\r\x1B[K");
  showing_ = false;
}

}  // namespace haldrix

// The report: one line per file on standard output, one per directory that
// could not be searched, and one on standard error per typed name that
// names no file to handle.
#ifndef HALDRIX_CLI_REPORT_H_
#define HALDRIX_CLI_REPORT_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/outcome.h"
#include "cli/path_rules.h"

namespace haldrix {

/// `text` with the control bytes 0x00 to 0x1F and 0x7F escaped ("\n",
/// "\x1B"), so that a name can neither act on a terminal nor split a line;
/// on Windows with a lone surrogate, which a name keeps as WTF-8 does, shown
/// as U+FFFD, as the report shows it.
std::string printable(std::string_view text, PathStyle style = NATIVE_STYLE);

/// True if the name `a` is reported before `b`: by their upper-cased
/// forms, and in byte order where those are the same.
bool report_order(std::string_view a, std::string_view b);

/// The first eight bytes of a name upper-cased, as a number that sorts as
/// they do: names whose keys differ are in report order by their keys.
std::uint64_t report_order_key(std::string_view name);

/// Sorts items into the report order of the names `shown` gives them. Most
/// names differ in their first eight bytes, so most comparisons are of one
/// number each; what is sorted is keys and places, and each item is moved
/// once, to its place.
template <typename T, typename Shown>
void sort_in_report_order(std::vector<T>* items, Shown shown) {
  struct Keyed {
    std::uint64_t key;
    std::size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) keyed.push_back({report_order_key(shown((*items)[i])), i});
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : report_order(shown((*items)[a.at]), shown((*items)[b.at]));
  });
  std::vector<T> sorted;
  sorted.reserve(items->size());
  for (const Keyed& one : keyed) sorted.push_back(std::move((*items)[one.at]));
  *items = std::move(sorted);
}

/// Appends a path as the report shows it: a to z upper-cased (unless
/// `keep_case`: as typed and as found), control bytes escaped, on Windows a
/// lone surrogate (kept as WTF-8 does) as U+FFFD.
void append_shown_path(std::string_view path, std::string* out, bool keep_case = false,
                       PathStyle style = NATIVE_STYLE);

/// Paths as the report shows them, the folder part of each made once for
/// the files of that folder: upper-casing is byte by byte, so the shown
/// form of a path is its shown folder and its shown rest.
class ShownPaths {
 public:
  /// With `keep_case`, paths keep their case.
  explicit ShownPaths(bool keep_case) : keep_case_(keep_case) {}
  /// Appends `path` as the report shows it.
  void append(std::string_view path, std::string* out);

 private:
  bool keep_case_;
  std::string folder_;  // the folder part of a path shown lately, as given
  std::string shown_;   // and as shown
};

/// The pattern for the Screen Objects in the directory `directory`, as
/// typed: "src/*.obj" (on Windows "src\*.obj"), with no second separator
/// after one typed.
std::string pattern_for_files_in(std::string_view directory, PathStyle style = NATIVE_STYLE);

/// How many files had each outcome, and how many directories and typed names each problem.
struct Counts {
  std::size_t files[FILE_OUTCOMES] = {};
  std::size_t directories[DIRECTORY_PROBLEMS] = {};
  std::size_t names[NAME_PROBLEMS] = {};
};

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

/// Puts a report's lines together: the text report or the JSON one.
class Printer {
 public:
  virtual ~Printer() = default;
  /// The line of one file; `path` as the file was opened.
  virtual void file(const std::string& path, const FileResult& result, std::string* line) = 0;
  /// The line of a directory that could not be searched ("" for the current
  /// one); `reason`: the system's words, where it gave some.
  virtual void directory(const std::string& path, DirectoryProblem problem, const std::string& reason,
                         std::string* line) = 0;
  /// The line of a typed name that names no file, if this report has one.
  virtual void no_file(const std::string& name, NameProblem problem, std::string* line) = 0;
  /// The last line, from the counts of the outcomes and problems, if this report has one.
  virtual void summary(const Counts& counts, std::string* line) = 0;
};

/// Writes the report through a printer and counts the outcomes. Lines are
/// put together in one buffer kept for the whole run.
class Report {
 public:
  /// Writes text to the report's output; false once that has failed.
  using Write = bool (*)(std::string_view text);
  /// Flushes what the output has buffered; false if that has failed.
  using Flush = bool (*)();

  /// With `quiet`, only files that are or would be converted, and failures,
  /// are reported; with `verbose`, the system's reason for each failure is
  /// said on standard error too.
  Report(Write write, Flush flush, Printer& printer, bool quiet = false, bool verbose = false)
      : write_(write), flush_(flush), printer_(printer), quiet_(quiet), verbose_(verbose) {}

  /// The outcome for one file; `path` is the path as the file was opened.
  /// With `verbose`, a failure the system gave a reason for is also said
  /// on standard error after its line: "haldrix: 'PATH': reason".
  void file(const std::string& path, const FileResult& result);
  /// A directory that could not be searched; with `verbose`, the system's
  /// `reason` is also said on standard error after its line.
  void directory(const std::string& path, DirectoryProblem problem, const std::string& reason = "");
  /// A typed name that names no file: "haldrix: 'NAME': reason" on
  /// standard error (for a directory, with the pattern for its files), and
  /// the printer's line.
  void no_file(const std::string& name, NameProblem problem);
  /// Tells the report that the run searches the folders below (-r), so
  /// that its advice on a named directory does not propose -r again.
  void searching_below(bool recursive) { recursive_ = recursive; }
  /// True if the directory `path` (as typed) was reported as not found.
  bool folder_not_found(const std::string& path) const {
    return std::find(missing_folders_.begin(), missing_folders_.end(), path) != missing_folders_.end();
  }
  /// How many files were reported, whatever their outcome.
  std::size_t files() const;
  /// Ends the report with the printer's summary, the progress line cleared first.
  void finish();
  /// Keeps `progress` up to date with every file reported, and clears it
  /// before the report writes anything else to standard error.
  void show_progress(Progress* progress) { progress_ = progress; }
  /// Hands every line so far to the output and flushes it; false once the output has failed.
  bool flush();
  /// Writes each line as it comes (as it does unless told otherwise), for an
  /// output that a person watches; else lines go out in blocks.
  void write_each_line(bool each) { each_line_ = each; }
  /// True once writing to the output has failed: nobody would learn what
  /// became of further files, so none is to be touched.
  bool output_failed() const { return output_failed_; }
  /// How many files the run changed (converted, or restored by an undo)
  /// have no line on the output, as it failed.
  std::size_t changed_unreported() const { return unreported_; }
  /// True once any line told of a failure.
  bool any_failure() const { return any_failure_; }
  /// How many files had `outcome`.
  std::size_t count(FileOutcome outcome) const { return counts_.files[static_cast<std::size_t>(outcome)]; }

 private:
  // Writes the line, if there is one; that of a `changed` file is counted.
  void write_line(bool changed = false);
  // Flushes the output, which holds the block of lines written since the
  // last flush: less than the output buffers, so a block is all out when
  // flushed, or its lines are counted lost.
  bool write_block();
  // Lines go out in blocks of at most this many bytes.
  static constexpr std::size_t BLOCK = 60 * 1024;
  // Says on standard error, after the report lines so far, what is wrong with `name`.
  void say_on_error_output(const std::string& name, const std::string& said);

  Write write_;
  Flush flush_;
  Printer& printer_;
  Progress* progress_ = nullptr;
  bool quiet_;
  bool verbose_;
  bool recursive_ = false;
  // The folders with a wildcard in them reported as not found, for the hint of -r.
  std::vector<std::string> missing_folders_;
  std::string line_;
  std::size_t block_bytes_ = 0;      // written since the last flush
  std::size_t block_changed_ = 0;  // the files changed of those lines
  std::size_t unreported_ = 0;
  bool each_line_ = true;
  Counts counts_;
  bool output_failed_ = false;
  bool any_failure_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_H_

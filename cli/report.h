// The report: one line per file on standard output, one per directory that
// could not be searched, and one on standard error per typed name that
// names no file to handle.
#ifndef HALDRIX_CLI_REPORT_H_
#define HALDRIX_CLI_REPORT_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/outcome.h"

namespace haldrix {

class Progress;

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
/// put together in one buffer kept for the whole run, where those of a
/// block wait to go out together.
class Report {
 public:
  /// Writes text to the report's output; false once that has failed.
  using Write = bool (*)(std::string_view text);
  /// Flushes what the output has buffered; false if that has failed.
  using Flush = bool (*)();
  /// How many bytes of the text a failed Write was given reached the output all the same (0 where not known).
  using Reached = std::size_t (*)();

  /// With `quiet`, only files that are or would be converted, and failures,
  /// are reported; with `verbose`, the system's reason for each failure is
  /// said on standard error too. With `reached`, the lines of a block that
  /// a failed write got out whole are not counted as missing.
  Report(Write write, Flush flush, Printer& printer, bool quiet = false, bool verbose = false,
         Reached reached = nullptr)
      : write_(write), flush_(flush), reached_(reached), printer_(printer), quiet_(quiet), verbose_(verbose) {}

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
  // Takes the line the printer added, if there is one, into the block (or
  // writes it, line by line); that of a `changed` file is counted.
  void write_line(bool changed = false);
  // Writes the block of lines held and flushes the output (with `always`,
  // though no line is held): less than the output buffers, so a block is
  // all out when flushed, or its lines not out whole are counted lost.
  bool write_block(bool always = false);
  // Lines go out in blocks of at most this many bytes.
  static constexpr std::size_t BLOCK = 60 * 1024;
  // Says on standard error, after the report lines so far, what is wrong with `name`.
  void say_on_error_output(const std::string& name, const std::string& said);

  Write write_;
  Flush flush_;
  Reached reached_;
  Printer& printer_;
  Progress* progress_ = nullptr;
  bool quiet_;
  bool verbose_;
  bool recursive_ = false;
  // The folders with a wildcard in them reported as not found, for the hint of -r.
  std::vector<std::string> missing_folders_;
  std::string line_;                // the lines of the block, then the one the printer is adding
  std::size_t block_bytes_ = 0;     // the bytes of the block's lines, at the start of line_
  std::size_t block_changed_ = 0;   // the files changed of those lines
  std::vector<std::size_t> changed_ends_;  // where each of those lines ends in the block (with `reached_`)
  std::size_t unreported_ = 0;
  bool each_line_ = true;
  Counts counts_;
  bool output_failed_ = false;
  bool any_failure_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_H_

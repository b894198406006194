// The report: one line per file on standard output, one per directory that
// could not be searched, and one on standard error per typed name that
// names no file to handle.
#ifndef HALDRIX_CLI_REPORT_H_
#define HALDRIX_CLI_REPORT_H_

#include <algorithm>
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

/// Appends a path as the report shows it: a to z upper-cased, control bytes
/// escaped, on Windows a lone surrogate (kept as WTF-8 does) as U+FFFD.
void append_shown_path(std::string_view path, std::string* out, PathStyle style = NATIVE_STYLE);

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

/// Puts a report's lines together: the text report or the JSON one.
class Printer {
 public:
  virtual ~Printer() = default;
  /// The line of one file; `path` as the file was opened.
  virtual void file(const std::string& path, const FileResult& result, std::string* line) = 0;
  /// The line of a directory that could not be searched ("" for the current one).
  virtual void directory(const std::string& path, DirectoryProblem problem, std::string* line) = 0;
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

  /// With `quiet`, only files that are or would be converted, and failures, are reported.
  Report(Write write, Flush flush, Printer& printer, bool quiet = false)
      : write_(write), flush_(flush), printer_(printer), quiet_(quiet) {}

  /// The outcome for one file; `path` is the path as the file was opened.
  void file(const std::string& path, const FileResult& result);
  /// A directory that could not be searched.
  void directory(const std::string& path, DirectoryProblem problem);
  /// A typed name that names no file: "haldrix: 'NAME': reason" on
  /// standard error (for a directory, with the pattern for its files), and
  /// the printer's line.
  void no_file(const std::string& name, NameProblem problem);
  /// Ends the report with the printer's summary.
  void finish();
  /// True once writing to the output has failed: nobody would learn what
  /// became of further files, so none is to be touched.
  bool output_failed() const { return output_failed_; }
  /// True once any line told of a failure.
  bool any_failure() const { return any_failure_; }
  /// How many files had `outcome`.
  std::size_t count(FileOutcome outcome) const { return counts_.files[static_cast<std::size_t>(outcome)]; }

 private:
  // Hands the line to the output, if there is one.
  void write_line();

  Write write_;
  Flush flush_;
  Printer& printer_;
  bool quiet_;
  std::string line_;
  Counts counts_;
  bool output_failed_ = false;
  bool any_failure_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_H_

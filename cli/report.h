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

namespace haldrix {

/// `text` with the control bytes 0x00 to 0x1F and 0x7F escaped ("\n",
/// "\x1B"), so that a name can neither act on a terminal nor split a line.
std::string printable(std::string_view text);

/// True if the name `a` is reported before `b`: by their upper-cased
/// forms, and in byte order where those are the same.
bool report_order(std::string_view a, std::string_view b);

/// The first eight bytes of a name upper-cased, as a number that sorts as
/// they do: names whose keys differ are in report order by their keys.
std::uint64_t report_order_key(std::string_view name);

/// Sorts items into the report order of the names `shown` gives them. Most
/// names differ in their first eight bytes, so most comparisons are of one
/// number each.
template <typename T, typename Shown>
void sort_in_report_order(std::vector<T>* items, Shown shown) {
  struct Keyed {
    std::uint64_t key;
    T item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items->size());
  for (T& item : *items) keyed.push_back({report_order_key(shown(item)), std::move(item)});
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : report_order(shown(a.item), shown(b.item));
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) (*items)[i] = std::move(keyed[i].item);
}

/// How the report is written.
struct ReportStyle {
  /// Only files that are or would be converted, and failures: no banner, nothing else.
  bool quiet = false;
  /// JSON Lines in place of the report lines: one object per file,
  /// directory and typed name, and a summary object last.
  bool json = false;
  /// A line with the number of files of each outcome, after the report.
  bool summary = false;
};

/// Writes the report and counts the outcomes. Lines are put together in one
/// buffer kept for the whole run.
class Report {
 public:
  /// Writes text to the report's output; false once that has failed.
  using Write = bool (*)(std::string_view text);
  /// Flushes what the output has buffered; false if that has failed.
  using Flush = bool (*)();

  Report(Write write, Flush flush, ReportStyle style = {}) : write_(write), flush_(flush), style_(style) {}

  /// The outcome for one file: "PATH - message", path upper-cased, or its
  /// JSON object. `path` is the path as the file was opened.
  void file(const std::string& path, const FileResult& result);
  /// A directory that could not be searched ("." for the current one).
  void directory(const std::string& path, DirectoryProblem problem);
  /// A typed name that names no file: "haldrix: 'NAME': reason" on
  /// standard error, and its JSON object.
  void no_file(const std::string& name, NameProblem problem);
  /// Ends the report: the summary line or object, where asked for.
  void finish();
  /// True once writing to the output has failed: nobody would learn what
  /// became of further files, so none is to be touched.
  bool output_failed() const { return output_failed_; }
  /// True once any line told of a failure.
  bool any_failure() const { return any_failure_; }
  /// How many files had `outcome`.
  std::size_t count(FileOutcome outcome) const { return counts_[static_cast<std::size_t>(outcome)]; }

 private:
  // Starts a line with the path, upper-cased and printable, and a blank.
  void start_line(const std::string& path);
  // Starts a JSON object of `type` with the path's "path" and "report" fields.
  void start_object(const char* type, const char* path_field, const std::string& path, bool report_form);
  // Ends the line and hands it to the output.
  void end_line();

  Write write_;
  Flush flush_;
  ReportStyle style_;
  std::string line_;
  std::size_t counts_[FILE_OUTCOMES] = {};
  bool output_failed_ = false;
  bool any_failure_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_H_

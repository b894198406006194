// The report: one line per file on standard output, one per directory that
// could not be searched, and one on standard error per typed name that
// names no file to handle.
#ifndef HALDRIX_CLI_REPORT_H_
#define HALDRIX_CLI_REPORT_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/outcome.h"

namespace haldrix {

/// Turns a to z into A to Z and leaves every other byte as it is.
std::string upper_case_path(std::string path);

/// Appends `text` with the control bytes 0x00 to 0x1F and 0x7F escaped
/// ("\n", "\x1B"), so that a name can neither act on a terminal nor split a line.
void append_printable(std::string_view text, std::string* out);
/// `text` with its control bytes escaped.
std::string printable(std::string_view text);

/// True if the name `a` is reported before `b`: by their upper-cased
/// forms, and in byte order where those are the same.
bool report_order(const std::string& a, const std::string& b);

/// Writes report lines to one output and remembers whether any told of a
/// failure. Lines are put together in one buffer kept for the whole run.
class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}

  /// "PATH - message": the outcome for one file, path upper-cased.
  void file(const std::string& path, const FileResult& result);
  /// "PATH - message": a directory that could not be searched ("." for the current one).
  void directory(const std::string& path, DirectoryProblem problem);
  /// "haldrix: 'NAME': reason" on standard error: a typed name that names no file.
  void no_file(const std::string& name, NameProblem problem);
  /// True once writing to the output has failed: nobody would learn what
  /// became of further files, so none is to be touched.
  bool output_failed() const { return std::ferror(out_) != 0; }
  /// True once any line told of a failure.
  bool any_failure() const { return any_failure_; }

 private:
  // Starts a line with the path, upper-cased and printable, and a blank.
  void start_line(const std::string& path);
  // Ends the line and hands it to the output.
  void end_line();

  std::FILE* out_;
  std::string line_;
  bool any_failure_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_H_

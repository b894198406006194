// The text report: "PATH - message" for each file, and a summary line.
#ifndef HALDRIX_CLI_REPORT_TEXT_H_
#define HALDRIX_CLI_REPORT_TEXT_H_

#include <string>

#include "cli/report.h"
#include "cli/shown_name.h"

namespace haldrix {

/// Report lines as a person reads them.
class TextPrinter final : public Printer {
 public:
  /// With `summary`, the report ends with the number of files of each
  /// outcome; with `keep_case`, paths keep their case.
  explicit TextPrinter(bool summary, bool keep_case = false);
  void file(const std::string& path, const FileResult& result, std::string* line) override;
  void directory(const std::string& path, DirectoryProblem problem, const std::string& reason,
                 std::string* line) override;
  void no_file(const std::string&, NameProblem, std::string*) override {}  // said on standard error only
  void summary(const Counts& counts, std::string* line) override;

 private:
  bool summary_;
  bool keep_case_;
  ShownPaths shown_;  // the paths of the files' lines
  // What follows the path in the line of each outcome, " - Converted\n",
  // made once: a line then takes it in one append.
  std::string line_ends_[FILE_OUTCOMES];
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_TEXT_H_

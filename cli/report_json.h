// The JSON report: JSON Lines, one object per file, directory and typed
// name, and a summary object last.
#ifndef HALDRIX_CLI_REPORT_JSON_H_
#define HALDRIX_CLI_REPORT_JSON_H_

#include "cli/report.h"

namespace haldrix {

/// Report lines for scripts.
class JsonPrinter final : public Printer {
 public:
  /// With `keep_case`, the "report" form of a path keeps its case, as the text report's does.
  explicit JsonPrinter(bool keep_case = false) : keep_case_(keep_case) {}
  void file(const std::string& path, const FileResult& result, std::string* line) override;
  void directory(const std::string& path, DirectoryProblem problem, const std::string& reason,
                 std::string* line) override;
  void no_file(const std::string& name, NameProblem problem, std::string* line) override;
  void summary(const Counts& counts, std::string* line) override;

 private:
  bool keep_case_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_JSON_H_

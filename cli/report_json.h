// The JSON report: JSON Lines, one object per file, directory and typed
// name, and a summary object last.
#ifndef HALDRIX_CLI_REPORT_JSON_H_
#define HALDRIX_CLI_REPORT_JSON_H_

#include "cli/report.h"

namespace haldrix {

/// Report lines for scripts.
class JsonPrinter final : public Printer {
 public:
  void file(const std::string& path, const FileResult& result, std::string* line) override;
  void directory(const std::string& path, DirectoryProblem problem, std::string* line) override;
  void no_file(const std::string& name, NameProblem problem, std::string* line) override;
  void summary(const Counts& counts, std::string* line) override;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_JSON_H_

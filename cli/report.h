// The report lines: one per file, and one per directory that could not be searched.
#ifndef HALDRIX_CLI_REPORT_H_
#define HALDRIX_CLI_REPORT_H_

#include <cstdio>
#include <string>

#include "screen_object/screen_object.h"

namespace haldrix {

/// Why a directory could not be searched.
enum class DirectoryProblem { not_found, unreadable };

/// Turns a to z into A to Z and leaves every other byte as it is.
std::string upper_case_path(std::string path);

/// Writes report lines to one output and remembers whether any told of a failure.
class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}

  /// "PATH - message": the outcome for one file, path upper-cased.
  void file(const std::string& path, const WalkResult& result);
  /// "PATH - message": a directory that could not be searched ("." for the current one).
  void directory(const std::string& path, DirectoryProblem problem);
  /// False once writing to the output has failed or the run was
  /// interrupted: no further file is to be touched then.
  bool keep_going() const;
  /// True once any line told of a failure.
  bool any_failure() const { return any_failure_; }

 private:
  void line(const std::string& path, const std::string& message);

  std::FILE* out_;
  bool any_failure_ = false;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_H_

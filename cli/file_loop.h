// The search for the files a pattern matches, and the upgrade of each one.
#ifndef HALDRIX_CLI_FILE_LOOP_H_
#define HALDRIX_CLI_FILE_LOOP_H_

#include <algorithm>
#include <string>
#include <vector>

#include "cli/report.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// How the command was asked to run.
struct RunOptions {
  WalkMode mode = WalkMode::upgrade;
  bool recursive = false;
};

/// Splits a pattern after its last directory separator: {"scr/", "*.obj"}.
struct PatternParts {
  std::string directory;  // as typed, with its trailing separator; empty for the current one
  std::string name;       // the file-name part, wildcards and all
};
PatternParts split_pattern(const std::string& pattern);

/// True if a file-name pattern holds "*" or "?".
inline bool has_wildcards(const std::string& name_pattern) {
  return name_pattern.find_first_of("*?") != std::string::npos;
}

/// Of the files a typed name found in one directory, its case variants in
/// report order, keeps the one it names: the exact name, or else the first.
template <typename Name, typename IsExact>
void keep_named_one(std::vector<Name>* found, IsExact is_exact) {
  if (found->size() < 2) return;
  auto exact = std::find_if(found->begin(), found->end(), is_exact);
  Name chosen = std::move(exact != found->end() ? *exact : found->front());
  found->assign(1, std::move(chosen));
}

/// Upgrades every ordinary file that `pattern` matches, in report order,
/// and reports each on `report`. Stops early after an interrupt or once the
/// report's output has failed.
void process_pattern(const std::string& pattern, const RunOptions& options, Report& report);

/// Upgrades the one file that `name` names, taken literally: "*" and "?"
/// are parts of the name, as in a list of names a script hands over.
void process_name(const std::string& name, const RunOptions& options, Report& report);

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_LOOP_H_

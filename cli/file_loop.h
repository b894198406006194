// The search for the files a pattern matches, and the upgrade of each one.
#ifndef HALDRIX_CLI_FILE_LOOP_H_
#define HALDRIX_CLI_FILE_LOOP_H_

#include <algorithm>
#include <string>
#include <vector>

#include "cli/journal.h"
#include "cli/platform.h"
#include "cli/report.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// How the command was asked to run.
struct RunOptions {
  WalkMode mode = WalkMode::upgrade;
  bool recursive = false;
  /// Where every upgrade is written down before it reaches its file; none when null.
  JournalWriter* journal = nullptr;
};

/// True once no further file is to be touched: after an interrupt, once
/// the report's output has failed (nobody would learn what became of
/// further files), or once the journal could not be written.
inline bool run_must_stop(const RunOptions& options, const Report& report) {
  return interrupted() || report.output_failed() || (options.journal && options.journal->failed());
}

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

/// Upgrades every ordinary file that `pattern` matches, in report order, or
/// with `typed` the one file it names, taking "*" and "?" as parts of the
/// name; reports each on `report`. Stops early once the run must stop.
void process(const std::string& pattern, bool typed, const RunOptions& options, Report& report);

/// A pattern from the command line: a name without wildcards names one file.
inline void process_pattern(const std::string& pattern, const RunOptions& options, Report& report) {
  process(pattern, !has_wildcards(split_pattern(pattern).name), options, report);
}

/// A name taken literally, as from a list of names a script hands over.
inline void process_name(const std::string& name, const RunOptions& options, Report& report) {
  process(name, true, options, report);
}

/// Takes back the upgrade a journal entry tells of: writes the old bytes
/// back and sets the old last-write time, if the file holds the new bytes
/// and has the size it had; writes nothing in a dry run.
FileResult undo_upgrade(const JournalEntry& entry, WalkMode mode);


}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_LOOP_H_

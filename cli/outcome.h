// What became of each file, directory and typed name: every outcome in one
// table, with its message, its name for scripts, whether it fails the run
// and whether the system's reason explains it.
#ifndef HALDRIX_CLI_OUTCOME_H_
#define HALDRIX_CLI_OUTCOME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "screen_object/screen_object.h"

namespace haldrix {

/// Every outcome a file can have, as the report tells it.
enum class FileOutcome : std::uint8_t {
  converted,
  would_convert,
  already_converted,
  incorrect_version,
  not_screen_object,
  unknown_record,
  damaged,
  open_error,
  read_error,
  write_error,
  half_written,
  stamp_not_restored,
  not_journaled,
  restored,
  would_restore,
  as_before,
  changed_since,
  restored_no_stamp,
  time_restored,
  no_absolute_path,
};
/// How many file outcomes there are.
inline constexpr std::size_t FILE_OUTCOMES = static_cast<std::size_t>(FileOutcome::no_absolute_path) + 1;

/// One row of the outcome table.
struct OutcomeRow {
  const char* message;   // the report's message, such as "- Converted"
  const char* id;        // the stable name for scripts, such as "already_converted"
  const char* one;       // how a summary counts one file of it, such as "open error"
  const char* many;      // and several, such as "open errors"
  bool failure;          // the tool failed to do its job: the exit status is 1
  bool system_reason;    // the failing call's reason is told with it
  bool shown_when_quiet; // --quiet still reports it
  bool changed;          // the run changed the file (its header or its time) as it set out to
};

/// The row of an outcome.
const OutcomeRow& outcome_row(FileOutcome outcome);

/// The outcome of one file, with where the walk got to.
struct FileResult {
  FileOutcome outcome = FileOutcome::not_screen_object;
  WalkResult walk = {};
  /// Why the file could not be opened, read or written, in the system's words; empty otherwise.
  std::string reason = {};
};

/// The file outcome of what the walk found or did.
FileOutcome outcome_of(Outcome walked);

/// A file's result as the walk left it.
inline FileResult walked(const WalkResult& walk) { return FileResult{outcome_of(walk.outcome), walk}; }

/// Appends the report message of a file's outcome, such as "- Converted" (no line end).
void append_message(const FileResult& result, std::string* line);

/// Why a directory could not be searched.
enum class DirectoryProblem : std::uint8_t { not_found, unreadable };
/// How many directory problems there are.
inline constexpr std::size_t DIRECTORY_PROBLEMS = static_cast<std::size_t>(DirectoryProblem::unreadable) + 1;
/// Why a name typed without wildcards names no file to handle.
enum class NameProblem : std::uint8_t { no_such_file, not_ordinary, hidden, is_directory };
/// How many name problems there are.
inline constexpr std::size_t NAME_PROBLEMS = static_cast<std::size_t>(NameProblem::is_directory) + 1;

/// A problem's texts: its message (or, for a name, the words on standard
/// error), its name for scripts, and how a summary counts one and more.
struct ProblemRow {
  const char* message;
  const char* id;
  const char* one;   // such as "directory not found"
  const char* many;  // such as "directories not found"
};
const ProblemRow& problem_row(DirectoryProblem problem);
const ProblemRow& problem_row(NameProblem problem);

/// How many files had each outcome, and how many directories and typed names each problem.
struct Counts {
  std::size_t files[FILE_OUTCOMES] = {};
  std::size_t directories[DIRECTORY_PROBLEMS] = {};
  std::size_t names[NAME_PROBLEMS] = {};
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_OUTCOME_H_

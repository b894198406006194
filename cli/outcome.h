// What became of each file, directory and typed name, as the report tells
// it: every message text, and which outcomes are failures.
#ifndef HALDRIX_CLI_OUTCOME_H_
#define HALDRIX_CLI_OUTCOME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "screen_object/screen_object.h"

namespace haldrix {

/// Where handling a file stopped outside the walk, or what undoing its upgrade came to.
enum class FileStep : std::uint8_t {
  walked,              // the walk's outcome stands
  not_opened,          // the file could not be opened for update
  stamp_not_restored,  // converted, but its last-write time could not be set back
  restored,            // undo: the old bytes and the old last-write time are back
  would_restore,       // undo, dry run: they would be put back
  as_before,           // undo: the file holds the old bytes already
  changed_since,       // undo: the file is not as the run left it; left alone
  restored_no_stamp,   // undo: the old bytes are back, but not the last-write time
};

/// The outcome of one file.
struct FileResult {
  WalkResult walk;
  FileStep step = FileStep::walked;
  /// Why the file could not be opened, read or written, in the system's words; empty otherwise.
  std::string reason = {};
};

/// Every outcome a file can have, as scripts see it.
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
};
/// How many file outcomes there are.
inline constexpr std::size_t FILE_OUTCOMES = static_cast<std::size_t>(FileOutcome::restored_no_stamp) + 1;

/// The outcome of a file.
FileOutcome outcome_of(const FileResult& result);
/// An outcome's stable name for scripts, such as "already_converted".
const char* outcome_id(FileOutcome outcome);
/// How a summary counts files of an outcome, such as "already converted".
const char* outcome_words(FileOutcome outcome);

/// True if the walk wrote to the file, or tried to: its last-write time is then to be set back.
bool wrote_to_file(Outcome outcome);

/// The outcome of a file the walk wrote to, once setting its last-write
/// time back and closing it have succeeded or not.
FileResult after_writing(const WalkResult& walk, bool stamped, bool closed);

/// Why a directory could not be searched.
enum class DirectoryProblem : std::uint8_t { not_found, unreadable };
/// A directory problem's stable name for scripts.
const char* directory_problem_id(DirectoryProblem problem);

/// Why a name typed without wildcards names no file to handle.
enum class NameProblem : std::uint8_t { no_such_file, not_ordinary, hidden };
/// A name problem's stable name for scripts.
const char* name_problem_id(NameProblem problem);

/// Appends the report message of a file's outcome, such as "- Converted" (no line end).
void append_message(const FileResult& result, std::string* line);
/// The report message of a directory that could not be searched.
const char* directory_message(DirectoryProblem problem);
/// Why a typed name names no file, as standard error says it.
const char* name_problem_text(NameProblem problem);

/// True for the outcomes that the system's reason explains: the file could
/// not be opened, read or written, or its time not set back.
bool has_system_reason(FileOutcome outcome);

/// True if the tool failed to do its job on a file, which makes the exit status 1.
bool is_failure(FileOutcome outcome);

}  // namespace haldrix

#endif  // HALDRIX_CLI_OUTCOME_H_

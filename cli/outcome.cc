#include "cli/outcome.h"

#include <cinttypes>
#include <cstdio>

namespace haldrix {

namespace {

const char* walk_message(Outcome outcome) {
  switch (outcome) {
    case Outcome::converted: return "- Converted";
    case Outcome::would_convert: return "- Would be converted";
    case Outcome::already_converted: return "- Has already been converted";
    case Outcome::incorrect_version: return "- Incorrect Screen Version";
    case Outcome::not_screen_object: return "- is not a QUORVEL Screen Object";
    case Outcome::unknown_record: return "- Unknown record type";
    case Outcome::damaged: return "- Damaged Screen Object";
    case Outcome::read_error: return "- Error reading Screen Object";
    case Outcome::write_error: return "- Error writing Screen Object";
    case Outcome::half_written: return "- Error writing Screen Object; its header may be half-written";
    case Outcome::held_back: return "- Not converted: the journal could not be written";
  }
  return "- Error reading Screen Object";
}

}  // namespace

bool wrote_to_file(Outcome outcome) {
  // held_back wrote nothing.
  return outcome == Outcome::converted || outcome == Outcome::write_error || outcome == Outcome::half_written;
}

FileResult after_writing(const WalkResult& walk, bool stamped, bool closed) {
  FileResult result{walk};
  // A close that fails may have lost what was written; a failed write is told as it is.
  if (walk.outcome == Outcome::converted && !closed) result.walk.outcome = Outcome::write_error;
  else if (walk.outcome == Outcome::converted && !stamped) result.step = FileStep::stamp_not_restored;
  return result;
}

void append_message(const FileResult& result, std::string* line) {
  switch (result.step) {
    case FileStep::not_opened:
      *line += "- Error opening Screen Object";
      return;
    case FileStep::stamp_not_restored:
      *line += "- Converted, but its last-write time could not be restored";
      return;
    case FileStep::restored: *line += "- Restored"; return;
    case FileStep::would_restore: *line += "- Would be restored"; return;
    case FileStep::as_before: *line += "- Is as it was before the run already"; return;
    case FileStep::changed_since: *line += "- Changed since the run; left alone"; return;
    case FileStep::restored_no_stamp: *line += "- Restored, but its last-write time could not be set back"; return;
    case FileStep::walked: break;
  }
  *line += walk_message(result.walk.outcome);
  if (result.walk.outcome == Outcome::unknown_record) {
    // The offset takes eight digits, and more past 4 GiB.
    char where[40];
    std::snprintf(where, sizeof where, " %02X at %08" PRIX64, static_cast<unsigned>(result.walk.record_type),
                  static_cast<std::uint64_t>(result.walk.record_offset));
    *line += where;
  }
}

const char* directory_message(DirectoryProblem problem) {
  return problem == DirectoryProblem::not_found ? "- Directory not found" : "- Error reading directory";
}

const char* name_problem_text(NameProblem problem) {
  switch (problem) {
    case NameProblem::hidden: return "hidden file";
    case NameProblem::not_ordinary: return "not an ordinary file";
    case NameProblem::no_such_file: break;
  }
  return "no such file";
}

FileOutcome outcome_of(const FileResult& result) {
  switch (result.step) {
    case FileStep::not_opened: return FileOutcome::open_error;
    case FileStep::stamp_not_restored: return FileOutcome::stamp_not_restored;
    case FileStep::restored: return FileOutcome::restored;
    case FileStep::would_restore: return FileOutcome::would_restore;
    case FileStep::as_before: return FileOutcome::as_before;
    case FileStep::changed_since: return FileOutcome::changed_since;
    case FileStep::restored_no_stamp: return FileOutcome::restored_no_stamp;
    case FileStep::walked: break;
  }
  switch (result.walk.outcome) {
    case Outcome::converted: return FileOutcome::converted;
    case Outcome::would_convert: return FileOutcome::would_convert;
    case Outcome::already_converted: return FileOutcome::already_converted;
    case Outcome::incorrect_version: return FileOutcome::incorrect_version;
    case Outcome::not_screen_object: return FileOutcome::not_screen_object;
    case Outcome::unknown_record: return FileOutcome::unknown_record;
    case Outcome::damaged: return FileOutcome::damaged;
    case Outcome::read_error: return FileOutcome::read_error;
    case Outcome::write_error: return FileOutcome::write_error;
    case Outcome::half_written: return FileOutcome::half_written;
    case Outcome::held_back: return FileOutcome::not_journaled;
  }
  return FileOutcome::read_error;
}

namespace {

struct Names {
  const char* id;
  const char* words;
};

constexpr Names OUTCOME_NAMES[FILE_OUTCOMES] = {
    {"converted", "converted"},
    {"would_convert", "would be converted"},
    {"already_converted", "already converted"},
    {"incorrect_version", "incorrect version"},
    {"not_screen_object", "not a Screen Object"},
    {"unknown_record", "unknown record"},
    {"damaged", "damaged"},
    {"open_error", "open error"},
    {"read_error", "read error"},
    {"write_error", "write error"},
    {"half_written", "half written"},
    {"stamp_not_restored", "stamp not restored"},
    {"not_journaled", "not journaled"},
    {"restored", "restored"},
    {"would_restore", "would be restored"},
    {"as_before", "as before already"},
    {"changed_since", "changed since"},
    {"restored_no_stamp", "restored without stamp"},
};

}  // namespace

const char* outcome_id(FileOutcome outcome) { return OUTCOME_NAMES[static_cast<std::size_t>(outcome)].id; }

const char* outcome_words(FileOutcome outcome) { return OUTCOME_NAMES[static_cast<std::size_t>(outcome)].words; }

const char* directory_problem_id(DirectoryProblem problem) {
  return problem == DirectoryProblem::not_found ? "directory_not_found" : "directory_unreadable";
}

const char* name_problem_id(NameProblem problem) {
  switch (problem) {
    case NameProblem::hidden: return "hidden_file";
    case NameProblem::not_ordinary: return "not_ordinary_file";
    case NameProblem::no_such_file: break;
  }
  return "no_such_file";
}

bool has_system_reason(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::open_error:
    case FileOutcome::read_error:
    case FileOutcome::write_error:
    case FileOutcome::half_written:
    case FileOutcome::stamp_not_restored:
    case FileOutcome::restored_no_stamp:
      return true;
    default:
      return false;
  }
}

bool is_failure(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::damaged:
    case FileOutcome::open_error:
    case FileOutcome::read_error:
    case FileOutcome::write_error:
    case FileOutcome::half_written:
    case FileOutcome::stamp_not_restored:
    case FileOutcome::not_journaled:
    case FileOutcome::changed_since:
    case FileOutcome::restored_no_stamp:
      return true;
    default:
      return false;
  }
}

}  // namespace haldrix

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
  }
  return "- Error reading Screen Object";
}

}  // namespace

bool wrote_to_file(Outcome outcome) {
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
    case FileStep::walked:
      break;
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

bool is_failure(const FileResult& result) {
  if (result.step != FileStep::walked) return true;
  switch (result.walk.outcome) {
    case Outcome::damaged:
    case Outcome::read_error:
    case Outcome::write_error:
    case Outcome::half_written:
      return true;
    default:
      return false;
  }
}

}  // namespace haldrix

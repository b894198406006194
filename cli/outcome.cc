/*
 * Turns outcomes and problems into the words and flags they are reported with. The three constant
 * tables are indexed straight by enumerator, so a value added, removed or moved in an enum needs
 * the same change in its rows; a row left out would still compile, shifting those after it and
 * leaving null texts at the end. A walk's result passes through outcome_of() to become a
 * FileOutcome, which outcome_row() and append_message() then look up. The tables are constants, so
 * the references handed out stay valid for the whole run.
 */
#include "cli/outcome.h"

#include <cinttypes>
#include <cstdio>

namespace haldrix {

namespace {

// In the order of FileOutcome.
constexpr OutcomeRow OUTCOMES[FILE_OUTCOMES] = {
    // message, id, one, many, failure, system reason, shown when quiet, changed
    {"- Converted", "converted", "converted", "converted", false, false, true, true},
    {"- Would be converted", "would_convert", "would be converted", "would be converted", false, false, true, false},
    {"- Has already been converted", "already_converted",
     "already converted", "already converted", false, false, false, false},
    {"- Incorrect Screen Version", "incorrect_version",
     "incorrect version", "incorrect versions", false, false, false, false},
    {"- is not a QUORVEL Screen Object", "not_screen_object",
     "not a Screen Object", "not Screen Objects", false, false, false, false},
    {"- Unknown record type", "unknown_record", "unknown record", "unknown records", false, false, false, false},
    {"- Damaged Screen Object", "damaged", "damaged", "damaged", true, false, true, false},
    {"- Error opening Screen Object", "open_error", "open error", "open errors", true, true, true, false},
    {"- Error reading Screen Object", "read_error", "read error", "read errors", true, true, true, false},
    {"- Error writing Screen Object", "write_error", "write error", "write errors", true, true, true, false},
    {"- Error writing Screen Object; its header may be half-written", "half_written",
     "half written", "half written", true, true, true, false},
    {"- Converted, but its last-write time could not be restored", "stamp_not_restored",
     "stamp not restored", "stamps not restored", true, true, true, true},
    {"- Not converted: the journal could not be written", "not_journaled",
     "not journaled", "not journaled", true, false, true, false},
    {"- Restored", "restored", "restored", "restored", false, false, true, true},
    {"- Would be restored", "would_restore", "would be restored", "would be restored", false, false, true, false},
    {"- Is as it was before the run already", "as_before",
     "as before already", "as before already", false, false, false, false},
    {"- Changed since the run; left alone", "changed_since",
     "changed since", "changed since", true, false, true, false},
    {"- Restored, but its last-write time could not be set back", "restored_no_stamp",
     "restored without stamp", "restored without stamps", true, true, true, true},
    {"- Held its old header already; its last-write time is set back", "time_restored",
     "time set back", "times set back", false, false, true, true},
    {"- Not converted: its absolute path, which the journal needs, could not be told", "no_absolute_path",
     "no absolute path", "no absolute paths", true, true, true, false},
};

// In the order of DirectoryProblem.
constexpr ProblemRow DIRECTORY_ROWS[DIRECTORY_PROBLEMS] = {
    // message, id, one, many
    {"- Directory not found", "directory_not_found", "directory not found", "directories not found"},
    {"- Error reading directory", "directory_unreadable", "directory unreadable", "directories unreadable"},
};

// In the order of NameProblem.
constexpr ProblemRow NAME_ROWS[NAME_PROBLEMS] = {
    {"no such file", "no_such_file", "name not found", "names not found"},
    {"not an ordinary file", "not_ordinary_file", "name not an ordinary file", "names not ordinary files"},
    {"hidden file", "hidden_file", "hidden file named", "hidden files named"},
    {"is a directory", "is_directory", "directory named", "directories named"},
};

}  // namespace

// The enumerator's number is the index, with no range check: `damaged` is 6 and takes the seventh
// row. A number cast from elsewhere must be below FILE_OUTCOMES.
const OutcomeRow& outcome_row(FileOutcome outcome) { return OUTCOMES[static_cast<std::size_t>(outcome)]; }

// Mapped by name, not by a cast, so the two enums may number their values differently. Outcomes
// that no walk yields, such as `open_error` or `restored`, are set elsewhere and never come from
// here.
FileOutcome outcome_of(Outcome walked) {
  switch (walked) {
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
  }
  // Reached only by a value outside the cases above. It then counts as a failure, since the row of
  // `read_error` has that flag set, and does not pass for a harmless skip.
  return FileOutcome::read_error;
}

// Adds to what `*line` already holds, so a caller can put the name there first. `result.reason` is
// not added, even for a row with `system_reason` set.
void append_message(const FileResult& result, std::string* line) {
  *line += outcome_row(result.outcome).message;
  // This is the one outcome whose message needs `walk`; for the others it is not looked at.
  if (result.outcome == FileOutcome::unknown_record) {
    // The offset takes eight digits, and more past 4 GiB.
    char where[40];
    // Type 0x0A at offset 256 gives " 0A at 00000100". Even eight digits of type and sixteen of
    // offset make 29 characters, which fit with the closing null. The casts give the variadic
    // arguments exactly the types that the format names.
    std::snprintf(where, sizeof where, " %02X at %08" PRIX64, static_cast<unsigned>(result.walk.record_type),
                  static_cast<std::uint64_t>(result.walk.record_offset));
    *line += where;
  }
}

// The argument's enum type picks the overload and so the table; equal numbers in the two enums
// mean different problems.
const ProblemRow& problem_row(DirectoryProblem problem) { return DIRECTORY_ROWS[static_cast<std::size_t>(problem)]; }

// Unlike the directory messages, these have no leading "- ".
const ProblemRow& problem_row(NameProblem problem) { return NAME_ROWS[static_cast<std::size_t>(problem)]; }

}  // namespace haldrix

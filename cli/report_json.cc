/*
 * Builds the report as JSON, one object for each call, appended to the caller's string and ended
 * with a newline. The helpers open an object and add its outcome but leave it open, so each method
 * adds its optional fields and then writes the closing brace itself. Fields that do not apply are
 * left out rather than written as null or zero.
 */
#include "cli/report_json.h"

#include <cstdio>

#include "cli/json.h"
#include "cli/shown_name.h"

namespace haldrix {

namespace {

// Starts an object of `type` with its path field and, with `report_form`,
// the path as the text report shows it (with `keep_case`, in its own case),
// made valid UTF-8 where it was not.
void start_object(const char* type, const char* path_field, const std::string& path, bool report_form,
                  std::string* line, bool keep_case = false) {
  *line += "{\"type\":\"";
  *line += type;
  *line += "\",\"";
  *line += path_field;
  *line += "\":";
  append_json_path(path, line);
  if (report_form) {
    std::string shown;
    append_shown_path(path, &shown, keep_case);
    *line += ",\"report\":";
    append_json_string(utf8_or_escaped(shown), line);
  }
}

// Appends the outcome's id and message, and closes the object if `close`.
void append_outcome(const char* id, const std::string& message, std::string* line) {
  *line += ",\"outcome\":\"";
  *line += id;
  *line += "\",\"message\":";
  append_json_string(message, line);
}

// A `format` that uses only `a` is fine: printf ignores the argument left over, so such callers
// pass 0 for `b`.
void append_number(const char* format, unsigned long long a, unsigned long long b, std::string* line) {
  // The longest format used here, the letter code's, has 35 fixed characters; two 64-bit numbers
  // of 20 digits and the final null make 76. A longer format needs a larger array, or its closing
  // brace is cut off.
  char number[80];
  std::snprintf(number, sizeof number, format, a, b);
  *line += number;
}

}  // namespace

void JsonPrinter::file(const std::string& path, const FileResult& result, std::string* line) {
  start_object("file", "path", path.empty() ? "." : path, true, line, keep_case_);
  std::string message;
  append_message(result, &message);
  append_outcome(outcome_row(result.outcome).id, message, line);
  const WalkResult& walk = result.walk;
  // Depends on the record the walk ended at, not on the outcome, so a file left unchanged can
  // still tell where its header is.
  if (walk.record_type == HEADER_RECORD_TYPE) {
    append_number(",\"header_offset\":%llu", static_cast<unsigned long long>(walk.record_offset), 0, line);
  }
  if (result.outcome == FileOutcome::unknown_record) {
    append_number(",\"record_type\":%llu,\"offset\":%llu", walk.record_type,
                  static_cast<unsigned long long>(walk.record_offset), line);
  }
  if (walk.version_known) append_number(",\"version\":%llu,\"revision\":%llu", walk.version, walk.revision, line);
  // Also written for would_convert, so a run that changes nothing still shows the code it would
  // write.
  if (walk.outcome == Outcome::converted || walk.outcome == Outcome::would_convert) {
    append_number(",\"letter_code\":{\"before\":%llu,\"after\":%llu}", walk.letter_code, walk.new_letter_code, line);
  }
  // The reason may hold bytes that are not UTF-8, which JSON does not allow, so it is escaped
  // where needed.
  if (!result.reason.empty()) {
    *line += ",\"error\":";
    append_json_string(utf8_or_escaped(result.reason), line);
  }
  *line += "}\n";
}

void JsonPrinter::directory(const std::string& path, DirectoryProblem problem, const std::string& reason,
                            std::string* line) {
  start_object("directory", "path", path.empty() ? "." : path, true, line, keep_case_);
  append_outcome(problem_row(problem).id, problem_row(problem).message, line);
  if (!reason.empty()) {
    *line += ",\"error\":";
    append_json_string(utf8_or_escaped(reason), line);
  }
  *line += "}\n";
}

void JsonPrinter::no_file(const std::string& name, NameProblem problem, std::string* line) {
  start_object("name", "name", name, false, line);
  append_outcome(problem_row(problem).id, problem_row(problem).message, line);
  *line += "}\n";
}

void JsonPrinter::summary(const Counts& counts, std::string* line) {
  *line += "{\"type\":\"summary\",\"counts\":{";
  // Empty until the first count is written, so counts of 3, 0 and 1 give two members with one
  // comma between them.
  const char* comma = "";
  auto add = [&](std::size_t count, const char* id) {
    // Returns before the comma is touched; with every count at zero the object is just {}.
    if (count == 0) return;
    *line += comma;
    *line += '"';
    *line += id;
    *line += "\":";
    *line += std::to_string(count);
    comma = ",";
  };
  // The index is cast to the enum, so the outcomes must be numbered from 0 without gaps. All three
  // groups share one object, so an id used in two of them would repeat a key.
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) add(counts.files[i], outcome_row(static_cast<FileOutcome>(i)).id);
  for (std::size_t i = 0; i < DIRECTORY_PROBLEMS; ++i) {
    add(counts.directories[i], problem_row(static_cast<DirectoryProblem>(i)).id);
  }
  for (std::size_t i = 0; i < NAME_PROBLEMS; ++i) add(counts.names[i], problem_row(static_cast<NameProblem>(i)).id);
  *line += "}}\n";
}

}  // namespace haldrix

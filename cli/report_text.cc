/*
 * Writes the report as plain text, appended to the caller's string. The constructor prepares the
 * end of a file's line for each outcome, and file() picks one by the outcome's number; only
 * unknown_record has its message built anew, since it depends on the result. The summary is a
 * single line that leaves out zero counts.
 */
#include "cli/report_text.h"

namespace haldrix {

TextPrinter::TextPrinter(bool summary, bool keep_case) : summary_(summary), keep_case_(keep_case), shown_(keep_case) {
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    line_ends_[i] = ' ';
    // Only the outcome is set here, so a message that draws on other fields of the result cannot
    // be prepared this way.
    append_message(FileResult{static_cast<FileOutcome>(i)}, &line_ends_[i]);
    line_ends_[i] += '\n';
  }
}

void TextPrinter::file(const std::string& path, const FileResult& result, std::string* line) {
  shown_.append(path, line);
  if (result.outcome != FileOutcome::unknown_record) {
    *line += line_ends_[static_cast<std::size_t>(result.outcome)];
    return;
  }
  *line += ' ';
  append_message(result, line);  // with the record's type and offset
  *line += '\n';
}

// The reason is not printed here, though the JSON report carries it.
void TextPrinter::directory(const std::string& path, DirectoryProblem problem, const std::string&,
                            std::string* line) {
  append_shown_path(path.empty() ? "." : path, line, keep_case_);
  *line += ' ';
  *line += problem_row(problem).message;
  *line += '\n';
}

namespace {

// Appends ", 2 directories not found" where `count` is not 0.
void append_problem(std::size_t count, const ProblemRow& row, std::string* line) {
  if (count == 0) return;
  *line += ", " + std::to_string(count) + ' ' + (count == 1 ? row.one : row.many);
}

}  // namespace

void TextPrinter::summary(const Counts& counts, std::string* line) {
  if (!summary_) return;
  std::size_t total = 0;
  // Directories and names are not part of this total; they are only listed after it.
  for (std::size_t count : counts.files) total += count;
  *line += std::to_string(total) + (total == 1 ? " file" : " files");
  // The colon comes before the first outcome only: 3 files of one and 1 of another give "4 files:
  // 3 ..., 1 ...". With no files the line starts "0 files" and has no colon.
  const char* separator = ": ";
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    if (counts.files[i] == 0) continue;
    *line += separator;
    *line += std::to_string(counts.files[i]);
    *line += ' ';
    const OutcomeRow& row = outcome_row(static_cast<FileOutcome>(i));
    *line += counts.files[i] == 1 ? row.one : row.many;
    separator = ", ";
  }
  // What could not be searched, and the names that named no file, after the files.
  for (std::size_t i = 0; i < DIRECTORY_PROBLEMS; ++i) {
    append_problem(counts.directories[i], problem_row(static_cast<DirectoryProblem>(i)), line);
  }
  for (std::size_t i = 0; i < NAME_PROBLEMS; ++i) {
    append_problem(counts.names[i], problem_row(static_cast<NameProblem>(i)), line);
  }
  *line += '\n';
}

}  // namespace haldrix

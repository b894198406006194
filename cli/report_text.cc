#include "cli/report_text.h"

namespace haldrix {

void TextPrinter::file(const std::string& path, const FileResult& result, std::string* line) {
  append_shown_path(path, line);
  *line += ' ';
  append_message(result, line);
  *line += '\n';
}

void TextPrinter::directory(const std::string& path, DirectoryProblem problem, std::string* line) {
  append_shown_path(path.empty() ? "." : path, line);
  *line += ' ';
  *line += problem_row(problem).message;
  *line += '\n';
}

void TextPrinter::summary(const std::size_t* counts, std::string* line) {
  if (!summary_) return;
  std::size_t total = 0;
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) total += counts[i];
  *line += std::to_string(total) + (total == 1 ? " file" : " files");
  const char* separator = ": ";
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    if (counts[i] == 0) continue;
    *line += separator;
    *line += std::to_string(counts[i]);
    *line += ' ';
    *line += outcome_row(static_cast<FileOutcome>(i)).words;
    separator = ", ";
  }
  *line += '\n';
}

}  // namespace haldrix

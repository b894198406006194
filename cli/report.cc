#include "cli/report.h"

#include "cli/platform.h"

namespace haldrix {

std::string upper_case_path(std::string path) {
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return path;
}

bool Report::keep_going() const { return std::ferror(out_) == 0 && !interrupted(); }

void Report::line(const std::string& path, const std::string& message) {
  std::string text = upper_case_path(path);
  text += ' ';
  text += message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out_);
}

void Report::file(const std::string& path, const WalkResult& result) {
  if (outcome_is_failure(result.outcome)) any_failure_ = true;
  line(path, outcome_message(result));
}

void Report::directory(const std::string& path, DirectoryProblem problem) {
  any_failure_ = true;
  line(path.empty() ? "." : path, problem == DirectoryProblem::not_found ? "- Directory not found"
                                                    : "- Error reading directory");
}

}  // namespace haldrix

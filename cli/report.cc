#include "cli/report.h"

namespace haldrix {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string upper_case_path(std::string path) {
  for (char& c : path) c = upper(c);
  return path;
}

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    switch (c) {
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      default: {
        static const char HEX[] = "0123456789ABCDEF";
        shown += "\\x";
        shown += HEX[byte >> 4];
        shown += HEX[byte & 0xF];
      }
    }
  }
  return shown;
}

bool report_order(const std::string& a, const std::string& b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    unsigned char x = static_cast<unsigned char>(upper(a[i]));
    unsigned char y = static_cast<unsigned char>(upper(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

void Report::line(const std::string& path, const std::string& message) {
  std::string text = printable(upper_case_path(path));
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

void Report::no_file(const std::string& name, NameProblem problem) {
  any_failure_ = true;
  const char* reason = problem == NameProblem::hidden         ? "hidden file"
                       : problem == NameProblem::not_ordinary ? "not an ordinary file"
                                                              : "no such file";
  // The report lines so far come first where both streams go to one place.
  std::fflush(out_);
  std::fprintf(stderr, "haldrix: '%s': %s\n", printable(name).c_str(), reason);
}

}  // namespace haldrix

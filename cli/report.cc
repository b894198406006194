#include "cli/report.h"

#include <algorithm>
#include <cstdio>

#include "cli/json.h"

namespace haldrix {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_control(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Appends one byte of a name as it is shown: a control byte escaped.
void append_shown(char c, std::string* out) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (!is_control(c)) {
    *out += c;
    return;
  }
  switch (c) {
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: {
      static const char HEX[] = "0123456789ABCDEF";
      *out += "\\x";
      *out += HEX[byte >> 4];
      *out += HEX[byte & 0xF];
    }
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text) append_shown(c, &shown);
  return shown;
}

bool report_order(std::string_view a, std::string_view b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;  // the same byte is the same upper-cased
    unsigned char x = static_cast<unsigned char>(upper(a[i]));
    unsigned char y = static_cast<unsigned char>(upper(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::uint64_t report_order_key(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned char byte = i < name.size() ? static_cast<unsigned char>(upper(name[i])) : 0;
    key = key << 8 | byte;
  }
  return key;
}

namespace {

// Appends a path as the report shows it: a to z upper-cased, control bytes escaped.
void append_shown_path(const std::string& path, std::string* out) {
  if (std::none_of(path.begin(), path.end(), is_control)) {
    std::size_t start = out->size();
    out->resize(start + path.size());
    std::transform(path.begin(), path.end(), out->begin() + static_cast<std::ptrdiff_t>(start), upper);
  } else {
    for (char c : path) append_shown(upper(c), out);
  }
}

}  // namespace

void Report::start_line(const std::string& path) {
  line_.clear();
  append_shown_path(path, &line_);
  line_ += ' ';
}

void Report::start_object(const char* type, const char* path_field, const std::string& path, bool report_form) {
  line_ = "{\"type\":\"";
  line_ += type;
  line_ += "\",\"";
  line_ += path_field;
  line_ += "\":";
  append_json_path(path, &line_);
  if (report_form) {
    // The path as the text report shows it, made valid UTF-8 where it was not.
    std::string shown;
    append_shown_path(path, &shown);
    line_ += ",\"report\":";
    append_json_string(utf8_or_escaped(shown), &line_);
  }
}

void Report::end_line() {
  line_ += '\n';
  if (!write_(line_)) output_failed_ = true;
}

void Report::file(const std::string& path, const FileResult& result) {
  FileOutcome outcome = outcome_of(result);
  ++counts_[static_cast<std::size_t>(outcome)];
  bool failure = is_failure(outcome);
  if (failure) any_failure_ = true;
  bool shown = failure || outcome == FileOutcome::converted || outcome == FileOutcome::would_convert ||
               outcome == FileOutcome::restored || outcome == FileOutcome::would_restore;
  if (style_.quiet && !shown) return;
  if (!style_.json) {
    start_line(path);
    append_message(result, &line_);
    return end_line();
  }
  start_object("file", "path", path.empty() ? "." : path, true);
  line_ += ",\"outcome\":\"";
  line_ += outcome_id(outcome);
  line_ += "\",\"message\":";
  std::string message;
  append_message(result, &message);
  append_json_string(message, &line_);
  const WalkResult& walk = result.walk;
  char number[64];
  if (walk.record_type == HEADER_RECORD_TYPE) {
    std::snprintf(number, sizeof number, ",\"header_offset\":%lld", static_cast<long long>(walk.record_offset));
    line_ += number;
  }
  if (walk.outcome == Outcome::unknown_record && result.step == FileStep::walked) {
    std::snprintf(number, sizeof number, ",\"record_type\":%u,\"offset\":%lld", static_cast<unsigned>(walk.record_type),
                  static_cast<long long>(walk.record_offset));
    line_ += number;
  }
  if (walk.version_known) {
    std::snprintf(number, sizeof number, ",\"version\":%u,\"revision\":%u", static_cast<unsigned>(walk.version),
                  static_cast<unsigned>(walk.revision));
    line_ += number;
  }
  if (walk.outcome == Outcome::converted || walk.outcome == Outcome::would_convert) {
    std::snprintf(number, sizeof number, ",\"letter_code\":{\"before\":%u,\"after\":%u}",
                  static_cast<unsigned>(walk.letter_code), static_cast<unsigned>(walk.new_letter_code));
    line_ += number;
  }
  if (!result.reason.empty()) {
    line_ += ",\"error\":";
    append_json_string(utf8_or_escaped(result.reason), &line_);
  }
  line_ += '}';
  end_line();
}

void Report::directory(const std::string& path, DirectoryProblem problem) {
  any_failure_ = true;
  if (!style_.json) {
    start_line(path.empty() ? "." : path);
    line_ += directory_message(problem);
    return end_line();
  }
  start_object("directory", "path", path.empty() ? "." : path, true);
  line_ += ",\"outcome\":\"";
  line_ += directory_problem_id(problem);
  line_ += "\",\"message\":";
  append_json_string(directory_message(problem), &line_);
  line_ += '}';
  end_line();
}

void Report::no_file(const std::string& name, NameProblem problem) {
  any_failure_ = true;
  if (style_.json) {
    start_object("name", "name", name, false);
    line_ += ",\"outcome\":\"";
    line_ += name_problem_id(problem);
    line_ += "\",\"message\":";
    append_json_string(name_problem_text(problem), &line_);
    line_ += '}';
    end_line();
  }
  // The report lines so far come first where both streams go to one place.
  if (!flush_()) output_failed_ = true;
  std::fprintf(stderr, "haldrix: '%s': %s\n", printable(name).c_str(), name_problem_text(problem));
}

void Report::finish() {
  if (style_.json) {
    line_ = "{\"type\":\"summary\",\"counts\":{";
    const char* comma = "";
    for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
      if (counts_[i] == 0) continue;
      line_ += comma;
      line_ += '"';
      line_ += outcome_id(static_cast<FileOutcome>(i));
      line_ += "\":";
      line_ += std::to_string(counts_[i]);
      comma = ",";
    }
    line_ += "}}";
    return end_line();
  }
  if (!style_.summary) return;
  std::size_t total = 0;
  for (std::size_t n : counts_) total += n;
  line_ = std::to_string(total) + (total == 1 ? " file" : " files");
  const char* separator = ": ";
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    if (counts_[i] == 0) continue;
    line_ += separator;
    line_ += std::to_string(counts_[i]);
    line_ += ' ';
    line_ += outcome_words(static_cast<FileOutcome>(i));
    separator = ", ";
  }
  end_line();
}

}  // namespace haldrix

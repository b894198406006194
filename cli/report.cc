#include "cli/report.h"

#include <algorithm>
#include <cstdio>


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

// The bytes UTF-8 gives U+FFFD, in place of a lone surrogate.
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// 1 if the three bytes at `text[at]` write a high surrogate as WTF-8
// does (ED A0..AF 80..BF), 2 for a low one (ED B0..BF 80..BF), else 0.
int surrogate_half(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xED) return 0;
  auto second = static_cast<unsigned char>(text[at + 1]), third = static_cast<unsigned char>(text[at + 2]);
  if ((second & 0xE0) != 0xA0 || (third & 0xC0) != 0x80) return 0;
  return second < 0xB0 ? 1 : 2;
}

// True if a lone surrogate, as WTF-8 keeps it, starts at `text[at]`; a
// high and a low half written one after the other are no WTF-8 (a pair is
// one code point there), and are left as bytes.
bool surrogate_at(std::string_view text, std::size_t at) {
  int half = surrogate_half(text, at);
  if (half == 1) return surrogate_half(text, at + 3) != 2;
  return half == 2 && !(at >= 3 && surrogate_half(text, at - 3) == 1);
}

// True if `text` holds a lone surrogate that `style` shows as U+FFFD.
bool shows_surrogates(std::string_view text, PathStyle style) {
  return style == PathStyle::windows && text.find('\xED') != std::string_view::npos;
}

}  // namespace

std::string printable(std::string_view text, PathStyle style) {
  std::string shown;
  bool surrogates = shows_surrogates(text, style);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (surrogates && surrogate_at(text, i)) {
      shown += REPLACEMENT;
      i += 2;
    } else {
      append_shown(text[i], &shown);
    }
  }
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

void append_shown_path(std::string_view path, std::string* out, PathStyle style) {
  if (shows_surrogates(path, style)) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (surrogate_at(path, i)) *out += REPLACEMENT, i += 2;
      else append_shown(upper(path[i]), out);
    }
    return;
  }
  if (std::none_of(path.begin(), path.end(), is_control)) {
    std::size_t start = out->size();
    out->resize(start + path.size());
    std::transform(path.begin(), path.end(), out->begin() + static_cast<std::ptrdiff_t>(start), upper);
  } else {
    for (char c : path) append_shown(upper(c), out);
  }
}

std::string pattern_for_files_in(std::string_view directory, PathStyle style) {
  std::string pattern(directory);
  char last = pattern.empty() ? '\0' : pattern.back();
  bool windows = style == PathStyle::windows;
  // On Windows "c:" stands for the current folder of drive C, and "c:*.obj" for its files.
  bool ends_in_separator = last == '/' || (windows && (last == '\\' || last == ':'));
  if (!ends_in_separator) pattern += windows ? '\\' : '/';
  return pattern + "*.obj";
}

void Report::write_line() {
  if (line_.empty()) return;
  if (!write_(line_)) output_failed_ = true;
  line_.clear();
}

void Report::file(const std::string& path, const FileResult& result) {
  ++counts_.files[static_cast<std::size_t>(result.outcome)];
  const OutcomeRow& row = outcome_row(result.outcome);
  if (row.failure) any_failure_ = true;
  if (quiet_ && !row.shown_when_quiet) return;
  printer_.file(path, result, &line_);
  write_line();
}

void Report::directory(const std::string& path, DirectoryProblem problem) {
  ++counts_.directories[static_cast<std::size_t>(problem)];
  any_failure_ = true;
  printer_.directory(path, problem, &line_);
  write_line();
}

void Report::no_file(const std::string& name, NameProblem problem) {
  ++counts_.names[static_cast<std::size_t>(problem)];
  any_failure_ = true;
  printer_.no_file(name, problem, &line_);
  write_line();
  // The report lines so far come first where both streams go to one place.
  if (!flush_()) output_failed_ = true;
  std::string said = problem_row(problem).message;
  if (problem == NameProblem::is_directory) {
    said += "; to upgrade the files in it, give a pattern such as '" + printable(pattern_for_files_in(name)) +
            "' (with -r for the folders below)";
  }
  std::fprintf(stderr, "haldrix: '%s': %s\n", printable(name).c_str(), said.c_str());
}

void Report::finish() {
  printer_.summary(counts_, &line_);
  write_line();
}

}  // namespace haldrix

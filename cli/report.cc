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

void append_shown_path(std::string_view path, std::string* out, bool keep_case, PathStyle style) {
  if (shows_surrogates(path, style)) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (surrogate_at(path, i)) *out += REPLACEMENT, i += 2;
      else append_shown(keep_case ? path[i] : upper(path[i]), out);
    }
    return;
  }
  // Copied whole, then upper-cased in place in one pass; a control byte,
  // which is seldom there, has the rest escaped byte by byte.
  std::size_t start = out->size();
  out->append(path);
  char* shown = out->data() + start;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = shown[i];
    if (is_control(c)) {
      out->resize(start + i);
      for (char rest : path.substr(i)) append_shown(keep_case ? rest : upper(rest), out);
      return;
    }
    if (!keep_case && c >= 'a' && c <= 'z') shown[i] = static_cast<char>(c - 'a' + 'A');
  }
}

void ShownPaths::append(std::string_view path, std::string* out) {
  if (folder_.empty() || path.size() < folder_.size() || path.compare(0, folder_.size(), folder_) != 0) {
    std::size_t cut = path.find_last_of("/\\");
    folder_.assign(path.substr(0, cut == std::string_view::npos ? 0 : cut + 1));
    shown_.clear();
    append_shown_path(folder_, &shown_, keep_case_);
  }
  *out += shown_;
  append_shown_path(path.substr(folder_.size()), out, keep_case_);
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

void Progress::look_at_the_clock(const Counts& counts) {
  untimed_ = 0;
  Clock::time_point now = now_();
  // More files between looks where they come fast; a look at every file
  // once they are slow.
  Clock::duration gap = now - last_look_;
  if (gap < std::chrono::milliseconds(1)) {
    if (files_between_looks_ < MOST_FILES_UNTIMED) files_between_looks_ *= 2;
  } else if (gap > std::chrono::milliseconds(4)) {
    files_between_looks_ = 1;
  }
  last_look_ = now;
  if (now < next_show_) return;
  next_show_ = now + INTERVAL;
  std::size_t seen = 0, done = 0, failed = 0;
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    seen += counts.files[i];
    if (outcome_row(static_cast<FileOutcome>(i)).failure) failed += counts.files[i];
  }
  for (FileOutcome outcome :
       {FileOutcome::converted, FileOutcome::would_convert, FileOutcome::restored, FileOutcome::would_restore}) {
    done += counts.files[static_cast<std::size_t>(outcome)];
  }
  char line[160];
  int length = std::snprintf(line, sizeof line, "\r%zu %s seen, %zu %s, %zu failed\x1B[K", seen,
                             seen == 1 ? "file" : "files", done, done_words_, failed);
  write_(std::string_view(line, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof line) - 1))));
  showing_ = true;
}

void Progress::clear() {
  if (!showing_) return;
  write_("\r\x1B[K");
  showing_ = false;
}

void Report::write_line(bool changed) {
  if (line_.empty()) return;
  if (progress_) progress_->before_output();
  if (!output_failed_ && block_bytes_ > 0 && block_bytes_ + line_.size() > BLOCK) write_block();
  if (!output_failed_ && !write_(line_)) {
    output_failed_ = true;
    unreported_ += block_changed_;
    block_changed_ = 0;
  }
  if (output_failed_) {
    unreported_ += changed;
  } else {
    block_bytes_ += line_.size();
    block_changed_ += changed;
  }
  line_.clear();
  if (each_line_) write_block();
}

bool Report::write_block() {
  if (output_failed_) return false;
  if (block_bytes_ > 0 && !flush_()) {
    output_failed_ = true;
    unreported_ += block_changed_;
  }
  block_bytes_ = 0;
  block_changed_ = 0;
  return !output_failed_;
}

bool Report::flush() {
  block_bytes_ = std::max<std::size_t>(block_bytes_, 1);  // whatever else went to the output goes out too
  return write_block();
}

void Report::file(const std::string& path, const FileResult& result) {
  ++counts_.files[static_cast<std::size_t>(result.outcome)];
  const OutcomeRow& row = outcome_row(result.outcome);
  if (row.failure) any_failure_ = true;
  if (!quiet_ || row.shown_when_quiet) {
    printer_.file(path, result, &line_);
    write_line(row.changed);
  }
  if (verbose_ && row.failure && !result.reason.empty()) say_on_error_output(path, printable(result.reason));
  if (progress_) progress_->update(counts_);
}

std::size_t Report::files() const {
  std::size_t files = 0;
  for (std::size_t count : counts_.files) files += count;
  return files;
}

void Report::directory(const std::string& path, DirectoryProblem problem, const std::string& reason) {
  ++counts_.directories[static_cast<std::size_t>(problem)];
  if (problem == DirectoryProblem::not_found && has_wildcards(path)) missing_folders_.push_back(path);
  any_failure_ = true;
  printer_.directory(path, problem, reason, &line_);
  write_line();
  if (verbose_ && !reason.empty()) say_on_error_output(path.empty() ? "." : path, printable(reason));
}

void Report::no_file(const std::string& name, NameProblem problem) {
  ++counts_.names[static_cast<std::size_t>(problem)];
  any_failure_ = true;
  printer_.no_file(name, problem, &line_);
  write_line();
  std::string said = problem_row(problem).message;
  if (problem == NameProblem::is_directory && recursive_) {
    said += "; to upgrade the files in it and in the folders below, give a pattern such as '" +
            printable(pattern_for_files_in(name)) + "'";
  } else if (problem == NameProblem::is_directory) {
    said += "; to upgrade the files in it, give a pattern such as '" + printable(pattern_for_files_in(name)) +
            "' (with -r for the folders below)";
  }
  say_on_error_output(name, said);
}

void Report::say_on_error_output(const std::string& name, const std::string& said) {
  // The report lines so far come first where both streams go to one place.
  flush();
  if (progress_) progress_->clear();
  std::fprintf(stderr, "haldrix: '%s': %s\n", printable(name).c_str(), said.c_str());
}

void Report::finish() {
  if (progress_) progress_->clear();
  printer_.summary(counts_, &line_);
  write_line();
  flush();
}

}  // namespace haldrix

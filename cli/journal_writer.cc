#include "cli/journal_writer.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string_view>

#include "cli/path_rules.h"

namespace haldrix {

JournalWriter::~JournalWriter() {
  SystemError ignored;
  if (file_ != NO_HANDLE) fs_.close_file(file_, &ignored);
}

bool JournalWriter::refuse(const std::string& reason) {
  error_ = reason;
  return false;
}

JournalWriter::Opened JournalWriter::open(const std::string& path) {
  bool created = false;
  FileInfo info;
  SystemError error;
  file_ = fs_.open_journal(path, &created, &info, &error);
  if (file_ == NO_HANDLE) return refuse(error.kind == ErrorKind::link ? "it is a symbolic link" : error.reason), Opened::failed;
  if (info.kind != EntryKind::file) return refuse("it is not an ordinary file"), Opened::failed;
  if (info.read_only) return refuse("it is read-only"), Opened::failed;
  device_ = info.device;
  inode_ = info.inode;
  // What is there already: nothing, or a journal.
  char first[sizeof JOURNAL_HEADER] = {};
  std::int64_t got = info.size == 0 ? 0 : fs_.read_at(file_, reinterpret_cast<std::uint8_t*>(first), sizeof first, 0, &error);
  if (got < 0) return refuse(error.reason), Opened::failed;
  static_assert(sizeof JOURNAL_HEADER == sizeof JOURNAL_HEADER_V1);
  std::string_view start(first, static_cast<std::size_t>(got));
  if (got > 0 && (!is_journal_header(start.substr(0, sizeof JOURNAL_HEADER - 1)) ||
                  got < static_cast<std::int64_t>(sizeof JOURNAL_HEADER) ||
                  (first[sizeof JOURNAL_HEADER - 1] != '\n' && first[sizeof JOURNAL_HEADER - 1] != '\r'))) {
    return Opened::not_a_journal;
  }
  other_system_ = first_entry_of_other_system(info.size);
  std::string lines = info.size == 0 ? std::string(JOURNAL_HEADER) + "\n" : "";
  if (info.size > 0) {
    std::uint8_t last = '\n';
    if (fs_.read_at(file_, &last, 1, info.size - 1, &error) != 1) return refuse(error.reason), Opened::failed;
    if (last != '\n') lines = CUT_SHORT_MARK;  // a run was cut off inside its entry
  }
  if (!lines.empty() && !commit(lines)) return Opened::failed;
  if (created && !fs_.flush_directory_of(path, &error)) return refuse(error.reason), Opened::failed;
  return Opened::ok;
}

bool JournalWriter::first_entry_of_other_system(std::int64_t size) {
  constexpr std::int64_t LOOKED_AT = 4096;  // longer than any entry's start
  std::int64_t from = sizeof JOURNAL_HEADER;
  if (size <= from) return false;
  std::string block(static_cast<std::size_t>(std::min(size - from, LOOKED_AT)), '\0');
  SystemError error;
  std::int64_t got = fs_.read_at(file_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(), from, &error);
  if (got <= 0) return false;
  block.resize(static_cast<std::size_t>(got));
  constexpr std::string_view START = "upgrade path=";
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\n', at);
    std::string_view line = std::string_view(block).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(START)) {
      std::string path;
      std::string_view text = line.substr(START.size(), line.find(' ', START.size()) - START.size());
      if (!unescape_path(text, &path)) return false;
      PathStyle other = NATIVE_STYLE == PathStyle::posix ? PathStyle::windows : PathStyle::posix;
      return !is_absolute(path) && is_absolute(path, other);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

bool JournalWriter::commit(const std::string& lines) { return append(lines, true); }

bool JournalWriter::commit_batch(const std::string& entries, std::string* name) {
  if (run_name_.empty()) {
    std::random_device random;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    run_name_ = digits;
  }
  *name = run_name_ + "." + std::to_string(++batches_);
  std::size_t lines = static_cast<std::size_t>(std::count(entries.begin(), entries.end(), '\n'));
  return append(entries + format_batch(*name, lines), true);
}

bool JournalWriter::batch_done(const std::string& name) { return append(format_batch_done(name), false); }

bool JournalWriter::append(const std::string& lines, bool flushed) {
  if (failed_ || file_ == NO_HANDLE) return false;
  SystemError error;
  if (!fs_.append(file_, lines.data(), lines.size(), &error) || (flushed && !fs_.flush(file_, &error))) {
    error_ = error.reason;
    failed_ = true;
  }
  return !failed_;
}

}  // namespace haldrix

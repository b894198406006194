#include "cli/journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace haldrix {

namespace {

const char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool kept_as_it_is(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("/._-~+,:@\\", c) != nullptr;
}

void append_hex(const std::uint8_t* bytes, std::size_t size, std::string* out) {
  for (std::size_t i = 0; i < size; ++i) {
    *out += HEX[bytes[i] >> 4];
    *out += HEX[bytes[i] & 0xF];
  }
}

bool parse_hex(std::string_view text, std::uint8_t* bytes, std::size_t size) {
  if (text.size() != size * 2) return false;
  for (std::size_t i = 0; i < size; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

template <typename Number>
bool parse_number(std::string_view text, Number* number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Takes the next field, "key=value", off the front of `line`; false if it is not there.
bool take_field(std::string_view* line, std::string_view key, std::string_view* value) {
  std::size_t end = line->find(' ');
  if (end == std::string_view::npos) return false;
  std::string_view field = line->substr(0, end);
  if (field.size() <= key.size() || field.substr(0, key.size()) != key || field[key.size()] != '=') return false;
  *value = field.substr(key.size() + 1);
  line->remove_prefix(end + 1);
  return true;
}

}  // namespace

std::string escape_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (kept_as_it_is(c)) {
      out += c;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
  return out;
}

bool unescape_path(std::string_view text, std::string* path) {
  path->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!kept_as_it_is(text[i])) return false;
      *path += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *path += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

std::string format_entry(const JournalEntry& entry) {
  char numbers[200];
  std::snprintf(numbers, sizeof numbers, " size=%lld mtime=%lld.%09u device=%llu inode=%llu offset=%lld",
                static_cast<long long>(entry.size), static_cast<long long>(entry.mtime_seconds),
                static_cast<unsigned>(entry.mtime_nanoseconds), static_cast<unsigned long long>(entry.device),
                static_cast<unsigned long long>(entry.inode), static_cast<long long>(entry.offset));
  std::string line = "upgrade path=" + escape_path(entry.path) + numbers + " old=";
  append_hex(entry.old_bytes, HEADER_RECORD_LENGTH, &line);
  line += " new=";
  append_hex(entry.new_bytes, HEADER_RECORD_LENGTH, &line);
  line += " end\n";
  return line;
}

bool parse_entry(std::string_view line, JournalEntry* entry) {
  const std::string_view start = "upgrade ";
  if (line.substr(0, start.size()) != start) return false;
  line.remove_prefix(start.size());
  std::string_view path, size, mtime, device, inode, offset, old_bytes, new_bytes;
  if (!take_field(&line, "path", &path) || !take_field(&line, "size", &size) ||
      !take_field(&line, "mtime", &mtime) || !take_field(&line, "device", &device) ||
      !take_field(&line, "inode", &inode) || !take_field(&line, "offset", &offset) ||
      !take_field(&line, "old", &old_bytes) || !take_field(&line, "new", &new_bytes) || line != "end") {
    return false;
  }
  std::size_t dot = mtime.find('.');
  return unescape_path(path, &entry->path) && !entry->path.empty() && parse_number(size, &entry->size) &&
         dot != std::string_view::npos && mtime.size() - dot - 1 == 9 &&
         parse_number(mtime.substr(0, dot), &entry->mtime_seconds) &&
         parse_number(mtime.substr(dot + 1), &entry->mtime_nanoseconds) && parse_number(device, &entry->device) &&
         parse_number(inode, &entry->inode) && parse_number(offset, &entry->offset) && entry->offset >= 0 &&
         entry->size >= static_cast<std::int64_t>(HEADER_RECORD_LENGTH) &&
         entry->offset <= entry->size - static_cast<std::int64_t>(HEADER_RECORD_LENGTH) &&
         parse_hex(old_bytes, entry->old_bytes, HEADER_RECORD_LENGTH) &&
         parse_hex(new_bytes, entry->new_bytes, HEADER_RECORD_LENGTH);
}

bool journal_path(FileSystem& fs, Handle file, const std::string& path, std::string* recorded, SystemError* error) {
  return fs.opened_path(file, recorded, error) || fs.absolute_path(path, recorded, error);
}

const char* entry_fault(const JournalEntry& entry, PathStyle style) {
  if (entry.path.find('\0') != std::string::npos) return "its path holds a NUL byte";
  if (!is_absolute(entry.path, style)) {
    PathStyle other = style == PathStyle::posix ? PathStyle::windows : PathStyle::posix;
    return is_absolute(entry.path, other) ? OTHER_SYSTEM_PATH : "its path is not absolute";
  }
  // Past these the numbers are no file's: they could not even be turned into the system's own.
  constexpr std::int64_t FIRST_SECOND = -11644473600;  // 1601, where Windows file times start
  constexpr std::int64_t LAST_SECOND = 900000000000;   // about the year 30000
  if (entry.mtime_seconds < FIRST_SECOND || entry.mtime_seconds > LAST_SECOND || entry.mtime_nanoseconds > 999999999) {
    return "its last-write time is out of range";
  }
  if (entry.offset < 0 || entry.size < static_cast<std::int64_t>(HEADER_RECORD_LENGTH) ||
      entry.offset > entry.size - static_cast<std::int64_t>(HEADER_RECORD_LENGTH)) {
    return "its offset lies outside the file";
  }
  std::uint8_t upgraded[HEADER_RECORD_LENGTH];
  if (!upgraded_record(entry.old_bytes, upgraded) || std::memcmp(upgraded, entry.new_bytes, sizeof upgraded) != 0) {
    return "its new bytes are not the upgrade of its old ones";
  }
  return nullptr;
}

namespace {

// The fields that tell which entry a later line is about.
std::string identity_fields(const JournalEntry& entry) {
  char numbers[120];
  std::snprintf(numbers, sizeof numbers, " device=%llu inode=%llu offset=%lld",
                static_cast<unsigned long long>(entry.device), static_cast<unsigned long long>(entry.inode),
                static_cast<long long>(entry.offset));
  return "path=" + escape_path(entry.path) + numbers;
}

const char CUT_SHORT_MARK[] = " cut-short\n";

}  // namespace

std::string format_stamp_lost(const JournalEntry& entry) { return "stamp-lost " + identity_fields(entry) + " end\n"; }

bool parse_stamp_lost(std::string_view line, JournalEntry* entry) {
  const std::string_view start = "stamp-lost ";
  if (line.substr(0, start.size()) != start) return false;
  line.remove_prefix(start.size());
  std::string_view path, device, inode, offset;
  return take_field(&line, "path", &path) && take_field(&line, "device", &device) &&
         take_field(&line, "inode", &inode) && take_field(&line, "offset", &offset) && line == "end" &&
         unescape_path(path, &entry->path) && parse_number(device, &entry->device) &&
         parse_number(inode, &entry->inode) && parse_number(offset, &entry->offset);
}

namespace {

// A batch's name: the run's 16 hex digits, a dot, and the batch's number in the run.
bool is_batch_name(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot != 16 || name.size() < 18 || name.size() > 40) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool fits = i < dot ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == dot || (c >= '0' && c <= '9');
    if (!fits) return false;
  }
  return true;
}

}  // namespace

std::string format_batch(std::string_view name, std::size_t lines) {
  return "batch name=" + std::string(name) + " lines=" + std::to_string(lines) + " end\n";
}

bool parse_batch(std::string_view line, std::string* name, std::size_t* lines) {
  const std::string_view start = "batch ";
  if (line.substr(0, start.size()) != start) return false;
  line.remove_prefix(start.size());
  std::string_view named, count;
  if (!take_field(&line, "name", &named) || !take_field(&line, "lines", &count) || line != "end") return false;
  if (!is_batch_name(named) || !parse_number(count, lines) || *lines == 0) return false;
  *name = named;
  return true;
}

std::string format_batch_done(std::string_view name) { return "batch-done name=" + std::string(name) + " end\n"; }

bool parse_batch_done(std::string_view line, std::string* name) {
  const std::string_view start = "batch-done ";
  if (line.substr(0, start.size()) != start) return false;
  line.remove_prefix(start.size());
  std::string_view named;
  if (!take_field(&line, "name", &named) || line != "end" || !is_batch_name(named)) return false;
  *name = named;
  return true;
}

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
  std::string_view start(first, static_cast<std::size_t>(got));
  if (got > 0 && (start.substr(0, sizeof JOURNAL_HEADER - 1) != JOURNAL_HEADER ||
                  got < static_cast<std::int64_t>(sizeof JOURNAL_HEADER) ||
                  (first[sizeof JOURNAL_HEADER - 1] != '\n' && first[sizeof JOURNAL_HEADER - 1] != '\r'))) {
    return Opened::not_a_journal;
  }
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

namespace {

// How much of a journal is read at a time, either way.
constexpr std::size_t JOURNAL_BLOCK = 64 * 1024;

// What a line of a journal is, as far as reading it needs to tell.
enum class LineKind { skipped, cut_short, entry, stamp_lost, batch, batch_done, damaged };

// What one line (without its line end) holds: `*entry` and `*name` filled
// where it is an entry, stamp-lost line or batch line; `*fault` where an
// entry is well formed but cannot be taken back.
LineKind classify(std::string_view line, bool ended, PathStyle style, JournalEntry* entry, std::string* name,
                  std::size_t* lines, const char** fault) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Blank, or the first line again: two runs that created the journal at
  // once both found it empty and both wrote it.
  if (line.empty() || line == JOURNAL_HEADER) return LineKind::skipped;
  // Without its line end, an entry may have been cut off at any byte: even one that parses is not trusted.
  if (!ended) return LineKind::cut_short;
  *fault = nullptr;
  if (parse_entry(line, entry)) {
    *fault = entry_fault(*entry, style);
    return *fault ? LineKind::damaged : LineKind::entry;
  }
  if (parse_stamp_lost(line, entry)) return LineKind::stamp_lost;
  if (parse_batch(line, name, lines)) return LineKind::batch;
  if (parse_batch_done(line, name)) return LineKind::batch_done;
  // A run ended while it wrote the line, and a later one marked it so.
  if (line.size() >= 10 && line.substr(line.size() - 10) == " cut-short") return LineKind::cut_short;
  return LineKind::damaged;
}

// Adds `bytes` before the part of a line read so far (reading backwards)
// or after it, holding no more than the longest line an entry can be.
void add_to_line(std::string_view bytes, bool before, std::string* text, bool* too_long) {
  if (*too_long) return;
  if (text->size() + bytes.size() > MOST_JOURNAL_LINE) {
    *too_long = true;
    text->clear();
    return;
  }
  text->insert(before ? 0 : text->size(), bytes);
}

}  // namespace

JournalReader::~JournalReader() {
  SystemError ignored;
  if (file_ != NO_HANDLE) fs_.close_file(file_, &ignored);
}

// Reads `size` bytes at `offset` into `block_`; fewer where the journal is
// shorter now (someone cut it): what is gone holds no line.
bool JournalReader::read_block(std::int64_t offset, std::size_t size) {
  block_.resize(size);
  for (std::size_t got = 0; got < size;) {
    SystemError error;
    std::int64_t count = fs_.read_at(file_, reinterpret_cast<std::uint8_t*>(block_.data()) + got, size - got,
                                     offset + static_cast<std::int64_t>(got), &error);
    if (count < 0) {
      failed_ = true;
      error_ = error.reason;
      return false;
    }
    if (count == 0) {
      block_.resize(got);
      break;
    }
    got += static_cast<std::size_t>(count);
  }
  return true;
}

JournalRead JournalReader::open(const std::string& path, std::string* error) {
  FileInfo info;
  SystemError failure;
  file_ = fs_.open_file(fs_.current_directory(), path, Access::read, false, &info, &failure);
  if (file_ == NO_HANDLE) {
    *error = failure.kind == ErrorKind::link ? "it is a symbolic link" : failure.reason;
    return JournalRead::unreadable;
  }
  if (info.kind != EntryKind::file) {
    *error = "it is not an ordinary file";
    return JournalRead::unreadable;
  }
  // What runs append while the undo reads is not read.
  size_ = info.size;
  if (size_ == 0) return JournalRead::ok;  // an empty journal
  std::string text;
  bool too_long = false;
  std::size_t number = 0;
  std::int64_t at = 0;
  for (; at < size_; at += static_cast<std::int64_t>(block_.size())) {
    if (!read_block(at, static_cast<std::size_t>(std::min<std::int64_t>(JOURNAL_BLOCK, size_ - at)))) {
      return *error = error_, JournalRead::unreadable;
    }
    if (block_.empty()) break;
    std::string_view rest = block_;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      add_to_line(rest.substr(0, end), false, &text, &too_long);
      if (!first_pass_line(text, too_long, true, ++number)) return JournalRead::not_a_journal;
      text.clear();
      too_long = false;
    }
    add_to_line(rest, false, &text, &too_long);
  }
  size_ = at;
  last_ended_ = text.empty() && !too_long;
  if (!last_ended_ && !first_pass_line(text, too_long, false, ++number)) return JournalRead::not_a_journal;
  if (number == 0) return JournalRead::not_a_journal;
  block_ = std::string();
  lines_ = number;
  next_number_ = number;
  read_from_ = size_ - (last_ended_ ? 1 : 0);
  return JournalRead::ok;
}

// Tells the first line a journal's, and files a later one under the damaged lines or those cut short.
bool JournalReader::first_pass_line(const std::string& text, bool too_long, bool ended, std::size_t number) {
  if (number == 1) {
    std::string_view first = text;
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    return !too_long && ended && first == JOURNAL_HEADER;
  }
  if (too_long) {
    damaged_lines_.push_back({number, "it is longer than any entry"});
    return true;
  }
  JournalEntry entry;
  std::string name;
  std::size_t lines = 0;
  const char* fault = nullptr;
  LineKind kind = classify(text, ended, style_, &entry, &name, &lines, &fault);
  if (kind == LineKind::cut_short) ++cut_short_;
  if (kind == LineKind::damaged) damaged_lines_.push_back({number, fault});
  return true;
}

// The line before those handed out so far (without its line end); false if the journal could not be read.
bool JournalReader::previous_line(std::string* text, bool* too_long) {
  text->clear();
  *too_long = false;
  for (;;) {
    std::size_t end = held_.rfind('\n');
    if (end != std::string::npos) {
      add_to_line(std::string_view(held_).substr(end + 1), true, text, too_long);
      held_.resize(end);
      return true;
    }
    add_to_line(held_, true, text, too_long);
    held_.clear();
    if (read_from_ == 0) return true;  // the first line
    std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(JOURNAL_BLOCK, read_from_));
    read_from_ -= static_cast<std::int64_t>(size);
    if (!read_block(read_from_, size)) return false;
    if (block_.size() < size) {
      // Cut shorter than where the undo is: nothing before is there to take back.
      cut_while_read_ = true;
      return true;
    }
    std::swap(held_, block_);
  }
}

bool JournalReader::next(JournalItem* item) {
  if (file_ == NO_HANDLE || failed_) return false;
  std::string text;
  bool too_long = false;
  while (next_number_ > 1) {
    std::size_t number = next_number_--;
    if (!previous_line(&text, &too_long)) return false;
    if (cut_while_read_) break;
    bool ended = number < lines_ || last_ended_;
    bool in_batch = batch_left_ > 0;
    if (in_batch) --batch_left_;
    if (too_long) continue;
    JournalEntry entry;
    std::string name;
    std::size_t lines = 0;
    const char* fault = nullptr;
    switch (classify(text, ended, style_, &entry, &name, &lines, &fault)) {
      case LineKind::entry: {
        item->stamp = in_batch && !batch_done_ ? Stamp::unsure : Stamp::set;
        // A stamp-lost line tells of the latest entry before it with the fields it names.
        auto told = std::remove_if(stamp_lost_.begin(), stamp_lost_.end(), [&](const StampLost& lost) {
          return lost.about.path == entry.path && lost.about.device == entry.device &&
                 lost.about.inode == entry.inode && lost.about.offset == entry.offset;
        });
        if (told != stamp_lost_.end()) item->stamp = Stamp::lost;
        stamp_lost_.erase(told, stamp_lost_.end());
        item->entry = std::move(entry);
        item->line = number;
        return true;
      }
      case LineKind::stamp_lost: stamp_lost_.push_back({std::move(entry), number}); break;
      case LineKind::batch:
        batch_left_ = lines;
        batch_done_ = done_batches_.erase(name) > 0;
        break;
      case LineKind::batch_done: done_batches_.insert(std::move(name)); break;
      default: break;  // told by the first pass
    }
  }
  reached_start();
  return false;
}

// Back at the first line: a stamp-lost line that no entry before it answers is damaged.
void JournalReader::reached_start() {
  next_number_ = 0;
  if (stamp_lost_.empty()) return;
  for (const StampLost& lost : stamp_lost_) damaged_lines_.push_back({lost.line, nullptr});
  stamp_lost_.clear();
  std::sort(damaged_lines_.begin(), damaged_lines_.end(),
            [](const DamagedLine& a, const DamagedLine& b) { return a.number < b.number; });
}

JournalRead read_journal(FileSystem& fs, const std::string& path, JournalContents* contents, std::string* error,
                         PathStyle style) {
  JournalReader reader(fs, style);
  JournalRead read = reader.open(path, error);
  if (read != JournalRead::ok) return read;
  std::vector<JournalItem> items;
  for (JournalItem item; reader.next(&item);) items.push_back(std::move(item));
  if (reader.failed()) return *error = reader.error(), JournalRead::unreadable;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    contents->entries.push_back(std::move(item->entry));
    contents->stamp_lost.push_back(item->stamp == Stamp::lost);
    contents->unfinished.push_back(item->stamp == Stamp::unsure);
  }
  contents->damaged_lines = reader.damaged_lines();
  contents->cut_short = reader.cut_short();
  return JournalRead::ok;
}

}  // namespace haldrix

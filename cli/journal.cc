#include "cli/journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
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
  if (!is_absolute(entry.path, style)) return "its path is not absolute";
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

// Reads a journal a line at a time, with a buffer no longer than the longest line.
class LineReader {
 public:
  LineReader(FileSystem& fs, Handle file) : fs_(fs), file_(file) {}

  enum class Got { line, too_long, end, error };

  // The next line, without its line end; `*ended` is false for a last line without one.
  Got next(std::string* line, bool* ended) {
    line->clear();
    bool too_long = false;
    for (;;) {
      if (at_ == held_.size() && !fill()) {
        if (failed_) return Got::error;
        *ended = false;
        return line->empty() && !too_long ? Got::end : too_long ? Got::too_long : Got::line;
      }
      std::size_t end = held_.find('\n', at_);
      std::size_t stop = end == std::string::npos ? held_.size() : end;
      if (!too_long && line->size() + (stop - at_) <= MOST_JOURNAL_LINE) line->append(held_, at_, stop - at_);
      else too_long = true, line->clear();
      at_ = stop;
      if (end == std::string::npos) continue;
      ++at_;
      *ended = true;
      return too_long ? Got::too_long : Got::line;
    }
  }
  const std::string& reason() const { return error_.reason; }

 private:
  bool fill() {
    held_.resize(64 * 1024);
    std::int64_t got = fs_.read_at(file_, reinterpret_cast<std::uint8_t*>(held_.data()), held_.size(), offset_, &error_);
    failed_ = got < 0;
    held_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    at_ = 0;
    offset_ += got > 0 ? got : 0;
    return got > 0;
  }

  FileSystem& fs_;
  Handle file_;
  std::string held_;
  std::size_t at_ = 0;
  std::int64_t offset_ = 0;
  bool failed_ = false;
  SystemError error_;
};

// Marks the latest entry a stamp-lost line is about; false if there is none.
bool mark_stamp_lost(const JournalEntry& about, JournalContents* contents) {
  for (std::size_t i = contents->entries.size(); i-- > 0;) {
    const JournalEntry& entry = contents->entries[i];
    if (entry.path == about.path && entry.device == about.device && entry.inode == about.inode &&
        entry.offset == about.offset) {
      contents->stamp_lost[i] = true;
      return true;
    }
  }
  return false;
}

// What the lines read so far tell of the batches: where each entry is, and
// the entries of each batch not yet told done.
struct Batches {
  std::vector<std::size_t> entry_lines;  // the line number of each entry
  std::map<std::string, std::pair<std::size_t, std::size_t>> open;  // a batch's first and last entry, plus one
};

// Marks the entries of the lines before a batch's line as that batch's, unfinished until it is told done.
void open_batch(const std::string& name, std::size_t lines, std::size_t number, Batches* batches,
                JournalContents* contents) {
  const std::vector<std::size_t>& at = batches->entry_lines;
  std::size_t first = at.size();
  while (first > 0 && at[first - 1] + lines >= number) --first;
  for (std::size_t i = first; i < at.size(); ++i) contents->unfinished[i] = true;
  batches->open[name] = {first, at.size()};
}

// Files one line of a journal under what it holds.
void take_line(std::string_view line, bool ended, std::size_t number, JournalContents* contents, Batches* batches) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Blank, or the first line again: two runs that created the journal at
  // once both found it empty and both wrote it.
  if (line.empty() || line == JOURNAL_HEADER) return;
  // Without its line end, an entry may have been cut off at any byte: even one that parses is not trusted.
  if (!ended) {
    ++contents->cut_short;
    return;
  }
  JournalEntry entry;
  std::string name;
  std::size_t lines = 0;
  bool marked_cut = line.size() >= 10 && line.substr(line.size() - 10) == " cut-short";
  if (parse_entry(line, &entry)) {
    if (const char* fault = entry_fault(entry)) return contents->damaged_lines.push_back({number, fault});
    contents->entries.push_back(std::move(entry));
    contents->stamp_lost.push_back(false);
    contents->unfinished.push_back(false);
    batches->entry_lines.push_back(number);
  } else if (parse_stamp_lost(line, &entry) && mark_stamp_lost(entry, contents)) {
    return;
  } else if (parse_batch(line, &name, &lines)) {
    open_batch(name, lines, number, batches, contents);
  } else if (parse_batch_done(line, &name)) {
    auto batch = batches->open.find(name);
    if (batch == batches->open.end()) return;  // no batch of that name before it: nothing to tell done
    for (std::size_t i = batch->second.first; i < batch->second.second; ++i) contents->unfinished[i] = false;
    batches->open.erase(batch);
  } else if (marked_cut) {
    ++contents->cut_short;  // a run ended while it wrote the entry
  } else {
    contents->damaged_lines.push_back({number, nullptr});
  }
}

}  // namespace

JournalRead read_journal(FileSystem& fs, const std::string& path, JournalContents* contents, std::string* error) {
  FileInfo info;
  SystemError failure;
  Handle file = fs.open_file(fs.current_directory(), path, Access::read, false, &info, &failure);
  if (file == NO_HANDLE) {
    *error = failure.kind == ErrorKind::link ? "it is a symbolic link" : failure.reason;
    return JournalRead::unreadable;
  }
  struct Closer {
    FileSystem& fs;
    Handle file;
    ~Closer() {
      SystemError ignored;
      fs.close_file(file, &ignored);
    }
  } closer{fs, file};
  if (info.kind != EntryKind::file) {
    *error = "it is not an ordinary file";
    return JournalRead::unreadable;
  }
  if (info.size == 0) return JournalRead::ok;  // an empty journal
  LineReader reader(fs, file);
  std::string line;
  bool ended = false;
  LineReader::Got got = reader.next(&line, &ended);
  if (got == LineReader::Got::error) return *error = reader.reason(), JournalRead::unreadable;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (got != LineReader::Got::line || !ended || line != JOURNAL_HEADER) return JournalRead::not_a_journal;
  Batches batches;
  for (std::size_t number = 2;; ++number) {
    got = reader.next(&line, &ended);
    if (got == LineReader::Got::end) return JournalRead::ok;
    if (got == LineReader::Got::error) return *error = reader.reason(), JournalRead::unreadable;
    if (got == LineReader::Got::too_long) contents->damaged_lines.push_back({number, "it is longer than any entry"});
    else take_line(line, ended, number, contents, &batches);
  }
}

}  // namespace haldrix

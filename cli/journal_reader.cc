#include "cli/journal_reader.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace haldrix {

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
  if (line.empty() || is_journal_header(line)) return LineKind::skipped;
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
  const std::string_view mark(CUT_SHORT_MARK, sizeof CUT_SHORT_MARK - 2);  // without its line end
  if (line.size() >= mark.size() && line.substr(line.size() - mark.size()) == mark) return LineKind::cut_short;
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

// Reads `size` bytes at `offset` into `*block`; fewer where the file is
// shorter now (someone cut it): what is gone holds no line.
bool read_block(FileSystem& fs, Handle file, std::int64_t offset, std::size_t size, std::string* block,
                SystemError* error) {
  block->resize(size);
  for (std::size_t got = 0; got < size;) {
    std::int64_t count = fs.read_at(file, reinterpret_cast<std::uint8_t*>(block->data()) + got, size - got,
                                    offset + static_cast<std::int64_t>(got), error);
    if (count < 0) return false;
    if (count == 0) {
      block->resize(got);
      break;
    }
    got += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace


void LinesBack::start(FileSystem& fs, Handle file, std::int64_t end) {
  fs_ = &fs;
  file_ = file;
  read_from_ = end;
  held_.clear();
  cut_ = false;
}

bool LinesBack::previous(std::string* text, bool* too_long, SystemError* error) {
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
    if (!read_block(*fs_, file_, read_from_, size, &block_, error)) return false;
    if (block_.size() < size) {
      // Cut shorter than where the undo is: nothing before is there to take back.
      cut_ = true;
      return true;
    }
    std::swap(held_, block_);
  }
}

JournalReader::~JournalReader() {
  SystemError ignored;
  if (file_ != NO_HANDLE) fs_.close_file(file_, &ignored);
}

bool JournalReader::fail(const SystemError& error) {
  failed_ = true;
  error_ = error.reason;
  return false;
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
  const std::int64_t size = info.size;
  if (size == 0) return JournalRead::ok;  // an empty journal
  std::string text, block;
  bool too_long = false;
  std::size_t number = 0;
  std::int64_t at = 0;
  for (; at < size; at += static_cast<std::int64_t>(block.size())) {
    if (!read_block(fs_, file_, at, static_cast<std::size_t>(std::min<std::int64_t>(JOURNAL_BLOCK, size - at)), &block,
                    &failure)) {
      fail(failure);
      return *error = error_, JournalRead::unreadable;
    }
    if (block.empty()) break;
    std::string_view rest = block;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      add_to_line(rest.substr(0, end), false, &text, &too_long);
      if (!first_pass_line(text, too_long, true, ++number)) return JournalRead::not_a_journal;
      text.clear();
      too_long = false;
    }
    add_to_line(rest, false, &text, &too_long);
  }
  last_ended_ = text.empty() && !too_long;
  if (!last_ended_ && !first_pass_line(text, too_long, false, ++number)) return JournalRead::not_a_journal;
  if (number == 0) return JournalRead::not_a_journal;
  lines_ = number;
  next_number_ = number;
  back_.start(fs_, file_, at - (last_ended_ ? 1 : 0));
  return JournalRead::ok;
}

// Tells the first line a journal's, and files a later one under the damaged lines or those cut short.
bool JournalReader::first_pass_line(const std::string& text, bool too_long, bool ended, std::size_t number) {
  if (number == 1) {
    std::string_view first = text;
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    return !too_long && ended && is_journal_header(first);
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

bool JournalReader::next(JournalItem* item) {
  if (file_ == NO_HANDLE || failed_) return false;
  std::string text;
  bool too_long = false;
  while (next_number_ > 1) {
    std::size_t number = next_number_--;
    SystemError failure;
    if (!back_.previous(&text, &too_long, &failure)) return fail(failure);
    if (back_.cut()) break;
    bool ended = number < lines_ || last_ended_;
    bool in_batch = batch_.left > 0;
    if (in_batch) --batch_.left;
    if (too_long) continue;
    JournalEntry entry;
    std::string name;
    std::size_t lines = 0;
    const char* fault = nullptr;
    switch (classify(text, ended, style_, &entry, &name, &lines, &fault)) {
      case LineKind::entry: {
        item->stamp = in_batch && !batch_.done ? Stamp::unsure : Stamp::set;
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
        batch_.left = lines;
        batch_.done = done_batches_.erase(name) > 0;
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

}  // namespace haldrix

#include "cli/journal.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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
         entry->size >= entry->offset + static_cast<std::int64_t>(HEADER_RECORD_LENGTH) &&
         parse_hex(old_bytes, entry->old_bytes, HEADER_RECORD_LENGTH) &&
         parse_hex(new_bytes, entry->new_bytes, HEADER_RECORD_LENGTH);
}

JournalWriter::~JournalWriter() {
  if (file_) std::fclose(file_);
}

JournalWriter::Opened JournalWriter::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "a+b");
  if (file_ == nullptr) {
    error_ = std::strerror(errno);
    return Opened::failed;
  }
  // What is there already: nothing, or a journal.
  char first[sizeof JOURNAL_HEADER + 1] = {};
  std::size_t got = std::fread(first, 1, sizeof first - 1, file_);
  if (got > 0 && (got < sizeof JOURNAL_HEADER || std::memcmp(first, JOURNAL_HEADER, sizeof JOURNAL_HEADER - 1) != 0 ||
                  (first[sizeof JOURNAL_HEADER - 1] != '\n' && first[sizeof JOURNAL_HEADER - 1] != '\r'))) {
    return Opened::not_a_journal;
  }
  bool ends_a_line = true;
  if (got > 0 && std::fseek(file_, -1, SEEK_END) == 0) ends_a_line = std::fgetc(file_) == '\n';
  std::fseek(file_, 0, SEEK_END);
  std::string start = got == 0 ? std::string(JOURNAL_HEADER) + "\n" : ends_a_line ? "" : "\n";
  if (!start.empty() && (std::fwrite(start.data(), 1, start.size(), file_) != start.size() || std::fflush(file_) != 0)) {
    error_ = std::strerror(errno);
    return Opened::failed;
  }
  return Opened::ok;
}

bool JournalWriter::append(const JournalEntry& entry) {
  if (failed_ || file_ == nullptr) return false;
  std::string line = format_entry(entry);
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    error_ = std::strerror(errno);
    failed_ = true;
  }
  return !failed_;
}

bool JournalWriter::sync() {
  if (file_ == nullptr) return false;
  if (std::fflush(file_) != 0) return false;
#ifdef _WIN32
  bool synced = ::_commit(::_fileno(file_)) == 0;
#else
  bool synced = ::fsync(::fileno(file_)) == 0;
#endif
  if (!synced) error_ = std::strerror(errno);
  return synced;
}

JournalRead read_journal(const std::string& path, JournalContents* contents, std::string* error) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = std::strerror(errno);
    return JournalRead::unreadable;
  }
  std::string text;
  char block[64 * 1024];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, got);
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    *error = "read error";
    return JournalRead::unreadable;
  }
  std::string_view rest = text;
  std::size_t end = rest.find('\n');
  std::string_view first = rest.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (end == std::string_view::npos || first != JOURNAL_HEADER) return JournalRead::not_a_journal;
  rest.remove_prefix(end + 1);
  for (std::size_t number = 2; !rest.empty(); ++number) {
    end = rest.find('\n');
    if (end == std::string_view::npos) {
      contents->last_cut_short = true;  // no line end: the run ended while it was written
      break;
    }
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    JournalEntry entry;
    if (parse_entry(line, &entry)) contents->entries.push_back(std::move(entry));
    else contents->damaged_lines.push_back(number);
  }
  return JournalRead::ok;
}

}  // namespace haldrix

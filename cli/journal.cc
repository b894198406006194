/*
 * Turns journal records into single lines of text and back. Each line is a word naming its kind,
 * then "key=value" fields in a fixed order, then "end"; the parsers take the fields off the front
 * in that same order, so a format function and its parser must change together. A line cut short
 * lacks its "end" and is refused. Parsing checks form only: whether an entry makes sense is left
 * to entry_fault(), which a caller runs on the parsed entry.
 */
#include "cli/journal.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace haldrix {

namespace {

const char HEX[] = "0123456789abcdef";

// Takes both cases, though HEX writes lower case only; -1 marks a character that is no hex digit.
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

// Bytes before a bad digit are already stored when this returns false, so the output counts only
// on true.
bool parse_hex(std::string_view text, std::uint8_t* bytes, std::size_t size) {
  // The exact length keeps both the reads from the text and the writes to the array in bounds.
  if (text.size() != size * 2) return false;
  for (std::size_t i = 0; i < size; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// The whole text must be one number that fits the type: "12x", an empty text, a leading blank or
// plus sign and an overflow all fail, and so does a minus sign for an unsigned type.
template <typename Number>
bool parse_number(std::string_view text, Number* number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Takes the next field, "key=value", off the front of `line`; false if it is not there.
bool take_field(std::string_view* line, std::string_view key, std::string_view* value) {
  // A field counts only with the blank after it, so a value cut off at the end of the line is
  // never taken for a whole one.
  std::size_t end = line->find(' ');
  if (end == std::string_view::npos) return false;
  std::string_view field = line->substr(0, end);
  // The length test comes first, as it makes field[key.size()] a valid index. An empty value
  // passes here and is left to the caller to judge.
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
    // A plain char may be negative, and shifting it would give an index outside HEX.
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
      // A byte that escape_path() would have written as "%HH" is refused when it stands bare, such
      // as a blank.
      if (!kept_as_it_is(text[i])) return false;
      *path += text[i];
      continue;
    }
    // Both digits must be there: "%41" at the start of a text of three passes, as 2 < 3, and gives
    // "A"; "%4" fails.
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
  // Room enough for the widest values: 37 characters of names and signs and at most 110 of digits,
  // with the closing NUL.
  char numbers[200];
  // The nanoseconds are padded to nine digits, so 5 is written as 000000005; parse_entry() insists
  // on that width.
  std::snprintf(numbers, sizeof numbers, " size=%lld mtime=%lld.%09u device=%llu inode=%llu offset=%lld",
                static_cast<long long>(entry.size), static_cast<long long>(entry.mtime_seconds),
                static_cast<unsigned>(entry.mtime_nanoseconds), static_cast<unsigned long long>(entry.device),
                static_cast<unsigned long long>(entry.inode), static_cast<long long>(entry.offset));
  std::string line = "upgrade path=" + escape_path(entry.path) + numbers + " old=";
  append_hex(entry.old_bytes, HEADER_RECORD_LENGTH, &line);
  line += " new=";
  append_hex(entry.new_bytes, HEADER_RECORD_LENGTH, &line);
  // Sixteen hex digits and the closing NUL.
  char rest[17] = "none";
  if (entry.has_rest) std::snprintf(rest, sizeof rest, "%016llx", static_cast<unsigned long long>(entry.rest));
  line += std::string(" rest=") + rest + (entry.identity_lasts ? " identity=lasting" : " identity=per-mount");
  line += " end\n";
  return line;
}

// Fields are filled in as they are read, so after false the entry may hold part of the line.
bool parse_entry(std::string_view line, JournalEntry* entry) {
  const std::string_view start = "upgrade ";
  if (line.substr(0, start.size()) != start) return false;
  line.remove_prefix(start.size());
  std::string_view path, size, mtime, device, inode, offset, old_bytes, new_bytes, rest, identity;
  if (!take_field(&line, "path", &path) || !take_field(&line, "size", &size) ||
      !take_field(&line, "mtime", &mtime) || !take_field(&line, "device", &device) ||
      !take_field(&line, "inode", &inode) || !take_field(&line, "offset", &offset) ||
      !take_field(&line, "old", &old_bytes) || !take_field(&line, "new", &new_bytes)) {
    return false;
  }
  // Version 2 goes on with the rest's digest and how far the identity lasts; version 1 ends here.
  entry->has_rest = false;
  // Set even when the line does not tell them, so that an entry used again keeps nothing of the
  // line before.
  entry->rest = 0;
  entry->identity_lasts = true;
  if (line != "end") {
    if (!take_field(&line, "rest", &rest) || !take_field(&line, "identity", &identity) || line != "end") return false;
    if (rest != "none") {
      auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), entry->rest, 16);
      // All 16 digits are required, leading zeros included, as format_entry() writes them.
      if (rest.size() != 16 || error != std::errc() || end != rest.data() + rest.size()) return false;
      entry->has_rest = true;
    }
    if (identity != "lasting" && identity != "per-mount") return false;
    entry->identity_lasts = identity == "lasting";
  }
  // The search for the dot must be tested before its position is used below. Nine digits must
  // follow it, or "1.5" would read as 5 nanoseconds instead of half a second.
  std::size_t dot = mtime.find('.');
  return unescape_path(path, &entry->path) && !entry->path.empty() && parse_number(size, &entry->size) &&
         dot != std::string_view::npos && mtime.size() - dot - 1 == 9 &&
         parse_number(mtime.substr(0, dot), &entry->mtime_seconds) &&
         parse_number(mtime.substr(dot + 1), &entry->mtime_nanoseconds) && parse_number(device, &entry->device) &&
         parse_number(inode, &entry->inode) && parse_number(offset, &entry->offset) && parse_hex(old_bytes, entry->old_bytes, HEADER_RECORD_LENGTH) &&
         parse_hex(new_bytes, entry->new_bytes, HEADER_RECORD_LENGTH);
}

// The checks run in order and the first that fails gives the reason, so a path fault hides a fault
// in the numbers.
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
  // The size is checked before the record length is taken from it, and the offset is compared with
  // the difference, as a sum could overflow. With a record of 101 bytes, a file of 200 allows
  // offsets 0 to 99.
  if (entry.offset < 0 || entry.size < static_cast<std::int64_t>(HEADER_RECORD_LENGTH) ||
      entry.offset > entry.size - static_cast<std::int64_t>(HEADER_RECORD_LENGTH)) {
    return "its offset lies outside the file";
  }
  // The upgrade is worked out again from the old bytes, and must succeed and match byte for byte.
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

}  // namespace

std::string format_stamp_lost(const JournalEntry& entry) { return "stamp-lost " + identity_fields(entry) + " end\n"; }

// Fills only path, device, inode and offset; the entry's other fields keep what they held.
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
  // At least 18 characters are 16 digits, the dot and one digit more; 40 leaves room for 23 digits
  // after the dot. A name without a dot gives npos, which fails the same test.
  std::size_t dot = name.find('.');
  if (dot != 16 || name.size() < 18 || name.size() > 40) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only lower-case hex digits fit before the dot, so that a run's name has one spelling.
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
  // A batch of no lines is refused. `lines` may have been changed by then, while the name is set
  // only on success.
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

}  // namespace haldrix

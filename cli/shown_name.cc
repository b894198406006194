#include "cli/shown_name.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cli/name_match.h"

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

// True if `text` holds a path separator of either system: one search for
// each (find_first_of() would search the pair once for every byte).
bool holds_separator(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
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

constexpr std::uint64_t ONES = 0x0101010101010101, HIGH = 0x8080808080808080;

// The high bit of each of the eight bytes of `word` that is not printable
// ASCII (0x20 to 0x7E). Each byte's low seven bits plus a constant below
// 0x80 carry into its own high bit only, so the bytes never mix, in
// whatever order the word holds them.
std::uint64_t not_printable(std::uint64_t word) {
  std::uint64_t low = word & ~HIGH;
  std::uint64_t control = ~(low + 0x60 * ONES) | (low + 0x01 * ONES);  // below 0x20, or 0x7F
  return (word | control) & HIGH;
}

// The high bit of each byte of `word` that is `byte`.
std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) {
  std::uint64_t x = word ^ (ONES * byte);  // 0 where equal
  return ~(((x & ~HIGH) + ~HIGH) | x) & HIGH;
}

// Appends `text` as shown, eight bytes at a time, if it is printable ASCII
// only (and, with `name_only`, holds no separator), as nearly every name
// is; false, with nothing appended, if it is not, or shorter than eight
// bytes. Byte by byte, a name costs several times as much.
bool append_plain(std::string_view text, std::string* out, bool keep_case, bool name_only = false) {
  std::size_t size = text.size();
  if (size < 8) return false;
  std::size_t start = out->size();
  out->append(text);
  char* shown = out->data() + start;
  // The last word ends with the text, over the one before it where the
  // size is no multiple of eight: a byte upper-cased twice is the same.
  for (std::size_t at = 0;; at = std::min(at + 8, size - 8)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    std::uint64_t special = not_printable(word);
    if (name_only) special |= bytes_equal(word, '/') | bytes_equal(word, '\\');
    if (special != 0) {
      out->resize(start);
      return false;
    }
    if (!keep_case) {
      word = name_match_detail::fold_eight(word);
      std::memcpy(shown + at, &word, 8);
    }
    if (at == size - 8) return true;
  }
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

void append_shown_path(std::string_view path, std::string* out, bool keep_case, PathStyle style) {
  if (shows_surrogates(path, style)) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (surrogate_at(path, i)) *out += REPLACEMENT, i += 2;
      else append_shown(keep_case ? path[i] : upper(path[i]), out);
    }
    return;
  }
  if (append_plain(path, out, keep_case)) return;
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
  if (!folder_.empty() && path.starts_with(folder_)) {
    // A plain name in the folder shown last, as nearly always: the folder's
    // shown form as it was, and the name's made eight bytes at a time.
    std::size_t start = out->size();
    *out += shown_;
    if (append_plain(path.substr(folder_.size()), out, keep_case_, true)) return;
    out->resize(start);
  }
  if (folder_.empty() || path.size() < folder_.size() || path.compare(0, folder_.size(), folder_) != 0) {
    std::size_t cut = path.find_last_of("/\\");
    folder_.assign(path.substr(0, cut == std::string_view::npos ? 0 : cut + 1));
    shown_.clear();
    append_shown_path(folder_, &shown_, keep_case_);
  } else if (holds_separator(path.substr(folder_.size()))) {
    // A folder below the one shown last, as a recursive search goes down:
    // only its own part is made, not the whole path again at every level.
    std::size_t end = path.find_last_of("/\\") + 1;
    append_shown_path(path.substr(folder_.size(), end - folder_.size()), &shown_, keep_case_);
    folder_.assign(path.substr(0, end));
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

}  // namespace haldrix

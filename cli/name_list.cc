#include "cli/name_list.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cli/platform.h"

namespace haldrix {

// Reads what has arrived of the list, as UTF-8 text to split; false at its end.
bool NameList::fill() {
  text_.clear();
  at_ = 0;
  // A read may bring no more than a part of a byte-order mark or of a code unit.
  while (text_.empty() && !ended_) {
    std::size_t got = 0;
    if (before_read_) before_read_();
    ListRead read = read_list(in_, block_.data() + carried_, block_size_, &got, &reason_);
    ended_ = read != ListRead::some;
    interrupted_ = read == ListRead::interrupted;
    failed_ = read == ListRead::failed;
    decode(carried_ + got, read == ListRead::end);
  }
  return !text_.empty();
}

// Turns the `size` bytes of the block into text; keeps back what a later
// read completes, and at the end of the list turns even that into text.
void NameList::decode(std::size_t size, bool at_end) {
  std::size_t from = 0;
  if (encoding_ == Encoding::unknown) {
    from = take_byte_order_mark(size, at_end);
    if (encoding_ == Encoding::unknown) {
      carried_ = size;
      return;
    }
  }
  carried_ = 0;
  if (encoding_ == Encoding::bytes) {
    text_.append(block_.data() + from, size - from);
    return;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(block_.data());
  bool big_endian = encoding_ == Encoding::utf16be;
  for (; from + 2 <= size; from += 2) {
    unsigned first = bytes[from], second = bytes[from + 1];
    append_unit(static_cast<std::uint16_t>(big_endian ? first << 8 | second : second << 8 | first));
  }
  if (from < size) {
    block_[0] = block_[from];
    carried_ = 1;
  }
  if (!at_end) return;
  // A list that ends after a high surrogate, or inside a code unit.
  if (high_surrogate_ != 0) append_lone_surrogate(std::exchange(high_surrogate_, 0));
  if (carried_ != 0) append_code_point(0xFFFD);
  carried_ = 0;
}

// Tells the list's encoding from a byte-order mark at its start, and
// returns the mark's length; a list without one is bytes, as names are.
// The encoding stays unknown while what was read may yet begin a mark.
std::size_t NameList::take_byte_order_mark(std::size_t size, bool at_end) {
  struct Mark {
    const char* bytes;
    std::size_t length;
    Encoding encoding;
  };
  static constexpr Mark MARKS[] = {
      {"\xEF\xBB\xBF", 3, Encoding::bytes}, {"\xFF\xFE", 2, Encoding::utf16le}, {"\xFE\xFF", 2, Encoding::utf16be}};
  for (const Mark& mark : MARKS) {
    std::size_t common = std::min(size, mark.length);
    if (std::memcmp(block_.data(), mark.bytes, common) != 0) continue;
    if (common == mark.length) {
      encoding_ = mark.encoding;
      return mark.length;
    }
    if (!at_end) return 0;
  }
  if (size < 2 && !at_end) return 0;  // too little yet to tell UTF-16 by its NUL bytes
  encoding_ = utf16_without_mark(size);
  if (encoding_ != Encoding::bytes && separator_ == '\0') {
    // NUL-separated, these NUL bytes would be halves of characters: one-letter names.
    utf16_lines_ = ended_ = true;
    return size;
  }
  return 0;
}

// Tells a UTF-16 list of lines that has no byte-order mark (as `cmd /u`
// writes one) by what it starts with, the `size` bytes read first: most of
// its characters are ASCII, each a byte and a NUL byte on the same side,
// no code unit has a NUL byte on the other side, and a line end is among
// them. A list of names in bytes has no NUL byte but between names, and so
// never reads so unless its names are one byte each, one of them a line end.
NameList::Encoding NameList::utf16_without_mark(std::size_t size) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(block_.data());
  std::size_t units = 0, low_ascii = 0, high_ascii = 0;
  bool low_nul = false, high_nul = false, low_line_end = false, high_line_end = false;
  for (std::size_t at = 0; at + 2 <= size; at += 2, ++units) {
    unsigned first = bytes[at], second = bytes[at + 1];
    low_ascii += first != 0 && second == 0;    // little-endian ASCII
    high_ascii += first == 0 && second != 0;   // big-endian ASCII
    low_nul = low_nul || first == 0;
    high_nul = high_nul || second == 0;
    low_line_end = low_line_end || (first == '\n' && second == 0);
    high_line_end = high_line_end || (first == 0 && second == '\n');
  }
  if (units == 0) return Encoding::bytes;
  if (!low_nul && low_line_end && low_ascii * 4 >= units * 3) return Encoding::utf16le;
  if (!high_nul && high_line_end && high_ascii * 4 >= units * 3) return Encoding::utf16be;
  return Encoding::bytes;
}

// Appends one UTF-16 code unit, pairing surrogates.
void NameList::append_unit(std::uint16_t unit) {
  bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_surrogate_ != 0 && low) {
    append_code_point(0x10000 + ((high_surrogate_ - 0xD800u) << 10) + (unit - 0xDC00u));
    high_surrogate_ = 0;
    return;
  }
  if (high_surrogate_ != 0) append_lone_surrogate(std::exchange(high_surrogate_, 0));
  if (unit >= 0xD800 && unit <= 0xDBFF) high_surrogate_ = unit;
  else if (low) append_lone_surrogate(unit);
  else append_code_point(unit);
}

void NameList::append_lone_surrogate(std::uint16_t unit) {
  append_code_point(lone_ == LoneSurrogate::wtf8 ? unit : 0xFFFD);
}

// Appends a code point as UTF-8 (a surrogate as WTF-8 has it).
void NameList::append_code_point(std::uint32_t c) {
  if (c < 0x80) {
    text_ += static_cast<char>(c);
    return;
  }
  char bytes[4];
  std::size_t length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  for (std::size_t i = length - 1; i > 0; --i, c >>= 6) bytes[i] = static_cast<char>(0x80 | (c & 0x3F));
  static constexpr unsigned char LEAD[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes[0] = static_cast<char>(LEAD[length] | c);
  text_.append(bytes, length);
}

bool NameList::next(std::string* name) {
  name->clear();
  for (;;) {
    if (at_ == text_.size() && !fill()) break;
    const char* start = text_.data() + at_;
    std::size_t rest = text_.size() - at_;
    const void* end = std::memchr(start, separator_, rest);
    std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - start) : rest;
    if (separator_ == '\n' && std::memchr(start, '\0', length) != nullptr) {
      holds_nul_ = ended_ = true;
      text_.clear();
      at_ = 0;
      return false;
    }
    name->append(start, length);
    at_ += length;
    if (!end) continue;
    ++at_;  // past the separator
    if (separator_ == '\n' && !name->empty() && name->back() == '\r') name->pop_back();
    if (!name->empty()) return true;
  }
  // The last name may lack its separator; one cut short by a failure or an interrupt is no name.
  if (separator_ == '\n' && !name->empty() && name->back() == '\r') name->pop_back();
  return !name->empty() && !failed_ && !interrupted_;
}

}  // namespace haldrix

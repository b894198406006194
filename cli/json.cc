/*
 * Checks UTF-8 one sequence at a time and appends JSON pieces to a string the caller owns. The
 * validity check and the escaping for display both walk the text by the same sequence decoder,
 * whose 0 means that no valid sequence starts there. A path goes out as text only once all of it
 * has passed the check, otherwise as base64.
 */
#include "cli/json.h"

namespace haldrix {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads from 0xF5 up would pass U+10FFFF, so
  // they get 0, as a stray continuation byte does.
  std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(1);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // a surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
  return length;
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string utf8_or_escaped(std::string_view text) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length > 0) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    // Only one byte is given up, so that a valid sequence right after it is still found: E2 41
    // becomes "\xE2A".
    unsigned char byte = static_cast<unsigned char>(text[0]);
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
    text.remove_prefix(1);
  }
  return out;
}

void append_json_string(std::string_view text, std::string* out) {
  static const char HEX[] = "0123456789abcdef";
  *out += '"';
  // Bytes from 0x80 up are copied as they are, so the output is valid only if `text` was.
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\r') {
      *out += "\\r";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      *out += "\\u00";
      *out += HEX[byte >> 4];
      *out += HEX[byte & 0xF];
    } else {
      *out += c;
    }
  }
  *out += '"';
}

std::string base64(std::string_view bytes) {
  static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes count as zero bits: the lone byte 0x4D gives 0x4D0000, digits 19 and 16, then
    // padding: "TQ==".
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    out += DIGITS[value >> 18 & 63];
    out += DIGITS[value >> 12 & 63];
    out += i + 1 < bytes.size() ? DIGITS[value >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? DIGITS[value & 63] : '=';
  }
  return out;
}

void append_json_path(std::string_view path, std::string* out) {
  if (is_utf8(path)) {
    *out += "{\"text\":";
    append_json_string(path, out);
  } else {
    *out += "{\"bytes\":";
    append_json_string(base64(path), out);
  }
  *out += '}';
}

}  // namespace haldrix

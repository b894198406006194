// The little JSON the report writes: strings, paths as text or as base64 bytes.
#ifndef HALDRIX_CLI_JSON_H_
#define HALDRIX_CLI_JSON_H_

#include <string>
#include <string_view>

namespace haldrix {

/// The length of the valid UTF-8 sequence at the start of `text`, or 0 if
/// none starts there (a stray byte, an overlong form, a surrogate, or a
/// code point past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text);

/// True if `text` is valid UTF-8.
bool is_utf8(std::string_view text);

/// `text` with every byte that is not part of valid UTF-8 shown as "\xHH".
std::string utf8_or_escaped(std::string_view text);

/// Appends valid UTF-8 `text` as a JSON string, quotes and all.
void append_json_string(std::string_view text, std::string* out);

/// Standard base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

/// Appends a path as {"text":"..."} where it is valid UTF-8, else as
/// {"bytes":"..."}, the base64 of its bytes, so that every byte is kept.
void append_json_path(std::string_view path, std::string* out);

}  // namespace haldrix

#endif  // HALDRIX_CLI_JSON_H_

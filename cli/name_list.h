// A list of file names read as it goes, one a line or NUL-separated.
#ifndef HALDRIX_CLI_NAME_LIST_H_
#define HALDRIX_CLI_NAME_LIST_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace haldrix {

/// What a lone surrogate in a UTF-16 list becomes: U+FFFD, or the three
/// bytes of WTF-8, in which names are kept on Windows, so that a name that
/// is not valid UTF-16 still reaches its file there.
enum class LoneSurrogate : unsigned char { replace, wtf8 };
#ifdef _WIN32
inline constexpr LoneSurrogate NATIVE_LONE_SURROGATE = LoneSurrogate::wtf8;
#else
inline constexpr LoneSurrogate NATIVE_LONE_SURROGATE = LoneSurrogate::replace;
#endif

/// Reads names from an open stream one at a time, so that a list of any
/// length costs one block of memory. Names end at a line end (a CR before
/// the LF is dropped) or, for NUL-separated lists, at a NUL; empty names
/// are passed over. Each read takes what has arrived (read_list()), so a
/// name that comes through a pipe is there as soon as its line ends. A list
/// that starts with a UTF-16 byte-order mark (as PowerShell writes) is read
/// as UTF-16 and its names turned into UTF-8; a UTF-8 one is passed over.
/// A list of lines without a mark whose first block reads as UTF-16 (as
/// `cmd /u` writes it) is read as UTF-16 too; a NUL-separated one that
/// reads so is refused (utf16_lines()).
class NameList {
 public:
  /// How much is read at a time.
  static constexpr std::size_t BLOCK_SIZE = 64 * 1024;

  NameList(std::FILE* in, bool nul_separated, std::size_t block_size = BLOCK_SIZE,
           LoneSurrogate lone = NATIVE_LONE_SURROGATE)
      : in_(in), separator_(nul_separated ? '\0' : '\n'), lone_(lone), block_size_(block_size),
        block_(block_size + 4) {}

  /// Runs `hand_over` before each read, which may wait for more of the list
  /// to arrive: the run then reports (and flushes) what it has done so far.
  void before_each_read(std::function<void()> hand_over) { before_read_ = std::move(hand_over); }

  /// The next name; false at the end of the list, when it cannot be read,
  /// or once an interrupt has come while it waited.
  bool next(std::string* name);
  /// True if reading the list failed before its end.
  bool failed() const { return failed_; }
  /// True if a list of lines held a NUL byte: the list was read no further,
  /// and the name that held it was not taken. (Only a list read with
  /// --null has NUL bytes; a name never does.)
  bool holds_nul() const { return holds_nul_; }
  /// True if a NUL-separated list was UTF-16 text without a byte-order
  /// mark, one name a line: it was not read, as its NUL bytes are halves
  /// of its characters, not ends of names.
  bool utf16_lines() const { return utf16_lines_; }
  /// Why reading the list failed, in the system's words.
  const std::string& reason() const { return reason_; }

 private:
  enum class Encoding : unsigned char { unknown, bytes, utf16le, utf16be };

  bool fill();
  void decode(std::size_t size, bool at_end);
  std::size_t take_byte_order_mark(std::size_t size, bool at_end);
  Encoding utf16_without_mark(std::size_t size) const;
  void append_unit(std::uint16_t unit);
  void append_lone_surrogate(std::uint16_t unit);
  void append_code_point(std::uint32_t code_point);

  std::FILE* in_;
  char separator_;
  LoneSurrogate lone_;
  std::size_t block_size_;
  // What was read; it starts with what the read before left of a
  // byte-order mark or of a UTF-16 code unit (`carried_` bytes).
  std::vector<char> block_;
  std::size_t carried_ = 0;
  Encoding encoding_ = Encoding::unknown;
  std::uint16_t high_surrogate_ = 0;  // one whose low surrogate is still to come
  // What was read, as UTF-8, to split into names.
  std::string text_;
  std::size_t at_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool interrupted_ = false;
  bool holds_nul_ = false;
  bool utf16_lines_ = false;
  std::string reason_;
  std::function<void()> before_read_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_NAME_LIST_H_

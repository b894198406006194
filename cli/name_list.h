// A list of file names read as it goes, one a line or NUL-separated.
#ifndef HALDRIX_CLI_NAME_LIST_H_
#define HALDRIX_CLI_NAME_LIST_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace haldrix {

/// Reads names from an open stream one at a time, so that a list of any
/// length costs one block of memory. Names end at a line end (a CR before
/// the LF is dropped) or, for NUL-separated lists, at a NUL; empty names
/// are passed over. Each read takes what has arrived (read_list()), so a
/// name that comes through a pipe is there as soon as its line ends.
class NameList {
 public:
  /// How much is read at a time.
  static constexpr std::size_t BLOCK_SIZE = 64 * 1024;

  NameList(std::FILE* in, bool nul_separated, std::size_t block_size = BLOCK_SIZE)
      : in_(in), separator_(nul_separated ? '\0' : '\n'), block_(block_size) {}

  /// The next name; false at the end of the list, when it cannot be read,
  /// or once an interrupt has come while it waited.
  bool next(std::string* name);
  /// True if reading the list failed before its end.
  bool failed() const { return failed_; }
  /// True if a list of lines held a NUL byte: the list was read no further,
  /// and the name that held it was not taken. (Only a list read with
  /// --null has NUL bytes; a name never does.)
  bool holds_nul() const { return holds_nul_; }
  /// Why reading the list failed, in the system's words.
  const std::string& reason() const { return reason_; }

 private:
  // Reads the next bytes that have arrived into the block; false at the end of the list.
  bool fill();

  std::FILE* in_;
  char separator_;
  std::vector<char> block_;
  std::size_t at_ = 0;
  std::size_t held_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool interrupted_ = false;
  bool holds_nul_ = false;
  std::string reason_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_NAME_LIST_H_

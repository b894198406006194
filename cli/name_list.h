// A list of file names read as it goes, one a line or NUL-separated.
#ifndef HALDRIX_CLI_NAME_LIST_H_
#define HALDRIX_CLI_NAME_LIST_H_

#include <cstdio>
#include <string>

namespace haldrix {

/// Reads names from an open stream one at a time, so that a list of any
/// length costs one block of memory. Names end at a line end (a CR before
/// the LF is dropped) or, for NUL-separated lists, at a NUL; empty names
/// are passed over.
class NameList {
 public:
  NameList(std::FILE* in, bool nul_separated) : in_(in), separator_(nul_separated ? '\0' : '\n') {}

  /// The next name; false at the end of the list or when it cannot be read.
  bool next(std::string* name);
  /// True if reading the list failed before its end.
  bool failed() const { return failed_; }
  /// Why reading the list failed, in the system's words.
  const std::string& reason() const { return reason_; }

 private:
  std::FILE* in_;
  char separator_;
  char block_[64 * 1024];
  std::size_t at_ = 0;
  std::size_t held_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string reason_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_NAME_LIST_H_

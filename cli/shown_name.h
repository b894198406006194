// Names and paths as the tool shows them: control bytes escaped, upper-cased
// in the report, and the pattern it proposes for the files of a directory.
#ifndef HALDRIX_CLI_SHOWN_NAME_H_
#define HALDRIX_CLI_SHOWN_NAME_H_

#include <string>
#include <string_view>

#include "cli/path_rules.h"

namespace haldrix {

/// `text` with the control bytes 0x00 to 0x1F and 0x7F escaped ("\n",
/// "\x1B"), so that a name can neither act on a terminal nor split a line;
/// on Windows with a lone surrogate, which a name keeps as WTF-8 does, shown
/// as U+FFFD, as the report shows it.
std::string printable(std::string_view text, PathStyle style = NATIVE_STYLE);

/// Appends a path as the report shows it: a to z upper-cased (unless
/// `keep_case`: as typed and as found), control bytes escaped, on Windows a
/// lone surrogate (kept as WTF-8 does) as U+FFFD.
void append_shown_path(std::string_view path, std::string* out, bool keep_case = false,
                       PathStyle style = NATIVE_STYLE);

/// Paths as the report shows them, the folder part of each made once for
/// the files of that folder: upper-casing is byte by byte, so the shown
/// form of a path is its shown folder and its shown rest.
class ShownPaths {
 public:
  /// With `keep_case`, paths keep their case.
  explicit ShownPaths(bool keep_case) : keep_case_(keep_case) {}
  /// Appends `path` as the report shows it.
  void append(std::string_view path, std::string* out);

 private:
  bool keep_case_;
  std::string folder_;  // the folder part of a path shown lately, as given
  std::string shown_;   // and as shown
};

/// The pattern for the Screen Objects in the directory `directory`, as
/// typed: "src/*.obj" (on Windows "src\*.obj"), with no second separator
/// after one typed.
std::string pattern_for_files_in(std::string_view directory, PathStyle style = NATIVE_STYLE);

}  // namespace haldrix

#endif  // HALDRIX_CLI_SHOWN_NAME_H_

// The rules of names and paths that differ between systems, as small
// functions the file loop asks: both sets are built everywhere, so that
// each can be tested on any system.
#ifndef HALDRIX_CLI_PATH_RULES_H_
#define HALDRIX_CLI_PATH_RULES_H_

#include <string>
#include <string_view>

namespace haldrix {

/// Whose rules: POSIX ("/" separates, a leading "." hides) or Windows
/// (drives, "\" and "/" separate, attributes hide).
enum class PathStyle : unsigned char { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle NATIVE_STYLE = PathStyle::windows;
#else
inline constexpr PathStyle NATIVE_STYLE = PathStyle::posix;
#endif

/// A pattern split after its last directory separator: {"scr/", "*.obj"}.
struct PatternParts {
  std::string directory;  // as typed, with its trailing separator (or a drive); empty for the current one
  std::string name;       // the file-name part, wildcards and all
};
PatternParts split_pattern(const std::string& pattern, PathStyle style = NATIVE_STYLE);

/// The part of a pattern's directory part `directory` before its first
/// folder that holds a wildcard, with its trailing separator (or drive):
/// "src/" for "src/*/" and "src/**/"; empty for "*/".
std::string folder_before_wildcards(std::string_view directory, PathStyle style = NATIVE_STYLE);

/// True if a file-name pattern holds "*" or "?".
inline bool has_wildcards(std::string_view name_pattern) {
  return name_pattern.find_first_of("*?") != std::string_view::npos;
}

/// True if a name is hidden by the name alone: on POSIX one beginning with
/// ".". Inline, as every entry of every listing is asked.
inline bool hidden_by_name(std::string_view name, PathStyle style = NATIVE_STYLE) {
  return style == PathStyle::posix && !name.empty() && name[0] == '.';
}

/// True if `path` is absolute: from "/" on POSIX; from a drive and a
/// separator ("c:\") or from "\\" (a network or device path) on Windows.
bool is_absolute(std::string_view path, PathStyle style = NATIVE_STYLE);

/// True if `path` names something in the system's device namespace that is
/// no file on a disk, by its name alone: on Windows a "\\.\" or "\\?\"
/// path whose first name is not a drive ("\\.\C:\"), a volume
/// ("\\?\Volume{...}\") or "UNC" with a network path after it (a pipe
/// "\\.\pipe\x", a port "\\.\COM1", a volume or disk itself), and a
/// network path to a server's pipes or mailslots ("\\server\pipe\x").
/// Never on POSIX.
bool is_device_path(std::string_view path, PathStyle style = NATIVE_STYLE);

/// True for "." and "..", which name directories, never files.
inline bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

/// The separator that joins the folders a recursive search finds below
/// `directory`: on Windows "/" where the pattern uses it alone, else "\".
char subdirectory_separator(std::string_view directory, PathStyle style = NATIVE_STYLE);

}  // namespace haldrix

#endif  // HALDRIX_CLI_PATH_RULES_H_

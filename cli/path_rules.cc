/*
 * Splits and classifies paths purely by their text, without asking the file system. Each function
 * takes the style as an argument, so Windows rules also work on POSIX.
 */
#include "cli/path_rules.h"

namespace haldrix {

PatternParts split_pattern(const std::string& pattern, PathStyle style) {
  if (style == PathStyle::posix) {
    std::size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) return {"", pattern};
    return {pattern.substr(0, slash + 1), pattern.substr(slash + 1)};
  }
  // A drive ("c:") and everything up to the last "\" or "/" is the directory.
  std::size_t start = pattern.size() >= 2 && pattern[1] == ':' ? 2 : 0;
  std::size_t separator = pattern.find_last_of("\\/");
  // The cut never falls inside a drive: "c:*.obj" has no separator, so it is cut at 2 into "c:"
  // and "*.obj".
  std::size_t cut = separator == std::string::npos || separator < start ? start : separator + 1;
  return {pattern.substr(0, cut), pattern.substr(cut)};
}

bool hidden_by_name(std::string_view name, PathStyle style) {
  return style == PathStyle::posix && !name.empty() && name[0] == '.';
}

bool is_absolute(std::string_view path, PathStyle style) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  bool letter = path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  // "c:x" fails here, as it depends on the drive's current directory.
  return letter && path[1] == ':' && separator(path[2]);
}

char subdirectory_separator(std::string_view directory, PathStyle style) {
  if (style == PathStyle::posix) return '/';
  // "a/b/" gives "/"; "a/b\" or an empty directory gives "\".
  bool slashes_only = directory.find('/') != std::string_view::npos && directory.find('\\') == std::string_view::npos;
  return slashes_only ? '/' : '\\';
}

}  // namespace haldrix

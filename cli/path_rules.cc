/*
 * Takes patterns and paths apart as plain text, by the rules of the style passed in. The system is
 * never asked, so a path need not exist, and either style gives the same answers on every
 * platform.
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
  // "c:x.obj" has no separator and is cut at 2, into "c:" and "x.obj"; "c:\scr\*.obj" is cut at 7,
  // after its last one. A separator before `start` must not split the drive.
  std::size_t cut = separator == std::string::npos || separator < start ? start : separator + 1;
  return {pattern.substr(0, cut), pattern.substr(cut)};
}

std::string folder_before_wildcards(std::string_view directory, PathStyle style) {
  std::size_t wildcard = directory.find_first_of("*?");
  if (wildcard == std::string_view::npos) return std::string(directory);
  std::string_view separators = style == PathStyle::posix ? "/" : "\\/:";
  // Searches backwards from the wildcard: in "src/a*b/c/" it is at 5 and the separator at 3, which
  // leaves "src/".
  std::size_t separator = directory.find_last_of(separators, wildcard);
  return std::string(separator == std::string_view::npos ? std::string_view() : directory.substr(0, separator + 1));
}

bool is_absolute(std::string_view path, PathStyle style) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  bool letter = path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  // "c:x" is not absolute: it depends on the drive's current folder.
  return letter && path[1] == ':' && separator(path[2]);
}

namespace {

bool same_but_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_device_path(std::string_view path, PathStyle style) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (style == PathStyle::posix || path.size() < 2 || !separator(path[0]) || !separator(path[1])) return false;
  std::size_t at = 2;
  bool more = true;  // whether a separator follows the name just taken
  // Takes the name at `at` and steps over one separator after it. At the end of the path it yields
  // an empty name, so calling it again is harmless.
  auto take = [&] {
    std::size_t end = at;
    while (end < path.size() && !separator(path[end])) ++end;
    std::string_view name = path.substr(at, end - at);
    more = end < path.size();
    at = more ? end + 1 : end;
    return name;
  };
  std::string_view first = take();
  if (first == "." || first == "?") {
    std::string_view device = take();
    // Setting bit 0x20 lower-cases a letter: 'C', 0x43, becomes 0x63.
    bool letter = device.size() == 2 && ((device[0] | 0x20) >= 'a' && (device[0] | 0x20) <= 'z') && device[1] == ':';
    // A drive or a volume is a folder only with a separator after it; alone it is the volume itself.
    if (letter || (device.size() > 7 && same_but_case(device.substr(0, 7), "Volume{"))) return !more;
    // After "UNC" comes a server and a share, as in a plain network path, so both forms meet at
    // the share below.
    if (!same_but_case(device, "UNC")) return true;
    first = take();  // the server
  }
  // For "\\server\pipe\x" `first` was the server, so this is "pipe".
  std::string_view share = take();
  return same_but_case(share, "pipe") || same_but_case(share, "mailslot");
}

char subdirectory_separator(std::string_view directory, PathStyle style) {
  if (style == PathStyle::posix) return '/';
  // "a/b\" holds both kinds and gets "\", as does an empty directory.
  bool slashes_only = directory.find('/') != std::string_view::npos && directory.find('\\') == std::string_view::npos;
  return slashes_only ? '/' : '\\';
}

}  // namespace haldrix

#include "cli/name_match.h"

#include <fnmatch.h>

namespace haldrix {

namespace {

// fnmatch() also knows bracket expressions and backslash escapes; here
// they are ordinary bytes of a name, so they are escaped.
bool fnmatch_literally(const std::string& pattern, const std::string& name) {
  std::string escaped;
  escaped.reserve(pattern.size() * 2);
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return ::fnmatch(escaped.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

}  // namespace

bool name_matches(const std::string& pattern, const std::string& name) {
  if (fnmatch_literally(pattern, name)) return true;
  // As in DOS, "NAME.*" also stands for "NAME" without an extension.
  bool ends_in_any_extension = pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
  return ends_in_any_extension && name.find('.') == std::string::npos &&
         fnmatch_literally(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace haldrix

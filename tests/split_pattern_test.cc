// The rules of names and paths of both systems, tested on any system.
#include "cli/path_rules.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

// Checks the four path functions, split_pattern, hidden_by_name, is_absolute and
// subdirectory_separator, against tables and single examples. The path style is passed as an
// argument, so neither set of rules depends on the system the test runs on. Each row or call
// stands alone, and the failure messages of the table loops name the path that went wrong.
struct SplitCase {
  PathStyle style;
  const char* pattern;
  const char* directory;
  const char* name;
};

// In each row the directory and the name joined give back the pattern unchanged, so the directory
// part keeps its separators, doubled ones too. For "a:b:c" only the first colon marks a drive; the
// second stays in the name.
const SplitCase CASES[] = {
    // POSIX: only "/" separates; a colon or a backslash is part of a name.
    {PathStyle::posix, "*.obj", "", "*.obj"},
    {PathStyle::posix, "scr/*.obj", "scr/", "*.obj"},
    {PathStyle::posix, "/a/b/c.obj", "/a/b/", "c.obj"},
    {PathStyle::posix, "c:\\scr\\*.obj", "", "c:\\scr\\*.obj"},
    {PathStyle::posix, "scr/", "scr/", ""},
    {PathStyle::posix, "a//b", "a//", "b"},
    // Windows: a drive, then everything up to the last "\" or "/".
    {PathStyle::windows, "*.obj", "", "*.obj"},
    {PathStyle::windows, "c:\\scr\\*.obj", "c:\\scr\\", "*.obj"},
    {PathStyle::windows, "c:*.obj", "c:", "*.obj"},
    {PathStyle::windows, "c:\\*.obj", "c:\\", "*.obj"},
    {PathStyle::windows, "scr/sub\\*.obj", "scr/sub\\", "*.obj"},
    {PathStyle::windows, "\\\\server\\share\\a.obj", "\\\\server\\share\\", "a.obj"},
    {PathStyle::windows, "scr\\", "scr\\", ""},
    {PathStyle::windows, "a:b:c", "a:", "b:c"},
};

TEST(PathRules, SplitPatternIntoDirectoryPartAndName) {
  for (const SplitCase& c : CASES) {
    PatternParts parts = split_pattern(c.pattern, c.style);
    EXPECT_EQ(parts.directory, c.directory) << c.pattern;
    EXPECT_EQ(parts.name, c.name) << c.pattern;
  }
}

TEST(PathRules, HiddenByNameOnPosixOnly) {
  EXPECT_TRUE(hidden_by_name(".profile.obj", PathStyle::posix));
  EXPECT_FALSE(hidden_by_name("a.obj", PathStyle::posix));
  // An empty name has no first character to look at and must count as not hidden.
  EXPECT_FALSE(hidden_by_name("", PathStyle::posix));
  // On Windows an attribute hides, never the name.
  EXPECT_FALSE(hidden_by_name(".profile.obj", PathStyle::windows));
}

TEST(PathRules, AbsolutePaths) {
  struct Case {
    PathStyle style;
    const char* path;
    bool absolute;
  };
  // On Windows a path is absolute only with both a drive letter and a separator, or as a share.
  // "c:a.obj" depends on the current directory of the drive, "\a.obj" on the current drive, and
  // "1:" is no drive because 1 is not a letter.
  const Case cases[] = {
      {PathStyle::posix, "/a/b.obj", true},        {PathStyle::posix, "a/b.obj", false},
      {PathStyle::posix, "c:\\a.obj", false},      {PathStyle::posix, "", false},
      {PathStyle::windows, "c:\\a.obj", true},     {PathStyle::windows, "C:/a.obj", true},
      {PathStyle::windows, "c:a.obj", false},       {PathStyle::windows, "\\\\server\\share\\a.obj", true},
      {PathStyle::windows, "\\a.obj", false},      {PathStyle::windows, "/a.obj", false},
      {PathStyle::windows, "1:\\a.obj", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_absolute(c.path, c.style), c.absolute) << c.path;
}

TEST(PathRules, SubdirectoriesAreJoinedWithThePatternsSeparator) {
  // On POSIX the backslash is an ordinary character, so it has no say in the choice.
  EXPECT_EQ(subdirectory_separator("scr\\", PathStyle::posix), '/');
  // With no separator to copy, as here and after a bare drive, Windows gets the backslash.
  EXPECT_EQ(subdirectory_separator("", PathStyle::windows), '\\');
  EXPECT_EQ(subdirectory_separator("c:", PathStyle::windows), '\\');
  EXPECT_EQ(subdirectory_separator("scr/sub/", PathStyle::windows), '/');
  // The last separator does not decide: the path ends in "/", but the backslash after the drive
  // wins.
  EXPECT_EQ(subdirectory_separator("c:\\scr/sub/", PathStyle::windows), '\\');
}

}  // namespace
}  // namespace haldrix

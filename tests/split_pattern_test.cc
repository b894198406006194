// The rules of names and paths of both systems, tested on any system.
#include "cli/path_rules.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

// In each row directory followed by name gives back the pattern unchanged, so a split loses no
// character and normalizes nothing: "a//b" keeps both slashes in "a//".
struct SplitCase {
  PathStyle style;
  const char* pattern;
  // Keeps its closing separator or drive colon, so a name can be appended directly; empty when the
  // pattern has neither.
  const char* directory;
  const char* name;
};

// Some texts stand under both styles to show that the style alone decides: "c:\scr\*.obj" is one
// whole name on POSIX but splits after "c:\scr\" on Windows. Only the drive's colon splits, so
// "a:b:c" gives "a:" and "b:c".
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

// The cut falls after the last separator before the first wildcard, not at the wildcard itself: in
// "a/b?/c/" the component "b?" goes as a whole, which leaves "a/". Without a wildcard the
// directory comes back whole.
TEST(PathRules, TheFolderBeforeTheFirstWildcardInADirectoryPart) {
  struct Case {
    PathStyle style;
    const char* directory;
    const char* before;
  };
  // A Windows drive colon ends the kept part just as a separator does, so "c:*\" leaves "c:".
  const Case cases[] = {
      {PathStyle::posix, "src/*/", "src/"},          {PathStyle::posix, "src/**/", "src/"},
      {PathStyle::posix, "a/b?/c/", "a/"},           {PathStyle::posix, "*/sub/", ""},
      {PathStyle::posix, "/top/x*y/", "/top/"},      {PathStyle::posix, "src/", "src/"},
      {PathStyle::posix, "a\\*/", ""},  // a backslash is part of a name
      {PathStyle::windows, "src\\*\\", "src\\"},     {PathStyle::windows, "c:*\\", "c:"},
      {PathStyle::windows, "c:\\a/*\\", "c:\\a/"},   {PathStyle::windows, "*\\", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_before_wildcards(c.directory, c.style), c.before) << c.directory;
}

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
  // A pattern that ends in a separator, such as "scr/", splits into an empty name, so the check
  // has to accept one.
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
  // Windows needs a drive letter, a colon and a separator, or a leading "\\server\share".
  // "c:a.obj" still depends on the drive's current folder and "\a.obj" on the current drive, so
  // neither is absolute; a digit is no drive letter.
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

TEST(PathRules, DevicePathsByTheirNameAlone) {
  struct Case {
    PathStyle style;
    const char* path;
    bool device;
  };
  // What follows the prefix decides: "\\.\c:" is the volume itself, while "\\.\C:\scr\a.obj" is a
  // file on it. After a server, "pipe" or "mailslot" counts in any letter case, but only as the
  // whole share component: "\\server\pipes\a.obj" and "\\server\share\pipe\a.obj" are files.
  const Case cases[] = {
      // Pipes, mailslots, ports, disks and volumes themselves.
      {PathStyle::windows, "\\\\.\\pipe\\x", true},
      {PathStyle::windows, "//./PIPE/x", true},
      {PathStyle::windows, "\\\\?\\pipe\\x", true},
      {PathStyle::windows, "\\\\.\\COM1", true},
      {PathStyle::windows, "\\\\.\\PhysicalDrive0", true},
      {PathStyle::windows, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a.obj", true},
      {PathStyle::windows, "\\\\.\\c:", true},
      {PathStyle::windows, "\\\\?\\Volume{0d1f2e3c-0000-0000-0000-100000000000}", true},
      {PathStyle::windows, "\\\\.\\", true},
      {PathStyle::windows, "\\\\server\\pipe\\x", true},
      {PathStyle::windows, "\\\\server\\MailSlot\\x", true},
      {PathStyle::windows, "\\\\?\\UNC\\server\\pipe\\x", true},
      // Files on a disk, however spelt.
      {PathStyle::windows, "\\\\.\\C:\\scr\\a.obj", false},
      {PathStyle::windows, "\\\\?\\z:\\", false},
      {PathStyle::windows, "\\\\?\\Volume{0d1f2e3c-0000-0000-0000-100000000000}\\a.obj", false},
      {PathStyle::windows, "\\\\?\\UNC\\server\\share\\a.obj", false},
      {PathStyle::windows, "\\\\server\\share\\pipe\\a.obj", false},
      {PathStyle::windows, "\\\\server\\pipes\\a.obj", false},
      {PathStyle::windows, "c:\\pipe\\x", false},
      {PathStyle::windows, "pipe\\x", false},
      {PathStyle::windows, "\\pipe\\x", false},
      {PathStyle::windows, "", false},
      // On POSIX a name is a name.
      {PathStyle::posix, "\\\\.\\pipe\\x", false},
      {PathStyle::posix, "//./pipe/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_device_path(c.path, c.style), c.device) << c.path;
}

TEST(PathRules, SubdirectoriesAreJoinedWithThePatternsSeparator) {
  // The style outranks the text: the backslash here belongs to a POSIX name and is not copied.
  EXPECT_EQ(subdirectory_separator("scr\\", PathStyle::posix), '/');
  // With no separator to copy, Windows falls back to a backslash; a bare drive is treated alike.
  EXPECT_EQ(subdirectory_separator("", PathStyle::windows), '\\');
  EXPECT_EQ(subdirectory_separator("c:", PathStyle::windows), '\\');
  EXPECT_EQ(subdirectory_separator("scr/sub/", PathStyle::windows), '/');
  // With mixed separators the closing "/" does not decide, so looking at the last character alone
  // would give the wrong answer.
  EXPECT_EQ(subdirectory_separator("c:\\scr/sub/", PathStyle::windows), '\\');
}

}  // namespace
}  // namespace haldrix

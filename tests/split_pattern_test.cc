// The split of a pattern into its directory part and its file name.
#include <gtest/gtest.h>

#include "cli/file_loop.h"

namespace haldrix {
namespace {

struct SplitCase {
  const char* pattern;
  const char* directory;
  const char* name;
};

#ifdef _WIN32
// A drive, then everything up to the last "\" or "/".
const SplitCase CASES[] = {
    {"*.obj", "", "*.obj"},
    {"c:\\scr\\*.obj", "c:\\scr\\", "*.obj"},
    {"c:*.obj", "c:", "*.obj"},
    {"c:\\*.obj", "c:\\", "*.obj"},
    {"scr/sub\\*.obj", "scr/sub\\", "*.obj"},
    {"\\\\server\\share\\a.obj", "\\\\server\\share\\", "a.obj"},
    {"scr\\", "scr\\", ""},
};
#else
// Only "/" separates; a colon or a backslash is part of a name.
const SplitCase CASES[] = {
    {"*.obj", "", "*.obj"},
    {"scr/*.obj", "scr/", "*.obj"},
    {"/a/b/c.obj", "/a/b/", "c.obj"},
    {"c:\\scr\\*.obj", "", "c:\\scr\\*.obj"},
    {"scr/", "scr/", ""},
    {"a//b", "a//", "b"},
};
#endif

TEST(SplitPattern, DirectoryPartAndName) {
  for (const SplitCase& c : CASES) {
    PatternParts parts = split_pattern(c.pattern);
    EXPECT_EQ(parts.directory, c.directory) << c.pattern;
    EXPECT_EQ(parts.name, c.name) << c.pattern;
  }
}

}  // namespace
}  // namespace haldrix

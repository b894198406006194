// Names and paths as the tool shows them, and the pattern it proposes for a directory.
#include "cli/shown_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace haldrix {
namespace {

TEST(Printable, EscapesControlBytesOnly) {
  EXPECT_EQ(printable("plain name.obj"), "plain name.obj");
  EXPECT_EQ(printable("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(printable(std::string("\x00\x1b\x1f\x7f", 4)), "\\x00\\x1B\\x1F\\x7F");
  // Bytes past 0x7F (UTF-8 and others) and the backslash stay as they are.
  EXPECT_EQ(printable("stra\xc3\x9f" "e\\\xff"), "stra\xc3\x9f" "e\\\xff");
}

TEST(Printable, ALoneSurrogateShowsAsTheReplacementCharacterOnWindows) {
  // Lone surrogates, as WTF-8 keeps them in a Windows name: a low one (ED B0..BF), two high ones (ED A0..AF).
  const std::string lone = "\xed\xbf\xbfx\xed\xa0\x80\xed\xa0\x81.obj\n";
  const std::string replaced = "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_EQ(printable(lone, PathStyle::windows), replaced + ".obj\\n");
  std::string shown;
  append_shown_path(lone, &shown, false, PathStyle::windows);
  EXPECT_EQ(shown, "\xef\xbf\xbdX\xef\xbf\xbd\xef\xbf\xbd.OBJ\\n");
  // A high and a low half one after the other are no WTF-8 (a pair is one code point there): left as bytes.
  EXPECT_EQ(printable("\xed\xa0\xbd\xed\xb8\x80\xed\xb8\x80", PathStyle::windows),
            "\xed\xa0\xbd\xed\xb8\x80\xef\xbf\xbd");
  // Everything else stays as it is: UTF-8 (U+D7FF, U+E000), bytes cut short, and every byte on POSIX.
  for (const std::string text : {"\xed\x9f\xbf\xee\x80\x80", "a\xed\xa0", "\xed\xa0z"}) {
    EXPECT_EQ(printable(text, PathStyle::windows), text);
  }
  EXPECT_EQ(printable(lone, PathStyle::posix), "\xed\xbf\xbfx\xed\xa0\x80\xed\xa0\x81.obj\\n");
  shown.clear();
  append_shown_path(lone, &shown, false, PathStyle::posix);
  EXPECT_EQ(shown, "\xed\xbf\xbfX\xed\xa0\x80\xed\xa0\x81.OBJ\\n");
}

TEST(PatternForFilesIn, TheDirectoryAsTypedThenOneSeparatorAndTheWildcards) {
  struct Case {
    const char* directory;
    PathStyle style;
    const char* pattern;
  };
  const Case cases[] = {
      {"src", PathStyle::posix, "src/*.obj"},     {"src/", PathStyle::posix, "src/*.obj"},
      {".", PathStyle::posix, "./*.obj"},         {"a\\b", PathStyle::posix, "a\\b/*.obj"},
      {"src", PathStyle::windows, "src\\*.obj"}, {"src\\", PathStyle::windows, "src\\*.obj"},
      {"src/", PathStyle::windows, "src/*.obj"},  {"c:", PathStyle::windows, "c:*.obj"},
      {"c:\\", PathStyle::windows, "c:\\*.obj"},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_for_files_in(c.directory, c.style), c.pattern) << c.directory;
}

TEST(ShownPaths, ShowEveryPathAsAppendShownPathDoes) {
  // Folders that change, repeat, are a prefix of the last one, go down
  // one below the other (as a recursive search does), or hold control bytes.
  const std::vector<std::string> paths{"a.obj",          "scr/a.obj",     "scr/b.obj",       "scr/sub/c.obj",
                                       "scr/d.obj",      "scr",           "sc/x.obj",        "Scr/e.obj",
                                       "t\x1b/f.obj",    "t\x1b/g\n.obj", "/abs/dir\\h.obj", "/abs/dir\\",
                                       "/abs/dir/i.obj", "",              "j.obj",           "down/a.obj",
                                       "down/d/b.obj",   "down/d/d\x01\\c.obj", "down/d/d\x01\\e/d.obj",
                                       "down/d/d\x01\\e/f/g/e.obj", "down/d/f.obj", "down/x.obj"};
  for (bool keep_case : {false, true}) {
    ShownPaths shown(keep_case);
    for (const std::string& path : paths) {
      std::string ours = "x", expected = "x";
      shown.append(path, &ours);
      append_shown_path(path, &expected, keep_case);
      EXPECT_EQ(ours, expected) << path << " keep_case " << keep_case;
    }
  }
}

// The shown form of `path` worked out byte by byte, as the report defines it.
std::string shown_byte_by_byte(const std::string& path, bool keep_case) {
  const char HEX[] = "0123456789ABCDEF";
  std::string shown;
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') shown += "\\n";
    else if (c == '\r') shown += "\\r";
    else if (c == '\t') shown += "\\t";
    else if (byte < 0x20 || byte == 0x7F) shown.append("\\x").append(1, HEX[byte >> 4]).append(1, HEX[byte & 0xF]);
    else shown += !keep_case && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return shown;
}

TEST(ShownPaths, ABytePlacedAnywhereInANameOfAnyLengthIsShownAsItIs) {
  // Names of every length up to three words of eight bytes, each with one
  // byte in every place: names of plain bytes are shown a word at a time,
  // and any other byte, wherever it lies, must be seen.
  const std::string bytes[] = {"a", "Z", "z", "{", "`", "@", "~", " ", "\x1F", "\x7F", "\n", std::string(1, '\0'),
                               "\x80", "\xC3", "\xED", "\xFF", "/", "\\"};
  for (bool keep_case : {false, true}) {
    ShownPaths shown(keep_case);
    for (std::size_t size = 1; size <= 24; ++size) {
      for (const std::string& byte : bytes) {
        for (std::size_t at = 0; at < size; ++at) {
          std::string name = std::string("mixed.Obj-name_0123456789").substr(0, size);
          name.replace(at, 1, byte);
          for (const std::string& folder : {std::string("dir/"), std::string()}) {
            std::string path = folder + name, ours = "x", alone = "x";
            shown.append(path, &ours);
            append_shown_path(path, &alone, keep_case);
            std::string expected = shown_byte_by_byte(path, keep_case);
            expected.insert(expected.begin(), 'x');
            EXPECT_EQ(ours, expected) << printable(path) << " keep_case " << keep_case;
            EXPECT_EQ(alone, expected) << printable(path) << " keep_case " << keep_case;
          }
        }
      }
    }
  }
}


}  // namespace
}  // namespace haldrix

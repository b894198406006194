// Lists of names read as they go.
#include "cli/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace haldrix {
namespace {

using Names = std::vector<std::string>;

// A file that holds `text`, read from its start; closed at the end of the test.
class ListFile {
 public:
  explicit ListFile(const std::string& text) : file_(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::rewind(file_);
  }
  ~ListFile() { std::fclose(file_); }
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// Every name of `list`, read to its end.
Names all_names(NameList& list) {
  Names names;
  for (std::string name; list.next(&name);) names.push_back(name);
  return names;
}

Names names_in(const std::string& text, bool nul_separated) {
  ListFile file(text);
  NameList list(file.get(), nul_separated);
  Names names = all_names(list);
  EXPECT_FALSE(list.failed());
  EXPECT_FALSE(list.holds_nul());
  return names;
}

TEST(NameList, LinesAndNulSeparatedNames) {
  EXPECT_EQ(names_in("a.obj\nb c.obj\r\n\n*.obj\nlast", false), (Names{"a.obj", "b c.obj", "*.obj", "last"}));
  EXPECT_EQ(names_in("", false), Names{});
  EXPECT_EQ(names_in("\n\r\n", false), (Names{}));
  // With NUL, a line end and a CR are parts of a name.
  EXPECT_EQ(names_in(std::string("new\nline.obj\0cr\r\0\0", 19), true), (Names{"new\nline.obj", "cr\r"}));
  // Names that cross the edge of a read block.
  std::string long_name(100000, 'x');
  EXPECT_EQ(names_in("a\n" + long_name + "\nb\n", false), (Names{"a", long_name, "b"}));
}

TEST(NameList, ANulByteInAListOfLinesEndsItBeforeTheNameThatHoldsIt) {
  struct Case {
    std::string text;
    Names names;
  };
  const Case cases[] = {
      {std::string("a\nb\0c\nd\n", 8), {"a"}},
      {std::string("\0a\n", 3), {}},
      {std::string("a\nb\0", 4), {"a"}},  // in a last name without its line end
      {std::string("a\n\0", 3), {"a"}},
  };
  for (const Case& c : cases) {
    for (std::size_t block : {NameList::BLOCK_SIZE, std::size_t{1}, std::size_t{3}}) {
      ListFile file(c.text);
      NameList list(file.get(), false, block);
      EXPECT_EQ(all_names(list), c.names) << c.text.size() << " bytes, block " << block;
      EXPECT_TRUE(list.holds_nul());
      EXPECT_FALSE(list.failed());
      std::string more;
      EXPECT_FALSE(list.next(&more));  // read no further
    }
  }
}

// `units` as UTF-16 bytes after a byte-order mark, or without one.
std::string utf16(const std::u16string& units, bool big_endian, bool mark = true) {
  std::string bytes = !mark ? "" : big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : units) {
    char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

// The names of `text` read a few bytes at a time, which splits marks, code
// units and surrogate pairs between reads, and a block at a time; the same
// names every time.
Names names_read_in_pieces(const std::string& text, bool nul_separated, LoneSurrogate lone) {
  auto read = [&](std::size_t block) {
    ListFile file(text);
    NameList list(file.get(), nul_separated, block, lone);
    Names names = all_names(list);
    EXPECT_FALSE(list.failed());
    EXPECT_FALSE(list.holds_nul());
    return names;
  };
  Names whole = read(NameList::BLOCK_SIZE);
  for (std::size_t block : {1, 2, 3, 5}) EXPECT_EQ(read(block), whole) << "read " << block << " bytes at a time";
  return whole;
}

TEST(NameList, AUtf16ListIsReadAsUtf8Names) {
  const std::u16string lines = u"stra\u00dfe.obj\r\nmenu.obj\r\n\U0001F600.obj\r\n\r\n\u20AC";
  const Names names = {"stra\xC3\x9F" "e.obj", "menu.obj", "\xF0\x9F\x98\x80.obj", "\xE2\x82\xAC"};
  for (bool big_endian : {false, true}) {
    EXPECT_EQ(names_read_in_pieces(utf16(lines, big_endian), false, LoneSurrogate::replace), names) << big_endian;
  }
  // With --null, U+0000 ends a name; a line end is part of it.
  EXPECT_EQ(names_read_in_pieces(utf16(std::u16string(u"a\nb\0c\0", 6), false), true, LoneSurrogate::replace),
            (Names{"a\nb", "c"}));
}

TEST(NameList, AUtf8ByteOrderMarkIsPassedOverAtTheStartOnly) {
  const LoneSurrogate lone = LoneSurrogate::replace;
  EXPECT_EQ(names_read_in_pieces("\xEF\xBB\xBF" "a.obj\n\xEF\xBB\xBF" "b.obj\n", false, lone),
            (Names{"a.obj", "\xEF\xBB\xBF" "b.obj"}));
  // What only begins like a mark is part of the first name.
  EXPECT_EQ(names_read_in_pieces("\xEF\xBBx\n", false, lone), (Names{"\xEF\xBBx"}));
  EXPECT_EQ(names_read_in_pieces("\xEF", false, lone), (Names{"\xEF"}));
  EXPECT_EQ(names_read_in_pieces("\xFEz\n", false, lone), (Names{"\xFEz"}));
  EXPECT_EQ(names_read_in_pieces("\xEF\xBB\xBF", false, lone), (Names{}));
}

TEST(NameList, LoneSurrogatesBecomeReplacementCharactersOrWtf8) {
  // A lone high one, a lone low one, and a high one at the end of the list.
  const std::u16string units = {u'a', 0xD800, u'b', u'\n', 0xDC00, u'\n', 0xD83D};
  EXPECT_EQ(names_read_in_pieces(utf16(units, false), false, LoneSurrogate::replace),
            (Names{"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
  EXPECT_EQ(names_read_in_pieces(utf16(units, true), false, LoneSurrogate::wtf8),
            (Names{"a\xED\xA0\x80" "b", "\xED\xB0\x80", "\xED\xA0\xBD"}));
  // A list that ends inside a code unit.
  EXPECT_EQ(names_read_in_pieces(utf16(u"ab", false) + "c", false, LoneSurrogate::replace),
            (Names{"ab\xEF\xBF\xBD"}));
}

TEST(NameList, AUtf16ListWithoutAMarkIsToldByItsFirstBlock) {
  struct Case {
    const char* what;
    std::string text;
    bool nul_separated;
    Names names;       // as read in one block
    bool utf16_lines;  // refused: UTF-16 lines read as NUL-separated
  };
  const std::u16string lines = u"main.obj\r\nstra\u00dfe.obj\r\n\u4E2D.obj\r\n";
  const Names names = {"main.obj", "stra\xC3\x9F" "e.obj", "\xE4\xB8\xAD.obj"};
  const Case cases[] = {
      {"UTF-16LE lines", utf16(lines, false, false), false, names, false},
      {"UTF-16BE lines", utf16(lines, true, false), false, names, false},
      {"a last line without its line end", utf16(u"a.obj\r\nb.obj", false, false), false, {"a.obj", "b.obj"}, false},
      {"UTF-16LE lines read as NUL-separated", utf16(lines, false, false), true, {}, true},
      {"UTF-16BE lines read as NUL-separated", utf16(lines, true, false), true, {}, true},
      // NUL-separated names of one byte are what they say, as long as none is a line end.
      {"one-letter names", std::string("m\0a\0i\0n\0", 8), true, {"m", "a", "i", "n"}, false},
      {"names ending with NUL", std::string("ab.obj\0c\nd\0", 12), true, {"ab.obj", "c\nd"}, false},
      // Too few ASCII characters beside a NUL, or a NUL on the other side: bytes.
      {"a NUL after a line", std::string("a\nb\0c\nd\n", 8), false, {"a"}, false},
      {"NUL bytes on both sides", std::string("a\0\0b\n\0", 6), false, {}, false},
  };
  for (const Case& c : cases) {
    ListFile file(c.text);
    NameList list(file.get(), c.nul_separated);
    EXPECT_EQ(all_names(list), c.names) << c.what;
    EXPECT_EQ(list.utf16_lines(), c.utf16_lines) << c.what;
    EXPECT_FALSE(list.failed()) << c.what;
  }
}

TEST(NameList, AUtf16ListOfLinesHoldingU0000HoldsANul) {
  ListFile file(utf16(std::u16string(u"a\nb\0c\n", 6), false));
  NameList list(file.get(), false, 3);
  EXPECT_EQ(all_names(list), Names{"a"});
  EXPECT_TRUE(list.holds_nul());
}

}  // namespace
}  // namespace haldrix

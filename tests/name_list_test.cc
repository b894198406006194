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

}  // namespace
}  // namespace haldrix

// Lists of names read as they go.
#include "cli/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace haldrix {
namespace {

std::vector<std::string> names_in(const std::string& text, bool nul_separated) {
  std::FILE* in = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), in);
  std::rewind(in);
  NameList list(in, nul_separated);
  std::vector<std::string> names;
  for (std::string name; list.next(&name);) names.push_back(name);
  EXPECT_FALSE(list.failed());
  std::fclose(in);
  return names;
}

TEST(NameList, LinesAndNulSeparatedNames) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_in("a.obj\nb c.obj\r\n\n*.obj\nlast", false), (Names{"a.obj", "b c.obj", "*.obj", "last"}));
  EXPECT_EQ(names_in("", false), Names{});
  EXPECT_EQ(names_in("\n\r\n", false), (Names{}));
  // With NUL, a line end and a CR are parts of a name.
  EXPECT_EQ(names_in(std::string("new\nline.obj\0cr\r\0\0", 19), true), (Names{"new\nline.obj", "cr\r"}));
  // Names that cross the edge of a read block.
  std::string long_name(100000, 'x');
  EXPECT_EQ(names_in("a\n" + long_name + "\nb\n", false), (Names{"a", long_name, "b"}));
}

}  // namespace
}  // namespace haldrix

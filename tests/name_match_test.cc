// File-name matching.
#include "cli/name_match.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

TEST(NameMatches, WildcardsCaseAndDosExtensions) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.obj", "main.obj", true},     {"*.obj", "MAIN.OBJ", true},    {"*.OBJ", "Main.Obj", true},
      {"*.obj", "main.objx", false},   {"*.obj", "main", false},       {"m?in.obj", "main.obj", true},
      {"m?in.obj", "min.obj", false},  {"m?in.obj", "maain.obj", false}, {"*", "anything.at.all", true},
      {"*.*", "README", true},         {"*.*", "a.b", true},           {"main.*", "MAIN", true},
      {"main.*", "main.c", true},      {"main.*", "mainx", false},     {"ma?n.*", "moan", false},
      {"ma?n.*", "main", true},        {"a.*", "a.b.c", true},         {"*.obj", ".obj", true},
      {"a[1].obj", "a[1].obj", true},  {"a[1].obj", "a1.obj", false},  {"a\\b", "a\\b", true},
      {"c:x.obj", "C:X.OBJ", true},    {"\xe9*.obj", "\xe9t\xe9.obj", true}, {"\xc9*.obj", "\xe9.obj", false},
      // A "*" gives back as much as the rest needs.
      {"*a*b", "xaxaxb", true},        {"*a*b", "xaxaxbx", false},     {"x*y", "xy", true},
      {"**.obj", "a.obj", true},       {"*.obj", "a.obj.obj", true},   {"*?", "", false},
      // The backups a careful user keeps beside the files never match.
      {"*.obj", "main.obj_orig", false}, {"*.obj", "main.objsave", false}, {"*.obj", "verylongname.objbak", false},
      {"*.obj", "x.objx", false},
      // "*" and a plain ending: names shorter than the ending, brackets and
      // bytes beyond a to z in it, an ending that is not plain after all.
      {"*.obj", "obj", false},         {"*.obj", "", false},           {"*", "", true},
      {"*[1].obj", "a[1].OBJ", true},  {"*[1].obj", "a1.obj", false},  {"*\xe9.obj", "x\xc9.obj", false},
      {"*\xe9.OBJ", "x\xe9.obj", true}, {"*.o?j", "a.OBJ", true},      {"*.o?j", "a.obj.x", false},
      {"*.*", "", true},               {"*x.*", "ax", true},           {"*.obj", "a.obk", false},
      // Eight bytes of a name compared at once: endings of up to eight bytes
      // and more, names of exactly eight, bytes beyond a to z.
      {"*.obj", "abcd.obj", true},     {"*.obj", "abcd.obi", false},   {"*.obj", "abcdxobj", false},
      {"*12345678", "x12345678", true}, {"*12345678", "12345678", true}, {"*12345678", "x12345679", false},
      {"*.abcdefgh", "long.ABCDEFGH", true}, {"*.abcdefgh", "long.ABCDEFGX", false},
      {"*\xe9.OBJ", "long\xe9.obj", true}, {"*\xe9.obj", "long\xc9.obj", false},
      {"*.OBJ", "long.\xef\xe2\xea", false}, {"*.obj", "long.\xcf\xc2\xca", false}, {"*@[`{", "long@[`{", true},
      {"*@[`{", "long`{@[", false},
  };
  // A pattern analysed once for a listing picks what name_matches() picks.
  for (const Case& c : cases) {
    EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
    EXPECT_EQ(NameMatcher(c.pattern).matches(c.name), c.matches) << "analysed: " << c.pattern << " / " << c.name;
  }
}

TEST(NameMatches, WideNamesFollowTheSameRule) {
  EXPECT_TRUE(name_matches<wchar_t>(L"*.OBJ", L"stra\u00dfe.obj"));
  // The optional extension holds for wide names too.
  EXPECT_TRUE(name_matches<wchar_t>(L"main.*", L"MAIN"));
  EXPECT_FALSE(name_matches<wchar_t>(L"*.obj", L"main.obj_orig"));
  EXPECT_FALSE(name_matches<wchar_t>(L"\u00e9.obj", L"\u00c9.obj"));  // only a to z are folded
}

}  // namespace
}  // namespace haldrix

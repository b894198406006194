// Report lines: paths upper-cased and made printable, the order of names.
#include "cli/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

TEST(ReportOrder, ByTheUpperCasedNameThenByBytes) {
  std::vector<std::string> names = {"Zeta.obj", "alpha.obj", "Beta.obj", "beta.obj", "BETA.obj", "a.obj", "_x.obj", "Z"};
  std::sort(names.begin(), names.end(), report_order);
  EXPECT_EQ(names, (std::vector<std::string>{"a.obj", "alpha.obj", "BETA.obj", "Beta.obj", "beta.obj", "Z", "Zeta.obj",
                                             "_x.obj"}));
}

TEST(Report, LinesAndFailures) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Report report(out);
  report.file("scr/menu\x1b.obj", FileResult{{Outcome::converted}});
  EXPECT_FALSE(report.any_failure());
  report.directory("", DirectoryProblem::unreadable);
  EXPECT_TRUE(report.any_failure());
  report.file("x", FileResult{{Outcome::already_converted}});
  std::rewind(out);
  char text[256] = {};
  std::size_t got = std::fread(text, 1, sizeof text - 1, out);
  EXPECT_EQ(std::string(text, got),
            "SCR/MENU\\x1B.OBJ - Converted\n. - Error reading directory\nX - Has already been converted\n");
  EXPECT_FALSE(report.output_failed());
  std::fclose(out);
}

}  // namespace
}  // namespace haldrix

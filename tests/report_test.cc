// Report lines: paths upper-cased and made printable, the order of names.
#include "cli/report.h"
#include "cli/report_text.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  append_shown_path(lone, &shown, PathStyle::windows);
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
  append_shown_path(lone, &shown, PathStyle::posix);
  EXPECT_EQ(shown, "\xed\xbf\xbfX\xed\xa0\x80\xed\xa0\x81.OBJ\\n");
}

TEST(ReportOrder, ByTheUpperCasedNameThenByBytes) {
  std::vector<std::string> names = {"Zeta.obj", "alpha.obj", "Beta.obj", "beta.obj", "BETA.obj", "a.obj", "_x.obj", "Z"};
  std::sort(names.begin(), names.end(), report_order);
  EXPECT_EQ(names, (std::vector<std::string>{"a.obj", "alpha.obj", "BETA.obj", "Beta.obj", "beta.obj", "Z", "Zeta.obj",
                                             "_x.obj"}));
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

std::string written;
bool write_to_string(std::string_view text) {
  written += text;
  return true;
}
bool nothing_to_flush() { return true; }
bool fail_to_write(std::string_view) { return false; }

TEST(Report, LinesAndFailures) {
  written.clear();
  TextPrinter text(false);
  Report report(write_to_string, nothing_to_flush, text);
  report.file("scr/menu\x1b.obj", FileResult{FileOutcome::converted});
  EXPECT_FALSE(report.any_failure());
  report.directory("", DirectoryProblem::unreadable);
  EXPECT_TRUE(report.any_failure());
  report.file("x", FileResult{FileOutcome::already_converted});
  EXPECT_EQ(written, "SCR/MENU\\x1B.OBJ - Converted\n. - Error reading directory\nX - Has already been converted\n");
  EXPECT_FALSE(report.output_failed());

  Report failing(fail_to_write, nothing_to_flush, text);
  failing.file("x", FileResult{FileOutcome::converted});
  EXPECT_TRUE(failing.output_failed());
}

}  // namespace
}  // namespace haldrix

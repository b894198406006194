// Text and paths handed to the Windows API.
#include "cli/wide_text_windows.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

TEST(WideText, RoundTripsUtf8) {
  const std::string names[] = {"", "main.obj", "m\xc3\xa9nu.obj", "\xe2\x82\xac\xf0\x9f\x98\x80.obj"};
  for (const std::string& name : names) EXPECT_EQ(narrow(widen(name)), name) << name;
  EXPECT_EQ(widen("m\xc3\xa9nu"), L"m\u00e9nu");
  // A lone surrogate, which NTFS allows in a name, is shown as U+FFFD.
  EXPECT_EQ(narrow(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xef\xbf\xbd" "b");
}

TEST(WideText, Wtf8KeepsEveryWideName) {
  const std::wstring names[] = {L"", L"main.obj", L"m\u00e9nu", std::wstring(L"lone") + wchar_t(0xD800) + L".obj",
                                std::wstring(1, wchar_t(0xDFFF)), L"\U0001F600 pair",
                                std::wstring(1, wchar_t(0xDBFF)) + L"x" + wchar_t(0xDC00)};
  for (const std::wstring& name : names) EXPECT_EQ(from_wtf8(wtf8(name)), name) << narrow(name);
  // Valid UTF-16 becomes plain UTF-8.
  EXPECT_EQ(wtf8(L"m\u00e9nu \U0001F600"), "m\xc3\xa9nu \xf0\x9f\x98\x80");
  EXPECT_EQ(wtf8(std::wstring(1, wchar_t(0xD800))), "\xed\xa0\x80");
  EXPECT_EQ(wtf8(L"\u07ff\u0800\uffff\U0010FFFF"), "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf");
}

TEST(WideText, FromWtf8TakesEveryWellFormedSequence) {
  struct Case {
    std::string text;
    std::wstring wide;
  };
  const Case cases[] = {
      {"a.obj", L"a.obj"},
      {"\x7f\xc2\x80\xdf\xbf", L"\x7f\u0080\u07ff"},
      {"\xe0\xa0\x80\xef\xbf\xbf", L"\u0800\uffff"},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", L"\U00010000\U0010FFFF"},
      // Lone surrogates, which NTFS allows in a name, each alone or the wrong way round.
      {"\xed\xa0\x80.obj", std::wstring(1, wchar_t(0xD800)) + L".obj"},
      {"\xed\xbf\xbf\xed\xa0\x80", std::wstring(1, wchar_t(0xDFFF)) + wchar_t(0xD800)},
      {"\xed\xa0\x80x\xed\xb0\x80", std::wstring(1, wchar_t(0xD800)) + L"x" + wchar_t(0xDC00)},
  };
  for (const Case& c : cases) EXPECT_EQ(from_wtf8(c.text), c.wide) << c.text;
}

TEST(WideText, FromWtf8RefusesWhatNamesNoFile) {
  const std::string refused[] = {
      // Overlong forms of "\", "/", NUL and "." that would reach another file.
      "q:\\t\\sub\xc1\x9cvictim.obj", "a.obj\xc0\x80junk", "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xae",
      "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf",
      // A surrogate pair written as two sequences: UTF-8 writes the code point.
      "\xed\xa0\x80\xed\xb0\x80", "x\xed\xaf\xbf\xed\xbf\xbfy",
      // Past U+10FFFF, and lead bytes no sequence starts with.
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xff",
      // Continuation bytes alone, and sequences cut short or broken.
      "\x80", "a\xbf", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc3(", "\xe2\x82(", "\xf0\x9f(\x80",
      // Latin-1, which is not UTF-8: the bytes would be read as another name.
      "m\xe9nu.obj",
  };
  for (const std::string& text : refused) EXPECT_EQ(from_wtf8(text), std::nullopt) << testing::PrintToString(text);
}

// The current directory, as the system makes a relative path absolute.
std::wstring current_directory() {
  wchar_t here[MAX_PATH * 4];
  DWORD size = ::GetCurrentDirectoryW(MAX_PATH * 4, here);
  std::wstring dir(here, size);
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  return dir;
}

TEST(ExtendedPath, EveryFormGetsTheExtendedPrefix) {
  const std::wstring a300(300, L'a');
  const std::wstring here = current_directory();
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const Case cases[] = {
      // Short paths too, relative ones made absolute, with "/" turned into "\".
      {L"scr\\main.obj", L"\\\\?\\" + here + L"scr\\main.obj"},
      {L"c:\\scr/main.obj", L"\\\\?\\c:\\scr\\main.obj"},
      {L"\\\\.\\C:\\scr\\main.obj", L"\\\\?\\C:\\scr\\main.obj"},
      {L"C:\\" + a300 + L"/x.obj", L"\\\\?\\C:\\" + a300 + L"\\x.obj"},
      {L"\\\\server\\share\\" + a300, L"\\\\?\\UNC\\server\\share\\" + a300},
      // The device prefix is no network path.
      {L"\\\\.\\Z:\\" + a300, L"\\\\?\\Z:\\" + a300},
      // Given in the extended form already: as given.
      {L"\\\\?\\C:\\" + a300 + L"\\.\\x", L"\\\\?\\C:\\" + a300 + L"\\.\\x"},
      // Relative to the current directory, and to the current drive's root.
      {a300, L"\\\\?\\" + here + a300},
      {L"\\" + a300, L"\\\\?\\" + here.substr(0, 2) + L"\\" + a300},
      // Trailing dots and spaces are kept: they are part of the name, and another file without them.
      {L"c:\\t\\x.obj.", L"\\\\?\\c:\\t\\x.obj."},
      {L"c:\\t\\y.obj ", L"\\\\?\\c:\\t\\y.obj "},
      {L"c:\\t\\x.\\a.obj", L"\\\\?\\c:\\t\\x.\\a.obj"},
      {L"c:\\t\\...\\a.obj", L"\\\\?\\c:\\t\\...\\a.obj"},
      // Device names are names in a folder here.
      {L"c:\\t\\com1.obj", L"\\\\?\\c:\\t\\com1.obj"},
      // "." and ".." resolved, never above the root; a separator at the end kept.
      {L"c:\\t\\.\\u\\..\\a.obj", L"\\\\?\\c:\\t\\a.obj"},
      {L"c:\\..\\..\\a.obj", L"\\\\?\\c:\\a.obj"},
      {L"c:\\t\\..", L"\\\\?\\c:\\"},
      {L"c:\\t\\\\u\\", L"\\\\?\\c:\\t\\u\\"},
      {L"\\\\server\\share\\..\\..\\a", L"\\\\?\\UNC\\server\\share\\a"},
      {L"\\\\.\\C:\\..\\a", L"\\\\?\\C:\\a"},
  };
  for (const Case& c : cases) EXPECT_EQ(extended_path(c.given), c.expected) << narrow(c.given);

  // Drive-relative: from that drive's current directory.
  EXPECT_EQ(extended_path(here.substr(0, 2) + a300), L"\\\\?\\" + here + a300);
  EXPECT_EQ(extended_path(L""), L"\\\\?\\" + here);
}

TEST(ExtendedPath, ARelativePathFromADeepFolderCountsFromIt) {
  // A relative path counts from the current directory, however long that is.
  std::wstring deep = L"\\\\?\\" + current_directory() + std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e');
  ASSERT_TRUE(::CreateDirectoryW(deep.substr(0, deep.size() - 121).c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  wchar_t before[MAX_PATH * 4];
  ::GetCurrentDirectoryW(MAX_PATH * 4, before);
  if (!::SetCurrentDirectoryW(deep.c_str())) GTEST_SKIP() << "this system takes no current directory that long";
  std::wstring full = current_directory();
  EXPECT_EQ(extended_path(L"x.obj"), L"\\\\?\\" + full + L"x.obj");
  ::SetCurrentDirectoryW(before);
  ::RemoveDirectoryW(deep.c_str());
  ::RemoveDirectoryW(deep.substr(0, deep.size() - 121).c_str());
}

}  // namespace
}  // namespace haldrix

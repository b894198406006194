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
                                std::wstring(1, wchar_t(0xDFFF)), L"\U0001F600 pair"};
  for (const std::wstring& name : names) EXPECT_EQ(from_wtf8(wtf8(name)), name) << narrow(name);
  // Valid UTF-16 becomes plain UTF-8.
  EXPECT_EQ(wtf8(L"m\u00e9nu \U0001F600"), "m\xc3\xa9nu \xf0\x9f\x98\x80");
  EXPECT_EQ(wtf8(std::wstring(1, wchar_t(0xD800))), "\xed\xa0\x80");
}

// The current directory, as the system makes a relative path absolute.
std::wstring current_directory() {
  wchar_t here[MAX_PATH * 4];
  DWORD size = ::GetCurrentDirectoryW(MAX_PATH * 4, here);
  std::wstring dir(here, size);
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  return dir;
}

TEST(ApiPath, EveryFormPastTheLimitGetsTheExtendedPrefix) {
  const std::wstring a300(300, L'a');
  const std::wstring here = current_directory();
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const Case cases[] = {
      // Short paths go as they are, relative ones too.
      {L"scr\\main.obj", L"scr\\main.obj"},
      {L"c:\\scr\\main.obj", L"c:\\scr\\main.obj"},
      {L"\\\\.\\C:\\scr\\main.obj", L"\\\\.\\C:\\scr\\main.obj"},
      // Long ones are made absolute, with "/" turned into "\".
      {L"C:\\" + a300 + L"/x.obj", L"\\\\?\\C:\\" + a300 + L"\\x.obj"},
      {L"\\\\server\\share\\" + a300, L"\\\\?\\UNC\\server\\share\\" + a300},
      // The device prefix is no network path.
      {L"\\\\.\\Z:\\" + a300, L"\\\\?\\Z:\\" + a300},
      // Given in the extended form already: as given.
      {L"\\\\?\\C:\\" + a300 + L"\\.\\x", L"\\\\?\\C:\\" + a300 + L"\\.\\x"},
      // Relative to the current directory, and to the current drive's root.
      {a300, L"\\\\?\\" + here + a300},
      {L"\\" + a300, L"\\\\?\\" + here.substr(0, 2) + L"\\" + a300},
  };
  for (const Case& c : cases) EXPECT_EQ(api_path(c.given), c.expected) << narrow(c.given);

  // Drive-relative: from that drive's current directory.
  std::wstring drive_relative = api_path(here.substr(0, 2) + a300);
  EXPECT_EQ(drive_relative, L"\\\\?\\" + here + a300);
}

TEST(ApiPath, AShortRelativePathFromADeepFolderCountsAtItsFullLength) {
  // The system makes a relative path absolute before the limit applies.
  std::wstring deep = L"\\\\?\\" + current_directory() + std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e');
  ASSERT_TRUE(::CreateDirectoryW(deep.substr(0, deep.size() - 121).c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  wchar_t before[MAX_PATH * 4];
  ::GetCurrentDirectoryW(MAX_PATH * 4, before);
  if (!::SetCurrentDirectoryW(deep.c_str())) GTEST_SKIP() << "this system takes no current directory that long";
  std::wstring full = current_directory();
  EXPECT_EQ(api_path(L"x.obj"), L"\\\\?\\" + full + L"x.obj");
  ::SetCurrentDirectoryW(before);
  ::RemoveDirectoryW(deep.c_str());
  ::RemoveDirectoryW(deep.substr(0, deep.size() - 121).c_str());
}

}  // namespace
}  // namespace haldrix

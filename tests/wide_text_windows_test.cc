// Text and paths handed to the Windows API.
#include "cli/wide_text_windows.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

TEST(WideText, RoundTripsUtf8) {
  const std::string names[] = {"", "main.obj", "m\xc3\xa9nu.obj", "\xe2\x82\xac\xf0\x9f\x98\x80.obj"};
  for (const std::string& name : names) EXPECT_EQ(narrow(widen(name)), name) << name;
  EXPECT_EQ(widen("m\xc3\xa9nu"), L"m\u00e9nu");
}

TEST(ApiPath, LongPathsGetTheExtendedPrefix) {
  EXPECT_EQ(api_path("scr\\main.obj"), L"scr\\main.obj");
  std::string deep = "C:\\" + std::string(300, 'a') + "/x.obj";
  EXPECT_EQ(api_path(deep), L"\\\\?\\C:\\" + std::wstring(300, L'a') + L"\\x.obj");
  std::string unc = "\\\\server\\share\\" + std::string(300, 'b');
  EXPECT_EQ(api_path(unc), L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'b'));
  std::wstring relative = api_path(std::string(300, 'c'));
  EXPECT_EQ(relative.rfind(L"\\\\?\\", 0), 0u);
  EXPECT_EQ(relative.substr(relative.size() - 301), L"\\" + std::wstring(300, L'c'));
}

}  // namespace
}  // namespace haldrix

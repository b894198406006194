// UTF-8, the UTF-16 of the Windows API, and paths the API takes.
#ifndef HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_
#define HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace haldrix {

/// UTF-8 to UTF-16.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

/// UTF-16 to UTF-8, for showing: a lone surrogate, which NTFS allows in a
/// name, becomes U+FFFD. Names are kept wide wherever the system gets them.
inline std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

/// A path for the wide API. One that is too long for the classic
/// 260-character limit once made absolute (which is what the system does
/// with it: a relative path counts from the current directory) is made
/// absolute and given the "\\?\" form that lifts the limit: "\\?\C:\...",
/// "\\?\UNC\server\share\..." for a network path, "\\?\" in place of the
/// device prefix "\\.\". A path in the "\\?\" form already is used as given.
inline std::wstring api_path(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(size);
  if (full.size() < MAX_PATH - 12) return path;  // room for an 8.3 name, as the API wants
  if (full.rfind(L"\\\\.\\", 0) == 0) return L"\\\\?\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace haldrix

#endif  // HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

// UTF-8, the UTF-16 of the Windows API, and paths the API takes.
#ifndef HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_
#define HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

#include <windows.h>

#include <string>

namespace haldrix {

/// UTF-8 to UTF-16.
inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

/// UTF-16 to UTF-8.
inline std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// A path for the wide API: one too long for the classic 260-character limit
// is made absolute and given the "\\?\" prefix that lifts the limit.
inline std::wstring api_path(const std::string& path) {
  std::wstring wide = widen(path);
  if (wide.size() < MAX_PATH - 12) return wide;  // room for an 8.3 name, as the API wants
  DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  full.resize(size);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace haldrix

#endif  // HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

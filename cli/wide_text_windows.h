// UTF-8 and the UTF-16 of the Windows API.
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

}  // namespace haldrix

#endif  // HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

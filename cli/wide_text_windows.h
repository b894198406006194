// UTF-8, the UTF-16 of the Windows API, and paths the API takes.
#ifndef HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_
#define HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

/// UTF-16 to WTF-8: UTF-8, with a lone surrogate written as the three bytes
/// UTF-8 would give its code point, so that every wide name comes back whole.
inline std::string wtf8(std::wstring_view wide) {
  std::string out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

/// WTF-8 (and so UTF-8) to UTF-16; a byte that starts no sequence stands for itself.
inline std::wstring from_wtf8(std::string_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    std::uint32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

/// `path` made absolute, as the system makes it before it opens it; `path`
/// itself if the system cannot.
inline std::wstring full_path(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::vector<wchar_t> full(size);
  DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  return std::wstring(full.data(), length);
}

/// A path for the wide API. One that is too long for the classic
/// 260-character limit once made absolute (which is what the system does
/// with it: a relative path counts from the current directory) is made
/// absolute and given the "\\?\" form that lifts the limit: "\\?\C:\...",
/// "\\?\UNC\server\share\..." for a network path, "\\?\" in place of the
/// device prefix "\\.\". A path in the "\\?\" form already is used as given.
inline std::wstring api_path(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\")) return path;
  std::wstring full = full_path(path);
  if (full.size() < MAX_PATH - 12) return path;  // room for an 8.3 name, as the API wants
  if (full.starts_with(L"\\\\.\\")) return L"\\\\?\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace haldrix

#endif  // HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

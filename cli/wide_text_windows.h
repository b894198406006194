// UTF-8, the UTF-16 of the Windows API, and paths the API takes.
#ifndef HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_
#define HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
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
    int tail = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static constexpr unsigned char LEAD[] = {0x00, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(LEAD[tail] | c >> (6 * tail));
    for (int k = tail - 1; k >= 0; --k) out += static_cast<char>(0x80 | (c >> (6 * k) & 0x3F));
  }
  return out;
}

/// WTF-8 (and so UTF-8) to UTF-16, or nothing if `text` is not WTF-8: a
/// byte that starts or continues no sequence, a sequence cut short, an
/// overlong form (which would hide a "\", a "/" or a NUL in a harmless
/// looking byte pair), a surrogate pair written as two sequences, or a code
/// point past U+10FFFF. Such a name can name no file.
inline std::optional<std::wstring> from_wtf8(std::string_view text) {
  static constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    bool after_high = !out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF;
    if (c < LEAST[length] || c > 0x10FFFF || (c >= 0xDC00 && c <= 0xDFFF && after_high)) return std::nullopt;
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

/// `path` made absolute by the system's own rules, which also strip a
/// trailing dot or space from each name; `path` itself if the system cannot.
inline std::wstring full_path(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::vector<wchar_t> full(size);
  DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  return std::wstring(full.data(), length);
}

/// `path` made absolute in the "\\?\" form, which the wide API takes as it
/// is, with no limit on its length: "\\?\C:\...", "\\?\UNC\server\share\..."
/// for a network path, "\\?\" in place of the device prefix "\\.\". A
/// relative path counts from the current directory (or the current
/// directory of its drive, or the root of the current one); "/" separates
/// as "\" does, "." and ".." are resolved, and every other name is kept as
/// it is: the system's own parsing would strip a trailing dot or space and
/// so reach another file. A path that ends in a separator, or names a
/// root, keeps one. A path in the "\\?\" form already is used as given.
inline std::wstring extended_path(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\")) return std::wstring(path);
  std::wstring text(path);
  std::replace(text.begin(), text.end(), L'/', L'\\');
  bool drive = text.size() >= 2 && text[1] == L':' && ((text[0] | 0x20) >= L'a' && (text[0] | 0x20) <= L'z');
  if (!text.starts_with(L"\\\\") && !(drive && text.size() >= 3 && text[2] == L'\\')) {
    std::size_t cut = drive ? 2 : text.starts_with(L"\\") ? 1 : 0;
    text = full_path(cut == 0 ? L"." : text.substr(0, cut)) + L"\\" + text.substr(cut);
  }
  bool device = text.starts_with(L"\\\\.\\");
  bool network = !device && text.starts_with(L"\\\\");
  std::wstring out = network ? L"\\\\?\\UNC" : L"\\\\?";
  std::size_t root = network ? 2 : 1;  // names ".." stops at: a drive, or a server and its share
  std::vector<std::size_t> ends;        // where each name kept ends in `out`
  for (std::size_t at = device ? 4 : network ? 2 : 0; at <= text.size();) {
    std::size_t end = std::min(text.find(L'\\', at), text.size());
    std::wstring_view name = std::wstring_view(text).substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (ends.size() > root) out.resize(ends[ends.size() - 2]), ends.pop_back();
      continue;
    }
    out += L'\\';
    out += name;
    ends.push_back(out.size());
  }
  if (ends.size() <= root || text.ends_with(L'\\')) out += L'\\';
  return out;
}

}  // namespace haldrix

#endif  // HALDRIX_CLI_WIDE_TEXT_WINDOWS_H_

// upgrade_file() through CreateFileW, GetFileTime, SetFileTime and CloseHandle.
#include <string>
#include <vector>

#include <windows.h>

#include "screen_object/file_stream.h"
#include "screen_object/upgrade_file.h"

namespace haldrix {

namespace {

// `path` (UTF-8) as Windows takes it; empty if it is not UTF-8.
std::wstring wide(const char* path) {
  // The -1 makes the call count the terminating NUL, so "a.obj" gives 6. MB_ERR_INVALID_CHARS
  // turns a malformed sequence into a 0 return instead of a replacement character, which would
  // name some other file.
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, text.data(), length);
  // Drops the NUL that was counted, so 6 becomes 5.
  text.resize(static_cast<std::size_t>(length - 1));
  return text;
}

}  // namespace

FileUpgradeResult upgrade_file(const char* path, WalkMode mode) {
  FileUpgradeResult result;
  std::wstring name = wide(path);
  if (name.empty()) {
    result.system_error = ERROR_NO_UNICODE_TRANSLATION;
    return result;
  }
  DWORD access = GENERIC_READ | (mode == WalkMode::dry_run ? 0 : GENERIC_WRITE);
  // OPEN_EXISTING never creates or truncates. Backup semantics let a folder open too, so that the
  // check below can refuse it with system_error 0.
  HANDLE handle = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    result.system_error = static_cast<int>(::GetLastError());
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info;
  FILETIME written;
  // The order matters: `info` is read only once the call before it has filled it, and it is used
  // further down only for an ordinary file.
  bool ordinary = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (!ordinary || !::GetFileTime(handle, nullptr, nullptr, &written)) {
    result.system_error = ordinary ? static_cast<int>(::GetLastError()) : 0;
    ::CloseHandle(handle);
    return result;
  }
  result.opened = true;
  SystemFile file(handle);
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  // Widened before the shift, as a DWORD cannot be shifted by 32; high 1 and low 5 give
  // 4294967301.
  std::int64_t size = static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  FileStream stream(file, size, buffer);
  result.walk = upgrade_screen_object(stream, mode);
  Outcome outcome = result.walk.outcome;
  if (outcome == Outcome::read_error || outcome == Outcome::write_error || outcome == Outcome::half_written) {
    result.system_error = last_system_error();
  }
  // Whatever was written, the last-write time is the one the file had.
  if (outcome == Outcome::converted || outcome == Outcome::write_error || outcome == Outcome::half_written) {
    // The null pointers leave the creation and access times alone.
    if (!::SetFileTime(handle, nullptr, nullptr, &written)) {
      result.time_kept = false;
      // An earlier read or write error takes precedence over this one.
      if (result.system_error == 0) result.system_error = static_cast<int>(::GetLastError());
    }
  }
  ::CloseHandle(handle);
  return result;
}

}  // namespace haldrix

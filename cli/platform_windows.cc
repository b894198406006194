#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/platform.h"
#include "cli/wide_text_windows.h"

namespace haldrix {

std::vector<std::string> command_line_arguments(int, char**) {
  // The narrow argv holds the names in the local code page, which cannot
  // spell every file name; the wide command line can, and WTF-8 keeps
  // even a name that is not valid UTF-16.
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(wtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string shown_path(const std::string& path) {
  std::optional<std::wstring> wide = from_wtf8(path);
  return wide ? narrow(*wide) : narrow(widen(path));  // what is not WTF-8 shows as U+FFFD
}

std::FILE* open_for_reading(const std::string& path) {
  std::optional<std::wstring> wide = from_wtf8(path);
  if (!wide) return errno = ENOENT, nullptr;  // no file has such a name
  return ::_wfopen(extended_path(*wide).c_str(), L"rb");
}

namespace {

// The console standard output writes to, or nullptr when it goes to a file or pipe.
HANDLE console() {
  static HANDLE handle = [] {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode) ? out : nullptr;
  }();
  return handle;
}

bool console_failed = false;
DWORD last_output_error = 0;

}  // namespace

void buffer_output() {
  if (console()) return;  // written as it comes, in wide characters
  static char buffer[64 * 1024];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void report_write_failures() {}  // a closed pipe fails the write; no signal kills the process

bool write_output(std::string_view text) {
  if (HANDLE out = console()) {
    // Wide text, so the console shows every name whatever its code page,
    // and the code page stays as the user had it. A line ends in CR LF.
    std::wstring wide;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find('\n', at), text.size());
      wide += widen(text.substr(at, end - at));
      if (end < text.size()) wide += L"\r\n";
      at = end + 1;
    }
    DWORD written = 0;
    if (!wide.empty() && !::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      last_output_error = ::GetLastError();
      console_failed = true;
    }
    return !console_failed;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && !std::ferror(stdout);
  if (!ok) last_output_error = ::GetLastError();
  return ok;
}

bool flush_output() {
  if (console()) return !console_failed;
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok) last_output_error = ::GetLastError();
  return ok;
}

std::size_t output_reached() { return 0; }  // the console and the C library tell no part

bool output_is_terminal() { return console() != nullptr; }

bool error_is_terminal() {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == INVALID_HANDLE_VALUE || error == nullptr || !::GetConsoleMode(error, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string output_error() {
  // The C runtime tells a closed pipe as EINVAL; the system's own error says what happened.
  if (last_output_error == ERROR_NO_DATA || last_output_error == ERROR_BROKEN_PIPE) {
    return "the pipe is closed (nothing reads it any more)";
  }
  return std::strerror(errno);
}

namespace {

volatile LONG interrupt_seen = 0;
// The thread that reads the lists of names, and whether it is reading one.
HANDLE list_reader = nullptr;
volatile LONG reading_list = 0;

BOOL WINAPI note_interrupt(DWORD) {
  ::InterlockedExchange(&interrupt_seen, 1);
  // A list's read that waits on a pipe or the console is called off, so that the run ends at once.
  if (reading_list != 0 && list_reader != nullptr) ::CancelSynchronousIo(list_reader);
  return TRUE;  // handled: the run stops after the file in hand
}

}  // namespace

void defer_interrupts() {
  HANDLE process = ::GetCurrentProcess();
  ::DuplicateHandle(process, ::GetCurrentThread(), process, &list_reader, 0, FALSE, DUPLICATE_SAME_ACCESS);
  ::SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool interrupted() { return interrupt_seen != 0; }

// Files are opened as handles, not C descriptors: the system's limit on
// those is far above anything a run keeps open.
std::size_t open_file_limit() { return std::size_t{1} << 20; }

void reserve_open_files(std::size_t) {}  // handles are no table that grows

void keep_standard_streams() {}  // a file opened takes no standard stream's place

void end_as_interrupted() { ::ExitProcess(STATUS_CONTROL_C_EXIT); }

namespace {

// The system's words for an error code.
std::string system_message(DWORD error) {
  char text[512];
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
  return length > 0 ? std::string(text, length) : "error " + std::to_string(error);
}

}  // namespace

ListRead read_list(std::FILE* list, char* data, std::size_t size, std::size_t* got, std::string* reason) {
  // Raw bytes from the handle: no text-mode translation, which would spoil a UTF-16 list.
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(list)));
  DWORD count = 0;
  ::InterlockedExchange(&reading_list, 1);
  BOOL ok = !interrupted() &&
            ::ReadFile(handle, data, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &count, nullptr);
  DWORD error = ok ? 0 : ::GetLastError();
  ::InterlockedExchange(&reading_list, 0);
  if (interrupted()) return ListRead::interrupted;
  if (ok && count > 0) {
    *got = count;
    return ListRead::some;
  }
  // A pipe whose writer has gone ends the list as the end of a file does.
  if (ok || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return ListRead::end;
  *reason = system_message(error);
  return ListRead::failed;
}

}  // namespace haldrix

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "cli/platform.h"
#include "cli/wide_text_windows.h"

namespace haldrix {

std::vector<std::string> command_line_arguments(int, char**) {
  // The narrow argv holds the names in the local code page, which cannot
  // spell every file name; the wide command line can.
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void prepare_output() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (::GetFileType(out) == FILE_TYPE_CHAR) {
    ::SetConsoleOutputCP(CP_UTF8);  // the names are printed as UTF-8
    return;
  }
  static char buffer[64 * 1024];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

namespace {

volatile LONG interrupt_seen = 0;

BOOL WINAPI note_interrupt(DWORD) {
  ::InterlockedExchange(&interrupt_seen, 1);
  return TRUE;  // handled: the run stops after the file in hand
}

}  // namespace

void defer_interrupts() { ::SetConsoleCtrlHandler(note_interrupt, TRUE); }

bool interrupted() { return interrupt_seen != 0; }

void end_as_interrupted() { ::ExitProcess(STATUS_CONTROL_C_EXIT); }

}  // namespace haldrix

// haldrix.exe on Windows (under Wine in CI), run as a user runs it, on real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::fs::path;
using testing::sample_object_module;
using testing::sample_screen_object;
using testing::TempDir;
using testing::write_file;

const testing::HeaderFields PRE{SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'};
const testing::HeaderFields DONE{SCREEN_OBJECT_SIGNATURE, 1, 1, 0};
const Bytes ORIGINAL = sample_screen_object(PRE);
const Bytes& CONVERTED = testing::DONE_L;

const std::string BANNER =
    "HALDRIX.EXE\r\n"
    "  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\r\n\r\n";

// The binary under test, HALDRIX_TEST_BINARY where set (to run the tests
// against an older build, and see them fail), as Windows sees its path:
// Wine shows the Unix root as Z:.
std::wstring binary() {
  const char* other = std::getenv("HALDRIX_TEST_BINARY");
  std::wstring unix_path = path(other && *other ? other : HALDRIX_BINARY).wstring();
  // Only a path from the Unix root needs translating: /build/haldrix.exe becomes
  // Z:\build\haldrix.exe. Any other is passed on as it is.
  if (unix_path.empty() || unix_path[0] != L'/') return unix_path;
  std::wstring windows_path = L"Z:" + unix_path;
  for (wchar_t& c : windows_path) {
    if (c == L'/') c = L'\\';
  }
  return windows_path;
}

// One argument quoted for CommandLineToArgvW.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  // Backslashes are counted and held back until the next character is known, because they are
  // special only in front of a quote.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // In front of a quote, n backslashes become 2n + 1: one pair for each, and one more to escape
    // the quote. So one backslash and a quote come out as three backslashes and a quote. Before
    // any other character they stay as many as they were.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct RunResult {
  std::string out;
  std::string err;
  // This is no status the tests expect, so a run that could not be started cannot pass for one
  // that ended well.
  DWORD status = 0xFFFFFFFF;
};

HANDLE inheritable_file(const path& file) {
  // A child gets only handles marked as inheritable, which CreateFileW leaves out unless the third
  // field here is TRUE.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs haldrix with `args` in `cwd`; standard output goes to `stdout_handle` when given, else is captured.
RunResult run_haldrix(const std::vector<std::wstring>& args, const path& cwd, HANDLE stdout_handle = nullptr) {
  // The captured files lie in a folder of their own, where a search in `cwd` does not come across
  // them.
  TempDir capture;
  HANDLE out = stdout_handle ? stdout_handle : inheritable_file(capture / "out");
  HANDLE err = inheritable_file(capture / "err");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
  std::wstring command = quoted(binary());
  for (const std::wstring& arg : args) command += L" " + quoted(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  RunResult result;
  std::wstring exe = binary();
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. TRUE passes on the inheritable handles, without which the three standard handles
  // would mean nothing to the child.
  if (::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup,
                       &process)) {
    // A run that hangs fails the test within a minute.
    if (::WaitForSingleObject(process.hProcess, 60 * 1000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 0xFFFFFFFF);
      // ADD_FAILURE notes the failure and goes on. FAIL() returns at once, which a function with a
      // result does not allow, and would leave the handles open.
      ADD_FAILURE() << "haldrix did not end within 60 s";
    }
    ::GetExitCodeProcess(process.hProcess, &result.status);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  } else {
    ADD_FAILURE() << "cannot start haldrix: error " << ::GetLastError();
  }
  ::CloseHandle(in);
  if (!stdout_handle) ::CloseHandle(out);
  ::CloseHandle(err);
  // With a handle from the caller no "out" file was made here, so result.out holds nothing of what
  // the tool wrote.
  Bytes o = testing::read_file(capture / "out");
  Bytes e = testing::read_file(capture / "err");
  result.out.assign(o.begin(), o.end());
  result.err.assign(e.begin(), e.end());
  return result;
}

FILETIME last_write(const path& file) {
  FILETIME time{};
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << file;
  ::GetFileTime(h, nullptr, nullptr, &time);
  ::CloseHandle(h);
  return time;
}

void set_last_write(const path& file, ULONGLONG hundred_nanoseconds) {
  // A FILETIME is a 64-bit count of 100 ns steps in two halves: the cast keeps the low 32 bits,
  // the shift brings down the high ones.
  FILETIME time{static_cast<DWORD>(hundred_nanoseconds), static_cast<DWORD>(hundred_nanoseconds >> 32)};
  HANDLE h = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << file;
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &time));
  ::CloseHandle(h);
}

std::string narrow_for_test(const std::wstring& wide) { return path(wide).string(); }

// The reverse of the split in set_last_write(). The high half has to be widened before the shift,
// as 32 bits cannot be shifted by 32.
ULONGLONG as_number(FILETIME time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// `file` in the "\\?\" form, which the system takes as it is: a name that
// ends in a dot or a space, or is named like a device, is then just a name.
path extended(const path& file) { return L"\\\\?\\" + file.wstring(); }

// Removes a folder and everything in it through "\\?\" paths, which TempDir
// cannot do for names past the classic limit, names that end in a dot or a
// space, or names like devices. Not for trees with links in them.
void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(search, &found)) {
    std::wstring name = found.cFileName, inner = folder + L"\\" + name;
    // The listing also holds the folder itself and its parent. Both are marked as folders, so
    // without this the recursion would take them for subfolders.
    if (name == L"." || name == L"..") continue;
    // RemoveDirectoryW takes only an empty folder, so the content goes first, at every level.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(inner);
    else ::SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL), ::DeleteFileW(inner.c_str());
  }
  // The search must be closed before the folder is removed, since an open search holds the folder.
  if (search != INVALID_HANDLE_VALUE) ::FindClose(search);
  ::RemoveDirectoryW(folder.c_str());
}

// A folder removed with remove_tree() at the end of the test, before the TempDir that holds it.
struct RemovedAtTheEnd {
  // Declare it after the TempDir: locals are destroyed in reverse order, and TempDir should find
  // nothing left that it cannot delete.
  path folder;
  ~RemovedAtTheEnd() { remove_tree(extended(folder).wstring()); }
};

// Text as bytes, to write into a list.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The system's words for an error code, as the tool gives a reason.
std::string system_words(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
  // address through this argument, hence the cast from a pointer to a pointer. LocalFree releases
  // it.
  DWORD size = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words(text ? text : L"", size);
  ::LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L'.')) words.pop_back();
  // System messages end with a full stop and a line end. The loop above takes them off, so the
  // words can be looked for inside a longer line.
  return narrow_for_test(words);
}

// Under Wine, the Unix path of a Windows one; "" elsewhere.
std::string unix_path(const path& windows) {
  using Convert = char*(CDECL*)(LPCWSTR);
  // Wine's kernel32 exports this function and that of Windows does not, so a null address means
  // real Windows.
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  char* unix_name = convert ? convert(windows.c_str()) : nullptr;
  if (unix_name == nullptr) return {};
  std::string result(unix_name);
  ::HeapFree(::GetProcessHeap(), 0, unix_name);
  return result;
}

// Under Wine, runs a Unix shell script with `args` as $1, $2...; its exit
// status. Wine gives no handle to a Unix process: the script leaves its
// status in a file, which is waited for.
DWORD run_unix_script(const std::string& script, const std::vector<std::string>& args) {
  TempDir status_dir;
  path status = status_dir / "status";
  std::string unix_status = unix_path(status_dir.path());
  if (unix_status.empty()) return 0xFFFFFFFF;
  // The shell gets the script as $0 and the status file as $1. After the shift, "$@" holds just
  // the script's own arguments. The status is written under another name and then renamed, so the
  // loop below can never find the file there but still empty.
  const std::string wrapper = "f=$1; shift; /bin/sh -c \"$0\" sh \"$@\"; echo $? > \"$f.new\" && mv \"$f.new\" \"$f\"";
  std::wstring command = L"sh -c " + quoted(path(wrapper).wstring()) + L" " + quoted(path(script).wstring()) + L" " +
                         quoted(path(unix_status + "/status").wstring());
  for (const std::string& arg : args) command += L" " + quoted(path(arg).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return 0xFFFFFFFF;
  }
  // The wait gives up after 6000 rounds of 10 ms, about a minute, so a script that hangs cannot
  // block the tests for good.
  for (int waited = 0; waited < 6000 && !testing::fs::exists(status); ++waited) ::Sleep(10);
  Bytes text = testing::read_file(status);
  // atoi would turn an empty text into 0, the status of success, so that case is caught first.
  return text.empty() ? 0xFFFFFFFF : static_cast<DWORD>(std::atoi(std::string(text.begin(), text.end()).c_str()));
}

// Skips a test that needs Wine's Unix side: symbolic links without a
// reparse attribute, the prefix's device links, a file system of its own.
#define SKIP_UNLESS_UNDER_WINE()                                              \
  do {                                                                        \
    if (unix_path(L"C:\\").empty() || run_unix_script("exit 0", {}) != 0) { \
      GTEST_SKIP() << "needs Wine, whose Unix side the test sets up";         \
    }                                                                         \
  } while (0)

TEST(HaldrixWindows, WithoutArgumentsShowsBannerAndUsageWithCrLf) {
  TempDir dir;
  RunResult run = run_haldrix({}, dir.path());
  EXPECT_EQ(run.out, BANNER + "\r\nUsage:  HALDRIX <drv:><path><filename>\r\n");
  EXPECT_EQ(run.status, 0u);
  // An unknown option gives status 2 and nothing on standard output, not even the banner.
  run = run_haldrix({L"--bogus"}, dir.path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2u);
  run = run_haldrix({L"--version"}, dir.path());
  EXPECT_EQ(run.out, "haldrix 1.0.0\r\nCopyright (c) 2026 the haldrix authors\r\nLicense MIT\r\n");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, ReportsEveryOutcome) {
  TempDir dir;
  // The first 70 bytes of a good file: the walk begins well and then meets the end too early,
  // which is reported as damage.
  const Bytes cut(ORIGINAL.begin(), ORIGINAL.begin() + 70);
  write_file(dir / "damaged.obj", cut);
  write_file(dir / "done.obj", sample_screen_object(DONE));
  write_file(dir / "empty.obj", {});
  write_file(dir / "future.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 2, 0, 'L'}));
  write_file(dir / "main.obj", sample_object_module());
  write_file(dir / "menu.obj", ORIGINAL);
  write_file(dir / "notes.obj", testing::ObjectBuilder().text("A text\n").bytes());
  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "DAMAGED.OBJ - Damaged Screen Object\r\n"
                         "DONE.OBJ - Has already been converted\r\n"
                         "EMPTY.OBJ - is not a QUORVEL Screen Object\r\n"
                         "FUTURE.OBJ - Incorrect Screen Version\r\n"
                         "MAIN.OBJ - is not a QUORVEL Screen Object\r\n"
                         "MENU.OBJ - Converted\r\n"
                         "NOTES.OBJ - Unknown record type 41 at 00000000\r\n");
  EXPECT_EQ(run.status, 1u);
  EXPECT_EQ(testing::read_file(dir / "menu.obj"), CONVERTED);
  EXPECT_EQ(testing::read_file(dir / "damaged.obj"), cut);
  EXPECT_EQ(testing::read_file(dir / "done.obj"), sample_screen_object(DONE));
}

// Several files in hand (-j8) report as one file at a time does (-j1), and leave the same files.
TEST(HaldrixWindows, ManyFilesInHandReportAsOneAtATime) {
  const Bytes cut(ORIGINAL.begin(), ORIGINAL.begin() + 70);
  const Bytes* kinds[] = {&ORIGINAL, &CONVERTED, &cut};
  const std::vector<std::vector<std::wstring>> runs = {
      {L"-r", L"tree\\*.obj"},
      {L"--json", L"--summary", L"tree\\sub0\\*.obj", L"tree\\sub0\\f1.obj", L"tree\\missing.obj"},
      {L"-q", L"--summary", L"-r", L"tree\\*.obj", L"tree\\sub1\\F2.OBJ"},
  };
  for (const std::vector<std::wstring>& args : runs) {
    TempDir one, many;
    for (const TempDir* dir : {&one, &many}) {
      for (int folder = 0; folder < 3; ++folder) {
        for (int i = 0; i < 30; ++i) {
          path file = dir->path() / "tree" / (L"sub" + std::to_wstring(folder)) / (L"f" + std::to_wstring(i) + L".obj");
          write_file(file, *kinds[i % 3]);
        }
      }
      ::SetFileAttributesW((dir->path() / "tree" / "sub2" / "f4.obj").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    std::vector<std::wstring> serial = args, parallel = args;
    serial.insert(serial.begin(), L"-j1");
    parallel.insert(parallel.begin(), L"-j8");
    RunResult a = run_haldrix(serial, one.path());
    // Threads from the second file on, as on a slow disk: these folders are too small and fast to start them.
    ::SetEnvironmentVariableW(L"HALDRIX_SERIAL_US", L"0");
    RunResult b = run_haldrix(parallel, many.path());
    ::SetEnvironmentVariableW(L"HALDRIX_SERIAL_US", nullptr);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.status, b.status);
    EXPECT_NE(a.out, "");
    for (int folder = 0; folder < 3; ++folder) {
      for (int i = 0; i < 30; ++i) {
        path file = path("tree") / ("sub" + std::to_string(folder)) / ("f" + std::to_string(i) + ".obj");
        EXPECT_EQ(testing::read_file(one.path() / file), testing::read_file(many.path() / file));
      }
    }
    ::SetFileAttributesW((one.path() / "tree" / "sub2" / "f4.obj").c_str(), FILE_ATTRIBUTE_NORMAL);
    ::SetFileAttributesW((many.path() / "tree" / "sub2" / "f4.obj").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(HaldrixWindows, DriveAndBackslashesAsTyped) {
  // C: is the Wine prefix's own folder, laid anew for the tests.
  path scr = L"C:\\scr";
  std::error_code ignored;
  testing::fs::remove_all(scr, ignored);
  write_file(scr / "main.obj", ORIGINAL);
  write_file(scr / "help.obj", sample_screen_object(DONE));
  write_file(scr / "util.obj", sample_object_module());
  TempDir dir;
  RunResult run = run_haldrix({L"c:\\scr\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "C:\\SCR\\HELP.OBJ - Has already been converted\r\n"
                         "C:\\SCR\\MAIN.OBJ - Converted\r\n"
                         "C:\\SCR\\UTIL.OBJ - is not a QUORVEL Screen Object\r\n");
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(scr / "main.obj"), CONVERTED);

  run = run_haldrix({L"scr/*.obj", L"scr\\h*.OBJ", L"c:util.obj"}, L"C:\\");
  EXPECT_EQ(run.out, BANNER +
                         "SCR/HELP.OBJ - Has already been converted\r\n"
                         "SCR/MAIN.OBJ - Has already been converted\r\n"
                         "SCR/UTIL.OBJ - is not a QUORVEL Screen Object\r\n"
                         "SCR\\HELP.OBJ - Has already been converted\r\n");
  testing::fs::remove_all(scr, ignored);
}

TEST(HaldrixWindows, HiddenSystemAndReadOnlyFiles) {
  TempDir dir;
  for (const char* name : {"hidden.obj", "system.obj", "locked.obj", "plain.obj"}) write_file(dir / name, ORIGINAL);
  ::SetFileAttributesW((dir / "hidden.obj").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW((dir / "system.obj").c_str(), FILE_ATTRIBUTE_SYSTEM);
  ::SetFileAttributesW((dir / "locked.obj").c_str(), FILE_ATTRIBUTE_READONLY);
  testing::fs::create_directory(dir / "folder.obj");

  // A search passes over the hidden file, the system file and the folder in silence, but reports
  // the read-only file as an error.
  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "LOCKED.OBJ - Error opening Screen Object\r\nPLAIN.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 1u);
  for (const char* name : {"hidden.obj", "system.obj", "locked.obj"}) {
    EXPECT_EQ(testing::read_file(dir / name), ORIGINAL) << name;
  }
  // A dry run refuses what the real run refuses.
  run = run_haldrix({L"-n", L"locked.obj", L"plain.obj"}, dir.path());
  // plain.obj was converted by the run before, so only the refusal of locked.obj makes the status
  // 1.
  EXPECT_EQ(run.out, BANNER + "LOCKED.OBJ - Error opening Screen Object\r\nPLAIN.OBJ - Has already been converted\r\n");
  EXPECT_EQ(run.status, 1u);
  ::SetFileAttributesW((dir / "locked.obj").c_str(), FILE_ATTRIBUTE_NORMAL);

  // Typed by name, the hidden and the folder are said on standard error.
  run = run_haldrix({L"hidden.obj", L"folder.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err,
            "haldrix: 'hidden.obj': hidden file\r\n"
            "haldrix: 'folder.obj': is a directory; to upgrade the files in it, give a pattern such as "
            "'folder.obj\\*.obj' (with -r for the folders below)\r\n");
  EXPECT_EQ(run.status, 1u);

  // Device names are never opened.
  run = run_haldrix({L"nul", L"CON"}, dir.path());
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err, "haldrix: 'nul': not an ordinary file\r\nhaldrix: 'CON': not an ordinary file\r\n");
  EXPECT_EQ(run.status, 1u);
}

TEST(HaldrixWindows, LastWriteTimeSurvivesTheUpgrade) {
  TempDir dir;
  write_file(dir / "a.obj", ORIGINAL);
  const ULONGLONG stamp = 125911584001234567ULL;  // 1999, with a sub-second part
  // The count ends in 1234567, which is 0.1234567 s past a whole second, so a stamp put back in
  // seconds, milliseconds or microseconds would differ.
  set_last_write(dir / "a.obj", stamp);
  RunResult run = run_haldrix({L"a.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\r\n");
  EXPECT_EQ(testing::read_file(dir / "a.obj"), CONVERTED);
  EXPECT_EQ(as_number(last_write(dir / "a.obj")), stamp);
}

TEST(HaldrixWindows, RecursiveDryRunAndWideNames) {
  TempDir dir;
  write_file(dir / "tree" / "b.obj", ORIGINAL);
  write_file(dir / "tree" / "sub" / L"m\u00e9nu.obj", ORIGINAL);
  write_file(dir / "tree" / "sub" / "deeper" / "c.obj", ORIGINAL);
  // d.obj itself is not hidden, only its folder, so the recursion has to stop at the folder's
  // attribute.
  write_file(dir / "tree" / "hid" / "d.obj", ORIGINAL);
  ::SetFileAttributesW((dir / "tree" / "hid").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  RunResult run = run_haldrix({L"-n", L"-r", L"tree\\*.obj"}, dir.path());
  // In each folder the files come before those of its subfolders: SUB's own file stands ahead of
  // DEEPER. The é is printed as the UTF-8 bytes C3 A9, still in lower case, while the letters
  // around it are raised.
  EXPECT_EQ(run.out, BANNER +
                         "TREE\\B.OBJ - Would be converted\r\n"
                         "TREE\\SUB\\M\xc3\xa9NU.OBJ - Would be converted\r\n"
                         "TREE\\SUB\\DEEPER\\C.OBJ - Would be converted\r\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(dir / "tree" / "sub" / L"m\u00e9nu.obj"), ORIGINAL);

  run = run_haldrix({L"nowhere\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "NOWHERE\\ - Directory not found\r\n");
  EXPECT_EQ(run.status, 1u);
}

// Six folders of 50 characters below `dir`, with a pre-1.02 "deep.obj" in the last; returns their relative path.
std::wstring make_deep_file(const TempDir& dir) {
  std::wstring relative;
  // Each folder adds 50 letters and a backslash, so the relative path has 6 * 51 = 306 characters,
  // past the 260 of MAX_PATH before the temporary folder is even counted.
  for (int i = 0; i < 6; ++i) relative += std::wstring(50, static_cast<wchar_t>(L'a' + i)) + L"\\";
  path absolute = L"\\\\?\\" + (dir.path() / relative).wstring();
  testing::fs::create_directories(absolute);
  write_file(absolute / "deep.obj", ORIGINAL);
  return relative;
}

TEST(HaldrixWindows, PathsPastTheClassicLimit) {
  TempDir dir;
  RemovedAtTheEnd deep{dir.path()};
  std::wstring relative = make_deep_file(dir);
  ASSERT_GT(relative.size(), static_cast<std::size_t>(MAX_PATH));

  std::string shown;
  for (wchar_t c : relative) shown += static_cast<char>(c == L'\\' ? '\\' : c - L'a' + 'A');
  RunResult run = run_haldrix({relative + L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + shown + "DEEP.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(L"\\\\?\\" + (dir.path() / relative / "deep.obj").wstring()), CONVERTED);
}

TEST(HaldrixWindows, ScriptingOptions) {
  TempDir dir;
  write_file(dir / "a.obj", ORIGINAL);
  write_file(dir.path() / L"m\u00e9nu.obj", sample_screen_object(DONE));
  RunResult run = run_haldrix({L"--check", L"-q", L"--summary", L"*.obj"}, dir.path());
  // -q leaves out the line for the file already converted, though the summary still counts it. No
  // file failed: under --check the status 1 says that there is something to convert.
  EXPECT_EQ(run.out, "A.OBJ - Would be converted\r\n2 files: 1 would be converted, 1 already converted\r\n");
  EXPECT_EQ(run.status, 1u);

  run = run_haldrix({L"--json", L"*.obj"}, dir.path());
  // JSON comes without the banner. path holds the name as found and report the printed one. The
  // letter code 76 is 'L', replaced by index 0; the file already converted has no letter_code at
  // all.
  EXPECT_EQ(run.out,
            "{\"type\":\"file\",\"path\":{\"text\":\"a.obj\"},\"report\":\"A.OBJ\",\"outcome\":\"converted\","
            "\"message\":\"- Converted\",\"header_offset\":20,\"version\":1,\"revision\":0,"
            "\"letter_code\":{\"before\":76,\"after\":0}}\r\n"
            "{\"type\":\"file\",\"path\":{\"text\":\"m\xc3\xa9nu.obj\"},\"report\":\"M\xc3\xa9NU.OBJ\","
            "\"outcome\":\"already_converted\",\"message\":\"- Has already been converted\",\"header_offset\":20,"
            "\"version\":1,\"revision\":1}\r\n"
            "{\"type\":\"summary\",\"counts\":{\"converted\":1,\"already_converted\":1}}\r\n");
  EXPECT_EQ(run.status, 0u);

  // The list has CR LF line ends. If the CR stayed on a name, ménu.obj would not be found and the
  // message for missing.obj would show it.
  write_file(dir / "list.txt", testing::ObjectBuilder().text("m\xc3\xa9nu.obj\r\nmissing.obj\r\n").bytes());
  run = run_haldrix({L"--files-from=list.txt"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "M\xc3\xa9NU.OBJ - Has already been converted\r\n");
  EXPECT_EQ(run.err, "haldrix: 'missing.obj': no such file\r\n");
  EXPECT_EQ(run.status, 1u);

  // With --null each name ends in a zero byte instead of a line end. Here the option's value is a
  // separate argument, above it followed an equals sign.
  write_file(dir / "names0.txt", testing::ObjectBuilder().raw({'a', '.', 'o', 'b', 'j', 0}).bytes());
  run = run_haldrix({L"--files-from", L"names0.txt", L"--null"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Has already been converted\r\n");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, AJournaledRunIsTakenBackExactly) {
  TempDir dir;
  write_file(dir / "a.obj", ORIGINAL);
  write_file(dir.path() / L"m\u00e9nu.obj", ORIGINAL);
  write_file(dir / "done.obj", sample_screen_object(DONE));
  const ULONGLONG stamp = 125911584001234567ULL;
  for (const wchar_t* name : {L"a.obj", L"m\u00e9nu.obj", L"done.obj"}) set_last_write(dir.path() / name, stamp);
  RunResult run = run_haldrix({L"--journal=run.journal", L"*.obj"}, dir.path());
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  EXPECT_EQ(testing::read_file(dir / "a.obj"), CONVERTED);
  // A local disk keeps its volume serials and file indexes: each entry says so, with the rest's digest.
  const std::vector<std::uint8_t> journal = testing::read_file(dir / "run.journal");
  const std::string text(journal.begin(), journal.end());
  EXPECT_EQ(text.rfind("haldrix-journal 2\n", 0), 0u) << text;
  std::size_t lasting = 0;
  for (std::size_t at = 0; (at = text.find(" identity=lasting end\n", at)) != std::string::npos; ++at) ++lasting;
  EXPECT_EQ(lasting, 2u) << text;
  EXPECT_EQ(text.find("rest=none"), std::string::npos) << text;

  TempDir elsewhere;
  run = run_haldrix({L"--undo", (dir.path() / "run.journal").wstring()}, elsewhere.path());
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  EXPECT_NE(run.out.find("\\M\xc3\xa9NU.OBJ - Restored\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\A.OBJ - Restored\r\n"), std::string::npos) << run.out;
  for (const wchar_t* name : {L"a.obj", L"m\u00e9nu.obj"}) {
    EXPECT_EQ(testing::read_file(dir.path() / name), ORIGINAL);
    EXPECT_EQ(as_number(last_write(dir.path() / name)), stamp);
  }
  run = run_haldrix({L"-q", L"--summary", L"--undo=" + (dir.path() / "run.journal").wstring()}, elsewhere.path());
  EXPECT_EQ(run.out, "2 files: 2 as before already\r\n");
}

TEST(HaldrixWindows, TheManifestDeclaresLongPaths) {
  HMODULE exe = ::LoadLibraryExW(binary().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr) << ::GetLastError();
  HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the application manifest
  ASSERT_NE(found, nullptr);
  const char* text = static_cast<const char*>(::LockResource(::LoadResource(exe, found)));
  // A resource has no closing zero, so its size goes with it. The copy outlives FreeLibrary, after
  // which `text` points to nothing.
  std::string manifest(text, ::SizeofResource(exe, found));
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
  ::FreeLibrary(exe);
}

TEST(HaldrixWindows, MatchesLongNamesOnlyNeverShortOnes) {
  // The system may match "*.obj" against the 8.3 name MAIN~1.OBJ of
  // "main.obj_orig": exactly the backups a careful user keeps.
  TempDir dir;
  // Each extension goes on after "obj", and a short name keeps only three letters of it. Only the
  // long name tells these files from main.obj.
  const char* others[] = {"main.obj_orig", "main.objsave", "verylongname.objbak", "x.objx"};
  write_file(dir / "main.obj", ORIGINAL);
  for (const char* name : others) write_file(dir / name, ORIGINAL);
  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "MAIN.OBJ - Converted\r\n");
  for (const char* name : others) EXPECT_EQ(testing::read_file(dir / name), ORIGINAL) << name;
}

TEST(HaldrixWindows, ReportOrderIsThatOfThePrintedNames) {
  TempDir dir;
  // By their bytes the stored names sort as B, Z, f, as printed they sort as B, F, Z, so the two
  // orders can be told apart.
  for (const char* name : {"Z.obj", "f.obj", "B.obj"}) write_file(dir / name, sample_screen_object(DONE));
  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "B.OBJ - Has already been converted\r\n"
                         "F.OBJ - Has already been converted\r\n"
                         "Z.OBJ - Has already been converted\r\n");
}

TEST(HaldrixWindows, SlashQuestionMarkShowsTheHelp) {
  TempDir dir;
  write_file(dir / "a", ORIGINAL);
  // "-?" too, as many Windows programs take it.
  RunResult dash = run_haldrix({L"-?"}, dir.path());
  EXPECT_EQ(dash.status, 0u) << dash.err;
  RunResult run = run_haldrix({L"/?"}, dir.path());
  EXPECT_EQ(dash.out, run.out);
  EXPECT_EQ(run.status, 0u);
  // The usage first, as GNU tools have it: no banner above it.
  EXPECT_EQ(run.out.rfind("Usage:  HALDRIX <drv:><path><filename>\r\n", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find(BANNER), std::string::npos) << run.out;
  // The help describes this system: drives, both separators, attributes.
  for (const char* text : {"drive", "\\\" and", "Hidden and system files", "read-only", "/?", "README"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(run.out.find("haldrix(1)"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir / "a"), ORIGINAL);
}

TEST(HaldrixWindows, DryRunOpensAsTheRealRunDoes) {
  // A file another program holds open without letting others write it.
  TempDir dir;
  write_file(dir / "held.obj", ORIGINAL);
  // Sharing for reading alone makes the system refuse any open for writing as long as this handle
  // lives. A dry run that opened the file just to read would succeed here and promise too much.
  HANDLE held = ::CreateFileW((dir / "held.obj").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  for (const wchar_t* mode : {L"-n", L"--"}) {
    RunResult run = run_haldrix({mode, L"held.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "HELD.OBJ - Error opening Screen Object\r\n");
    EXPECT_EQ(run.status, 1u);
  }
  ::CloseHandle(held);
  // Let go, a dry run opens it for update and leaves its last-write time alone.
  const ULONGLONG stamp = 125911584001234567ULL;
  set_last_write(dir / "held.obj", stamp);
  RunResult run = run_haldrix({L"-n", L"held.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "HELD.OBJ - Would be converted\r\n");
  EXPECT_EQ(as_number(last_write(dir / "held.obj")), stamp);
}

TEST(HaldrixWindows, DevicePrefixedPathsPastTheLimit) {
  TempDir dir;
  RemovedAtTheEnd deep{dir.path()};
  std::wstring relative = make_deep_file(dir);
  // "\\.\" is the prefix for devices, yet a drive letter after it leads to the same files. The
  // pattern and the typed name are both given in this form, and the report must repeat it.
  std::wstring device = L"\\\\.\\" + (dir.path() / relative).wstring();
  for (wchar_t& c : device) {
    if (c == L'/') c = L'\\';
  }
  RunResult run = run_haldrix({L"-n", device + L"*.obj", device + L"deep.obj"}, dir.path());
  std::string shown;
  // Only a to z are raised; the prefix, digits and separators stay. The cast to char keeps one
  // byte, so the temporary path has to be plain ASCII for this comparison.
  for (wchar_t c : device) shown += static_cast<char>(c >= L'a' && c <= L'z' ? c - L'a' + 'A' : c);
  EXPECT_EQ(run.out, BANNER + shown + "DEEP.OBJ - Would be converted\r\n" + shown + "DEEP.OBJ - Would be converted\r\n");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, NamesThatAreNotValidUtf16) {
  TempDir dir;
  // A high surrogate without its low half has no UTF-8 form. Windows file names are rows of 16-bit
  // units that need not pair up, so such a file can exist.
  std::wstring name = std::wstring(L"lone") + wchar_t(0xD800) + L".obj";
  HANDLE file = ::CreateFileW((dir.path().wstring() + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system takes no such name: error " << ::GetLastError();
  DWORD written = 0;
  ::WriteFile(file, ORIGINAL.data(), static_cast<DWORD>(ORIGINAL.size()), &written, nullptr);
  ::CloseHandle(file);
  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "LONE\xef\xbf\xbd.OBJ - Converted\r\n");  // shown with U+FFFD, opened as it is
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, AClosedPipeIsNamedAsSuch) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.obj", i);
    write_file(dir / name, sample_screen_object(DONE));
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // The one attribute makes both ends inheritable. The read end must be closed before the run, or
  // the child would inherit it and keep the pipe open by itself.
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::CloseHandle(read_end);  // nobody reads
  RunResult run = run_haldrix({L"*.obj"}, dir.path(), write_end);
  ::CloseHandle(write_end);
  EXPECT_EQ(run.status, 1u);
  EXPECT_NE(run.err.find("cannot write to standard output: the pipe is closed"), std::string::npos) << run.err;
}

TEST(HaldrixWindows, NamesEndingInADotOrASpaceAreTheFilesListed) {
  // The system's own parsing strips a trailing dot or space from a name, and
  // so reaches the file without it; the tool opens the name as listed.
  TempDir dir;
  RemovedAtTheEnd odd{dir.path()};
  const Bytes text = testing::ObjectBuilder().text("A text\n").bytes();
  write_file(extended(dir / "x.obj."), text);
  write_file(dir / "x.obj", ORIGINAL);
  // '?' takes one character here, so this finds "x.obj." and not "x.obj". The two files differ in
  // content: reaching the wrong one would show as a conversion instead of an unknown record type.
  RunResult run = run_haldrix({L"x.obj?"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "X.OBJ. - Unknown record type 41 at 00000000\r\n");
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(dir / "x.obj"), ORIGINAL);

  // Each of two names acts on its own file, and the journal records each so
  // that the undo takes back each.
  write_file(extended(dir / "y.obj "), ORIGINAL);
  write_file(dir / "y.obj", ORIGINAL);
  run = run_haldrix({L"--journal=run.journal", L"y.obj*"}, dir.path());
  // Two spaces stand before the second dash, as the first of them belongs to the name. The shorter
  // name sorts first.
  EXPECT_EQ(run.out, BANNER + "Y.OBJ - Converted\r\nY.OBJ  - Converted\r\n");
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(testing::read_file(dir / "y.obj"), CONVERTED);
  EXPECT_EQ(testing::read_file(extended(dir / "y.obj ")), CONVERTED);
  run = run_haldrix({L"-q", L"--undo=run.journal"}, dir.path());
  EXPECT_NE(run.out.find("\\Y.OBJ  - Restored\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\Y.OBJ - Restored\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(testing::read_file(dir / "y.obj"), ORIGINAL);
  EXPECT_EQ(testing::read_file(extended(dir / "y.obj ")), ORIGINAL);
  EXPECT_EQ(testing::read_file(dir / "x.obj"), ORIGINAL);

  // A folder "x." beside a hidden folder "x": the search enters "x." alone.
  write_file(extended(dir / "tree" / "x." / "a.obj"), ORIGINAL);
  // Were "x." opened by the ordinary rules, the search would land in this folder and find b.obj,
  // though the folder is hidden.
  write_file(dir / "tree" / "x" / "b.obj", ORIGINAL);
  ::SetFileAttributesW((dir / "tree" / "x").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  run = run_haldrix({L"-r", L"tree\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "TREE\\X.\\A.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(testing::read_file(extended(dir / "tree" / "x." / "a.obj")), CONVERTED);
  EXPECT_EQ(testing::read_file(dir / "tree" / "x" / "b.obj"), ORIGINAL);
}

TEST(HaldrixWindows, FilesNamedLikeDevicesAreFilesAndDevicesAreNeverOpened) {
  SKIP_UNLESS_UNDER_WINE();
  // COM1 is made to lead to a plain file, so that opening it shows as a write there.
  TempDir elsewhere;
  write_file(elsewhere / "port", ORIGINAL);
  const ULONGLONG stamp = 125911584001234567ULL;
  set_last_write(elsewhere / "port", stamp);
  std::string devices = unix_path(L"C:\\");  // the prefix's dosdevices/c:/
  // The path ends in c:/, so the search for the last slash starts before the final one and the cut
  // removes "/c:/": what is left is the folder that holds the device links.
  devices.resize(devices.find_last_of('/', devices.size() - 2));
  // A com1.saved already there is kept, since com1 may by then be the test's own link. The status
  // is that of ln, so a prefix without com1, where mv fails, also works.
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; test -d \"$1\" && { test -e \"$1/com1.saved\" || "
                            "mv \"$1/com1\" \"$1/com1.saved\"; ln -sfn \"$2\" \"$1/com1\"; }",
                            {devices, unix_path(elsewhere / "port")}),
            0u)
      << devices;
  struct Restore {
    std::string devices;
    // This runs before `elsewhere` is deleted, as locals go in reverse order, so com1 does not
    // point to a missing file. If nothing was saved, mv fails quietly and no com1 remains.
    ~Restore() {
      run_unix_script("PATH=/usr/bin:/bin; rm -f \"$1/com1\"; mv \"$1/com1.saved\" \"$1/com1\" 2>/dev/null; true",
                      {devices});
    }
  } restore{devices};

  TempDir dir;
  RemovedAtTheEnd odd{dir.path()};
  // By its plain form each of these names could be taken for the device, so they are made through
  // the "\\?\" form.
  for (const char* name : {"com1.obj", "aux.obj", "nul.obj"}) write_file(extended(dir / name), ORIGINAL);
  RunResult run = run_haldrix({L"-n", L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "AUX.OBJ - Would be converted\r\nCOM1.OBJ - Would be converted\r\n"
                              "NUL.OBJ - Would be converted\r\n");
  EXPECT_EQ(run.status, 0u);
  run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "AUX.OBJ - Converted\r\nCOM1.OBJ - Converted\r\nNUL.OBJ - Converted\r\n");
  for (const char* name : {"com1.obj", "aux.obj", "nul.obj"}) {
    EXPECT_EQ(testing::read_file(extended(dir / name)), CONVERTED) << name;
  }
  // Typed, the file of that name is the file; a device name alone is never opened.
  run = run_haldrix({L"com1.obj", L"COM1", L"nul", L"CON", L"aux"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "COM1.OBJ - Has already been converted\r\n");
  EXPECT_EQ(run.err,
            "haldrix: 'COM1': not an ordinary file\r\nhaldrix: 'nul': not an ordinary file\r\n"
            "haldrix: 'CON': not an ordinary file\r\nhaldrix: 'aux': not an ordinary file\r\n");
  EXPECT_EQ(run.status, 1u);
  // The port's file is still as it was in content and stamp, although COM1 was typed and com1.obj
  // converted: nothing went to the device.
  EXPECT_EQ(testing::read_file(elsewhere / "port"), ORIGINAL);
  EXPECT_EQ(as_number(last_write(elsewhere / "port")), stamp);
}

TEST(HaldrixWindows, ListedNamesThatAreNotUtf8NameNoFile) {
  // An overlong form hides a separator or a NUL; a surrogate pair written
  // as two sequences, or a code point past U+10FFFF, is no UTF-8 either.
  // Each would otherwise reach the file beside it in the table.
  struct Case {
    std::string listed;
    std::wstring decoy;
  };
  // Each decoy is a name that a lenient decoder could make of the bytes. C1 9C, for one, works out
  // as 1 * 64 + 28 = 92, the backslash, so the first entry would lead into the folder sub.
  const Case cases[] = {
      {"sub\xc1\x9cvictim.obj", L"sub\\victim.obj"},
      {"a.obj\xc0\x80junk", L"a.obj"},
      {"\xed\xa0\xbd\xed\xb8\x80.obj", L"\U0001F600.obj"},
      {"\xf4\x90\x80\x80.obj", L"\U0010FFFF.obj"},
      {"\xe0\x81\xa1.obj", L"a.obj"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.path() / c.decoy, ORIGINAL);
    write_file(dir / "next.obj", ORIGINAL);
    // Appending '\0' as a single character keeps the zero in the string, which a literal "\0"
    // would not. next.obj follows the bad name to show that the list is read on.
    write_file(dir / "names0.txt", bytes_of(c.listed + '\0' + "next.obj" + '\0'));
    RunResult run = run_haldrix({L"--null", L"--files-from=names0.txt"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "NEXT.OBJ - Converted\r\n") << c.listed;
    EXPECT_EQ(run.err, "haldrix: '" + c.listed + "': no such file\r\n") << c.listed;
    EXPECT_EQ(run.status, 1u) << c.listed;
    EXPECT_EQ(testing::read_file(dir.path() / c.decoy), ORIGINAL) << c.listed;
  }
}

TEST(HaldrixWindows, JournalUndoJournalAndListWithNamesBeyondTheCodePage) {
  TempDir dir;
  write_file(dir / "a.obj", ORIGINAL);
  const std::wstring journal = L"\u0436\u0443\u0440\u043d\u0430\u043b.journal";
  const std::wstring list = L"\u0441\u043f\u0438\u0441\u043e\u043a.txt";
  auto names_in_dir = [&] {
    std::vector<std::wstring> names;
    for (const auto& entry : testing::fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  // The journal gets the name typed, not that name read in the ANSI code page.
  RunResult run = run_haldrix({L"--journal=" + journal, L"a.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(names_in_dir(), (std::vector<std::wstring>{L"a.obj", journal}));

  // The undo reads a journal by such a name, from anywhere.
  write_file(dir / "b.obj", ORIGINAL);
  run = run_haldrix({L"--journal=plain.journal", L"b.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "B.OBJ - Converted\r\n");
  const std::wstring moved = L"\u0436\u0443\u0440\u043d\u0430\u043b-2.journal";
  // The journal is written under a plain name and renamed afterwards, so this checks the undo's
  // reading apart from the writing above. It still works after the move because it holds full
  // paths.
  ASSERT_TRUE(::MoveFileW((dir / "plain.journal").c_str(), (dir.path() / moved).c_str()));
  TempDir elsewhere;
  run = run_haldrix({L"--undo=" + (dir.path() / moved).wstring()}, elsewhere.path());
  EXPECT_NE(run.out.find("\\B.OBJ - Restored\r\n"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(dir / "b.obj"), ORIGINAL);

  // So does a list.
  write_file(dir.path() / list, bytes_of("b.obj\r\n"));
  run = run_haldrix({L"--files-from=" + list}, dir.path());
  EXPECT_EQ(run.out, BANNER + "B.OBJ - Converted\r\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, RecursiveSearchNeverGoesThroughAUnixLinkOutOfTheTree) {
  SKIP_UNLESS_UNDER_WINE();
  // Under Wine a Unix symbolic link carries no reparse attribute: it looks
  // like the file or folder it leads to.
  TempDir dir;
  write_file(dir / "outside" / "victim.obj", ORIGINAL);
  write_file(dir / "tree" / "a.obj", ORIGINAL);
  struct RemoveLinks {  // which Wine cannot remove once they lead nowhere
    std::string where;
    ~RemoveLinks() { run_unix_script("PATH=/usr/bin:/bin; rm -f \"$1/tree/link.obj\" \"$1/tree/folder\"", {where}); }
  } remove_links{unix_path(dir.path())};
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; ln -s \"$1/outside/victim.obj\" \"$1/tree/link.obj\" && "
                            "ln -s \"$1/outside\" \"$1/tree/folder\"",
                            {unix_path(dir.path())}),
            0u);
  // The links are passed over without a word, as on Linux.
  for (const wchar_t* mode : {L"-n", L"--check"}) {
    RunResult run = run_haldrix({mode, L"-r", L"tree\\*.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "TREE\\A.OBJ - Would be converted\r\n");
    EXPECT_EQ(run.status, mode == std::wstring(L"-n") ? 0u : 1u) << run.out;
  }
  RunResult run = run_haldrix({L"-r", L"tree\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "TREE\\A.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(dir / "tree" / "a.obj"), CONVERTED);
  EXPECT_EQ(testing::read_file(dir / "outside" / "victim.obj"), ORIGINAL);
  run = run_haldrix({L"--json", L"-r", L"tree\\*.obj"}, dir.path());
  EXPECT_EQ(run.out.find("link.obj"), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 0u) << run.out;
  // Outside a recursive search links are followed, as named.
  run = run_haldrix({L"tree\\link.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "TREE\\LINK.OBJ - Converted\r\n");
  EXPECT_EQ(testing::read_file(dir / "outside" / "victim.obj"), CONVERTED);
}

TEST(HaldrixWindows, AFileThatLeadsToADeviceIsRefusedForWhatItIs) {
  SKIP_UNLESS_UNDER_WINE();
  TempDir dir;
  // A name that leads to a device, found by a search: refused, never said to be a success.
  write_file(dir / "a.obj", ORIGINAL);
  struct RemoveLink {  // which Wine cannot remove
    std::string where;
    ~RemoveLink() { run_unix_script("PATH=/usr/bin:/bin; rm -f \"$1/dev.obj\"", {where}); }
  } remove_link{unix_path(dir.path())};
  // Read, /dev/null is an empty file, and would be reported as such unless the tool looks at what
  // kind of thing it opened.
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; ln -s /dev/null \"$1/dev.obj\"", {unix_path(dir.path())}), 0u);
  RunResult run = run_haldrix({L"--json", L"-n", L"*.obj"}, dir.path());
  EXPECT_NE(run.out.find("\"report\":\"DEV.OBJ\",\"outcome\":\"open_error\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"error\":\"not an ordinary file\""), std::string::npos) << run.out;
  // A refusal by the tool itself sets no system error, and the system's words for code 0 speak of
  // success. They must not end up as the reason.
  EXPECT_EQ(run.out.find(system_words(ERROR_SUCCESS)), std::string::npos) << run.out;
}

TEST(HaldrixWindows, AJournalThatFillsItsDiskSaysTheDiskIsFull) {
  SKIP_UNLESS_UNDER_WINE();
  // A small file system of its own, which the journal outgrows in the middle of the run.
  TempDir dir;
  testing::fs::create_directory(dir / "small");
  if (run_unix_script("PATH=/usr/bin:/sbin:/bin; mount -t tmpfs -o size=16k haldrix-full \"$1\"",
                      {unix_path(dir / "small")}) != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  struct Unmount {
    std::string where;
    ~Unmount() { run_unix_script("PATH=/usr/bin:/sbin:/bin; umount \"$1\"", {where}); }
  } unmount{unix_path(dir / "small")};
  TempDir files;
  for (int i = 0; i < 80; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.obj", i);
    write_file(files / name, ORIGINAL);
  }
  RunResult run = run_haldrix({L"-q", L"--journal=" + (dir / "small" / "run.journal").wstring(), L"*.obj"}, files.path());
  EXPECT_EQ(run.status, 1u);
  EXPECT_NE(run.err.find("cannot write the journal"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(": " + system_words(ERROR_DISK_FULL) + "; no further file was touched"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("- Not converted: the journal could not be written"), std::string::npos) << run.out;
  // A file was written only if its report line says so.
  for (int i = 0; i < 80; ++i) {
    char name[32], line[48];
    std::snprintf(name, sizeof name, "f%03d.obj", i);
    std::snprintf(line, sizeof line, "F%03d.OBJ - Converted\r\n", i);
    bool converted = run.out.find(line) != std::string::npos;
    EXPECT_EQ(testing::read_file(files / name), converted ? CONVERTED : ORIGINAL) << name;
  }
}

// Under Wine, starts a Unix shell script with `args` as $1, $2... and
// does not wait for it.
void start_unix_script(const std::string& script, const std::vector<std::string>& args) {
  std::wstring command = L"sh -c " + quoted(path(script).wstring()) + L" sh";
  for (const std::string& arg : args) command += L" " + quoted(path(arg).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
}

// Removes, at the end of a test, the Unix links and FIFOs a test made in
// `where` (which Wine cannot remove: a link once it leads nowhere), before
// the TempDir goes.
struct UnixLinks {
  std::string where;
  std::vector<std::string> names;
  ~UnixLinks() {
    std::string script = "PATH=/usr/bin:/bin; cd \"$1\" && shift && rm -f -- \"$@\"";
    std::vector<std::string> args{where};
    args.insert(args.end(), names.begin(), names.end());
    run_unix_script(script, args);
  }
};

TEST(HaldrixWindows, RecursiveSearchFollowsNoFileLinkAtAll) {
  SKIP_UNLESS_UNDER_WINE();
  // The drive is case-sensitive under Wine: "TREE" beside "tree" is another
  // folder, which a prefix compared without regard to case takes for the
  // tree. Links into a subfolder and within the folder are links too. (Their
  // targets are files the search does not match, so that no thread holds
  // one open through its link while another opens it by its own name.)
  TempDir dir;
  write_file(dir / "outside" / "victim.obj", ORIGINAL);
  write_file(dir / "tree" / "real.obj", ORIGINAL);
  write_file(dir / "tree" / "real.dat", ORIGINAL);
  write_file(dir / "tree" / "sub" / "inner.obj", ORIGINAL);
  write_file(dir / "tree" / "sub" / "inner.dat", ORIGINAL);
  UnixLinks links{unix_path(dir.path()), {"tree/l.obj", "tree/down.obj", "tree/same.obj"}};
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; cd \"$1\" && mv outside TREE && ln -s ../TREE/victim.obj tree/l.obj && "
                            "ln -s sub/inner.dat tree/down.obj && ln -s real.dat tree/same.obj",
                            {links.where}),
            0u);
  // Passed over without a word, as on Linux, though Wine lists a Unix link
  // as an ordinary file: only opening it tells.
  for (const wchar_t* jobs : {L"-j1", L"-j8"}) {
    for (const wchar_t* mode : {L"-n", L"--check"}) {
      RunResult run = run_haldrix({jobs, mode, L"-r", L"tree\\*.obj"}, dir.path());
      EXPECT_EQ(run.out, BANNER +
                             "TREE\\REAL.OBJ - Would be converted\r\n"
                             "TREE\\SUB\\INNER.OBJ - Would be converted\r\n")
          << narrow_for_test(jobs) << " " << narrow_for_test(mode);
      EXPECT_EQ(run.status, mode == std::wstring(L"-n") ? 0u : 1u) << narrow_for_test(jobs) << " " << narrow_for_test(mode);
      EXPECT_EQ(run.err, "") << narrow_for_test(jobs) << " " << narrow_for_test(mode);
    }
  }
  RunResult run = run_haldrix({L"-r", L"tree\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "TREE\\REAL.OBJ - Converted\r\n"
                         "TREE\\SUB\\INNER.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0u);
  for (const path& untouched : {dir / "TREE" / "victim.obj", dir / "tree" / "real.dat", dir / "tree" / "sub" / "inner.dat"}) {
    EXPECT_EQ(testing::read_file(untouched), ORIGINAL) << untouched;
  }
  run = run_haldrix({L"--json", L"-r", L"tree\\*.obj"}, dir.path());
  EXPECT_EQ(run.out.find("same.obj"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\"error\""), std::string::npos) << run.out;
  // A file with two names is no link: each name is the file itself.
  write_file(dir / "hard" / "one.obj", ORIGINAL);
  ASSERT_TRUE(::CreateHardLinkW((dir / "hard" / "two.obj").c_str(), (dir / "hard" / "one.obj").c_str(), nullptr));
  run = run_haldrix({L"-j1", L"-r", L"hard\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "HARD\\ONE.OBJ - Converted\r\nHARD\\TWO.OBJ - Has already been converted\r\n");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, AJournalIsNeverCreatedReadOrWrittenThroughALink) {
  SKIP_UNLESS_UNDER_WINE();
  TempDir dir;
  write_file(dir / "a.obj", ORIGINAL);
  write_file(dir / "b.obj", ORIGINAL);
  testing::fs::create_directory(dir / "elsewhere");
  RunResult run = run_haldrix({L"--journal=real.journal", L"a.obj"}, dir.path());
  ASSERT_EQ(run.status, 0u) << run.err;
  const Bytes journal = testing::read_file(dir / "real.journal");
  UnixLinks links{unix_path(dir.path()), {"dangling.journal", "inside.journal"}};
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; cd \"$1\" && ln -s elsewhere/made.journal dangling.journal && "
                            "ln -s real.journal inside.journal",
                            {links.where}),
            0u);
  for (const wchar_t* name : {L"dangling.journal", L"inside.journal"}) {
    run = run_haldrix({std::wstring(L"--journal=") + name, L"b.obj"}, dir.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "haldrix: cannot write the journal '" + narrow_for_test(name) + "': it is a symbolic link\r\n");
    EXPECT_EQ(run.status, 2u);
  }
  EXPECT_FALSE(testing::fs::exists(dir / "elsewhere" / "made.journal"));
  EXPECT_EQ(testing::read_file(dir / "b.obj"), ORIGINAL);
  EXPECT_EQ(testing::read_file(dir / "real.journal"), journal);
  run = run_haldrix({L"--undo=inside.journal"}, dir.path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "haldrix: cannot read the journal 'inside.journal': it is a symbolic link\r\n");
  EXPECT_EQ(run.status, 1u);  // a journal that cannot be read
  EXPECT_EQ(testing::read_file(dir / "a.obj"), CONVERTED);
  // The journal itself, named in any case, is read and written.
  run = run_haldrix({L"--journal=REAL.JOURNAL", L"b.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "B.OBJ - Converted\r\n");
  run = run_haldrix({L"-q", L"--undo=Real.Journal"}, dir.path());
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  EXPECT_EQ(testing::read_file(dir / "a.obj"), ORIGINAL);
  EXPECT_EQ(testing::read_file(dir / "b.obj"), ORIGINAL);
}

TEST(HaldrixWindows, DevicePathsAndPipesAreRefusedUnopened) {
  // A pipe server that counts as opened as soon as a client connects.
  const std::wstring pipe = L"\\\\.\\pipe\\haldrix-test-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  OVERLAPPED connect{};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(::ConnectNamedPipe(server, &connect));
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  TempDir dir;
  write_file(dir / "a.obj", ORIGINAL);
  const std::string shown = narrow_for_test(pipe);
  RunResult run = run_haldrix({L"--journal=" + pipe, L"a.obj"}, dir.path());
  EXPECT_EQ(run.err, "haldrix: cannot write the journal '" + shown + "': a device, not a file\r\n");
  EXPECT_EQ(run.status, 2u);
  run = run_haldrix({L"--undo=" + pipe}, dir.path());
  EXPECT_EQ(run.err, "haldrix: cannot read the journal '" + shown + "': a device, not a file\r\n");
  EXPECT_EQ(run.status, 1u);  // a journal that cannot be read
  run = run_haldrix({pipe, L"\\\\?\\pipe\\haldrix-none", L"\\\\.\\COM1"}, dir.path());
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err, "haldrix: '" + shown + "': not an ordinary file\r\nhaldrix: '\\\\?\\pipe\\haldrix-none': not an "
                     "ordinary file\r\nhaldrix: '\\\\.\\COM1': not an ordinary file\r\n");
  EXPECT_EQ(run.status, 1u);
  EXPECT_NE(::WaitForSingleObject(connect.hEvent, 0), WAIT_OBJECT_0) << "a run connected to the pipe";
  ::CancelIo(server);
  ::CloseHandle(server);
  ::CloseHandle(connect.hEvent);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), ORIGINAL);
}

TEST(HaldrixWindows, WhatTheSystemSaysIsNoOrdinaryFileIsNeverOpened) {
  SKIP_UNLESS_UNDER_WINE();
  // Wine lists a FIFO as an ordinary file; its attributes tell it is none.
  // A writer waits on it: any open for reading lets it through, so whether
  // it still waits tells whether the run opened the FIFO.
  // Found by a search's listing too, in a folder below (-r).
  for (const wchar_t* mode : {L"--", L"-n", L"--check", L"-r"}) {
    TempDir dir;
    const bool below = mode == std::wstring(L"-r");
    const path folder = below ? dir / "sub" : dir.path();
    write_file(folder / "a.obj", ORIGINAL);
    const std::string where = unix_path(folder);
    UnixLinks fifo{where, {"fifo.obj"}};  // which the TempDir cannot remove under Wine
    ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; mkfifo \"$1/fifo.obj\"", {where}), 0u);
    start_unix_script("PATH=/usr/bin:/bin; touch \"$1/started\"; echo waited > \"$1/fifo.obj\"", {where});
    for (int waited = 0; waited < 6000 && !testing::fs::exists(folder / "started"); ++waited) ::Sleep(10);
    RunResult run = run_haldrix({mode, L"*.obj"}, dir.path());
    EXPECT_NE(run.out.find(std::string(below ? "SUB\\" : "") + "FIFO.OBJ - Error opening Screen Object\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, 1u);
    // Still waiting, the writer hands its line to this reader at once.
    EXPECT_EQ(run_unix_script("PATH=/usr/bin:/bin; test \"$(timeout 20 cat \"$1/fifo.obj\")\" = waited", {where}), 0u)
        << "the run opened the FIFO with " << narrow_for_test(mode);
  }
  // A device typed by its path is never opened either.
  TempDir dir;
  RunResult run = run_haldrix({L"Z:\\dev\\null"}, dir.path());
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err, "haldrix: 'Z:\\dev\\null': not an ordinary file\r\n");
  EXPECT_EQ(run.status, 1u);
}

TEST(HaldrixWindows, AnUpgradeThroughALinkIsTakenBack) {
  SKIP_UNLESS_UNDER_WINE();
  // The journal records the file opened, the link resolved: the undo follows no link.
  TempDir dir;
  write_file(dir / "files" / "real.obj", ORIGINAL);
  const ULONGLONG stamp = 125911584001234567ULL;
  set_last_write(dir / "files" / "real.obj", stamp);
  UnixLinks links{unix_path(dir.path()), {"link.obj"}};
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; cd \"$1\" && ln -s files/real.obj link.obj", {links.where}), 0u);
  RunResult run = run_haldrix({L"--journal=run.journal", L"link.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "LINK.OBJ - Converted\r\n");
  EXPECT_EQ(testing::read_file(dir / "files" / "real.obj"), CONVERTED);
  run = run_haldrix({L"-q", L"--undo=run.journal"}, dir.path());
  EXPECT_NE(run.out.find("\\FILES\\REAL.OBJ - Restored\r\n"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(testing::read_file(dir / "files" / "real.obj"), ORIGINAL);
  EXPECT_EQ(as_number(last_write(dir / "files" / "real.obj")), stamp);
}

TEST(HaldrixWindows, AListedNameHoldingASeparatorNamesNoFile) {
  SKIP_UNLESS_UNDER_WINE();
  // Under Wine a Unix name may hold "\" and ":": "a\b.obj" would be joined
  // into a path to a/b.obj; "a:b.obj", made absolute as typed, would be
  // the file b.obj on drive A.
  TempDir dir;
  write_file(dir / "a" / "b.obj", ORIGINAL);
  write_file(dir / "src.obj", ORIGINAL);
  UnixLinks names{unix_path(dir.path()), {"a\\b.obj", "a:b.obj"}};
  ASSERT_EQ(run_unix_script("PATH=/usr/bin:/bin; cd \"$1\" && cp src.obj 'a\\b.obj' && mv src.obj a:b.obj",
                            {names.where}),
            0u);
  RunResult run = run_haldrix({L"--journal=run.journal", L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "A:B.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(testing::read_file(dir / "a" / "b.obj"), ORIGINAL);
  run = run_haldrix({L"-r", L"-n", L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "A:B.OBJ - Has already been converted\r\nA\\B.OBJ - Would be converted\r\n");
  run = run_haldrix({L"--undo=run.journal"}, dir.path());
  EXPECT_NE(run.out.find("\\A:B.OBJ - Restored\r\n"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run_unix_script("PATH=/usr/bin:/bin; cd \"$1\" && cmp -s 'a\\b.obj' a:b.obj", {names.where}), 0u);
}

TEST(HaldrixWindows, StandardErrorShowsALoneSurrogateAsTheReportDoes) {
  TempDir dir;
  // A UTF-16 list, with a byte-order mark, naming "x" U+D800 ".obj", which is not there.
  write_file(dir / "list.txt", Bytes{0xFF, 0xFE, 'x', 0, 0x00, 0xD8, '.', 0, 'o', 0, 'b', 0, 'j', 0, '\n', 0});
  RunResult run = run_haldrix({L"--files-from=list.txt"}, dir.path());
  EXPECT_EQ(run.err, "haldrix: 'x\xef\xbf\xbd.obj': no such file\r\n");
  EXPECT_EQ(run.status, 1u);
  // So does a journal's name typed so.
  const std::wstring journal = std::wstring(L"j") + wchar_t(0xD800) + L".journal";
  run = run_haldrix({L"--undo=" + journal}, dir.path());
  EXPECT_EQ(run.err, "haldrix: cannot read the journal 'j\xef\xbf\xbd.journal': " +
                         system_words(ERROR_FILE_NOT_FOUND) + "\r\n");
  EXPECT_EQ(run.status, 1u);  // a journal that cannot be read
  // And the report, of a folder by such a name.
  run = run_haldrix({std::wstring(L"d") + wchar_t(0xD800) + L"\\*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "D\xef\xbf\xbd\\ - Directory not found\r\n");
  EXPECT_EQ(run.status, 1u);
}

// Skips a test that needs a console, unless the run was made to have one
// (HALDRIX_TEST_CONSOLE set: the test then fails instead).
#define SKIP_WITHOUT_CONSOLE(why)                                          \
  do {                                                                      \
    if (std::getenv("HALDRIX_TEST_CONSOLE")) FAIL() << why;                \
    GTEST_SKIP() << why << " (run under a terminal to test the console)"; \
  } while (0)

TEST(HaldrixWindows, AJournaledFileNamedTwiceIsSeenConvertedAtEveryJobCount) {
  // The batch holds the first upgrade's file open, sharing it for reading
  // only: the same file named again, or through a hard link, waits for the
  // batch to go out, then is opened again.
  ::SetEnvironmentVariableW(L"HALDRIX_SERIAL_US", L"0");  // threads from the second file on
  for (const wchar_t* jobs : {L"-j1", L"-j8"}) {
    TempDir dir;
    write_file(dir / "p.obj", ORIGINAL);
    ASSERT_TRUE(::CreateHardLinkW((dir / "h.obj").c_str(), (dir / "p.obj").c_str(), nullptr));
    RunResult run = run_haldrix({jobs, L"--journal=j", L"p.obj", L"p.obj", L"h.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "P.OBJ - Converted\r\nP.OBJ - Has already been converted\r\n"
                                "H.OBJ - Has already been converted\r\n")
        << jobs << run.err;
    EXPECT_EQ(run.status, 0u) << jobs;
    EXPECT_EQ(testing::read_file(dir / "p.obj"), CONVERTED);
    // A list that names it twice, and two spellings of one folder, the same.
    write_file(dir / "sub" / "q.obj", ORIGINAL);
    write_file(dir / "list", std::vector<std::uint8_t>{'s', 'u', 'b', '\\', 'q', '.', 'o', 'b', 'j', '\n',
                                                       'S', 'U', 'B', '\\', 'q', '.', 'o', 'b', 'j', '\n'});
    run = run_haldrix({jobs, L"-q", L"--journal=j", L"--files-from=list"}, dir.path());
    EXPECT_EQ(run.out, "SUB\\Q.OBJ - Converted\r\n") << jobs << run.err;
    EXPECT_EQ(run.status, 0u) << jobs;
  }
  ::SetEnvironmentVariableW(L"HALDRIX_SERIAL_US", nullptr);
}

TEST(HaldrixWindows, ARunPassesOverItsOwnJournalAmongTheFilesItMatches) {
  ::SetEnvironmentVariableW(L"HALDRIX_SERIAL_US", L"0");  // threads from the second file on
  for (const wchar_t* jobs : {L"-j1", L"-j8"}) {
    TempDir dir;
    write_file(dir / "a.obj", ORIGINAL);
    RunResult run = run_haldrix({jobs, L"--journal=zz.obj", L"*.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\r\n") << jobs << run.err;
    EXPECT_EQ(run.status, 0u) << jobs;
    // Named outright, and through a hard link, it is passed over too.
    write_file(dir / "b.obj", ORIGINAL);
    ASSERT_TRUE(::CreateHardLinkW((dir / "also.obj").c_str(), (dir / "zz.obj").c_str(), nullptr));
    run = run_haldrix({jobs, L"-q", L"--journal=zz.obj", L"zz.obj", L"also.obj", L"b.obj"}, dir.path());
    EXPECT_EQ(run.out, "B.OBJ - Converted\r\n") << jobs << run.err;
    EXPECT_EQ(run.status, 0u) << jobs;
  }
  ::SetEnvironmentVariableW(L"HALDRIX_SERIAL_US", nullptr);
}

TEST(HaldrixWindows, AConsoleIsWrittenInWideTextAndKeepsItsCodePage) {
  // A process that already has a console gets ERROR_ACCESS_DENIED here, and that console will do.
  if (!::AllocConsole() && ::GetLastError() != ERROR_ACCESS_DENIED) SKIP_WITHOUT_CONSOLE("no console here");
  UINT code_page = ::GetConsoleOutputCP();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // GENERIC_READ is needed as well, since the test reads the screen back. The handle is
  // inheritable to serve as the child's standard output.
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) SKIP_WITHOUT_CONSOLE("no console output here");
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) SKIP_WITHOUT_CONSOLE("CONOUT$ is no console here");
  COORD origin{0, 0};
  // The first 4000 cells are blanked and the cursor is set to the top left, so the output starts
  // at row 0 and old text cannot be mistaken for it.
  DWORD cleared = 0;
  ::FillConsoleOutputCharacterW(console, L' ', 80 * 50, origin, &cleared);
  ::SetConsoleCursorPosition(console, origin);
  TempDir dir;
  write_file(dir.path() / L"stra\u00dfe.obj", sample_screen_object(DONE));
  RunResult run = run_haldrix({L"*.obj"}, dir.path(), console);
  EXPECT_EQ(run.status, 0u);
  // The tool must leave the code page as it found it, as it is shared by all programs on the
  // console.
  EXPECT_EQ(::GetConsoleOutputCP(), code_page);
  wchar_t line[80];
  DWORD got = 0;
  ::ReadConsoleOutputCharacterW(console, line, 80, COORD{0, 3}, &got);
  // Row 3, counted from 0, holds the first report line: the banner takes two rows and an empty
  // one. Only `got` characters were read, so the string is no longer than that.
  std::wstring shown(line, got);
  EXPECT_EQ(shown.rfind(L"STRA\u00dfE.OBJ - Has already been converted", 0), 0u) << narrow_for_test(shown);
  ::CloseHandle(console);
  ::FreeConsole();
}

}  // namespace
}  // namespace haldrix

// haldrix.exe on Windows (under Wine in CI), run as a user runs it, on real files.
#include <windows.h>

#include <gtest/gtest.h>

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
const Bytes CONVERTED = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 0});

const std::string BANNER =
    "HALDRIX.EXE\r\n"
    "  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\r\n\r\n";

// The binary's path as Windows sees it: Wine shows the Unix root as Z:.
std::wstring binary() {
  std::wstring unix_path = path(HALDRIX_BINARY).wstring();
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
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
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
  DWORD status = 0xFFFFFFFF;
};

HANDLE inheritable_file(const path& file) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs haldrix with `args` in `cwd`; standard output goes to `stdout_handle` when given, else is captured.
RunResult run_haldrix(const std::vector<std::wstring>& args, const path& cwd, HANDLE stdout_handle = nullptr) {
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
  if (::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup,
                       &process)) {
    // A run that hangs fails the test within a minute.
    if (::WaitForSingleObject(process.hProcess, 60 * 1000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 0xFFFFFFFF);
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
  FILETIME time{static_cast<DWORD>(hundred_nanoseconds), static_cast<DWORD>(hundred_nanoseconds >> 32)};
  HANDLE h = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << file;
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &time));
  ::CloseHandle(h);
}

std::string narrow_for_test(const std::wstring& wide) { return path(wide).string(); }

ULONGLONG as_number(FILETIME time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

TEST(HaldrixWindows, WithoutArgumentsShowsBannerAndUsageWithCrLf) {
  TempDir dir;
  RunResult run = run_haldrix({}, dir.path());
  EXPECT_EQ(run.out, BANNER + "\r\nUsage:  HALDRIX <drv:><path><filename>\r\n");
  EXPECT_EQ(run.status, 0u);
  run = run_haldrix({L"--bogus"}, dir.path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2u);
  run = run_haldrix({L"--version"}, dir.path());
  EXPECT_EQ(run.out, "haldrix 1.0.0\r\nCopyright (c) 2026 the haldrix authors\r\nLicense MIT\r\n");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, ReportsEveryOutcome) {
  TempDir dir;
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

  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "LOCKED.OBJ - Error opening Screen Object\r\nPLAIN.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 1u);
  for (const char* name : {"hidden.obj", "system.obj", "locked.obj"}) {
    EXPECT_EQ(testing::read_file(dir / name), ORIGINAL) << name;
  }
  // A dry run refuses what the real run refuses.
  run = run_haldrix({L"-n", L"locked.obj", L"plain.obj"}, dir.path());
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
  write_file(dir / "tree" / "hid" / "d.obj", ORIGINAL);
  ::SetFileAttributesW((dir / "tree" / "hid").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  RunResult run = run_haldrix({L"-n", L"-r", L"tree\\*.obj"}, dir.path());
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
  for (int i = 0; i < 6; ++i) relative += std::wstring(50, static_cast<wchar_t>(L'a' + i)) + L"\\";
  path absolute = L"\\\\?\\" + (dir.path() / relative).wstring();
  testing::fs::create_directories(absolute);
  write_file(absolute / "deep.obj", ORIGINAL);
  return relative;
}

TEST(HaldrixWindows, PathsPastTheClassicLimit) {
  TempDir dir;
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
  EXPECT_EQ(run.out, "A.OBJ - Would be converted\r\n2 files: 1 would be converted, 1 already converted\r\n");
  EXPECT_EQ(run.status, 1u);

  run = run_haldrix({L"--json", L"*.obj"}, dir.path());
  EXPECT_EQ(run.out,
            "{\"type\":\"file\",\"path\":{\"text\":\"a.obj\"},\"report\":\"A.OBJ\",\"outcome\":\"converted\","
            "\"message\":\"- Converted\",\"header_offset\":20,\"version\":1,\"revision\":0,"
            "\"letter_code\":{\"before\":76,\"after\":0}}\r\n"
            "{\"type\":\"file\",\"path\":{\"text\":\"m\xc3\xa9nu.obj\"},\"report\":\"M\xc3\xa9NU.OBJ\","
            "\"outcome\":\"already_converted\",\"message\":\"- Has already been converted\",\"header_offset\":20,"
            "\"version\":1,\"revision\":1}\r\n"
            "{\"type\":\"summary\",\"counts\":{\"converted\":1,\"already_converted\":1}}\r\n");
  EXPECT_EQ(run.status, 0u);

  write_file(dir / "list.txt", testing::ObjectBuilder().text("m\xc3\xa9nu.obj\r\nmissing.obj\r\n").bytes());
  run = run_haldrix({L"--files-from=list.txt"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "M\xc3\xa9NU.OBJ - Has already been converted\r\n");
  EXPECT_EQ(run.err, "haldrix: 'missing.obj': no such file\r\n");
  EXPECT_EQ(run.status, 1u);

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
  std::string manifest(text, ::SizeofResource(exe, found));
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
  ::FreeLibrary(exe);
}

TEST(HaldrixWindows, MatchesLongNamesOnlyNeverShortOnes) {
  // The system may match "*.obj" against the 8.3 name MAIN~1.OBJ of
  // "main.obj_orig": exactly the backups a careful user keeps.
  TempDir dir;
  const char* others[] = {"main.obj_orig", "main.objsave", "verylongname.objbak", "x.objx"};
  write_file(dir / "main.obj", ORIGINAL);
  for (const char* name : others) write_file(dir / name, ORIGINAL);
  RunResult run = run_haldrix({L"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "MAIN.OBJ - Converted\r\n");
  for (const char* name : others) EXPECT_EQ(testing::read_file(dir / name), ORIGINAL) << name;
}

TEST(HaldrixWindows, ReportOrderIsThatOfThePrintedNames) {
  TempDir dir;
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
  RunResult run = run_haldrix({L"/?"}, dir.path());
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.out.rfind(BANNER + "Usage:  HALDRIX <drv:><path><filename>\r\n", 0), 0u) << run.out;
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
  std::wstring relative = make_deep_file(dir);
  std::wstring device = L"\\\\.\\" + (dir.path() / relative).wstring();
  for (wchar_t& c : device) {
    if (c == L'/') c = L'\\';
  }
  RunResult run = run_haldrix({L"-n", device + L"*.obj", device + L"deep.obj"}, dir.path());
  std::string shown;
  for (wchar_t c : device) shown += static_cast<char>(c >= L'a' && c <= L'z' ? c - L'a' + 'A' : c);
  EXPECT_EQ(run.out, BANNER + shown + "DEEP.OBJ - Would be converted\r\n" + shown + "DEEP.OBJ - Would be converted\r\n");
  EXPECT_EQ(run.status, 0u);
}

TEST(HaldrixWindows, NamesThatAreNotValidUtf16) {
  TempDir dir;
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
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::CloseHandle(read_end);  // nobody reads
  RunResult run = run_haldrix({L"*.obj"}, dir.path(), write_end);
  ::CloseHandle(write_end);
  EXPECT_EQ(run.status, 1u);
  EXPECT_NE(run.err.find("cannot write to standard output: the pipe is closed"), std::string::npos) << run.err;
}

// Skips a test that needs a console, unless the run was made to have one
// (HALDRIX_TEST_CONSOLE set: the test then fails instead).
#define SKIP_WITHOUT_CONSOLE(why)                                          \
  do {                                                                      \
    if (std::getenv("HALDRIX_TEST_CONSOLE")) FAIL() << why;                \
    GTEST_SKIP() << why << " (run under a terminal to test the console)"; \
  } while (0)

TEST(HaldrixWindows, AConsoleIsWrittenInWideTextAndKeepsItsCodePage) {
  if (!::AllocConsole() && ::GetLastError() != ERROR_ACCESS_DENIED) SKIP_WITHOUT_CONSOLE("no console here");
  UINT code_page = ::GetConsoleOutputCP();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) SKIP_WITHOUT_CONSOLE("no console output here");
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) SKIP_WITHOUT_CONSOLE("CONOUT$ is no console here");
  COORD origin{0, 0};
  DWORD cleared = 0;
  ::FillConsoleOutputCharacterW(console, L' ', 80 * 50, origin, &cleared);
  ::SetConsoleCursorPosition(console, origin);
  TempDir dir;
  write_file(dir.path() / L"stra\u00dfe.obj", sample_screen_object(DONE));
  RunResult run = run_haldrix({L"*.obj"}, dir.path(), console);
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(::GetConsoleOutputCP(), code_page);
  wchar_t line[80];
  DWORD got = 0;
  ::ReadConsoleOutputCharacterW(console, line, 80, COORD{0, 3}, &got);
  std::wstring shown(line, got);
  EXPECT_EQ(shown.rfind(L"STRA\u00dfE.OBJ - Has already been converted", 0), 0u) << narrow_for_test(shown);
  ::CloseHandle(console);
  ::FreeConsole();
}

}  // namespace
}  // namespace haldrix

// The file loop on Windows: FindFirstFileW finds the matches by the
// system's own wildcard rule, among files that are neither directories nor
// hidden nor system files; each is opened for update through its handle,
// which also reads and sets back its last-write time.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/file_loop.h"
#include "cli/platform.h"
#include "cli/wide_text_windows.h"
#include "screen_object/file_stream.h"

namespace haldrix {

PatternParts split_pattern(const std::string& pattern) {
  // A drive ("c:") and everything up to the last "\" or "/" is the directory.
  std::size_t start = pattern.size() >= 2 && pattern[1] == ':' ? 2 : 0;
  std::size_t separator = pattern.find_last_of("\\/");
  std::size_t cut = separator == std::string::npos || separator < start ? start : separator + 1;
  return {pattern.substr(0, cut), pattern.substr(cut)};
}

namespace {

constexpr DWORD NEVER_MATCHED =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE;

WalkResult failed(Outcome outcome) { return WalkResult{outcome, 0, 0}; }

// Opens one file for update (for reading only in a dry run), walks it and,
// after an upgrade, sets its last-write time back through the same handle.
WalkResult handle_file(const std::string& path, WalkMode mode) {
  bool dry = mode == WalkMode::dry_run;
  HANDLE file = ::CreateFileW(api_path(path).c_str(), GENERIC_READ | (dry ? 0 : GENERIC_WRITE),
                              FILE_SHARE_READ | (dry ? FILE_SHARE_WRITE : 0), nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(Outcome::open_error);
  BY_HANDLE_FILE_INFORMATION info;
  bool ordinary = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A read-only file stays untouched, whatever the open let through.
  if (!ordinary || (!dry && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)) {
    ::CloseHandle(file);
    return failed(Outcome::open_error);
  }
  std::int64_t size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                                info.nFileSizeLow);
  FileStream stream(file, size);
  WalkResult result = upgrade_screen_object(stream, mode);
  Outcome walked = result.outcome;
  if (walked != Outcome::converted && walked != Outcome::write_error && walked != Outcome::half_written) {
    ::CloseHandle(file);
    return result;
  }
  // Written to, whether the write succeeded or not: the old time goes back.
  bool stamped = ::SetFileTime(file, nullptr, nullptr, &info.ftLastWriteTime);
  bool closed = ::CloseHandle(file);
  if (walked == Outcome::converted && !closed) result.outcome = Outcome::write_error;
  else if (walked == Outcome::converted && !stamped) result.outcome = Outcome::stamp_not_restored;
  return result;
}

enum class Listed { ok, missing_directory, failed };

// The names that `query` finds, without the entries `skip` rules out, in byte order.
template <typename Skip>
Listed find_names(const std::string& query, Skip skip, std::vector<std::string>* names) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(api_path(query).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return Listed::ok;
    return error == ERROR_PATH_NOT_FOUND ? Listed::missing_directory : Listed::failed;
  }
  Listed listed = Listed::ok;
  do {
    if (!skip(found)) names->push_back(narrow(found.cFileName));
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) listed = Listed::failed;
  ::FindClose(search);
  std::sort(names->begin(), names->end(), report_order);
  return listed;
}

// Handles the matches in one directory, then, when recursive, each
// subdirectory in turn. Returns false once no further file is to be
// touched: after an interrupt, or once the report's output has failed.
bool search_directory(const std::string& dir, const std::string& name_pattern, const RunOptions& options,
                      char separator, bool top, Report& report) {
  std::vector<std::string> files;
  Listed listed = find_names(
      dir + name_pattern, [](const WIN32_FIND_DATAW& f) { return (f.dwFileAttributes & NEVER_MATCHED) != 0; },
      &files);
  if (listed != Listed::ok) {
    // A directory below the top that vanished since it was listed is no longer in the tree.
    if (listed == Listed::missing_directory && !top) return true;
    report.directory(dir,
                     listed == Listed::missing_directory ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
    return !interrupted() && !report.output_failed();
  }
  for (const std::string& name : files) {
    if (interrupted() || report.output_failed()) return false;
    report.file(dir + name, handle_file(dir + name, options.mode));
  }
  if (!options.recursive) return true;

  std::vector<std::string> subdirectories;
  listed = find_names(
      dir + "*",
      [](const WIN32_FIND_DATAW& f) {
        DWORD a = f.dwFileAttributes;
        return (a & FILE_ATTRIBUTE_DIRECTORY) == 0 || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
               (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0 || f.cFileName[0] == L'.';
      },
      &subdirectories);
  if (listed != Listed::ok) {
    report.directory(dir, DirectoryProblem::unreadable);
    return !interrupted() && !report.output_failed();
  }
  for (const std::string& name : subdirectories) {
    if (interrupted() || report.output_failed()) return false;
    if (!search_directory(dir + name + separator, name_pattern, options, separator, false, report)) return false;
  }
  return true;
}

}  // namespace

void process_pattern(const std::string& pattern, const RunOptions& options, Report& report) {
  PatternParts parts = split_pattern(pattern);
  if (parts.name.empty()) return;
  // Directories found below are joined with the separator the pattern uses.
  char separator = parts.directory.find('/') != std::string::npos &&
                           parts.directory.find('\\') == std::string::npos
                       ? '/'
                       : '\\';
  search_directory(parts.directory, parts.name, options, separator, true, report);
}

}  // namespace haldrix

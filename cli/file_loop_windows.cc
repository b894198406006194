// The file loop on Windows: each folder is listed with FindFirstFileExW
// and its long names are matched by the tool's own rule, never through the
// 8.3 short names the system may keep beside them; each file is opened for
// update through a handle, which also reads and sets back its last-write
// time. Names stay wide from the search to the open; they are turned into
// UTF-8 for the report only.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/file_loop.h"
#include "cli/name_match.h"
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

// Files and folders alike are hidden by their attributes, as Windows shows them.
constexpr DWORD HIDDEN = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// An open handle; closes itself.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() {
    if (ok()) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes it now; false if the close failed.
  bool close() { return ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE handle_;
};

// A directory search under way; ends itself.
class Search {
 public:
  Search(const std::wstring& query, WIN32_FIND_DATAW* found)
      : handle_(::FindFirstFileExW(query.c_str(), FindExInfoBasic, found, FindExSearchNameMatch, nullptr, 0)) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (ok()) ::FindClose(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool next(WIN32_FIND_DATAW* found) { return ::FindNextFileW(handle_, found) != 0; }

 private:
  HANDLE handle_;
};

// Opens an ordinary file for update: never created or truncated, and
// shared for reading only, so that nobody writes it meanwhile. The file
// opened is checked to be an ordinary file on a disk, and a read-only one
// is refused whatever the open let through. A dry run opens it in just the
// same way and writes nothing, which leaves its last-write time alone, so
// it refuses what the real run would. Within a recursive search links are
// not followed: the link itself is opened, and refused.
Handle open_for_update(const std::wstring& path, const RunOptions& options, BY_HANDLE_FILE_INFORMATION* info) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.recursive ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle file(::CreateFileW(api_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, flags, nullptr));
  if (!file.ok() || ::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), info) ||
      (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Handle();
  }
  return file;
}

// The system's words for an error code.
std::string system_words(DWORD error) {
  wchar_t* text = nullptr;
  DWORD size = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words(text ? text : L"", size);
  ::LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L'.')) words.pop_back();
  return words.empty() ? "error " + std::to_string(error) : narrow(words);
}

// A result with the system's words for `error`, when it failed and one is given.
FileResult with_reason(FileResult result, DWORD error) {
  if (has_system_reason(outcome_of(result)) && error != 0) result.reason = system_words(error);
  return result;
}

// The read buffer of every file stream in the run: one block, never cleared.
std::uint8_t read_buffer[FileStream::BLOCK_SIZE];

// The size of an open file.
std::int64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

// 100-nanosecond ticks from 1601, the Windows epoch, to 1970.
constexpr std::int64_t TICKS_TO_1970 = 116444736000000000LL;

// The file as found, for its journal entry.
JournalEntry as_found(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& info) {
  JournalEntry entry;
  entry.path = wtf8(full_path(path));
  entry.size = size_of(info);
  std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
  std::int64_t since_1970 = ticks - TICKS_TO_1970;
  std::int64_t seconds = since_1970 / 10000000;
  std::int64_t rest = since_1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  entry.mtime_seconds = seconds;
  entry.mtime_nanoseconds = static_cast<std::uint32_t>(rest * 100);
  entry.device = info.dwVolumeSerialNumber;
  entry.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return entry;
}

// The last-write time a journal entry recorded.
FILETIME as_file_time(const JournalEntry& entry) {
  std::uint64_t ticks = static_cast<std::uint64_t>(entry.mtime_seconds * 10000000 + entry.mtime_nanoseconds / 100 +
                                                   TICKS_TO_1970);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Walks an open file and upgrades it. A file that was written to, whether
// the write succeeded or not, gets its old last-write time back; one that
// was not written is not touched at all. Closes the file.
FileResult upgrade_file(Handle file, const BY_HANDLE_FILE_INFORMATION& info, const std::wstring& path,
                        const RunOptions& options) {
  FileStream stream(file.get(), size_of(info), read_buffer);
  WalkMode mode = options.mode;
  std::optional<JournalGuard> journal;
  if (options.journal && mode == WalkMode::upgrade) journal.emplace(*options.journal, as_found(path, info));
  WalkResult walk = upgrade_screen_object(stream, mode, journal ? &*journal : nullptr);
  DWORD error = static_cast<DWORD>(stream.error());
  if (!wrote_to_file(walk.outcome)) return with_reason(FileResult{walk}, error);
  bool stamped = ::SetFileTime(file.get(), nullptr, nullptr, &info.ftLastWriteTime) != 0;
  if (!stamped && error == 0) error = ::GetLastError();
  bool closed = file.close();
  if (!closed) error = ::GetLastError();
  return with_reason(after_writing(walk, stamped, closed), error);
}

// Opens one file for update, then walks and upgrades it.
FileResult handle_file(const std::wstring& path, const RunOptions& options) {
  BY_HANDLE_FILE_INFORMATION info{};
  Handle file = open_for_update(path, options, &info);
  if (!file.ok()) {
    DWORD error = ::GetLastError();
    FileResult refused{{}, FileStep::not_opened};
    refused.reason = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? "read-only file" : system_words(error);
    return refused;
  }
  return upgrade_file(std::move(file), info, path, options);
}

// What a file-name pattern picks out of a folder.
struct NamePattern {
  std::wstring text;
  // No wildcards: it names one file, the one of that name or else the
  // first of its case variants in report order.
  bool typed = false;
};

// A name as the folder holds it, and as the report shows it.
struct FoundName {
  std::wstring wide;
  std::string shown;
};

// The entries of one folder that the search cares about, in report order.
struct Listing {
  std::vector<FoundName> files;
  std::vector<FoundName> directories;
};

enum class Listed { ok, missing, failed };

// Reads a folder: the ordinary files that `pattern` picks by their long
// names and, when recursive, every folder that is neither hidden nor a
// link. Hidden, system and device entries are never taken, and within a
// recursive search no link to a file either.
Listed list_directory(const std::wstring& dir, const NamePattern& pattern, bool recursive, Listing* listing) {
  WIN32_FIND_DATAW found;
  Search search(api_path(dir + L"*"), &found);
  if (!search.ok()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return Listed::ok;
    return error == ERROR_PATH_NOT_FOUND ? Listed::missing : Listed::failed;
  }
  do {
    std::wstring_view name = found.cFileName;
    DWORD attributes = found.dwFileAttributes;
    if (name == L"." || name == L".." || (attributes & (HIDDEN | FILE_ATTRIBUTE_DEVICE))) continue;
    bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (recursive && !link) listing->directories.push_back({std::wstring(name), narrow(name)});
    } else if (!(recursive && link) && (pattern.typed ? same_name_but_case<wchar_t>(pattern.text, name)
                                                      : name_matches<wchar_t>(pattern.text, name))) {
      listing->files.push_back({std::wstring(name), narrow(name)});
    }
  } while (search.next(&found));
  DWORD error = ::GetLastError();
  auto shown = [](const FoundName& found) -> const std::string& { return found.shown; };
  sort_in_report_order(&listing->files, shown);
  sort_in_report_order(&listing->directories, shown);
  if (pattern.typed) {
    keep_named_one(&listing->files, [&](const FoundName& name) { return name.wide == pattern.text; });
  }
  return error == ERROR_NO_MORE_FILES ? Listed::ok : Listed::failed;
}

// Searches the folder `top` (wide, for the system, and as the report shows
// it) and, when recursive, every folder below it, depth first: a folder's
// own matches, then its subfolders, joined with `separator`. Returns how
// many files it handled.
std::size_t search_tree(std::wstring wide, std::string shown, const NamePattern& pattern, char separator,
                        const RunOptions& options, Report& report) {
  struct Level {
    std::vector<FoundName> subdirectories;
    std::size_t next = 0;
    std::size_t wide_length = 0;
    std::size_t shown_length = 0;
  };
  std::vector<Level> levels;
  std::size_t handled = 0;
  bool top = true;
  for (;;) {
    Listing listing;
    Listed listed = list_directory(wide, pattern, options.recursive, &listing);
    if (listed == Listed::ok) {
      std::size_t wide_length = wide.size();
      std::size_t shown_length = shown.size();
      for (const FoundName& name : listing.files) {
        if (run_must_stop(options, report)) return handled;
        report.file(shown + name.shown, handle_file(wide + name.wide, options));
        ++handled;
      }
      if (!listing.directories.empty()) {
        levels.push_back(Level{std::move(listing.directories), 0, wide_length, shown_length});
      }
    } else if (top || listed == Listed::failed) {
      // A folder below the top that went since it was listed is no part of the tree now.
      report.directory(shown, listed == Listed::missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
    }
    top = false;

    // The next folder to enter.
    for (;;) {
      if (levels.empty() || run_must_stop(options, report)) return handled;
      Level& level = levels.back();
      if (level.next < level.subdirectories.size()) break;
      levels.pop_back();
    }
    Level& level = levels.back();
    const FoundName& name = level.subdirectories[level.next++];
    wide.resize(level.wide_length);
    wide += name.wide;
    wide += static_cast<wchar_t>(separator);
    shown.resize(level.shown_length);
    shown += name.shown;
    shown += separator;
  }
}

// True if the system takes `path` for a device: it makes it "\\.\NAME".
bool names_a_device(const std::wstring& path) {
  if (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\")) return false;
  return full_path(path).starts_with(L"\\\\.\\");
}

// A name typed without wildcards, outside a recursive search. It is looked
// up first, so that nothing but an ordinary file is ever opened; the
// system's own lookup already ignores case.
void process_typed_name(const PatternParts& parts, const std::string& pattern, const RunOptions& options,
                        Report& report) {
  std::wstring wide = from_wtf8(pattern);
  // A DOS device name (NUL, CON, COM1) is no file in any folder, and
  // opening one may act on the device.
  if (names_a_device(wide)) return report.no_file(pattern, NameProblem::not_ordinary);
  DWORD attributes = ::GetFileAttributesW(api_path(wide).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) return report.directory(parts.directory, DirectoryProblem::not_found);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY) {
      return report.no_file(pattern, NameProblem::no_such_file);
    }
    return report.file(pattern, with_reason(FileResult{{}, FileStep::not_opened}, error));
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return report.no_file(pattern, NameProblem::not_ordinary);
  }
  if (attributes & HIDDEN) return report.no_file(pattern, NameProblem::hidden);
  if (interrupted()) return;
  report.file(pattern, handle_file(wide, options));
}

}  // namespace

void process(const std::string& pattern, bool typed, const RunOptions& options, Report& report) {
  PatternParts parts = split_pattern(pattern);
  NamePattern names{from_wtf8(parts.name), typed};
  if (names.typed && parts.name.empty()) {
    // Nothing after the last separator: a folder, if anything.
    bool exists = !pattern.empty() && ::GetFileAttributesW(api_path(from_wtf8(pattern)).c_str()) != INVALID_FILE_ATTRIBUTES;
    return report.no_file(pattern, exists ? NameProblem::not_ordinary : NameProblem::no_such_file);
  }
  if (names.typed && !options.recursive) return process_typed_name(parts, pattern, options, report);

  // Folders found below are joined with the separator the pattern uses.
  char separator = parts.directory.find('/') != std::string::npos && parts.directory.find('\\') == std::string::npos
                       ? '/'
                       : '\\';
  std::size_t handled = search_tree(from_wtf8(parts.directory), parts.directory, names, separator, options, report);
  if (names.typed && handled == 0 && !run_must_stop(options, report)) {
    report.no_file(pattern, NameProblem::no_such_file);
  }
}


FileResult undo_upgrade(const JournalEntry& entry, WalkMode mode) {
  std::wstring path = from_wtf8(entry.path);
  DWORD attributes = ::GetFileAttributesW(api_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return with_reason(FileResult{{}, FileStep::not_opened}, ::GetLastError());
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return FileResult{{}, FileStep::not_opened, "not an ordinary file"};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  Handle file = open_for_update(path, RunOptions{mode}, &info);
  if (!file.ok()) {
    DWORD error = ::GetLastError();
    FileResult refused{{}, FileStep::not_opened};
    refused.reason = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? "read-only file" : system_words(error);
    return refused;
  }

  FileStream stream(file.get(), size_of(info), read_buffer);
  TakenBack taken = take_back(stream, size_of(info), entry, mode);
  if (!taken.wrote) return with_reason(taken.result, static_cast<DWORD>(stream.error()));
  // The time before the upgrade once the old bytes are back; else the time the file had.
  FILETIME time = taken.result.step == FileStep::restored ? as_file_time(entry) : info.ftLastWriteTime;
  bool stamped = ::SetFileTime(file.get(), nullptr, nullptr, &time) != 0;
  DWORD error = stamped ? static_cast<DWORD>(stream.error()) : ::GetLastError();
  bool closed = file.close();
  if (!closed) error = ::GetLastError();
  return with_reason(after_taking_back(taken.result, stamped, closed), error);
}

}  // namespace haldrix

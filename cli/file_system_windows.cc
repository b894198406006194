// The disk on Windows: folders listed with FindFirstFileExW, files opened
// through handles, every path in the "\\?\" form built from the names as
// they were listed or typed, so that the system never strips or rereads
// them. A folder's handle is its "\\?\" path; a file's is its HANDLE.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "cli/file_system.h"
#include "cli/path_rules.h"
#include "cli/wide_text_windows.h"
#include "screen_object/file_stream.h"

namespace haldrix {

namespace {

// Files and folders alike are hidden by their attributes, as Windows shows them.
constexpr DWORD HIDDEN = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond ticks from 1601, the Windows epoch, to 1970.
constexpr std::int64_t TICKS_TO_1970 = 116444736000000000LL;
constexpr std::int64_t TICKS_PER_SECOND = 10000000;
// The current directory: names relative to it are paths as typed or recorded.
constexpr Handle CURRENT = -2;

// A folder: its "\\?\" path and the system's final path of it (every link
// on the way resolved, once asked for), both with a trailing separator.
// The final path is filled in by whichever thread first opens a file in the
// folder, under `lock`, as several may at once.
struct Folder {
  std::wstring path;
  std::mutex lock;
  std::wstring final_path;
};

Folder* folder(Handle dir) { return reinterpret_cast<Folder*>(dir); }
// An open file: its handle, and the "\\?\" path it was opened by.
struct File {
  HANDLE handle;
  std::wstring path;
};

File* as_file(Handle file) { return reinterpret_cast<File*>(file); }
HANDLE native(Handle file) { return as_file(file)->handle; }

// The system's words for an error code.
std::string system_words(DWORD code) {
  wchar_t* text = nullptr;
  DWORD size = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words(text ? text : L"", size);
  ::LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L'.')) words.pop_back();
  return words.empty() ? "error " + std::to_string(code) : narrow(words);
}

// Fills `*error` from `code`: the failing call's own GetLastError().
bool fail(SystemError* error, DWORD code = ::GetLastError()) {
  error->kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND        ? ErrorKind::missing
                : code == ERROR_DIRECTORY                                           ? ErrorKind::not_directory
                : code == ERROR_INVALID_NAME || code == ERROR_FILENAME_EXCED_RANGE ? ErrorKind::bad_name
                : code == ERROR_SHARING_VIOLATION                                   ? ErrorKind::busy
                                                                                    : ErrorKind::other;
  error->reason = system_words(code);
  return false;
}
Handle failed(SystemError* error, DWORD code = ::GetLastError()) { return fail(error, code), NO_HANDLE; }
bool refuse(SystemError* error, ErrorKind kind, const char* why) { return *error = SystemError{kind, why}, false; }

EntryKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return attributes & FILE_ATTRIBUTE_DEVICE ? EntryKind::other : EntryKind::file;
}

// True if the system takes a typed name for a DOS device (NUL, CON, COM1).
bool names_a_device(const std::string& typed) {
  std::wstring wide = *from_wtf8(typed);
  return !wide.starts_with(L"\\\\") && full_path(wide).starts_with(L"\\\\.\\");
}

// True if what is at `path` (a "\\?\" path) is, as its attributes tell
// without opening it, no ordinary file: a device, or under Wine, which
// lists a FIFO or a device as a file, one whose attributes cannot be told
// (ERROR_INVALID_PARAMETER).
bool attributes_say_no_file(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
}

constexpr char DEVICE[] = "a device, not a file";

// The "\\?\" path of `name` in `dir`: appended to a listed folder's path as
// it is, or made absolute where it is relative to the current directory.
bool path_of(Handle dir, const std::string& name, std::wstring* path, SystemError* error) {
  std::optional<std::wstring> wide = from_wtf8(name);
  if (!wide) return fail(error, ERROR_INVALID_NAME);
  // A pipe or a device by its path is refused before the system is asked anything about it.
  if (dir == CURRENT && is_device_path(name, PathStyle::windows)) return refuse(error, ErrorKind::other, DEVICE);
  *path = dir == CURRENT ? extended_path(*wide) : folder(dir)->path + *wide;
  return true;
}

// Opens a file or folder to tell what it is, with no right to read or write it.
HANDLE open_to_look(const std::wstring& path, DWORD flags) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// The system's final path of an open file or folder, every link on the way
// resolved (a folder's with its trailing separator), its volume as `volume`
// names it: VOLUME_NAME_DOS "\\?\C:\...", VOLUME_NAME_GUID
// "\\?\Volume{...}\...", VOLUME_NAME_NT "\Device\..." (the last two for a
// volume without a drive letter too).
bool final_path(HANDLE handle, bool is_folder, DWORD volume, std::wstring* path, SystemError* error) {
  DWORD size = MAX_PATH;
  do {
    path->resize(size);
    size = ::GetFinalPathNameByHandleW(handle, path->data(), static_cast<DWORD>(path->size()),
                                       FILE_NAME_NORMALIZED | volume);
    if (size == 0) return fail(error);
  } while (size >= path->size());
  path->resize(size);
  if (is_folder && !path->ends_with(L'\\')) *path += L'\\';
  return true;
}

// True if `final`, a name as a final path gives it, is the name `opened`:
// the same, or `opened` without the dots and spaces it ends in, which the
// final path drops under Wine.
bool same_name(std::wstring_view final, std::wstring_view opened) {
  if (final == opened) return true;
  std::size_t end = opened.find_last_not_of(L". ");
  return end != std::wstring_view::npos && end + 1 < opened.size() && final == opened.substr(0, end + 1);
}

// True if the final path `final` is the path `opened` but for case and the
// dots and spaces names end in (which the final path drops under Wine):
// no link was followed on the way.
bool same_path(std::wstring_view final, std::wstring_view opened) {
  auto next = [](std::wstring_view* rest) {
    std::size_t end = std::min(rest->find(L'\\'), rest->size());
    std::wstring_view name = rest->substr(0, end);
    rest->remove_prefix(std::min(end + 1, rest->size()));
    std::size_t kept = name.find_last_not_of(L". ");
    return kept == std::wstring_view::npos ? name : name.substr(0, kept + 1);
  };
  while (!final.empty() || !opened.empty()) {
    std::wstring_view a = next(&final), b = next(&opened);
    if (::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) !=
        CSTR_EQUAL) {
      return false;
    }
  }
  return true;
}

// The last name of a "\\?\" path, without a trailing separator.
std::wstring_view last_name(std::wstring_view path) {
  if (path.ends_with(L'\\')) path.remove_suffix(1);
  return path.substr(path.rfind(L'\\') + 1);
}

// True if `typed`, the last name of a path typed or recorded (in another
// case, or short), is the entry that the system now names `name` there:
// the folder holds one entry by that name, and it is `name`.
bool names_entry(const std::wstring& path, std::wstring_view typed, std::wstring_view name) {
  if (same_name(name, typed)) return true;
  std::wstring entry = path.ends_with(L'\\') ? path.substr(0, path.size() - 1) : path;
  if (typed.find_first_of(L"*?") != std::wstring_view::npos) return false;  // no wildcard search
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(entry.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool same = same_name(name, found.cFileName);
  bool more = ::FindNextFileW(search, &found);
  ::FindClose(search);
  return same && !more;
}

// Refuses a file or folder opened at `path` in `dir` without following
// links if it is a link: a reparse point, or an entry whose final path
// (`*own`, every link on the way resolved) is not the folder's own final
// path followed by its own name, exactly, in case too. Under Wine a Unix
// symbolic link carries no reparse attribute, so the final path is what
// tells; and the drive may hold "TREE" beside "tree".
bool not_a_link(Handle dir, const std::wstring& path, HANDLE opened, EntryKind kind, std::wstring* own,
                SystemError* error) {
  if (kind == EntryKind::link) return refuse(error, ErrorKind::link, "a link, which is not followed");
  std::wstring outer;
  std::unique_lock<std::mutex> hold;
  if (dir != CURRENT) {
    hold = std::unique_lock<std::mutex>(folder(dir)->lock);
    outer = folder(dir)->final_path;
  }
  if (outer.empty()) {
    HANDLE parent = open_to_look(path.substr(0, path.rfind(L'\\', path.size() - 2) + 1), 0);
    if (parent == INVALID_HANDLE_VALUE) return fail(error);
    bool ok = final_path(parent, true, VOLUME_NAME_DOS, &outer, error) ||
              final_path(parent, true, VOLUME_NAME_NT, &outer, error);
    ::CloseHandle(parent);
    if (!ok) return false;
    if (dir != CURRENT) folder(dir)->final_path = outer;
  }
  if (hold.owns_lock()) hold.unlock();
  bool nt = !outer.starts_with(L"\\\\?\\");  // the file's in the same form
  bool is_folder = kind == EntryKind::directory;
  if (!final_path(opened, is_folder, nt ? VOLUME_NAME_NT : VOLUME_NAME_DOS, own, error)) return false;
  std::wstring_view name = last_name(*own);
  if (own->size() != outer.size() + name.size() + (is_folder ? 1 : 0) || !own->starts_with(outer)) {
    return refuse(error, ErrorKind::link, "a link out of its folder, which is not followed");
  }
  // A listed name is the entry's own; a typed one may be another spelling of it.
  std::wstring_view opened_name = last_name(path);
  bool same = dir != CURRENT ? same_name(name, opened_name) : names_entry(path, opened_name, name);
  return same || refuse(error, ErrorKind::link, "a link, which is not followed");
}

// Tells what an open file is: `other` unless it is on a disk.
bool describe(HANDLE file, FileInfo* info, SystemError* error) {
  BY_HANDLE_FILE_INFORMATION data;
  if (::GetFileType(file) != FILE_TYPE_DISK) return *info = FileInfo{}, true;
  if (!::GetFileInformationByHandle(file, &data)) return fail(error);
  info->kind = kind_of(data.dwFileAttributes);
  info->read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  info->size = static_cast<std::int64_t>(ULARGE_INTEGER{{data.nFileSizeLow, data.nFileSizeHigh}}.QuadPart);
  const FILETIME& time = data.ftLastWriteTime;
  auto ticks =
      static_cast<std::int64_t>(ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}.QuadPart) - TICKS_TO_1970;
  std::int64_t rest = (ticks % TICKS_PER_SECOND + TICKS_PER_SECOND) % TICKS_PER_SECOND;
  info->last_write = FileTime{(ticks - rest) / TICKS_PER_SECOND, static_cast<std::uint32_t>(rest * 100)};
  info->device = data.dwVolumeSerialNumber;
  info->inode = ULARGE_INTEGER{{data.nFileIndexLow, data.nFileIndexHigh}}.QuadPart;
  return true;
}

// Keeps an opened file if it is what may be opened there, else closes it.
Handle checked(HANDLE file, Handle dir, const std::wstring& path, bool follow, FileInfo* info, SystemError* error) {
  std::wstring own;
  if (describe(file, info, error) &&
      (follow || info->kind == EntryKind::other || not_a_link(dir, path, file, info->kind, &own, error))) {
    return reinterpret_cast<Handle>(new File{file, path});
  }
  ::CloseHandle(file);
  return NO_HANDLE;
}

class WindowsFileSystem final : public FileSystem {
 public:
  Handle current_directory() override { return CURRENT; }

  Handle open_directory(const std::string& path, SystemError* error) override {
    auto dir = std::make_unique<Folder>();
    if (!path_of(CURRENT, path, &dir->path, error)) return NO_HANDLE;
    if (!dir->path.ends_with(L'\\')) dir->path += L'\\';
    DWORD attributes = ::GetFileAttributesW(dir->path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed(error);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failed(error, ERROR_DIRECTORY);
    return reinterpret_cast<Handle>(dir.release());
  }

  Handle open_subdirectory(Handle dir, const std::string& name, SystemError* error) override {
    auto sub = std::make_unique<Folder>();
    if (!path_of(dir, name + "\\", &sub->path, error)) return NO_HANDLE;
    HANDLE handle = open_to_look(sub->path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) return failed(error);
    FileInfo info;
    bool ok = describe(handle, &info, error) &&
              not_a_link(dir, sub->path, handle, info.kind, &sub->final_path, error) &&
              (info.kind == EntryKind::directory || fail(error, ERROR_DIRECTORY));
    ::CloseHandle(handle);
    return ok ? reinterpret_cast<Handle>(sub.release()) : NO_HANDLE;
  }

  bool list(Handle dir, EntrySink& sink, SystemError* error) override {
    WIN32_FIND_DATAW found;
    std::wstring query = (dir == CURRENT ? extended_path(L"") : folder(dir)->path) + L"*";
    HANDLE search = ::FindFirstFileExW(query.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES || fail(error, code);
    }
    do {
      std::wstring_view name = found.cFileName;
      // A name that holds a separator (a Unix name seen through Wine) would be taken for a path: it names no file.
      if (name == L"." || name == L".." || name.find_first_of(L"\\/") != std::wstring_view::npos) continue;
      sink.entry(wtf8(name), kind_of(found.dwFileAttributes), (found.dwFileAttributes & HIDDEN) != 0, 0);
    } while (::FindNextFileW(search, &found));
    DWORD code = ::GetLastError();
    ::FindClose(search);
    return code == ERROR_NO_MORE_FILES || fail(error, code);
  }

  void close_directory(Handle dir) override {
    if (dir != CURRENT) delete folder(dir);
  }

  bool look_up(Handle dir, const std::string& name, bool follow, Lookup* found, SystemError* error) override {
    std::wstring path;
    if (dir == CURRENT && is_device_path(name, PathStyle::windows)) return *found = Lookup{EntryKind::other, false}, true;
    if (!path_of(dir, name, &path, error)) return false;
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD code = ::GetLastError();
      // A DOS device name typed outright is no file, and opening it may act on the device;
      // nor is what Wine cannot tell the attributes of (a FIFO, a device).
      if ((dir == CURRENT && names_a_device(name)) || code == ERROR_INVALID_PARAMETER) {
        return *found = Lookup{EntryKind::other, false}, true;
      }
      return fail(error, code);
    }
    *found = Lookup{kind_of(attributes), (attributes & HIDDEN) != 0};
    if (found->kind != EntryKind::link || !follow) return true;
    HANDLE target = open_to_look(path, 0);  // what the link names
    if (target == INVALID_HANDLE_VALUE) return fail(error);
    FileInfo info;
    bool ok = describe(target, &info, error);
    ::CloseHandle(target);
    found->kind = info.kind;
    return ok;
  }

  Handle open_file(Handle dir, const std::string& name, Access access, bool follow, FileInfo* info,
                   SystemError* error) override {
    std::wstring path;
    if (!path_of(dir, name, &path, error)) return NO_HANDLE;
    // Never created or truncated; shared for reading only, so that nobody
    // writes it meanwhile. A probe opens just as an update does.
    DWORD rights = access == Access::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD share = access == Access::read ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Opening a device (a serial port, a FIFO under Wine) may act on it: what
    // the attributes already tell is none is never opened.
    if (attributes_say_no_file(path)) return refuse(error, ErrorKind::other, "not an ordinary file"), NO_HANDLE;
    HANDLE file = ::CreateFileW(path.c_str(), rights, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      // Held by a handle that lets no writer in, perhaps this run's own (its
      // journal, a file named twice): what the file is can still be told.
      if (code == ERROR_SHARING_VIOLATION) {
        HANDLE look = open_to_look(path, follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        SystemError ignored;
        if (look != INVALID_HANDLE_VALUE && !describe(look, info, &ignored)) *info = FileInfo{};
        if (look != INVALID_HANDLE_VALUE) ::CloseHandle(look);
      }
      return failed(error, code);
    }
    Handle handle = checked(file, dir, path, follow, info, error);
    // The writes through an update handle leave the last-write time alone
    // until it is set: a run stopped between a write and its stamp leaves
    // the time the file had.
    static const FILETIME KEEP{0xFFFFFFFF, 0xFFFFFFFF};
    if (handle != NO_HANDLE && access == Access::update && !::SetFileTime(file, nullptr, nullptr, &KEEP)) {
      DWORD code = ::GetLastError();
      SystemError ignored;
      close_file(handle, &ignored);
      return failed(error, code);
    }
    return handle;
  }

  std::int64_t read_at(Handle file, std::uint8_t* data, std::size_t size, std::int64_t offset,
                       SystemError* error) override {
    std::int64_t count = read_file_at(native(file), data, size, offset);
    return count >= 0 || fail(error) ? count : -1;
  }

  bool write_at(Handle file, const std::uint8_t* data, std::size_t size, std::int64_t offset,
                SystemError* error) override {
    return write_file_at(native(file), data, size, offset) || fail(error);
  }

  // An update opens the file sharing it with readers alone, so no other
  // handle writes it meanwhile: the open itself is the lock, and what it
  // told of the file stands.
  FileLock lock_for_update(Handle, SystemError*) override { return FileLock::none; }

  bool describe_file(Handle file, FileInfo* info, SystemError* error) override {
    return describe(native(file), info, error);
  }

  bool set_last_write(Handle file, const FileTime& time, SystemError* error) override {
    auto ticks = static_cast<std::uint64_t>(time.seconds * TICKS_PER_SECOND + time.nanoseconds / 100 + TICKS_TO_1970);
    FILETIME last_write{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return ::SetFileTime(native(file), nullptr, nullptr, &last_write) || fail(error);
  }

  bool close_file(Handle file, SystemError* error) override {
    std::unique_ptr<File> open(as_file(file));
    return ::CloseHandle(open->handle) || fail(error);
  }

  bool identity_lasts(Handle file) override {
    // Only a file on a share has a remote protocol; its volume serial and file index are the client's to hand out.
    FILE_REMOTE_PROTOCOL_INFO remote{};
    return !::GetFileInformationByHandleEx(native(file), FileRemoteProtocolInfo, &remote, sizeof remote);
  }

  Handle open_journal(const std::string& path, bool* created, FileInfo* info, SystemError* error) override {
    std::wstring wide;
    if (!path_of(CURRENT, path, &wide, error)) return NO_HANDLE;
    // A device typed outright is never made a file of that name, nor opened.
    if (names_a_device(path) && ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return refuse(error, ErrorKind::other, DEVICE), NO_HANDLE;
    }
    if (attributes_say_no_file(wide)) return refuse(error, ErrorKind::other, "it is not an ordinary file"), NO_HANDLE;
    // The journal that is there is opened; only where nothing is, a new one
    // is made, and never through a link: a link that leads nowhere is
    // there, so making the file fails as it would on any other entry.
    const DWORD rights = FILE_APPEND_DATA | GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    *created = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 2 && file == INVALID_HANDLE_VALUE; ++tries) {
      file = ::CreateFileW(wide.c_str(), rights, share, nullptr, OPEN_EXISTING, flags, nullptr);
      if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_NOT_FOUND) break;
      file = ::CreateFileW(wide.c_str(), rights, share, nullptr, CREATE_NEW, flags, nullptr);
      *created = file != INVALID_HANDLE_VALUE;
      // Something is there that cannot be opened: a link to nowhere, unless
      // another run made the journal just now, which the next try opens.
      if (!*created && ::GetLastError() != ERROR_FILE_EXISTS) return failed(error);
    }
    if (file == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_FILE_EXISTS) {
        return refuse(error, ErrorKind::link, "a link, which is not followed"), NO_HANDLE;
      }
      return failed(error, code);
    }
    return checked(file, CURRENT, wide, false, info, error);
  }

  bool append(Handle file, const char* data, std::size_t size, SystemError* error) override {
    // One call; what the system cuts short is carried on, so that a failure
    // is told in the system's own words (a full disk, say).
    for (DWORD written = 0; size > 0; data += written, size -= written) {
      if (!::WriteFile(native(file), data, static_cast<DWORD>(size), &written, nullptr)) return fail(error);
      if (written == 0) return fail(error, ERROR_DISK_FULL);
    }
    return true;
  }

  bool flush(Handle file, SystemError* error) override { return ::FlushFileBuffers(native(file)) || fail(error); }

  bool flush_directory_of(const std::string&, SystemError*) override { return true; }  // kept with the file

  bool absolute_path(const std::string& path, std::string* absolute, SystemError* error) override {
    std::wstring wide;
    if (!path_of(CURRENT, path, &wide, error)) return false;
    *absolute = wtf8(as_typed(wide));
    return true;
  }

  bool opened_path(Handle file, std::string* path, SystemError* error) override {
    const File& open = *as_file(file);
    std::wstring final;
    if (!final_path(open.handle, false, VOLUME_NAME_DOS, &final, error) &&
        !final_path(open.handle, false, VOLUME_NAME_GUID, &final, error)) {
      return false;
    }
    // Where no link was followed, the path opened, with every name as it
    // was listed or typed (Wine's final path drops the dots and spaces a
    // name ends in, and would name another file); else the final path.
    *path = wtf8(as_typed(same_path(final, open.path) ? open.path : final));
    return true;
  }

 private:
  // A "\\?\" path as a user types it: "C:\...", "\\server\share\..."; a volume without a drive keeps its form.
  static std::wstring as_typed(std::wstring path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) path.replace(0, 8, L"\\\\");
    else if (path.size() >= 6 && path[5] == L':') path.erase(0, 4);
    return path;
  }
};

}  // namespace

FileSystem& system_file_system() {
  static WindowsFileSystem disk;
  return disk;
}

}  // namespace haldrix

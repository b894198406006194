// The disk as the file loop sees it: directories and their entries, files
// read and written by position, their identity and last-write time. The
// real disks (file_system_posix.cc, file_system_windows.cc) hold the system
// calls and nothing else; tests put a disk held in memory in their place.
#ifndef HALDRIX_CLI_FILE_SYSTEM_H_
#define HALDRIX_CLI_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace haldrix {

/// An open file or directory, as the file system that opened it knows it.
using Handle = std::intptr_t;
/// No file or directory.
inline constexpr Handle NO_HANDLE = -1;

/// The kind of failure a call met, as far as the loop tells them apart.
enum class ErrorKind : std::uint8_t {
  none,
  missing,        // no such file or directory
  not_directory,  // a part of the path is not a directory
  link,           // a symbolic link (or reparse point) where none is followed
  bad_name,       // a name the system cannot take: too long, or invalid
  busy,           // held open by another handle that shares it with no writer (Windows)
  other,
};

/// Why a call failed: its kind, and the failing call's own words for it.
struct SystemError {
  ErrorKind kind = ErrorKind::none;
  std::string reason;
};

/// What a directory entry, a name looked up or an open file is.
enum class EntryKind : std::uint8_t { file, directory, link, other };

/// A last-write time: seconds and nanoseconds since 1970-01-01 UTC.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

/// What the system tells of an open file.
struct FileInfo {
  EntryKind kind = EntryKind::other;  // `file` only for an ordinary file on a disk
  bool read_only = false;             // marked so that nobody may write it
  std::int64_t size = 0;
  FileTime last_write;
  std::uint64_t device = 0;  // device and inode; on Windows volume serial and file index
  std::uint64_t inode = 0;
};

/// What a name looked up is.
struct Lookup {
  EntryKind kind = EntryKind::other;
  bool hidden = false;     // marked hidden (or system) by an attribute
  std::uint64_t inode = 0;  // where the system tells it (0 where not): a hint, never proof
};

/// How a file is opened. None of them creates, truncates, waits on the file
/// or takes it as a terminal.
enum class Access : std::uint8_t {
  update,  // reading and writing
  probe,   // opened as for update and only read: refused, and its reads, where an update's would be
  read,    // reading only
};

/// What came of asking for a file's upgrade lock.
enum class FileLock : std::uint8_t {
  held,  // this handle holds it until the file is closed
  none,  // nothing to take: the system keeps no such lock, or the open keeps other upgrades out
  busy,  // another handle holds it: another run is upgrading the file
};

/// Receives the entries of a directory as it is read.
class EntrySink {
 public:
  /// One entry, "." and ".." aside; `hidden` if an attribute marks it so;
  /// `inode` as the listing tells it, 0 where it tells none (a hint only:
  /// the file may be another by the time it is opened).
  virtual void entry(std::string_view name, EntryKind kind, bool hidden, std::uint64_t inode) = 0;

 protected:
  ~EntrySink() = default;
};

/// The file system calls the tool makes. Names are bytes (on Windows
/// WTF-8); a failing call fills `*error` and leaves the rest alone.
///
/// Threads: the run's workers call open_file, read_at, write_at,
/// set_last_write and close_file (on files they opened), look_up,
/// current_directory (an undo looks its entries up from there),
/// opened_path, known_file_path and absolute_path (a journal entry's path), each on its own
/// handles, at once with each other and with the run's own thread; the
/// directories they open files in are open and stay open meanwhile.
/// Everything else (opening, listing and closing directories, the
/// journal's own calls) runs on the run's own thread alone: the POSIX disk keeps a table of which
/// directories it has listed, unguarded, that list() and close_directory()
/// write. A disk that replaces these must allow the same. While
/// keep_files_per_thread(true) holds, a file a worker opens is read,
/// written, stamped and closed by that worker alone.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Whether every file a worker opens is from now on read, written and
  /// closed on that worker alone (a run without a journal): said on the
  /// run's own thread before its workers start, and `false` once they are
  /// joined. A disk may then give each worker a table of open files of its
  /// own, so that opens and closes on many threads do not wait for each other.
  virtual void keep_files_per_thread(bool keep) { (void)keep; }

  /// The current directory, which names relative to it may hold directory parts in; never closed.
  virtual Handle current_directory() = 0;
  /// Opens a directory by its path ("" for the current one).
  virtual Handle open_directory(const std::string& path, SystemError* error) = 0;
  /// Opens the subdirectory `name` of `dir`, not through a link.
  virtual Handle open_subdirectory(Handle dir, const std::string& name, SystemError* error) = 0;
  /// Reads every entry of `dir` into `sink`; false if it could not be read to its end.
  virtual bool list(Handle dir, EntrySink& sink, SystemError* error) = 0;
  /// Closes a directory.
  virtual void close_directory(Handle dir) = 0;

  /// What `name` in `dir` is, through a link to what it names when `follow`.
  virtual bool look_up(Handle dir, const std::string& name, bool follow, Lookup* found, SystemError* error) = 0;
  /// Opens `name` in `dir`, through a link only when `follow`, and tells
  /// what it is; one the system will not open as it is held elsewhere
  /// (`busy`) is still told, as far as the system tells it.
  virtual Handle open_file(Handle dir, const std::string& name, Access access, bool follow, FileInfo* info,
                           SystemError* error) = 0;
  /// Opens `name` for update as open_file() does. A disk that can takes
  /// the file's upgrade lock (lock_for_update(), its failure in
  /// `*lock_error`) before it tells what the file is, and sets `*lock` to
  /// what came of it: so that a file told while the lock is held is told
  /// once, not at the open and again under the lock. Others leave `*lock`
  /// empty, for the caller to take the lock itself.
  virtual Handle open_file_to_update(Handle dir, const std::string& name, bool follow, FileInfo* info,
                                     std::optional<FileLock>* lock, SystemError* lock_error, SystemError* error) {
    (void)lock_error;
    lock->reset();
    return open_file(dir, name, Access::update, follow, info, error);
  }
  /// Takes the lock that keeps one upgrade of a file at a time, without
  /// waiting, on a file opened for update; released at its close.
  virtual FileLock lock_for_update(Handle file, SystemError* error) = 0;
  /// Tells what an open file is now.
  virtual bool describe_file(Handle file, FileInfo* info, SystemError* error) = 0;
  /// Reads up to `size` bytes at `offset`: how many (0 at the end), or -1.
  virtual std::int64_t read_at(Handle file, std::uint8_t* data, std::size_t size, std::int64_t offset,
                               SystemError* error) = 0;
  /// Writes all `size` bytes at `offset`.
  virtual bool write_at(Handle file, const std::uint8_t* data, std::size_t size, std::int64_t offset,
                        SystemError* error) = 0;
  /// Sets the last-write time, and nothing else.
  virtual bool set_last_write(Handle file, const FileTime& time, SystemError* error) = 0;
  /// Closes a file; false if what was written may be lost.
  virtual bool close_file(Handle file, SystemError* error) = 0;
  /// True if the device and inode the system tells of the open `file` stay
  /// its own past a remount or a boot (a local disk); false on a file
  /// system that hands them out per mount (a network or FUSE file system).
  /// Where the system cannot tell, true: the identity is then held to.
  virtual bool identity_lasts(Handle file) = 0;

  /// Opens a journal to append to, never through a link, creating it (and
  /// then setting `*created`) where nothing is there; tells what it is.
  virtual Handle open_journal(const std::string& path, bool* created, FileInfo* info, SystemError* error) = 0;
  /// Appends `size` bytes to the end in one call, so that nothing another
  /// process appends comes between them.
  virtual bool append(Handle file, const char* data, std::size_t size, SystemError* error) = 0;
  /// Flushes what was written to a file to stable storage.
  virtual bool flush(Handle file, SystemError* error) = 0;
  /// Flushes the entries of the directory that holds `path` to stable
  /// storage, so that a file just created there is kept (where the system needs it).
  virtual bool flush_directory_of(const std::string& path, SystemError* error) = 0;

  /// `path` made absolute, as a journal records it where the open file's own path cannot be told.
  virtual bool absolute_path(const std::string& path, std::string* absolute, SystemError* error) = 0;
  /// The absolute path of the open file `file` as the system names it now,
  /// with every link on the way resolved: the file that was opened, not the
  /// link it may have been opened through.
  virtual bool opened_path(Handle file, std::string* path, SystemError* error) = 0;
  /// opened_path() for a file whose identity `opened` (device and inode) its
  /// open told already: a disk that must ask for it otherwise asks one call fewer.
  virtual bool known_file_path(Handle file, const FileInfo& opened, std::string* path, SystemError* error) {
    (void)opened;
    return opened_path(file, path, error);
  }
};

/// The system's own file system.
FileSystem& system_file_system();

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_SYSTEM_H_

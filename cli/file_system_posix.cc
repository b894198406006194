// The disk on POSIX systems: directories read with readdir, files opened
// relative to their directory, the last-write time set with futimens.
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include "cli/file_system.h"
#include "screen_object/file_stream.h"

// Linux locks a process's table of open files at every open and close, so
// that workers opening and closing at once wait for each other there (on a
// virtual machine, spinning while the holder's processor is not even
// running): with a table of its own, each worker opens and closes without
// meeting the others. ThreadSanitizer takes a descriptor's number for one
// file throughout the process, and would take two workers' own
// descriptors of one number for one: it is not used there.
#if defined(__linux__) && defined(SYS_close_range) && defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALDRIX_SHARED_FILE_TABLE 1
#endif
#endif
#if !defined(HALDRIX_SHARED_FILE_TABLE) && !defined(__SANITIZE_THREAD__)
#define HALDRIX_TABLE_PER_THREAD 1
#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif
#endif
#endif

namespace haldrix {

namespace {

#ifdef HALDRIX_TABLE_PER_THREAD
// What a thread knows of the table of open files it opens in.
struct ThreadTable {
  enum class State : std::uint8_t {
    unknown,  // it has opened nothing yet since per-thread tables were asked for
    shared,   // the process's, as the system would give it no other
    own,      // its own: the run's directories reach it as copies
  };
  State state = State::unknown;
  int leader = -1;              // the process, in this thread's table: the run's directories are copied through it
  Handle copied = NO_HANDLE;    // the run's directory copied last (its number in the run's table)
  std::uint32_t copied_at = 0;  // how many directories of its number's slot the run had closed by then
  int copy = -1;                // that copy, in this thread's table
};
thread_local ThreadTable thread_table;
#endif

// O_DIRECTORY makes the open itself fail with ENOTDIR on anything else, so no separate check is
// needed. O_CLOEXEC keeps the descriptor out of programs started later.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// The longest path a descriptor's name is read up to.
constexpr std::size_t MOST_PATH = 64 * 1024;

// Fills `*error` from `code`, errno where the failing call has just set it.
bool fail(SystemError* error, int code = errno) {
  error->kind = code == ENOENT    ? ErrorKind::missing
                : code == ENOTDIR ? ErrorKind::not_directory
                : code == ELOOP   ? ErrorKind::link
                : code == ENAMETOOLONG ? ErrorKind::bad_name
                                       : ErrorKind::other;
  error->reason = std::strerror(code);
  return false;
}

// A link shows up here only when the stat was made without following. Pipes, sockets and devices
// come out as `other`.
EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

// Together with last_write_of() this keeps whole nanoseconds both ways, so a time read by
// describe() can be handed back to set_last_write() unrounded.
struct timespec as_timespec(const FileTime& time) {
  struct timespec stamp {};
  stamp.tv_sec = static_cast<time_t>(time.seconds);
  stamp.tv_nsec = static_cast<long>(time.nanoseconds);
  return stamp;
}

// Farther apart than this, a time read back is not the one set: no disk
// rounds a time by more (FAT keeps two seconds, most shares one).
constexpr std::int64_t FARTHEST_ROUNDING_NS = 2'000'000'000;

// Whether a time read back is the one set, as far as a disk rounds it.
bool near(const FileTime& kept, const FileTime& set) {
  std::int64_t off = (kept.seconds - set.seconds) * 1'000'000'000 +
                     (static_cast<std::int64_t>(kept.nanoseconds) - static_cast<std::int64_t>(set.nanoseconds));
  return off < FARTHEST_ROUNDING_NS && off > -FARTHEST_ROUNDING_NS;
}

// The last access time `st` tells.
struct timespec last_access_of(const struct stat& st) {
#ifdef __APPLE__
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

FileTime last_write_of(const struct stat& st) {
#ifdef __APPLE__
  // macOS has another name for the same member.
  const struct timespec& time = st.st_mtimespec;
#else
  const struct timespec& time = st.st_mtim;
#endif
  return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

class PosixFileSystem final : public FileSystem {
 public:
  Handle current_directory() override { return AT_FDCWD; }

  Handle open_directory(const std::string& path, SystemError* error) override {
    if (path.empty()) return checked(::open(".", DIRECTORY_FLAGS), error);
    // The whole path is tried first; only ENAMETOOLONG leads to the walk below, and any other
    // failure is reported as it is.
    int whole = ::open(path.c_str(), DIRECTORY_FLAGS);
    if (whole >= 0 || errno != ENAMETOOLONG) return checked(whole, error);
    // Too long for the system to take whole: a component at a time.
    int at = ::open(path[0] == '/' ? "/" : ".", DIRECTORY_FLAGS);
    // Each component is opened relative to the one before, with one directory held between steps.
    // For "/a//b" the walk starts at "/", skips the empty parts and opens "a", then "b". A failed
    // step makes `at` negative, which ends the loop.
    for (std::size_t start = 0; at >= 0 && start < path.size();) {
      std::size_t end = std::min(path.find('/', start), path.size());
      std::string component = path.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      int next = ::openat(at, component.c_str(), DIRECTORY_FLAGS);
      // close() may change errno, and checked() still needs the reason openat() failed.
      int saved = errno;
      ::close(at);
      errno = saved;
      at = next;
    }
    return checked(at, error);
  }

  Handle open_subdirectory(Handle dir, const std::string& name, SystemError* error) override {
    // O_NOFOLLOW makes the open fail if `name` itself is a symbolic link, which keeps a walk down
    // the tree from leaving it that way.
    return checked(::openat(fd(dir), name.c_str(), DIRECTORY_FLAGS | O_NOFOLLOW), error);
  }

  bool list(Handle dir, EntrySink& sink, SystemError* error) override {
#ifdef __linux__
    // The directory's own descriptor is read with getdents64: no second
    // descriptor and stream to set up, four system calls a folder fewer.
    // Read once already, it is read again from its start.
    int at = fd(dir);
    std::size_t slot = static_cast<std::size_t>(at < 0 ? 0 : at);
    if (at >= 0 && slot < listed_.size() && listed_[slot] && ::lseek(at, 0, SEEK_SET) != 0) return fail(error);
    if (at >= 0) {
      if (slot >= listed_.size()) listed_.resize(slot + 1);
      listed_[slot] = true;
    }
    for (;;) {
      ssize_t got = ::getdents64(at, listing_, sizeof listing_);
      if (got < 0) return fail(error);
      if (got == 0) return true;
      for (ssize_t offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing_ + offset);
        offset += entry->d_reclen;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        sink.entry(name, entry_kind(at, entry->d_type, entry->d_name), false, entry->d_ino);
      }
    }
#else
    int own = ::dup(fd(dir));  // closedir() closes it; `dir` stays open for the files
    DIR* stream = own >= 0 ? ::fdopendir(own) : nullptr;
    if (stream == nullptr) {
      fail(error);
      if (own >= 0) ::close(own);
      return false;
    }
    bool ok = true;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        ok = errno == 0 || fail(error);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      sink.entry(name, entry_kind(fd(dir), entry->d_type, entry->d_name), false, entry->d_ino);
    }
    ::closedir(stream);
    return ok;
#endif
  }

  void close_directory(Handle dir) override {
    if (dir == AT_FDCWD) return;
    if (static_cast<std::size_t>(fd(dir)) < listed_.size()) listed_[static_cast<std::size_t>(fd(dir))] = false;
#ifdef HALDRIX_TABLE_PER_THREAD
    // Before the number is free to be another's: a worker's copy of it is not used again.
    closed_slot(fd(dir)).fetch_add(1);
#endif
    ::close(fd(dir));
  }

  void keep_files_per_thread(bool keep) override {
#ifdef HALDRIX_TABLE_PER_THREAD
    if (!keep) {
      per_thread_.store(false);
      return;
    }
    // Workers copy the run's directories into their own tables through the
    // process: where the system (or a sandbox) refuses that, or where the
    // run's table has no room left to try it, every thread keeps to the
    // process's table. Nothing is kept open here, so that the run holds
    // what it holds at -j1.
    int leader = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    int probe = leader < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, leader, leader, 0));
    if (probe >= 0) ::close(probe);
    if (leader >= 0) ::close(leader);
    if (probe < 0) return;
    own_thread_ = std::this_thread::get_id();
    per_thread_.store(true);
#else
    (void)keep;
#endif
  }

  bool look_up(Handle dir, const std::string& name, bool follow, Lookup* found, SystemError* error) override {
    int at = -1;
    if (!reach(dir, &at, error)) return false;
    return look_up_at(at, name, follow, found, error);
  }

  bool look_up_at(int at, const std::string& name, bool follow, Lookup* found, SystemError* error) {
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENAMETOOLONG) return fail(error);
      // A path too long for the system to take whole is reached through its directory.
      Handle parent = open_parent(name, error);
      if (parent == NO_HANDLE) return false;
      bool ok = look_up_at(fd(parent), base_name(name), follow, found, error);
      ::close(fd(parent));
      return ok;
    }
    *found = Lookup{kind_of(st.st_mode), false, st.st_ino};
    return true;
  }

  Handle open_file(Handle dir, const std::string& name, Access access, bool follow, FileInfo* info,
                   SystemError* error) override {
    int at = -1;
    if (!reach(dir, &at, error)) return NO_HANDLE;
    return open_file_at(at, name, access, follow, info, error);
  }

  Handle open_file_to_update(Handle dir, const std::string& name, bool follow, FileInfo* info,
                             std::optional<FileLock>* lock, SystemError* lock_error, SystemError* error) override {
    int at = -1;
    if (!reach(dir, &at, error)) return NO_HANDLE;
    return open_file_at(at, name, Access::update, follow, info, error, lock, lock_error);
  }

  // Opens `name` in the folder `at`; with `lock`, takes the upgrade lock
  // between the open and the look at the file.
  Handle open_file_at(int at, const std::string& name, Access access, bool follow, FileInfo* info,
                      SystemError* error, std::optional<FileLock>* lock = nullptr, SystemError* lock_error = nullptr) {
    // A probe opens as an update does, and reads through that descriptor:
    // some clients refuse only the reads of a file opened for update
    // (rclone mount without its cache), which no access check tells.
    // Opening for update creates, truncates and writes nothing.
    int flags = (access == Access::read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                (follow ? 0 : O_NOFOLLOW);
    int file = ::openat(at, name.c_str(), flags);
    if (file < 0) {
      return errno == ENAMETOOLONG ? via_parent(name, access, follow, info, error, lock, lock_error)
                                   : (fail(error), NO_HANDLE);
    }
    if (lock) *lock = lock_for_update(file, lock_error);
    return describe(file, info, error) ? file : NO_HANDLE;
  }

  FileLock lock_for_update(Handle file, SystemError* error) override {
    // A lock of the open file description, not of the process: two runs,
    // or two handles of one run, are told apart. On a FUSE client that
    // passes no locks on (sshfs, smbnetfs, rclone), it holds among the
    // processes of that client only.
#ifdef F_OFD_SETLK
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int taken = ::fcntl(fd(file), F_OFD_SETLK, &whole);
#else
    int taken = ::flock(fd(file), LOCK_EX | LOCK_NB);
#endif
    if (taken == 0) return FileLock::held;
    if (errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK) {
      error->kind = ErrorKind::busy;
      error->reason = "locked by another run that is upgrading it";
      return FileLock::busy;
    }
    return FileLock::none;  // ENOLCK, EOPNOTSUPP, EINVAL: no locks here
  }

  bool describe_file(Handle file, FileInfo* info, SystemError* error) override {
    struct stat st;
    if (::fstat(fd(file), &st) != 0) return fail(error);
    fill(st, info);
    return true;
  }

  std::int64_t read_at(Handle file, std::uint8_t* data, std::size_t size, std::int64_t offset,
                       SystemError* error) override {
    std::int64_t count = read_file_at(fd(file), data, size, offset);
    if (count < 0) fail(error);
    return count;
  }

  bool write_at(Handle file, const std::uint8_t* data, std::size_t size, std::int64_t offset,
                SystemError* error) override {
    return write_file_at(fd(file), data, size, offset) || fail(error);
  }

  bool set_last_write(Handle file, const FileTime& time, SystemError* error) override {
    struct timespec times[2] = {{0, UTIME_OMIT}, as_timespec(time)};
    if (::futimens(fd(file), times) != 0) return fail(error);
    // Read back (a client answers from what the set returned, without a
    // round trip): a time farther off than any disk rounds was not kept.
    struct stat after;
    if (::fstat(fd(file), &after) != 0) return fail(error);
    if (!near(last_write_of(after), time)) {
      // Some clients (smbnetfs) set nothing, and say nothing, when the
      // access time is left out: both then, the access time as it is.
      times[0] = last_access_of(after);
      if (::futimens(fd(file), times) != 0) return fail(error);
      if (::fstat(fd(file), &after) != 0) return fail(error);
      if (!near(last_write_of(after), time)) {
        error->kind = ErrorKind::other;
        error->reason = "the file system did not keep the time it was given";
        return false;
      }
    }
    if (sets_times_beside(fd(file), after.st_dev)) {
      std::lock_guard<std::mutex> hold(stamps_mutex_);
      stamped_[StampKey{own_table(), fd(file)}] = Stamp{last_access_of(after), times[1]};
      stamps_kept_.store(true);
    }
    return true;
  }

  bool close_file(Handle file, SystemError* error) override {
    Stamp stamp;
    bool stamped = false;
    // Files are stamped and closed on one thread, so one that stamped this
    // file has seen its own store; the rest close without taking the lock.
    if (stamps_kept_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> hold(stamps_mutex_);
      auto found = stamped_.find(StampKey{own_table(), fd(file)});
      if (found != stamped_.end()) {
        stamp = found->second;
        stamped = true;
        stamped_.erase(found);
      }
    }
    if (!stamped) return ::close(fd(file)) == 0 || fail(error);
    // A FUSE client may set the time by name, beside this descriptor, and
    // its server put the time of the last write in its place once this
    // descriptor is closed (smbnetfs to Samba): the time is set once more
    // after the close, on the same file opened again for reading.
    std::string path;
    SystemError unnamed;
    bool named = opened_path(file, &path, &unnamed);
    struct stat was;
    bool known = ::fstat(fd(file), &was) == 0;
    if (::close(fd(file)) != 0) return fail(error);
    if (!named || !known) return true;
    int again = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (again < 0) return true;
    struct stat now;
    if (::fstat(again, &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino) {
      struct timespec times[2] = {stamp.access, stamp.write};
      ::futimens(again, times);
      settle_stamp(again, times);
    }
    ::close(again);
    return true;
  }

  // The client closes its server's file after close() has returned (FUSE
  // sends its release on its own, and smbnetfs takes it in turn with the
  // calls of other threads), and that close puts the time of the last
  // write in place of the one just set, perhaps after the time set again
  // here. What the client tells of the time cannot show it (it answers
  // from its own cache), so the time is set once more over a growing
  // pause, SETTLE_MS in all: a late close is then mended, at the cost of
  // that pause for each file written through such a client.
  static constexpr long SETTLE_PAUSES_MS[] = {5, 25, 60, 60};
  static constexpr long SETTLE_MS = 150;
  static_assert(SETTLE_PAUSES_MS[0] + SETTLE_PAUSES_MS[1] + SETTLE_PAUSES_MS[2] + SETTLE_PAUSES_MS[3] == SETTLE_MS);
  static void settle_stamp(int file, const struct timespec times[2]) {
    for (long pause_ms : SETTLE_PAUSES_MS) {
      struct timespec pause {0, pause_ms * 1'000'000L};
      ::nanosleep(&pause, nullptr);
      if (::futimens(file, times) != 0) return;
    }
  }

  bool identity_lasts(Handle file) override {
#ifdef __linux__
    // The file systems that number files per mount, or whose device number a remount may change.
    static constexpr unsigned long PER_MOUNT[] = {
        0x65735546,  // FUSE: sshfs, smbnetfs, rclone
        0x6969,      // NFS
        0x517B,      // SMB
        0xFE534D42,  // SMB2
        0xFF534D42,  // CIFS
        0x73757245,  // Coda
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x564C,      // NCP
    };
    struct statfs system;
    if (::fstatfs(fd(file), &system) != 0) return true;
    unsigned long type = static_cast<unsigned long>(system.f_type) & 0xFFFFFFFFu;
    for (unsigned long per_mount : PER_MOUNT) {
      if (type == per_mount) return false;
    }
#else
    (void)file;
#endif
    return true;
  }

  Handle open_journal(const std::string& path, bool* created, FileInfo* info, SystemError* error) override {
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_EXCL lets this open succeed only if it made the file, which is how `*created` is known for
    // sure. A link in that place, even a dangling one, gives EEXIST, and the second open then
    // refuses it through O_NOFOLLOW.
    int file = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    *created = file >= 0;
    if (file < 0 && errno == EEXIST) file = ::open(path.c_str(), flags);
    if (file < 0) return (fail(error), NO_HANDLE);
    if (!describe(file, info, error)) return NO_HANDLE;
    return file;
  }

  bool append(Handle file, const char* data, std::size_t size, SystemError* error) override {
    for (;;) {
      ssize_t count = ::write(fd(file), data, size);
      if (count == static_cast<ssize_t>(size)) return true;
      if (count < 0 && errno == EINTR) continue;
      if (count >= 0) errno = count == 0 ? EIO : short_append_reason(fd(file));
      return fail(error);
    }
  }

  // Why an append stopped short: the file-size limit, where the file has
  // reached it (the write past it would fail with EFBIG), else a full disk.
  static int short_append_reason(int file) {
    struct rlimit limit;
    struct stat st;
    bool at_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && ::fstat(file, &st) == 0 &&
                    static_cast<rlim_t>(st.st_size) >= limit.rlim_cur;
    return at_limit ? EFBIG : ENOSPC;
  }

  bool flush(Handle file, SystemError* error) override { return ::fdatasync(fd(file)) == 0 || fail(error); }

  bool flush_directory_of(const std::string& path, SystemError* error) override {
    std::size_t slash = path.rfind('/');
    // "log" gives ".", "/log" gives "/", and "a/b/log" gives "a/b".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(error);
    bool ok = ::fsync(dir) == 0 || fail(error);
    ::close(dir);
    return ok;
  }

  bool absolute_path(const std::string& path, std::string* absolute, SystemError* error) override {
    if (!path.empty() && path[0] == '/') {
      *absolute = path;
      return true;
    }
    std::string here(256, '\0');
    while (::getcwd(here.data(), here.size()) == nullptr) {
      if (errno != ERANGE) return fail(error);
      here.resize(here.size() * 2);
    }
    here.resize(std::strlen(here.c_str()));
    *absolute = here + (here == "/" ? "" : "/") + path;
    // With its links resolved, where the system can: else as it is (a path too long for it, say).
    if (char* resolved = ::realpath(absolute->c_str(), nullptr)) {
      *absolute = resolved;
      std::free(resolved);
    }
    return true;
  }

  bool opened_path(Handle file, std::string* path, SystemError* error) override {
    struct stat opened;
    if (::fstat(fd(file), &opened) != 0) return fail(error);
    FileInfo info;
    info.device = static_cast<std::uint64_t>(opened.st_dev);
    info.inode = static_cast<std::uint64_t>(opened.st_ino);
    return known_file_path(file, info, path, error);
  }

  bool known_file_path(Handle file, const FileInfo& opened, std::string* path, SystemError* error) override {
    std::string named;
#ifdef __APPLE__
    char buffer[PATH_MAX];
    if (::fcntl(fd(file), F_GETPATH, buffer) == -1) return fail(error);
    named = buffer;
#else
    // Where /proc is there: the link the system keeps for each descriptor
    // (of this thread's own table, where it has one).
    std::string link = (own_table() ? "/proc/thread-self/fd/" : "/proc/self/fd/") + std::to_string(fd(file));
    named.resize(256);
    for (;;) {
      ssize_t got = ::readlink(link.c_str(), named.data(), named.size());
      if (got < 0) return fail(error);
      if (static_cast<std::size_t>(got) < named.size()) {
        named.resize(static_cast<std::size_t>(got));
        break;
      }
      if (named.size() >= MOST_PATH) return fail(error, ENAMETOOLONG);
      named.resize(named.size() * 2);
    }
#endif
    // Only a name that leads to this very file, not through a link: not one
    // the file was renamed from, nor "(deleted)", nor one seen from another mount namespace.
    struct stat there;
    if (named.empty() || named[0] != '/' || ::lstat(named.c_str(), &there) != 0 || !S_ISREG(there.st_mode) ||
        static_cast<std::uint64_t>(there.st_dev) != opened.device ||
        static_cast<std::uint64_t>(there.st_ino) != opened.inode) {
      error->kind = ErrorKind::other;
      error->reason = "the system names no path that leads to it";
      return false;
    }
    *path = std::move(named);
    return true;
  }

 private:
  // The times set on a descriptor, to be set again after its close.
  struct Stamp {
    struct timespec access {};
    struct timespec write {};
  };
  // Guards the two maps below, which any thread's upgrade touches.
  std::mutex stamps_mutex_;
  // A descriptor: the table it is in (null: the process's), and its number
  // there. A file is stamped and closed on one thread, so a thread's
  // entries are gone before it ends, and a later thread whose table has the
  // same address finds none of them.
  using StampKey = std::pair<const void*, int>;
  // The descriptors, still open, whose time was set through a FUSE client.
  std::map<StampKey, Stamp> stamped_;
  // Set once anything is put in `stamped_`: until then a close looks in no map.
  std::atomic<bool> stamps_kept_{false};
  // Whether each device seen so far is one whose time is set again after the close.
  std::unordered_map<dev_t, bool> beside_devices_;

  // Whether a time set through `file`, on `device`, may be lost at its
  // close: a FUSE client, but for those known to set it on the file they
  // hold open (sshfs, on its SFTP handle; rclone, on its own), where
  // setting it again would cost three round trips a file for nothing.
  bool sets_times_beside([[maybe_unused]] int file, [[maybe_unused]] dev_t device) {
#ifdef __linux__
    // A run's files mostly lie on one device: each thread keeps the last answer it was given.
    thread_local struct {
      const PosixFileSystem* disk = nullptr;
      dev_t device = 0;
      bool beside = false;
    } last;
    if (last.disk == this && last.device == device) return last.beside;
    {
      std::lock_guard<std::mutex> hold(stamps_mutex_);
      auto known = beside_devices_.find(device);
      if (known != beside_devices_.end()) {
        last = {this, device, known->second};
        return known->second;
      }
    }
    struct statfs disk;
    constexpr long FUSE_SUPER_MAGIC_NUMBER = 0x65735546;
    bool fuse = ::fstatfs(file, &disk) == 0 && static_cast<long>(disk.f_type) == FUSE_SUPER_MAGIC_NUMBER;
    std::string type = fuse ? mount_type(device) : "";
    bool beside = fuse && type != "fuse.sshfs" && type != "fuse.rclone";
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    beside_devices_[device] = beside;
    last = {this, device, beside};
    return beside;
#else
    return false;
#endif
  }

  // The type /proc/self/mountinfo gives the mount of `device` ("" where it tells none).
  static std::string mount_type([[maybe_unused]] dev_t device) {
#ifdef __linux__
    int info = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (info < 0) return "";
    std::string table;
    char block[4096];
    for (ssize_t got; (got = ::read(info, block, sizeof block)) > 0;) table.append(block, static_cast<std::size_t>(got));
    ::close(info);
    // Each line: id, parent id, major:minor, root, mount point, options..., "-", type, source, options.
    char wanted_text[48];
    std::snprintf(wanted_text, sizeof wanted_text, " %u:%u ", static_cast<unsigned>(major(device)),
                  static_cast<unsigned>(minor(device)));
    std::string_view wanted = wanted_text;
    for (std::size_t at = 0; at < table.size();) {
      std::size_t end = table.find('\n', at);
      if (end == std::string::npos) end = table.size();
      std::string_view line(table.data() + at, end - at);
      std::size_t dash = line.find(" - ");
      std::size_t first = line.find(' ');
      if (dash != std::string_view::npos && first != std::string_view::npos &&
          line.substr(line.find(' ', first + 1), wanted.size()) == wanted) {
        std::string_view rest = line.substr(dash + 3);
        return std::string(rest.substr(0, rest.find(' ')));
      }
      at = end + 1;
    }
#endif
    return "";
  }

  // The directory descriptors read to their end, by number, which are
  // read again from their start (listing and closing happen on one thread).
  std::vector<bool> listed_;
#ifdef __linux__
  // What getdents64 reads into: one block for the disk, as listings are read
  // on one thread. (Thread-local, every worker would clear a block of its own as it starts.)
  alignas(struct dirent64) char listing_[32 * 1024];
#endif
  static int fd(Handle handle) { return static_cast<int>(handle); }

#ifdef HALDRIX_TABLE_PER_THREAD
  // Set while workers open files in tables of their own (keep_files_per_thread()).
  std::atomic<bool> per_thread_{false};
  std::thread::id own_thread_;  // the run's own thread, which keeps the process's table
  // How many directories the run has closed, counted by their numbers'
  // slots (a number modulo CLOSED_SLOTS): a copy of a number taken before a
  // close in its slot may be of a number that now names another directory.
  // Numbers that share a slot only cost a copy taken again.
  static constexpr std::size_t CLOSED_SLOTS = 256;
  std::array<std::atomic<std::uint32_t>, CLOSED_SLOTS> directories_closed_{};
  std::atomic<std::uint32_t>& closed_slot(int number) {
    return directories_closed_[static_cast<std::size_t>(number) % CLOSED_SLOTS];
  }
#endif

  // The descriptor through which this thread reaches `dir`, one of the run's
  // own directories (or the current directory). On a worker that opens in
  // a table of its own, a copy of it there (taken through the process, or
  // else opened again through /proc), kept until the run closes a directory
  // of that number; the thread's first call makes that table, with nothing
  // in it but standard input, output and error: whatever else the process
  // held then (a file the run's own thread holds locked for its upgrade)
  // would otherwise stay open there until the thread ends.
  bool reach(Handle dir, int* at, SystemError* error) {
    *at = fd(dir);
#ifdef HALDRIX_TABLE_PER_THREAD
    if (!per_thread_.load() || std::this_thread::get_id() == own_thread_) return true;
    ThreadTable& table = thread_table;
    if (table.state == ThreadTable::State::unknown) {
      bool own = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) == 0;
      table.state = own ? ThreadTable::State::own : ThreadTable::State::shared;
      if (own) table.leader = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    }
    if (table.state != ThreadTable::State::own || dir == AT_FDCWD) return true;
    std::uint32_t closed = closed_slot(fd(dir)).load();
    if (table.copy < 0 || table.copied != dir || table.copied_at != closed) {
      if (table.copy >= 0) ::close(table.copy);
      table.copy = table.leader < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, table.leader, fd(dir), 0));
      if (table.copy < 0) {
        // Refused (a sandbox, the thread's own limit): the same directory
        // opened again through the process's own descriptor of it.
        std::string own = "/proc/self/fd/" + std::to_string(fd(dir));
        table.copy = ::open(own.c_str(), DIRECTORY_FLAGS);
      }
      table.copied = dir;
      table.copied_at = closed;
      if (table.copy < 0) return fail(error);
    }
    *at = table.copy;
#else
    (void)error;
#endif
    return true;
  }

  // This thread's own table of open files; null where it opens in the process's.
  static const void* own_table() {
#ifdef HALDRIX_TABLE_PER_THREAD
    if (thread_table.state == ThreadTable::State::own) return &thread_table;
#endif
    return nullptr;
  }

  // Tells what an open file is; closes it if that cannot be told.
  static bool describe(int file, FileInfo* info, SystemError* error) {
    struct stat st;
    if (::fstat(file, &st) != 0) {
      fail(error);
      ::close(file);
      return false;
    }
    fill(st, info);
    return true;
  }

  // What `st` tells of a file.
  static void fill(const struct stat& st, FileInfo* info) {
    info->kind = kind_of(st.st_mode);
    info->read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    info->size = st.st_size;
    info->last_write = last_write_of(st);
    info->device = static_cast<std::uint64_t>(st.st_dev);
    info->inode = static_cast<std::uint64_t>(st.st_ino);
  }

  // Reads errno, so it has to be given the result of a system call before anything else can change
  // errno.
  static Handle checked(int result, SystemError* error) {
    if (result < 0) fail(error);
    return result < 0 ? NO_HANDLE : result;
  }



  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is returned.
  static std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // The directory of a path too long for the system to take whole.
  Handle open_parent(const std::string& path, SystemError* error) {
    std::size_t slash = path.rfind('/');
    // No directory part to split off. errno still holds the caller's ENAMETOOLONG, which fail()
    // turns into `bad_name`.
    if (slash == std::string::npos) return (fail(error), NO_HANDLE);
    // The slash is kept so that "/name" leads to "/"; an empty path would mean the current
    // directory instead.
    return open_directory(path.substr(0, slash + 1), error);
  }

  Handle via_parent(const std::string& path, Access access, bool follow, FileInfo* info, SystemError* error,
                    std::optional<FileLock>* lock = nullptr, SystemError* lock_error = nullptr) {
    Handle parent = open_parent(path, error);
    if (parent == NO_HANDLE) return NO_HANDLE;
    Handle file = open_file_at(fd(parent), base_name(path), access, follow, info, error, lock, lock_error);
    ::close(fd(parent));
    return file;
  }

  // The kind of a directory entry, from the entry itself where the file system tells it.
  static EntryKind entry_kind(int dir, unsigned char type, const char* name) {
    switch (type) {
      case DT_REG: return EntryKind::file;
      case DT_DIR: return EntryKind::directory;
      case DT_LNK: return EntryKind::link;
      case DT_UNKNOWN: break;
      default: return EntryKind::other;
    }
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    return kind_of(st.st_mode);
  }
};

}  // namespace

FileSystem& system_file_system() {
  // Built on the first call and shared by all callers, who get a reference and must not delete it.
  static PosixFileSystem disk;
  return disk;
}

}  // namespace haldrix

// The disk on POSIX systems: directories read with readdir, files opened
// relative to their directory, the last-write time set with futimens.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/file_system.h"
#include "screen_object/file_stream.h"

namespace haldrix {

namespace {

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

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

struct timespec as_timespec(const FileTime& time) {
  struct timespec stamp {};
  stamp.tv_sec = static_cast<time_t>(time.seconds);
  stamp.tv_nsec = static_cast<long>(time.nanoseconds);
  return stamp;
}

FileTime last_write_of(const struct stat& st) {
#ifdef __APPLE__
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
    int whole = ::open(path.c_str(), DIRECTORY_FLAGS);
    if (whole >= 0 || errno != ENAMETOOLONG) return checked(whole, error);
    // Too long for the system to take whole: a component at a time.
    int at = ::open(path[0] == '/' ? "/" : ".", DIRECTORY_FLAGS);
    for (std::size_t start = 0; at >= 0 && start < path.size();) {
      std::size_t end = std::min(path.find('/', start), path.size());
      std::string component = path.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      int next = ::openat(at, component.c_str(), DIRECTORY_FLAGS);
      int saved = errno;
      ::close(at);
      errno = saved;
      at = next;
    }
    return checked(at, error);
  }

  Handle open_subdirectory(Handle dir, const std::string& name, SystemError* error) override {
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
    ::close(fd(dir));
  }

  bool look_up(Handle dir, const std::string& name, bool follow, Lookup* found, SystemError* error) override {
    struct stat st;
    if (::fstatat(fd(dir), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENAMETOOLONG) return fail(error);
      // A path too long for the system to take whole is reached through its directory.
      Handle parent = open_parent(name, error);
      if (parent == NO_HANDLE) return false;
      bool ok = look_up(parent, base_name(name), follow, found, error);
      ::close(fd(parent));
      return ok;
    }
    *found = Lookup{kind_of(st.st_mode), false, st.st_ino};
    return true;
  }

  Handle open_file(Handle dir, const std::string& name, Access access, bool follow, FileInfo* info,
                   SystemError* error) override {
    int at = fd(dir);
    if (access == Access::probe &&
        ::faccessat(at, name.c_str(), W_OK, AT_EACCESS | (follow ? 0 : AT_SYMLINK_NOFOLLOW)) != 0) {
      return errno == ENAMETOOLONG ? via_parent(name, access, follow, info, error) : (fail(error), NO_HANDLE);
    }
    int flags = (access == Access::update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                (follow ? 0 : O_NOFOLLOW);
    int file = ::openat(at, name.c_str(), flags);
    if (file < 0) return errno == ENAMETOOLONG ? via_parent(name, access, follow, info, error) : (fail(error), NO_HANDLE);
    return describe(file, info, error) ? file : NO_HANDLE;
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
    return ::futimens(fd(file), times) == 0 || fail(error);
  }

  bool close_file(Handle file, SystemError* error) override { return ::close(fd(file)) == 0 || fail(error); }

  Handle open_journal(const std::string& path, bool* created, FileInfo* info, SystemError* error) override {
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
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
      if (count >= 0) errno = count == 0 ? EIO : ENOSPC;  // a short append: the disk is full
      return fail(error);
    }
  }

  bool flush(Handle file, SystemError* error) override { return ::fdatasync(fd(file)) == 0 || fail(error); }

  bool flush_directory_of(const std::string& path, SystemError* error) override {
    std::size_t slash = path.rfind('/');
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
    // Where /proc is there: the link the system keeps for each descriptor.
    std::string link = "/proc/self/fd/" + std::to_string(fd(file));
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
  // The directory descriptors read to their end, by number, which are
  // read again from their start (listing and closing happen on one thread).
  std::vector<bool> listed_;
#ifdef __linux__
  // What getdents64 reads into: one block for the disk, as listings are read
  // on one thread. (Thread-local, every worker would clear a block of its own as it starts.)
  alignas(struct dirent64) char listing_[32 * 1024];
#endif
  static int fd(Handle handle) { return static_cast<int>(handle); }

  // Tells what an open file is; closes it if that cannot be told.
  static bool describe(int file, FileInfo* info, SystemError* error) {
    struct stat st;
    if (::fstat(file, &st) != 0) {
      fail(error);
      ::close(file);
      return false;
    }
    info->kind = kind_of(st.st_mode);
    info->read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    info->size = st.st_size;
    info->last_write = last_write_of(st);
    info->device = static_cast<std::uint64_t>(st.st_dev);
    info->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
  }

  static Handle checked(int result, SystemError* error) {
    if (result < 0) fail(error);
    return result < 0 ? NO_HANDLE : result;
  }



  static std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // The directory of a path too long for the system to take whole.
  Handle open_parent(const std::string& path, SystemError* error) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return (fail(error), NO_HANDLE);
    return open_directory(path.substr(0, slash + 1), error);
  }

  Handle via_parent(const std::string& path, Access access, bool follow, FileInfo* info, SystemError* error) {
    Handle parent = open_parent(path, error);
    if (parent == NO_HANDLE) return NO_HANDLE;
    Handle file = open_file(parent, base_name(path), access, follow, info, error);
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
  static PosixFileSystem disk;
  return disk;
}

}  // namespace haldrix

// Preloaded into haldrix by the tests: just before the file named by
// HALDRIX_TEST_HOOK_NAME is opened, HALDRIX_TEST_HOOK_ACTION happens to it.
//
// "fifo", "dir", "link" and "gone" remove it and put a FIFO, a directory, a
// symbolic link to ../victim.obj or nothing in its place: the race between
// the search and the open, made to happen every time. "interrupt" sends
// SIGINT, as a Ctrl-C would, to the thread about to open the file.
// "interrupt_holding_later" sends it to the opening thread, and until its
// handler has run holds back every open of a file whose name is as long as
// that one and sorts after it, so that files later in the run cannot all be
// done before the interrupt is seen, however the system schedules the threads.
//
// The actions on reads and writes of that file once it is open:
// "short_io" lets every read return at most 7 bytes and every write write
// at most 3, as the system may; "cut_write" writes all but the last byte
// of the first write and fails every later one with ENOSPC, as a full disk
// does; "cut_write_once" fails only the second write, so that putting the
// old bytes back succeeds.
//
// "drop_time" makes every futimens of that file return 0 and set nothing,
// as a client that keeps no time; "drop_time_omitted" does so only when
// the access time is left out (UTIME_OMIT), as smbnetfs does.
//
// "kill_on_write" ends the process with SIGKILL as it is about to write the
// file, as a power cut or the OOM killer might.
//
// "interrupt_listing" sends SIGINT while the first directory is being read,
// whatever the name.
//
// "no_proc_fd" makes every readlink of /proc/self/fd/N (or
// /proc/thread-self/fd/N) fail with ENOENT, as
// on a system without /proc, whatever the name.
//
// It defines the system's own calls under both their names (openat and
// openat64), so it is built without the 64-bit redirections the tool uses.
// Each name keeps the offset type the C library gives it (off_t of 32 bits
// on a 32-bit system for pread, off64_t for pread64) and forwards it whole.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);
using FdOpenDir = DIR* (*)(int);
using ReadLink = ssize_t (*)(const char*, char*, size_t);

// The chosen file once open: its number, and what it is, since a worker
// with a table of open files of its own may have another file of that number.
int chosen_fd = -1;
unsigned long long chosen_device = 0;
unsigned long long chosen_inode = 0;
int writes_seen = 0;

bool is_chosen(int fd) {
  struct stat64 st;
  return fd >= 0 && fd == chosen_fd && fstat64(fd, &st) == 0 && st.st_dev == chosen_device && st.st_ino == chosen_inode;
}

const char* action() {
  const char* value = getenv("HALDRIX_TEST_HOOK_ACTION");
  return value ? value : "";
}

bool is(const char* name) { return strcmp(action(), name) == 0; }

// Set once the chosen file's signal has been sent.
bool signal_sent = false;

// Waits, for "interrupt_holding_later", while the file `base` comes after
// the chosen one `name` and the signal has not been sent; a minute at most,
// so that a tool that never opens the chosen file fails its test, not hangs it.
void hold_if_later(const char* base, const char* name) {
  if (!is("interrupt_holding_later") || strlen(base) != strlen(name) || strcmp(base, name) <= 0) return;
  for (int waited = 0; waited < 60 * 1000 && !__atomic_load_n(&signal_sent, __ATOMIC_ACQUIRE); ++waited) {
    usleep(1000);
  }
}

// Acts on the file if it is the chosen one, before it is opened; true if it is.
bool act_if_chosen(int dir, const char* path) {
  static bool done = false;
  const char* name = getenv("HALDRIX_TEST_HOOK_NAME");
  if (name == nullptr) return false;
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  hold_if_later(base, name);
  if (__atomic_load_n(&done, __ATOMIC_ACQUIRE) || strcmp(base, name) != 0) return false;
  __atomic_store_n(&done, true, __ATOMIC_RELEASE);
  if (is("interrupt")) {
    // To the thread that opens the file, whose handler runs before the open
    // goes on: sent to the process, the signal may land on a thread that an
    // emulator (qemu-user) lets handle it only much later.
    raise(SIGINT);
  } else if (is("interrupt_holding_later")) {
    // To this thread, whose handler has run when the call returns: a signal
    // to the process may wait for another thread to be scheduled, while the
    // files held back would already be let go.
    pthread_kill(pthread_self(), SIGINT);
    __atomic_store_n(&signal_sent, true, __ATOMIC_RELEASE);
  } else if (is("fifo") || is("dir") || is("link") || is("gone")) {
    unlinkat(dir, path, 0);
    if (is("fifo")) mkfifoat(dir, path, 0666);
    if (is("dir")) mkdirat(dir, path, 0777);
    if (is("link")) symlinkat("../victim.obj", dir, path);
  }
  return true;
}

// Acts on the file if it is the chosen one, then opens through the real call.
int call_real(const char* symbol, int dir, const char* path, int flags, va_list args) {
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  bool chosen = act_if_chosen(dir, path);
  auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
  int fd = real(dir, path, flags, mode);
  struct stat64 st;
  if (chosen && fd >= 0 && fstat64(fd, &st) == 0) {
    chosen_device = st.st_dev;
    chosen_inode = st.st_ino;
    chosen_fd = fd;
  }
  return fd;
}

template <typename Offset>
ssize_t read_at(const char* symbol, int fd, void* data, size_t size, Offset offset) {
  using PositionalRead = ssize_t (*)(int, void*, size_t, Offset);
  auto real = reinterpret_cast<PositionalRead>(dlsym(RTLD_NEXT, symbol));
  if (is("short_io") && size > 7 && is_chosen(fd)) size = 7;
  return real(fd, data, size, offset);
}

template <typename Offset>
ssize_t write_at(const char* symbol, int fd, const void* data, size_t size, Offset offset) {
  using PositionalWrite = ssize_t (*)(int, const void*, size_t, Offset);
  auto real = reinterpret_cast<PositionalWrite>(dlsym(RTLD_NEXT, symbol));
  if (!is_chosen(fd)) return real(fd, data, size, offset);
  ++writes_seen;
  if (is("kill_on_write")) kill(getpid(), SIGKILL);
  if (is("short_io") && size > 3) size = 3;
  if (is("cut_write") || is("cut_write_once")) {
    bool fails = is("cut_write") ? writes_seen > 1 : writes_seen == 2;
    if (fails) {
      errno = ENOSPC;
      return -1;
    }
    if (writes_seen == 1 && size > 1) size -= 1;
  }
  return real(fd, data, size, offset);
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = call_real("openat", dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = call_real("openat64", dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  return read_at("pread", fd, data, size, offset);
}
extern "C" ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
  return read_at("pread64", fd, data, size, offset);
}
extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return write_at("pwrite", fd, data, size, offset);
}
extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  return write_at("pwrite64", fd, data, size, offset);
}

extern "C" int futimens(int fd, const struct timespec times[2]) {
  if ((is("drop_time") || (is("drop_time_omitted") && times && times[0].tv_nsec == UTIME_OMIT)) && is_chosen(fd)) {
    return 0;
  }
  return reinterpret_cast<int (*)(int, const struct timespec*)>(dlsym(RTLD_NEXT, "futimens"))(fd, times);
}

#if defined(__linux__) && __SIZEOF_LONG__ == 4
// A 32-bit system with 64-bit time: the tool's futimens is this call, whose
// times are 64-bit seconds and a nanosecond field padded to 64 bits.
struct Timespec64 {
  long long seconds;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  int padding;
  long nanoseconds;
#else
  long nanoseconds;
  int padding;
#endif
};
extern "C" int __futimens64(int fd, const Timespec64 times[2]) {
  if ((is("drop_time") || (is("drop_time_omitted") && times && times[0].nanoseconds == UTIME_OMIT)) &&
      is_chosen(fd)) {
    return 0;
  }
  return reinterpret_cast<int (*)(int, const Timespec64*)>(dlsym(RTLD_NEXT, "__futimens64"))(fd, times);
}
#endif

extern "C" int close(int fd) {
  if (is_chosen(fd)) chosen_fd = -1;  // the next file may get the same number
  return reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"))(fd);
}

extern "C" DIR* fdopendir(int fd) {
  static bool done = false;
  if (!done && is("interrupt_listing")) {
    done = true;
    kill(getpid(), SIGINT);
  }
  return reinterpret_cast<FdOpenDir>(dlsym(RTLD_NEXT, "fdopendir"))(fd);
}

// The tool reads a directory's entries with getdents64 where it can.
extern "C" ssize_t getdents64(int fd, void* buffer, size_t size) {
  static bool done = false;
  if (!done && is("interrupt_listing")) {
    done = true;
    kill(getpid(), SIGINT);
  }
  using GetDents = ssize_t (*)(int, void*, size_t);
  return reinterpret_cast<GetDents>(dlsym(RTLD_NEXT, "getdents64"))(fd, buffer, size);
}

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) {
  if (is("no_proc_fd") && (strncmp(path, "/proc/self/fd/", 14) == 0 || strncmp(path, "/proc/thread-self/fd/", 21) == 0)) {
    errno = ENOENT;
    return -1;
  }
  return reinterpret_cast<ReadLink>(dlsym(RTLD_NEXT, "readlink"))(path, buffer, size);
}

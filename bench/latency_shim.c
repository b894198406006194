/* Preloaded into haldrix (and the floor programs) by the benchmark: each
 * call the tool makes of the file system first waits HALDRIX_LATENCY_US
 * microseconds (200 unless set), as a call to a network file system
 * would. The wait is a sleep, not a spin, so calls made from several
 * threads wait at the same time, as they would on the network.
 *
 * Delayed: open, openat (and their 64 names), close, fstat, fstatat,
 * stat, lstat (and 64), pread, pwrite (and 64), read, write, futimens,
 * utimensat, fsync, fdatasync, faccessat, getcwd, getdents64; and the directory
 * calls at the level of the C library: opendir (its open and fstat),
 * fdopendir (its fstat), readdir (one wait for each getdents64 the
 * library makes: the first entry, every further 32 KiB of entries, and
 * the end), closedir (its close). Descriptors 0 to 2 are not delayed:
 * the report and its input are no network file system.
 *
 * The tool is built with _FILE_OFFSET_BITS=64 and so calls openat64,
 * pread64, fstat64 and the like; this file defines both names of each
 * call, and is itself built without the 64-bit redirections. Each name
 * keeps the offset type the C library gives it (off_t, 32 bits on a 32-bit
 * system, for pread; off64_t for pread64) and forwards it whole. On a
 * 32-bit system the tool is also built with _TIME_BITS=64, and so calls
 * the library's 64-bit-time names of the calls that take a time or a
 * struct stat (__fstat64_time64, __fstatat64_time64, __stat64_time64,
 * __lstat64_time64, __futimens64, __utimensat64): they are delayed too.
 *
 *   cc -shared -fPIC -O2 -o latency_shim.so latency_shim.c -ldl -lpthread
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#define _LARGEFILE64_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long latency_ns = -1;

/* The wait itself: the errno the caller sees is the real call's. */
static void wait_a_call(void) {
  long ns = __atomic_load_n(&latency_ns, __ATOMIC_RELAXED);
  if (ns < 0) {
    const char* value = getenv("HALDRIX_LATENCY_US");
    ns = value != NULL && *value != '\0' ? strtol(value, NULL, 10) * 1000 : 200 * 1000;
    if (ns < 0) ns = 0;
    __atomic_store_n(&latency_ns, ns, __ATOMIC_RELAXED);
  }
  if (ns == 0) return;
  int saved = errno;
  struct timespec left = {ns / 1000000000, ns % 1000000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static void wait_on(int fd) {
  if (fd > 2 || fd == AT_FDCWD) wait_a_call();
}

/* The timer slack of the process (50 us by default) would lengthen each
 * wait; threads made later inherit this one's. */
__attribute__((constructor)) static void exact_waits(void) { prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }

/* The next definition of `name`, looked up once. */
#define REAL(name, type)                                                 \
  static __typeof__(type) real_##name;                                   \
  __typeof__(type) real = __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE); \
  if (real == NULL) {                                                    \
    real = (__typeof__(type))dlsym(RTLD_NEXT, #name);                    \
    __atomic_store_n(&real_##name, real, __ATOMIC_RELEASE);              \
  }

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

#define OPEN(name)                                          \
  int name(const char* path, int flags, ...) {              \
    REAL(name, open_fn)                                     \
    mode_t mode = 0;                                        \
    if (flags & (O_CREAT | __O_TMPFILE)) {                  \
      va_list args;                                         \
      va_start(args, flags);                                \
      mode = va_arg(args, mode_t);                          \
      va_end(args);                                         \
    }                                                       \
    wait_a_call();                                          \
    return real(path, flags, mode);                         \
  }
OPEN(open)
OPEN(open64)

#define OPENAT(name)                                        \
  int name(int dir, const char* path, int flags, ...) {     \
    REAL(name, openat_fn)                                   \
    mode_t mode = 0;                                        \
    if (flags & (O_CREAT | __O_TMPFILE)) {                  \
      va_list args;                                         \
      va_start(args, flags);                                \
      mode = va_arg(args, mode_t);                          \
      va_end(args);                                         \
    }                                                       \
    wait_a_call();                                          \
    return real(dir, path, flags, mode);                    \
  }
OPENAT(openat)
OPENAT(openat64)

int close(int fd) {
  REAL(close, int (*)(int))
  wait_on(fd);
  return real(fd);
}

#define FSTAT(name, st)                 \
  int name(int fd, struct st* buf) {    \
    REAL(name, int (*)(int, struct st*)) \
    wait_on(fd);                        \
    return real(fd, buf);               \
  }
FSTAT(fstat, stat)
FSTAT(fstat64, stat64)

#define FSTATAT(name, st)                                          \
  int name(int dir, const char* path, struct st* buf, int flags) { \
    REAL(name, int (*)(int, const char*, struct st*, int))         \
    wait_a_call();                                                 \
    return real(dir, path, buf, flags);                            \
  }
FSTATAT(fstatat, stat)
FSTATAT(fstatat64, stat64)

#define STAT(name, st)                            \
  int name(const char* path, struct st* buf) {    \
    REAL(name, int (*)(const char*, struct st*))  \
    wait_a_call();                                \
    return real(path, buf);                       \
  }
STAT(stat, stat)
STAT(stat64, stat64)
STAT(lstat, stat)
STAT(lstat64, stat64)

#define PREAD(name, offset_type)                                       \
  ssize_t name(int fd, void* data, size_t size, offset_type offset) {  \
    REAL(name, ssize_t (*)(int, void*, size_t, offset_type))           \
    wait_on(fd);                                                       \
    return real(fd, data, size, offset);                               \
  }
PREAD(pread, off_t)
PREAD(pread64, off64_t)

#define PWRITE(name, offset_type)                                            \
  ssize_t name(int fd, const void* data, size_t size, offset_type offset) {  \
    REAL(name, ssize_t (*)(int, const void*, size_t, offset_type))           \
    wait_on(fd);                                                             \
    return real(fd, data, size, offset);                                     \
  }
PWRITE(pwrite, off_t)
PWRITE(pwrite64, off64_t)

#if __TIMESIZE == 32
/* The 64-bit-time names of a 32-bit system. Their struct stat and times
 * are the library's 64-bit-time ones, which this file, built without
 * _TIME_BITS, does not see: they are passed on untouched. */
int __fstat64_time64(int fd, void* buf) {
  REAL(__fstat64_time64, int (*)(int, void*))
  wait_on(fd);
  return real(fd, buf);
}

int __fstatat64_time64(int dir, const char* path, void* buf, int flags) {
  REAL(__fstatat64_time64, int (*)(int, const char*, void*, int))
  wait_a_call();
  return real(dir, path, buf, flags);
}

int __stat64_time64(const char* path, void* buf) {
  REAL(__stat64_time64, int (*)(const char*, void*))
  wait_a_call();
  return real(path, buf);
}

int __lstat64_time64(const char* path, void* buf) {
  REAL(__lstat64_time64, int (*)(const char*, void*))
  wait_a_call();
  return real(path, buf);
}

int __futimens64(int fd, const void* times) {
  REAL(__futimens64, int (*)(int, const void*))
  wait_on(fd);
  return real(fd, times);
}

int __utimensat64(int dir, const char* path, const void* times, int flags) {
  REAL(__utimensat64, int (*)(int, const char*, const void*, int))
  const char* name = path;
  __asm__("" : "+r"(name));
  if (name != NULL) wait_a_call();
  else wait_on(dir);
  return real(dir, path, times, flags);
}
#endif

ssize_t read(int fd, void* data, size_t size) {
  REAL(read, ssize_t (*)(int, void*, size_t))
  wait_on(fd);
  return real(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write, ssize_t (*)(int, const void*, size_t))
  wait_on(fd);
  return real(fd, data, size);
}

int futimens(int fd, const struct timespec times[2]) {
  REAL(futimens, int (*)(int, const struct timespec*))
  wait_on(fd);
  return real(fd, times);
}

int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  REAL(utimensat, int (*)(int, const char*, const struct timespec*, int))
  /* The library declares `path` never null, which the system call allows
   * (then it acts on `dir` itself): laundered so the test is kept. */
  const char* name = path;
  __asm__("" : "+r"(name));
  if (name != NULL) wait_a_call();
  else wait_on(dir);
  return real(dir, path, times, flags);
}

int fsync(int fd) {
  REAL(fsync, int (*)(int))
  wait_on(fd);
  return real(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync, int (*)(int))
  wait_on(fd);
  return real(fd);
}

int faccessat(int dir, const char* path, int mode, int flags) {
  REAL(faccessat, int (*)(int, const char*, int, int))
  wait_a_call();
  return real(dir, path, mode, flags);
}

/* The tool reads a directory's own descriptor with getdents64 where it
 * can (the library's readdir calls its own inner name, never this one). */
ssize_t getdents64(int fd, void* buffer, size_t size) {
  REAL(getdents64, ssize_t (*)(int, void*, size_t))
  wait_on(fd);
  return real(fd, buffer, size);
}

char* getcwd(char* buffer, size_t size) {
  REAL(getcwd, char* (*)(char*, size_t))
  wait_a_call();
  return real(buffer, size);
}

/* Directories. The C library makes its own calls inside these without
 * going through the names above, so each is delayed here by the calls it
 * makes: opendir an open and an fstat, fdopendir an fstat, closedir a
 * close, and readdir one getdents64 per buffer of entries. */

DIR* opendir(const char* path) {
  REAL(opendir, DIR* (*)(const char*))
  wait_a_call();
  wait_a_call();
  return real(path);
}

DIR* fdopendir(int fd) {
  REAL(fdopendir, DIR* (*)(int))
  wait_on(fd);
  return real(fd);
}

/* How far each open directory stream has read into the C library's
 * buffer, which a getdents64 call fills with up to 32 KiB of entries,
 * each as long as its d_reclen. */
enum { BUFFER_BYTES = 32 * 1024, STREAMS = 256 };
static struct {
  DIR* stream;
  size_t used; /* bytes of the current buffer handed out; 0: none read yet */
} streams[STREAMS];
static pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;

/* Whether reading an entry of `length` bytes (0 at the end) from `stream`
 * makes the library call getdents64. */
static int refills(DIR* stream, size_t length) {
  int call = 1;
  pthread_mutex_lock(&streams_lock);
  int slot = -1, free_slot = -1;
  for (int i = 0; i < STREAMS; ++i) {
    if (streams[i].stream == stream) {
      slot = i;
      break;
    }
    if (streams[i].stream == NULL && free_slot < 0) free_slot = i;
  }
  if (slot < 0 && free_slot >= 0) {
    slot = free_slot;
    streams[slot].stream = stream;
    streams[slot].used = 0;
  }
  if (slot >= 0) {
    size_t used = streams[slot].used;
    if (length == 0) {
      call = 1; /* the call that finds the end */
    } else if (used != 0 && used + length <= BUFFER_BYTES) {
      call = 0;
      streams[slot].used = used + length;
    } else {
      streams[slot].used = length;
    }
  }
  pthread_mutex_unlock(&streams_lock);
  return call;
}

static void forget(DIR* stream) {
  pthread_mutex_lock(&streams_lock);
  for (int i = 0; i < STREAMS; ++i) {
    if (streams[i].stream == stream) streams[i].stream = NULL;
  }
  pthread_mutex_unlock(&streams_lock);
}

#define READDIR(name, entry_type)                                      \
  struct entry_type* name(DIR* stream) {                               \
    REAL(name, struct entry_type* (*)(DIR*))                           \
    struct entry_type* entry = real(stream);                           \
    if (refills(stream, entry != NULL ? entry->d_reclen : 0)) {        \
      wait_a_call(); /* keeps the errno the call set */                \
    }                                                                  \
    return entry;                                                      \
  }
READDIR(readdir, dirent)
READDIR(readdir64, dirent64)

int closedir(DIR* stream) {
  REAL(closedir, int (*)(DIR*))
  forget(stream);
  wait_a_call();
  return real(stream);
}

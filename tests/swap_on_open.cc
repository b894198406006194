// Preloaded into haldrix by the tests: just before the file named by
// HALDRIX_TEST_SWAP_NAME is opened, it is removed and, as
// HALDRIX_TEST_SWAP_TO says, replaced by a FIFO ("fifo"), a directory
// ("dir") or nothing ("gone"). That is the race between the search and the
// open, made to happen every time.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

void swap_if_chosen(int dir, const char* path) {
  static bool done = false;
  const char* name = getenv("HALDRIX_TEST_SWAP_NAME");
  const char* to = getenv("HALDRIX_TEST_SWAP_TO");
  if (done || name == nullptr || to == nullptr) return;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash ? slash + 1 : path, name) != 0) return;
  done = true;
  unlinkat(dir, path, 0);
  if (strcmp(to, "fifo") == 0) mkfifoat(dir, path, 0666);
  if (strcmp(to, "dir") == 0) mkdirat(dir, path, 0777);
}

// Swaps the file if it is the chosen one, then opens through the real call.
int call_real(const char* symbol, int dir, const char* path, int flags, va_list args) {
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  swap_if_chosen(dir, path);
  auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
  return real(dir, path, flags, mode);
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

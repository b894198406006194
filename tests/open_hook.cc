// Preloaded into haldrix by the tests: just before the file named by
// HALDRIX_TEST_HOOK_NAME is opened, HALDRIX_TEST_HOOK_ACTION happens to it.
// "fifo", "dir" and "gone" remove it and put a FIFO, a directory or nothing
// in its place: the race between the search and the open, made to happen
// every time. "interrupt" sends the process SIGINT, as a Ctrl-C would.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

void act_if_chosen(int dir, const char* path) {
  static bool done = false;
  const char* name = getenv("HALDRIX_TEST_HOOK_NAME");
  const char* action = getenv("HALDRIX_TEST_HOOK_ACTION");
  if (done || name == nullptr || action == nullptr) return;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash ? slash + 1 : path, name) != 0) return;
  done = true;
  if (strcmp(action, "interrupt") == 0) {
    kill(getpid(), SIGINT);
    return;
  }
  unlinkat(dir, path, 0);
  if (strcmp(action, "fifo") == 0) mkfifoat(dir, path, 0666);
  if (strcmp(action, "dir") == 0) mkdirat(dir, path, 0777);
}

// Acts on the file if it is the chosen one, then opens through the real call.
int call_real(const char* symbol, int dir, const char* path, int flags, va_list args) {
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  act_if_chosen(dir, path);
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

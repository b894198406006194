/* The least a program can do for what haldrix -jN does, with N threads:
 * the main thread reads the directory (with -r, the directories below it
 * too, depth first in name order, leaving out hidden ones, each opened
 * from the one above) and hands each matching name to the threads as soon
 * as it is read; each thread opens its file from its folder, fstats it,
 * reads the first block, walks its records to the header, rewrites a
 * pre-1.02 header with one pwrite, sets the stamp back and closes it.
 * Once every file is done, each folder's lines are sorted into report
 * order (by the shown name, a to z upper-cased) and printed, folder after
 * folder. No checks beyond the format's. With one thread the main thread
 * does it all, each file as its name is read, as -j1 does. A folder is
 * closed once it is read, its files are done and the folders below it are
 * read.
 *
 * On Linux each thread opens and closes in a table of open files of its
 * own, as haldrix does (the process's table is locked at every open and
 * close): it reaches each folder through a copy of the main thread's
 * descriptor (pidfd_getfd), and a folder a thread lets go last is closed
 * by the main thread, whose descriptor it is.
 *
 * The benchmark runs it beside haldrix, at the same N, so that haldrix's
 * time and speed-up at N jobs have a ceiling to be read against.
 *
 *   parallel_floor THREADS DIRECTORY PATTERN [-r]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#if defined(__linux__) && defined(SYS_close_range) && defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
#define OWN_TABLES 1
#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif
#endif

/* An open folder, closed by whoever lets it go last: the main thread once
 * it has read it and the folders below it, and each of its files once
 * done. */
struct folder {
  DIR* dir;
  size_t holds;
  size_t serial;        /* one number for each folder opened, never reused */
  struct folder* next;  /* on the list of folders let go by the threads */
};

/* Folders a thread with a table of its own let go last, for the main thread to close. */
static struct folder* let_go_by_threads;
static size_t folder_serial;

struct item {
  char* path;             /* as listed; upper-cased a to z before printing */
  size_t name_at;         /* where its name begins in `path` */
  struct folder* folder;  /* where it is opened from; let go once it is done */
  const char* message;
};

static void let_go(struct folder* folder, int own_table) {
  if (__atomic_sub_fetch(&folder->holds, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (own_table) {
    struct folder* head = __atomic_load_n(&let_go_by_threads, __ATOMIC_RELAXED);
    do {
      folder->next = head;
    } while (!__atomic_compare_exchange_n(&let_go_by_threads, &head, folder, 1, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return;
  }
  closedir(folder->dir);
  free(folder);
}

/* On the main thread: closes the folders the threads let go. */
static void close_let_go(void) {
  struct folder* folder = __atomic_exchange_n(&let_go_by_threads, NULL, __ATOMIC_ACQUIRE);
  while (folder != NULL) {
    struct folder* next = folder->next;
    closedir(folder->dir);
    free(folder);
    folder = next;
  }
}

/* The names read so far, in chunks that never move, so that the threads
 * read and write their items without a lock: the main thread publishes
 * each one by raising `count_`; a thread takes the next published one by
 * raising `next_item`. A thread that finds none looks again: at once a
 * few times, then giving its turn away a few hundred times, then every
 * 20 us, so that the main thread never wakes a thread. */
enum { CHUNK = 4096, CHUNKS = 4096, SPINS = 256 };
static struct item* chunks[CHUNKS];
static size_t count_, next_item, listed;
static const char* pattern;
static unsigned char* own_block; /* with one thread: the main thread's buffer, to upgrade each file itself */

/* Where each folder's items begin, in the order the folders were read:
 * the items from one to the next are that folder's files. */
static size_t* folder_starts;
static size_t folders, folders_room;

static struct item* item_at(size_t i) { return &chunks[i / CHUNK][i % CHUNK]; }

static const char* upgrade(int at, const char* name, unsigned char* block, size_t size) {
  const char* message = "- is not a QUORVEL Screen Object";
  int fd = openat(at, name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0) return "- Error opening Screen Object";
  if (fstat(fd, &st) != 0) {
    close(fd);
    return "- Error opening Screen Object";
  }
  ssize_t got = pread(fd, block, size, 0);
  size_t p = 0;
  while (got > 0 && p + 3 <= (size_t)got &&
         (block[p] == 0x88 || block[p] == 0x90 || block[p] == 0x96 || block[p] == 0x98 || block[p] == 0xA0)) {
    p += 3 + (size_t)(block[p + 1] | block[p + 2] << 8);
  }
  if (got > 0 && p + 104 <= (size_t)got && block[p] == 0x80) {
    unsigned char* h = block + p + 3;
    if (h[14] == 0x98 && h[15] == 0xBA && h[16] == 1 && h[17] == 1) {
      message = "- Has already been converted";
    } else if (h[14] == 0x98 && h[15] == 0xBA && h[16] == 1 && h[17] == 0) {
      h[70] = h[70] == 'L' ? 0 : h[70] == 'T' ? 1 : 2;
      h[17] = 1;
      unsigned char sum = 0;
      for (int i = 0; i < 100; ++i) sum = (unsigned char)(sum - h[i]);
      h[100] = sum;
      struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      if (pwrite(fd, h, 101, (off_t)(p + 3)) != 101 || futimens(fd, times) != 0) {
        message = "- Error writing Screen Object";
      } else {
        message = "- Converted";
      }
    } else if (h[14] == 0x98 && h[15] == 0xBA) {
      message = "- Incorrect Screen Version";
    }
  }
  close(fd);
  return message;
}

static void* work(void* unused) {
  (void)unused;
  unsigned char* block = malloc(64 * 1024);
  if (block == NULL) return NULL;
  int own_table = 0, process = -1, copy = -1;
  size_t copied = 0; /* the serial of the folder `copy` is of; 0: none */
#ifdef OWN_TABLES
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) == 0) {
    own_table = 1;
    process = (int)syscall(SYS_pidfd_open, getpid(), 0);
  }
#endif
  for (int looks = 0;;) {
    size_t mine = __atomic_load_n(&next_item, __ATOMIC_RELAXED);
    if (mine >= __atomic_load_n(&count_, __ATOMIC_SEQ_CST)) {
      if (__atomic_load_n(&listed, __ATOMIC_SEQ_CST) && mine >= __atomic_load_n(&count_, __ATOMIC_SEQ_CST)) break;
      if (++looks < 64) {
        __builtin_ia32_pause();
      } else if (looks < 64 + SPINS) {
        sched_yield();
      } else {
        struct timespec pause = {0, 20000};
        nanosleep(&pause, NULL);
      }
      continue;
    }
    if (!__atomic_compare_exchange_n(&next_item, &mine, mine + 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) continue;
    looks = 0;
    struct item* item = item_at(mine);
    struct folder* folder = item->folder;
    int at = dirfd(folder->dir);
#ifdef OWN_TABLES
    if (own_table && copied != folder->serial) {
      if (copy >= 0) close(copy);
      copy = (int)syscall(SYS_pidfd_getfd, process, at, 0);
      copied = folder->serial;
    }
    if (own_table) at = copy;
#endif
    item->message = upgrade(at, item->path + item->name_at, block, 64 * 1024);
    let_go(folder, own_table);
  }
  (void)process;
  free(block);
  return NULL;
}


static void hand_over(char* path, size_t name_at, struct folder* folder) {
  size_t i = count_;
  if (i / CHUNK >= CHUNKS) exit(1);
  if (chunks[i / CHUNK] == NULL && (chunks[i / CHUNK] = malloc(CHUNK * sizeof(struct item))) == NULL) exit(1);
  item_at(i)->path = path;
  item_at(i)->name_at = name_at;
  item_at(i)->folder = folder;
  if (own_block != NULL) {
    item_at(i)->message = upgrade(dirfd(folder->dir), path + name_at, own_block, 64 * 1024);
  } else {
    item_at(i)->message = NULL;
    __atomic_add_fetch(&folder->holds, 1, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&count_, i + 1, __ATOMIC_SEQ_CST);
}

static char* joined(const char* directory, const char* name) {
  size_t a = strlen(directory), b = strlen(name);
  char* path = malloc(a + b + 2);
  if (path == NULL) exit(1);
  memcpy(path, directory, a);
  path[a] = '/';
  memcpy(path + a + 1, name, b + 1);
  return path;
}

static int by_text(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

/* Report order of two items: their names' shown forms, upper-cased a to z. */
static int by_shown_name(const void* a, const void* b) {
  const struct item* x = *(struct item* const*)a;
  const struct item* y = *(struct item* const*)b;
  return strcmp(x->path + x->name_at, y->path + y->name_at);
}

/* Reads `directory` (`name` in the folder `parent`), handing its matches
 * over as they come; then, with `recursive`, the directories in it, one
 * after another in name order. */
static void list(int parent, const char* name, const char* directory, int recursive) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return;
  }
  struct folder* folder = malloc(sizeof *folder);
  if (folder == NULL) exit(1);
  close_let_go();
  folder->dir = dir;
  folder->holds = 1;
  folder->serial = ++folder_serial;
  if (folders == folders_room) {
    folders_room = folders_room ? 2 * folders_room : 64;
    folder_starts = realloc(folder_starts, folders_room * sizeof *folder_starts);
    if (folder_starts == NULL) exit(1);
  }
  folder_starts[folders++] = count_;
  char** below = NULL;
  size_t below_count = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type == DT_DIR && recursive) {
      below = realloc(below, (below_count + 1) * sizeof *below);
      if (below == NULL) exit(1);
      below[below_count++] = joined(directory, entry->d_name);
    } else if (entry->d_type == DT_REG && fnmatch(pattern, entry->d_name, FNM_CASEFOLD) == 0) {
      hand_over(joined(directory, entry->d_name), strlen(directory) + 1, folder);
    }
  }
  qsort(below, below_count, sizeof *below, by_text);
  size_t name_at = strlen(directory) + 1;
  for (size_t i = 0; i < below_count; ++i) {
    list(dirfd(dir), below[i] + name_at, below[i], recursive);
    free(below[i]);
  }
  free(below);
  let_go(folder, 0);
}

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && strcmp(argv[4], "-r") == 0)) return 2;
  int threads = atoi(argv[1]);
  if (threads < 1 || threads > 1024) return 2;
  pattern = argv[3];
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max; /* a deep tree holds a folder open for each level */
    setrlimit(RLIMIT_NOFILE, &files);
  }
  static char out[64 * 1024];
  setvbuf(stdout, out, _IOFBF, sizeof out);
  pthread_t* workers = malloc((size_t)threads * sizeof *workers);
  if (workers == NULL) return 1;
  if (threads == 1 && (own_block = malloc(64 * 1024)) == NULL) return 1;
  for (int i = 0; i < threads && own_block == NULL; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    if (pthread_create(&workers[i], &attr, work, NULL) != 0) return 1;
    pthread_attr_destroy(&attr);
  }
  list(AT_FDCWD, argv[2], argv[2], argc == 5);
  __atomic_store_n(&listed, 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < threads && own_block == NULL; ++i) pthread_join(workers[i], NULL);
  close_let_go();
  fputs("HALDRIX.EXE\n  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n", stdout);
  struct item** in_order = malloc((count_ + 1) * sizeof *in_order);
  if (in_order == NULL) return 1;
  for (size_t i = 0; i < count_; ++i) {
    struct item* item = item_at(i);
    for (char* c = item->path; *c; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
    }
    in_order[i] = item;
  }
  for (size_t f = 0; f < folders; ++f) {
    size_t end = f + 1 < folders ? folder_starts[f + 1] : count_;
    qsort(in_order + folder_starts[f], end - folder_starts[f], sizeof *in_order, by_shown_name);
  }
  for (size_t i = 0; i < count_; ++i) {
    printf("%s %s\n", in_order[i]->path, in_order[i]->message);
    free(in_order[i]->path);
  }
  free(in_order);
  free(folder_starts);
  for (size_t c = 0; c < CHUNKS && chunks[c] != NULL; ++c) free(chunks[c]);
  free(workers);
  free(own_block);
  return fflush(stdout) == 0 ? 0 : 1;
}

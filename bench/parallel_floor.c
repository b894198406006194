/* The least a program can do for what haldrix -jN does, with N threads:
 * the main thread reads the directory (with -r, the directories below it
 * too, depth first, leaving out hidden ones) and hands each matching name
 * to the threads as soon as it is read; each thread opens its file,
 * fstats it, reads the first block, walks its records to the header,
 * rewrites a pre-1.02 header with one pwrite, sets the stamp back and
 * closes it. The lines are printed once every file is done, in the order
 * the names were read. No sorting, no checks beyond the format's.
 *
 * The benchmark runs it beside haldrix under the preloaded latency, so
 * that haldrix's speed-up at N jobs has a ceiling to be read against.
 *
 *   parallel_floor THREADS DIRECTORY PATTERN [-r]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct item {
  char* path;
  const char* message;
};

/* The names read so far, in chunks that never move, so that the threads
 * read and write their items without a lock: the main thread publishes
 * each one by raising `count`; a thread takes the next by raising
 * `next_item`, and waits (polling, briefly) while the listing is behind. */
enum { CHUNK = 4096, CHUNKS = 4096 };
static struct item* chunks[CHUNKS];
static size_t count_, next_item, listed;
static const char* pattern;

static struct item* item_at(size_t i) { return &chunks[i / CHUNK][i % CHUNK]; }

static const char* upgrade(const char* path, unsigned char* block, size_t size) {
  const char* message = "- is not a QUORVEL Screen Object";
  int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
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
  for (;;) {
    size_t mine = __atomic_fetch_add(&next_item, 1, __ATOMIC_RELAXED);
    while (mine >= __atomic_load_n(&count_, __ATOMIC_ACQUIRE)) {
      if (__atomic_load_n(&listed, __ATOMIC_ACQUIRE) && mine >= __atomic_load_n(&count_, __ATOMIC_ACQUIRE)) {
        free(block);
        return NULL;
      }
      struct timespec pause = {0, 20000};
      nanosleep(&pause, NULL);
    }
    struct item* item = item_at(mine);
    item->message = upgrade(item->path, block, 64 * 1024);
  }
}

static void hand_over(char* path) {
  size_t i = count_;
  if (i / CHUNK >= CHUNKS) exit(1);
  if (chunks[i / CHUNK] == NULL && (chunks[i / CHUNK] = malloc(CHUNK * sizeof(struct item))) == NULL) exit(1);
  item_at(i)->path = path;
  item_at(i)->message = NULL;
  __atomic_store_n(&count_, i + 1, __ATOMIC_RELEASE);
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

/* Reads `directory`, handing its matches over as they come; then, with
 * `recursive`, the directories in it, one after another. */
static void list(const char* directory, int recursive) {
  DIR* dir = opendir(directory);
  if (dir == NULL) return;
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
      hand_over(joined(directory, entry->d_name));
    }
  }
  closedir(dir);
  for (size_t i = 0; i < below_count; ++i) {
    list(below[i], recursive);
    free(below[i]);
  }
  free(below);
}

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && strcmp(argv[4], "-r") == 0)) return 2;
  int threads = atoi(argv[1]);
  if (threads < 1 || threads > 1024) return 2;
  pattern = argv[3];
  static char out[64 * 1024];
  setvbuf(stdout, out, _IOFBF, sizeof out);
  pthread_t* workers = malloc((size_t)threads * sizeof *workers);
  if (workers == NULL) return 1;
  for (int i = 0; i < threads; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    if (pthread_create(&workers[i], &attr, work, NULL) != 0) return 1;
    pthread_attr_destroy(&attr);
  }
  list(argv[2], argc == 5);
  __atomic_store_n(&listed, 1, __ATOMIC_RELEASE);
  for (int i = 0; i < threads; ++i) pthread_join(workers[i], NULL);
  fputs("HALDRIX.EXE\n  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n", stdout);
  for (size_t i = 0; i < count_; ++i) {
    struct item* item = item_at(i);
    for (char* c = item->path; *c; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
    }
    printf("%s %s\n", item->path, item->message);
    free(item->path);
  }
  for (size_t c = 0; c < CHUNKS && chunks[c] != NULL; ++c) free(chunks[c]);
  free(workers);
  return fflush(stdout) == 0 ? 0 : 1;
}

/* The least a program can do per file for what haldrix -j1 does: list the
 * directory, keeping the names that match; sort them into report order
 * (by the shown form, a to z upper-cased); then for each one in turn open
 * it, fstat it, read the first block, walk its records to the header,
 * rewrite a pre-1.02 header with one pwrite, set the stamp back, close it,
 * and print one buffered line. No checks beyond the format's. The
 * benchmark builds it and counts its instructions beside haldrix's.
 *
 *   floor DIRECTORY PATTERN
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned char block[64 * 1024];
static char out[64 * 1024];

/* A matched name: as listed (to open it) and as shown (to sort and print it). */
struct name {
  char* listed;
  char* shown;
};

static int by_shown(const void* a, const void* b) {
  return strcmp(((const struct name*)a)->shown, ((const struct name*)b)->shown);
}

/* What the file `name` in the directory `at` is, upgraded if it is a pre-1.02 Screen Object. */
static const char* upgrade(int at, const char* name) {
  const char* message = "- is not a QUORVEL Screen Object";
  int fd = openat(at, name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return "- Error opening Screen Object";
  if (fstat(fd, &st) != 0) {
    close(fd);
    return "- Error opening Screen Object";
  }
  ssize_t got = pread(fd, block, sizeof block, 0);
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

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  setvbuf(stdout, out, _IOFBF, sizeof out);
  fputs("HALDRIX.EXE\n  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n", stdout);
  DIR* dir = opendir(argv[1]);
  if (!dir) return 1;
  struct name* names = NULL;
  size_t count = 0, room = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.' || entry->d_type != DT_REG) continue;
    if (fnmatch(argv[2], entry->d_name, FNM_CASEFOLD) != 0) continue;
    if (count == room) {
      room = room ? 2 * room : 1024;
      names = realloc(names, room * sizeof *names);
      if (names == NULL) return 1;
    }
    size_t length = strlen(entry->d_name);
    char* both = malloc(2 * length + 2);
    if (both == NULL) return 1;
    memcpy(both, entry->d_name, length + 1);
    char* shown = both + length + 1;
    for (size_t i = 0; i <= length; ++i) {
      char c = entry->d_name[i];
      shown[i] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
    }
    names[count].listed = both;
    names[count].shown = shown;
    ++count;
  }
  qsort(names, count, sizeof *names, by_shown);
  int at = dirfd(dir);
  for (size_t i = 0; i < count; ++i) {
    const char* message = upgrade(at, names[i].listed);
    printf("%s %s\n", names[i].shown, message);
    free(names[i].listed);
  }
  free(names);
  closedir(dir);
  return fflush(stdout) == 0 ? 0 : 1;
}

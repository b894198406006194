/* The least a program can do per file for what haldrix does: read the
 * directory, match each name, open, fstat, read the first block, walk its
 * records to the header, rewrite a pre-1.02 header with one pwrite, set
 * the stamp back, close, and print one buffered line. No sorting, no
 * checks beyond the format's. The benchmark builds it and counts its
 * instructions beside haldrix's.
 *
 *   floor DIRECTORY PATTERN
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned char block[64 * 1024];
static char out[64 * 1024];

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  setvbuf(stdout, out, _IOFBF, sizeof out);
  fputs("HALDRIX.EXE\n  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n", stdout);
  DIR* dir = opendir(argv[1]);
  if (!dir) return 1;
  int at = dirfd(dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.' || entry->d_type != DT_REG) continue;
    if (fnmatch(argv[2], entry->d_name, FNM_CASEFOLD) != 0) continue;
    const char* message = "- is not a QUORVEL Screen Object";
    int fd = openat(at, entry->d_name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      message = "- Error opening Screen Object";
    } else {
      ssize_t got = pread(fd, block, sizeof block, 0);
      size_t p = 0;
      while (got > 0 && p + 3 <= (size_t)got && (block[p] == 0x88 || block[p] == 0x90 || block[p] == 0x96 ||
                                                block[p] == 0x98 || block[p] == 0xA0)) {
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
          pwrite(fd, h, 101, (off_t)(p + 3));
          struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
          futimens(fd, times);
          message = "- Converted";
        } else if (h[14] == 0x98 && h[15] == 0xBA) {
          message = "- Incorrect Screen Version";
        }
      }
      close(fd);
    }
    for (char* c = entry->d_name; *c; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
    }
    printf("%s %s\n", entry->d_name, message);
  }
  closedir(dir);
  return fflush(stdout) == 0 ? 0 : 1;
}

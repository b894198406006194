// upgrade_file() through open, fstat, futimens and close.
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "screen_object/file_stream.h"
#include "screen_object/upgrade_file.h"

namespace haldrix {

FileUpgradeResult upgrade_file(const char* path, WalkMode mode) {
  FileUpgradeResult result;
  // Not blocking: a FIFO opens at once and is then refused as no ordinary file.
  int flags = (mode == WalkMode::dry_run ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path, flags);
  if (fd < 0) {
    result.system_error = errno;
    return result;
  }
  struct stat before;
  if (::fstat(fd, &before) != 0) {
    result.system_error = errno;
    ::close(fd);
    return result;
  }
  if (!S_ISREG(before.st_mode)) {
    ::close(fd);
    return result;
  }
  result.opened = true;
  SystemFile file(fd);
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  FileStream stream(file, static_cast<std::int64_t>(before.st_size), buffer);
  result.walk = upgrade_screen_object(stream, mode);
  Outcome outcome = result.walk.outcome;
  if (outcome == Outcome::read_error || outcome == Outcome::write_error || outcome == Outcome::half_written) {
    result.system_error = last_system_error();
  }
  // Whatever was written, the last-write time is the one the file had.
  if (outcome == Outcome::converted || outcome == Outcome::write_error || outcome == Outcome::half_written) {
    struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    if (::futimens(fd, times) != 0) {
      result.time_kept = false;
      if (result.system_error == 0) result.system_error = errno;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace haldrix

// Positional file access through pread and pwrite.
#include <cerrno>

#include <unistd.h>

#include "screen_object/file_stream.h"

namespace haldrix {

int last_system_error() { return errno; }

std::int64_t read_file_at(NativeFile file, std::uint8_t* data, std::size_t size,
                          std::int64_t offset) {
  // Repeats only a read that a signal interrupted before any byte arrived. A short count goes back
  // as it is, so callers must not take it for the end of the file.
  for (;;) {
    ssize_t count = ::pread(file, data, size, static_cast<off_t>(offset));
    if (count >= 0) return count;
    if (errno != EINTR) return -1;
  }
}

bool write_file_at(NativeFile file, const std::uint8_t* data, std::size_t size,
                   std::int64_t offset) {
  // pwrite may take fewer bytes than asked, so data, size and offset move on together until
  // nothing is left. A size of 0 succeeds without a call.
  while (size > 0) {
    ssize_t count = ::pwrite(file, data, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count == 0) errno = EIO;  // no progress and no reason given
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

}  // namespace haldrix

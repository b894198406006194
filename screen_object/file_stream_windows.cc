// Positional file access through ReadFile and WriteFile with an offset.
#include <windows.h>

#include "screen_object/file_stream.h"

namespace haldrix {

namespace {

// Splits the offset into the two 32-bit halves the system takes: 0x100000010 becomes Offset 0x10
// and OffsetHigh 1.
OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return where;
}

// Keeps each request within a DWORD, where a larger size would lose its high bits in the cast.
constexpr std::size_t MOST_PER_CALL = 1u << 30;

}  // namespace

int last_system_error() { return static_cast<int>(::GetLastError()); }

std::int64_t read_file_at(NativeFile file, std::uint8_t* data, std::size_t size,
                          std::int64_t offset) {
  OVERLAPPED where = at_offset(offset);
  DWORD count = 0;
  DWORD want = static_cast<DWORD>(size < MOST_PER_CALL ? size : MOST_PER_CALL);
  if (!::ReadFile(static_cast<HANDLE>(file), data, want, &count, &where)) {
    // A read that starts at the end of the file can fail with this code; it is turned into the 0
    // that callers expect there.
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return count;
}

bool write_file_at(NativeFile file, const std::uint8_t* data, std::size_t size,
                   std::int64_t offset) {
  // Sizes above the limit take several rounds, each with a fresh offset. A round that writes
  // nothing counts as failure, or the loop would never end.
  while (size > 0) {
    OVERLAPPED where = at_offset(offset);
    DWORD count = 0;
    DWORD want = static_cast<DWORD>(size < MOST_PER_CALL ? size : MOST_PER_CALL);
    if (!::WriteFile(static_cast<HANDLE>(file), data, want, &count, &where) || count == 0) {
      return false;
    }
    data += count;
    size -= count;
    offset += count;
  }
  return true;
}

}  // namespace haldrix

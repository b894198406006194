/*
 * Keeps a whole file in a byte vector, with one position shared by reads and writes. Reads copy
 * what peek finds there and stop at the end, while writes grow the vector as needed and add to a
 * running count of bytes written.
 */
#include "screen_object/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace haldrix {

const std::uint8_t* MemoryStream::peek(std::size_t* available) {
  std::int64_t end = static_cast<std::int64_t>(bytes_.size());
  *available = position_ < end ? static_cast<std::size_t>(end - position_) : 0;
  return *available > 0 ? bytes_.data() + position_ : nullptr;
}

IoStatus MemoryStream::read_block(std::uint8_t* data, std::size_t size, std::size_t* got) {
  std::size_t available = 0;
  const std::uint8_t* held = peek(&available);
  // Asking for 8 bytes with 3 left copies 3 and reports end_of_file; asking for 0 is ok even at
  // the end.
  std::size_t count = std::min(size, available);
  if (count > 0) std::memcpy(data, held, count);
  position_ += static_cast<std::int64_t>(count);
  *got = count;
  return count == size ? IoStatus::ok : IoStatus::end_of_file;
}

IoStatus MemoryStream::write_block(const std::uint8_t* data, std::size_t size) {
  std::size_t start = static_cast<std::size_t>(position_);
  if (bytes_.size() < start + size) bytes_.resize(start + size);
  if (size > 0) std::memcpy(bytes_.data() + start, data, size);
  position_ += static_cast<std::int64_t>(size);
  bytes_written_ += size;
  return IoStatus::ok;
}

}  // namespace haldrix

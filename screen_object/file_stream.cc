/*
 * Serves reads from one block of the file held in memory and sends writes straight to the file.
 * read_block() copies what the block holds at the current position and calls fill() whenever that
 * runs out; peek() only looks, and never reads the file. write_block() patches the block where a
 * write overlaps it, so later reads see the new bytes.
 */
#include "screen_object/file_stream.h"

#include <algorithm>
#include <cstring>

namespace haldrix {

FileStream::FileStream(PositionalFile& file, std::int64_t size_hint, std::span<std::uint8_t> buffer)
    : file_(file), buffer_(buffer), end_(size_hint) {}

IoStatus FileStream::fill() {
  if (end_ >= 0 && position_ >= end_) return IoStatus::end_of_file;
  // Emptied first, since a failed read may already have overwritten the old bytes.
  buffer_length_ = 0;
  std::int64_t count = file_.read_at(buffer_.data(), buffer_.size(), position_);
  if (count < 0) return IoStatus::error;
  buffer_start_ = position_;
  buffer_length_ = static_cast<std::size_t>(count);
  if (count == 0) {
    end_ = position_;
    return IoStatus::end_of_file;
  }
  return IoStatus::ok;
}


const std::uint8_t* FileStream::peek(std::size_t* available) {
  *available = held_here();
  return *available > 0 ? buffer_.data() + (position_ - buffer_start_) : nullptr;
}

IoStatus FileStream::read_block(std::uint8_t* data, std::size_t size, std::size_t* got) {
  std::size_t done = 0;
  IoStatus status = IoStatus::ok;
  while (done < size) {
    if (std::size_t held = held_here()) {
      std::size_t count = std::min(size - done, held);
      std::memcpy(data + done, buffer_.data() + (position_ - buffer_start_), count);
      done += count;
      position_ += static_cast<std::int64_t>(count);
      continue;
    }
    status = fill();
    if (status != IoStatus::ok) break;
  }
  *got = done;
  // Bytes copied before an error or the end still count in `*got`; a size of 0 succeeds without a
  // read.
  return done == size ? IoStatus::ok : status;
}

IoStatus FileStream::write_block(const std::uint8_t* data, std::size_t size) {
  std::int64_t first = position_;
  std::int64_t last = position_ + static_cast<std::int64_t>(size);
  bool written = file_.write_at(data, size, first);
  position_ = last;
  if (!written) {
    // Part of it may have reached the file: what the buffer holds is no longer known to match.
    buffer_length_ = 0;
    return IoStatus::error;
  }
  if (end_ >= 0 && last > end_) end_ = last;
  // Keep the buffer in step with the file.
  std::int64_t from = std::max(first, buffer_start_);
  // With 64 bytes buffered from offset 100, a write of 101 bytes at 150 patches 150 to 163, from
  // buffer index 50.
  std::int64_t to = std::min(last, buffer_start_ + static_cast<std::int64_t>(buffer_length_));
  if (from < to) {
    std::memcpy(buffer_.data() + (from - buffer_start_), data + (from - first), static_cast<std::size_t>(to - from));
  }
  return IoStatus::ok;
}

}  // namespace haldrix

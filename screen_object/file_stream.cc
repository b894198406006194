#include "screen_object/file_stream.h"

#include <algorithm>
#include <cstring>

namespace haldrix {

FileStream::FileStream(NativeFile file, std::int64_t size_hint, std::size_t block_size)
    : file_(file), block_size_(block_size > 0 ? block_size : 1), end_(size_hint) {}

IoStatus FileStream::fill() {
  if (end_ >= 0 && position_ >= end_) return IoStatus::end_of_file;
  // Bytes still waiting to be written must not be read back stale.
  if (!pending_.empty() && flush() != IoStatus::ok) return IoStatus::error;
  if (!buffer_) buffer_ = std::make_unique<std::uint8_t[]>(block_size_);
  std::int64_t count = read_file_at(file_, buffer_.get(), block_size_, position_);
  if (count < 0) return IoStatus::error;
  buffer_start_ = position_;
  buffer_length_ = static_cast<std::size_t>(count);
  if (count == 0) {
    end_ = position_;
    return IoStatus::end_of_file;
  }
  return IoStatus::ok;
}

std::size_t FileStream::held_here() const {
  std::int64_t buffer_end = buffer_start_ + static_cast<std::int64_t>(buffer_length_);
  if (position_ < buffer_start_ || position_ >= buffer_end) return 0;
  return static_cast<std::size_t>(buffer_end - position_);
}

const std::uint8_t* FileStream::peek(std::size_t* available) {
  *available = held_here();
  return *available > 0 ? buffer_.get() + (position_ - buffer_start_) : nullptr;
}

IoStatus FileStream::read_byte(std::uint8_t* byte) {
  std::size_t got = 0;
  IoStatus status = read_block(byte, 1, &got);
  return got == 1 ? IoStatus::ok : status;
}

IoStatus FileStream::read_block(std::uint8_t* data, std::size_t size, std::size_t* got) {
  std::size_t done = 0;
  IoStatus status = IoStatus::ok;
  while (done < size) {
    if (std::size_t held = held_here()) {
      std::size_t count = std::min(size - done, held);
      std::memcpy(data + done, buffer_.get() + (position_ - buffer_start_), count);
      done += count;
      position_ += static_cast<std::int64_t>(count);
      continue;
    }
    status = fill();
    if (status != IoStatus::ok) break;
  }
  *got = done;
  if (done == size) return IoStatus::ok;
  return status;
}

IoStatus FileStream::position(std::int64_t* offset) {
  *offset = position_;
  return IoStatus::ok;
}

IoStatus FileStream::seek(std::int64_t offset) {
  if (offset < 0) return IoStatus::error;
  position_ = offset;
  return IoStatus::ok;
}

IoStatus FileStream::write_block(const std::uint8_t* data, std::size_t size) {
  if (!pending_.empty() &&
      position_ != pending_start_ + static_cast<std::int64_t>(pending_.size()) &&
      flush() != IoStatus::ok) {
    return IoStatus::error;
  }
  if (pending_.empty()) pending_start_ = position_;
  pending_.insert(pending_.end(), data, data + size);
  // Keep the read buffer in step with what the file will hold.
  std::int64_t buffer_end = buffer_start_ + static_cast<std::int64_t>(buffer_length_);
  std::int64_t first = std::max(position_, buffer_start_);
  std::int64_t last = std::min(position_ + static_cast<std::int64_t>(size), buffer_end);
  if (first < last) {
    std::memcpy(buffer_.get() + (first - buffer_start_), data + (first - position_),
                static_cast<std::size_t>(last - first));
  }
  position_ += static_cast<std::int64_t>(size);
  return IoStatus::ok;
}

IoStatus FileStream::write_byte(std::uint8_t byte) { return write_block(&byte, 1); }

IoStatus FileStream::flush() {
  if (pending_.empty()) return IoStatus::ok;
  bool written = write_file_at(file_, pending_.data(), pending_.size(), pending_start_);
  std::int64_t pending_end = pending_start_ + static_cast<std::int64_t>(pending_.size());
  if (written && end_ >= 0 && pending_end > end_) end_ = pending_end;
  pending_.clear();
  if (written) return IoStatus::ok;
  // Part of the write may have reached the file: what the buffer holds is
  // no longer known to match it.
  buffer_length_ = 0;
  return IoStatus::error;
}

}  // namespace haldrix

// A buffered stream over an open file, read and written by position.
#ifndef HALDRIX_SCREEN_OBJECT_FILE_STREAM_H_
#define HALDRIX_SCREEN_OBJECT_FILE_STREAM_H_

#include <cstdint>
#include <span>

#include "stream.h"

namespace haldrix {

#ifdef _WIN32
/// An open file: a Windows HANDLE.
using NativeFile = void*;
#else
/// An open file: a POSIX file descriptor.
using NativeFile = int;
#endif

/// Reads up to `size` bytes at `offset` without moving any file pointer;
/// returns how many were read (0 at the end of the file), or -1 on error.
std::int64_t read_file_at(NativeFile file, std::uint8_t* data, std::size_t size,
                          std::int64_t offset);
/// Writes all `size` bytes at `offset`; false if any of them could not be written.
bool write_file_at(NativeFile file, const std::uint8_t* data, std::size_t size,
                   std::int64_t offset);

/// The system's code for why the last of these calls failed: errno, or GetLastError() on Windows.
int last_system_error();

/// A file read and written by position: what a FileStream is built on.
class PositionalFile {
 public:
  /// Reads up to `size` bytes at `offset`; how many were read (0 at the end of the file), or -1 on error.
  virtual std::int64_t read_at(std::uint8_t* data, std::size_t size, std::int64_t offset) = 0;
  /// Writes all `size` bytes at `offset`; false if any of them could not be written.
  virtual bool write_at(const std::uint8_t* data, std::size_t size, std::int64_t offset) = 0;

 protected:
  ~PositionalFile() = default;
};

/// A file the system opened, read and written through read_file_at() and
/// write_file_at(); the caller opens and closes it.
class SystemFile final : public PositionalFile {
 public:
  explicit SystemFile(NativeFile file) : file_(file) {}
  std::int64_t read_at(std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return read_file_at(file_, data, size, offset);
  }
  bool write_at(const std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return write_file_at(file_, data, size, offset);
  }

 private:
  NativeFile file_;
};

/// A Stream over a file the caller opened and will close.
///
/// It keeps no time stamp: a write through it moves the file's last-write
/// time, as any write does. To upgrade a file on disk by its path, keeping
/// its time, call upgrade_file() (upgrade_file.h), which puts a SystemFile,
/// a buffer and a FileStream together and sets the time back.
///
/// Reads go through a block buffer, so a walk over many small records costs
/// a read per block, and repositioning is free until the next read leaves
/// the buffer. Writes go straight to the file as one positional write each.
class FileStream : public Stream {
 public:
  /// The size of read buffer that suits a walk.
  static constexpr std::size_t BLOCK_SIZE = 64 * 1024;

  /// `size_hint` is the file's size when opened (or -1): no read is tried at
  /// or past it. `buffer` is the read buffer, which the caller owns and may
  /// hand to one stream after another: nothing in it is taken for granted,
  /// so it is never cleared.
  FileStream(PositionalFile& file, std::int64_t size_hint, std::span<std::uint8_t> buffer);

  IoStatus read_block(std::uint8_t* data, std::size_t size, std::size_t* got) override;
  IoStatus write_block(const std::uint8_t* data, std::size_t size) override;
  const std::uint8_t* peek(std::size_t* available) override;

 private:
  // Fills the buffer from the current position.
  IoStatus fill();
  // How many buffered bytes stand at the current position (0 if it lies outside the buffer).
  std::size_t held_here() const {
    std::int64_t buffer_end = buffer_start_ + static_cast<std::int64_t>(buffer_length_);
    if (position_ < buffer_start_ || position_ >= buffer_end) return 0;
    return static_cast<std::size_t>(buffer_end - position_);
  }

  PositionalFile& file_;
  std::span<std::uint8_t> buffer_;
  std::int64_t end_;  // no byte lies at or past this offset; -1 while unknown
  std::int64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
};

}  // namespace haldrix

#endif  // HALDRIX_SCREEN_OBJECT_FILE_STREAM_H_

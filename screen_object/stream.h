// The byte stream a Screen Object is walked and rewritten through.
#ifndef HALDRIX_SCREEN_OBJECT_STREAM_H_
#define HALDRIX_SCREEN_OBJECT_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace haldrix {

/// What one stream operation came to: done, stopped by the end of the file, or failed.
enum class IoStatus : std::uint8_t { ok, end_of_file, error };

/// A random-access, read-write byte stream over one existing file.
///
/// Positions are byte offsets from the start of the file. Repositioning past
/// the end is allowed; a read there finds no byte. A write has reached the
/// file when it returns; a stream writes nothing of its own accord.
class Stream {
 public:
  virtual ~Stream() = default;

  /// Reads up to `size` bytes; `*got` is how many arrived (fewer only at the end of the file or on an error).
  virtual IoStatus read_block(std::uint8_t* data, std::size_t size, std::size_t* got) = 0;
  /// Writes `size` bytes at the current position and moves past them.
  virtual IoStatus write_block(const std::uint8_t* data, std::size_t size) = 0;
  /// The bytes from the current position on that the stream already holds
  /// in memory, without moving; nullptr if it holds none (the default).
  virtual const std::uint8_t* peek(std::size_t* available) {
    *available = 0;
    return nullptr;
  }

  /// Reads one byte at the current position and moves past it.
  IoStatus read_byte(std::uint8_t* byte) {
    std::size_t got = 0;
    IoStatus status = read_block(byte, 1, &got);
    return got == 1 ? IoStatus::ok : status;
  }
  /// Writes one byte at the current position and moves past it.
  IoStatus write_byte(std::uint8_t byte) { return write_block(&byte, 1); }
  /// The current position.
  std::int64_t position() const { return position_; }
  /// Moves to an absolute position, which is never negative.
  void seek(std::int64_t offset) { position_ = offset; }

 protected:
  std::int64_t position_ = 0;
};

}  // namespace haldrix

#endif  // HALDRIX_SCREEN_OBJECT_STREAM_H_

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
/// the end is allowed; a read there finds no byte. Writes may be held back
/// until flush(); a stream never writes anything on destruction.
class Stream {
 public:
  virtual ~Stream() = default;

  /// Reads one byte at the current position and moves past it.
  virtual IoStatus read_byte(std::uint8_t* byte) = 0;
  /// Reads up to `size` bytes; `*got` is how many arrived (fewer only at the end of the file).
  virtual IoStatus read_block(std::uint8_t* data, std::size_t size, std::size_t* got) = 0;
  /// Tells the current position.
  virtual IoStatus position(std::int64_t* offset) = 0;
  /// Moves to an absolute position; a negative one is an error.
  virtual IoStatus seek(std::int64_t offset) = 0;
  /// Writes `size` bytes at the current position and moves past them.
  virtual IoStatus write_block(const std::uint8_t* data, std::size_t size) = 0;
  /// Writes one byte at the current position and moves past it.
  virtual IoStatus write_byte(std::uint8_t byte) = 0;
  /// Hands every byte written so far to the file.
  virtual IoStatus flush() = 0;
  /// The bytes from the current position on that the stream already holds
  /// in memory, without moving; nullptr if it holds none (the default).
  virtual const std::uint8_t* peek(std::size_t* available) {
    *available = 0;
    return nullptr;
  }
};

}  // namespace haldrix

#endif  // HALDRIX_SCREEN_OBJECT_STREAM_H_

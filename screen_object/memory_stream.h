// A stream over bytes held in memory, for tests and fuzzing.
#ifndef HALDRIX_SCREEN_OBJECT_MEMORY_STREAM_H_
#define HALDRIX_SCREEN_OBJECT_MEMORY_STREAM_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "stream.h"

namespace haldrix {

/// A Stream over a byte vector that behaves like a file: reads stop at its
/// end, writes past its end grow it (with zeros in any gap).
class MemoryStream : public Stream {
 public:
  /// Starts at offset 0 over a copy of `bytes`.
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  IoStatus read_block(std::uint8_t* data, std::size_t size, std::size_t* got) override;
  IoStatus write_block(const std::uint8_t* data, std::size_t size) override;
  const std::uint8_t* peek(std::size_t* available) override;

  /// The bytes as they stand now.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  /// How many bytes have been written, over the stream's life.
  std::size_t bytes_written() const { return bytes_written_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bytes_written_ = 0;
};

}  // namespace haldrix

#endif  // HALDRIX_SCREEN_OBJECT_MEMORY_STREAM_H_

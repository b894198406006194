/*
 * Hashes a stream in one forward pass, leaving out the header record at `offset`. `at` is the only
 * position that counts, and the digest is written only once every byte has been read.
 */
#include "cli/rest_digest.h"

#include <algorithm>

#include "screen_object/screen_object.h"

namespace haldrix {

namespace {

constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325u;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3u;

// Takes one byte at a time, so the result does not depend on how the data was split into blocks.
// The product wraps at 64 bits, as FNV-1a needs.
std::uint64_t add_bytes(std::uint64_t hash, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * FNV_PRIME;
  return hash;
}

}  // namespace

bool rest_digest(Stream& stream, std::int64_t size, std::int64_t offset, std::uint64_t* digest) {
  const std::int64_t skip_end = offset + HEADER_RECORD_LENGTH;
  std::uint64_t hash = FNV_OFFSET_BASIS;
  for (std::int64_t at = 0; at < size;) {
    // With a header at 50, bytes 0 to 49 are hashed, then `at` jumps past the record; if that is
    // beyond `size`, the loop ends.
    if (at >= offset && at < skip_end) {
      at = skip_end;
      continue;
    }
    // Up to the 101 bytes, or to the end.
    std::int64_t stop = at < offset ? std::min(offset, size) : size;
    stream.seek(at);
    std::size_t available = 0;
    const std::uint8_t* held = stream.peek(&available);
    if (held == nullptr || available == 0) {
      // Not in memory: a read of one byte fills the stream's buffer from here.
      std::uint8_t byte = 0;
      if (stream.read_byte(&byte) != IoStatus::ok) return false;
      hash = add_bytes(hash, &byte, 1);
      ++at;
      continue;
    }
    // The buffer may reach into the header or past `size`, so the count is cut at `stop`.
    std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(available), stop - at));
    hash = add_bytes(hash, held, count);
    at += static_cast<std::int64_t>(count);
  }
  *digest = hash;
  return true;
}

}  // namespace haldrix

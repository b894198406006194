// What tells a file as a run left it from one written since, where its
// last-write time cannot: a digest of every byte but the 101 that the run
// changes, the screen header and its checksum byte.
#ifndef HALDRIX_CLI_REST_DIGEST_H_
#define HALDRIX_CLI_REST_DIGEST_H_

#include <cstdint>

#include "screen_object/stream.h"

namespace haldrix {

/// The largest file whose digest a run takes: reading a file whole costs
/// little for files of this kind, which are small; a larger one's entry
/// tells no digest, and an undo holds it to its time.
inline constexpr std::int64_t MOST_DIGESTED_SIZE = std::int64_t{64} << 20;

/// The digest of the first `size` bytes of `stream` but the 101 at
/// `offset`: the 64-bit FNV-1a hash of those bytes in order, the same on
/// every system. False if they could not all be read (a read failed, or
/// the file holds fewer). Reads from the stream's buffer where it holds the
/// bytes already, else one block at a time; leaves the stream anywhere.
bool rest_digest(Stream& stream, std::int64_t size, std::int64_t offset, std::uint64_t* digest);

}  // namespace haldrix

#endif  // HALDRIX_CLI_REST_DIGEST_H_

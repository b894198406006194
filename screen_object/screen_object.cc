#include "screen_object/screen_object.h"

#include <cstring>
#include <initializer_list>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace haldrix {

namespace {

struct SkippedTypes {
  bool skipped[256] = {};
  constexpr SkippedTypes() {
    for (std::uint8_t type : {COMENT_RECORD_TYPE, PUBDEF_RECORD_TYPE, LNAMES_RECORD_TYPE,
                              SEGDEF_RECORD_TYPE, LEDATA_RECORD_TYPE}) {
      skipped[type] = true;
    }
  }
};
constexpr SkippedTypes SKIPPED_TYPES;

}  // namespace

bool is_skipped_record_type(std::uint8_t type) { return SKIPPED_TYPES.skipped[type]; }

std::uint8_t header_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  if (size >= 16) {
    // Sixteen bytes a step: a sum of absolute differences from zero adds
    // eight bytes into each half. The last step reads the last sixteen
    // bytes, with those summed before masked out.
    alignas(16) static constexpr std::uint8_t LAST[32] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; size - i >= 16; i += 16) {
      sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), zero));
    }
    __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
    __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(LAST + (size - i)));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(last, mask), zero));
    return static_cast<std::uint8_t>(0u - static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) -
                                     static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8))));
  }
#endif
  for (; i < size; ++i) sum += data[i];
  return static_cast<std::uint8_t>(0u - sum);
}

std::uint8_t letter_code_index(std::uint8_t letter) {
  if (letter == 'L') return 0;
  if (letter == 'T') return 1;
  return 2;
}

namespace {

// Rewrites the pre-1.02 screen header at `header` into the 1.02 layout; its new checksum byte.
std::uint8_t upgrade_header_bytes(std::uint8_t* header) {
  header[LETTER_CODE_OFFSET] = letter_code_index(header[LETTER_CODE_OFFSET]);
  header[VERSION_OFFSET] = 1;
  header[REVISION_OFFSET] = 1;
  return header_checksum(header, HEADER_SIZE);
}

}  // namespace

std::uint8_t upgrade_header(ScreenObjectHeader& header) { return upgrade_header_bytes(header.bytes); }

namespace {

WalkResult make(Outcome outcome) { return WalkResult{outcome, 0, 0}; }

// How far the records that `bytes` holds from its start, each of a type
// the walk passes over and whole up to its length field, reach: the offset
// of the first record after them, which may lie beyond `size`. 0 if the
// first record is not one to pass over, or its length field is not there.
// This is the one place where records are passed over.
std::size_t pass_over(const std::uint8_t* bytes, std::size_t size) {
  std::size_t at = 0;
  while (size - at >= 3 && SKIPPED_TYPES.skipped[bytes[at]]) {
    at += 3 + static_cast<std::size_t>(bytes[at + 1] | bytes[at + 2] << 8);
    if (at >= size) break;
  }
  return at;
}

// Writes the 101 bytes of a header and its checksum byte at `offset`; false if any of it failed.
bool write_record_at(Stream& stream, std::int64_t offset, const std::uint8_t* bytes) {
  stream.seek(offset);
  return stream.write_block(bytes, HEADER_RECORD_LENGTH) == IoStatus::ok;
}

}  // namespace

Replaced replace_record_bytes(Stream& stream, std::int64_t offset, const std::uint8_t* old_bytes,
                              const std::uint8_t* new_bytes) {
  if (write_record_at(stream, offset, new_bytes)) return Replaced::done;
  // Put the old bytes back, then look at what the file holds: the old
  // bytes or the new ones leave it whole, anything else is a mix.
  write_record_at(stream, offset, old_bytes);
  std::uint8_t now[HEADER_RECORD_LENGTH];
  std::size_t got = 0;
  stream.seek(offset);
  bool whole = stream.read_block(now, sizeof now, &got) == IoStatus::ok &&
               (std::memcmp(now, old_bytes, sizeof now) == 0 || std::memcmp(now, new_bytes, sizeof now) == 0);
  return whole ? Replaced::whole : Replaced::mixed;
}

bool upgraded_record(const std::uint8_t* old_bytes, std::uint8_t* new_bytes) {
  if (header_signature(old_bytes) != SCREEN_OBJECT_SIGNATURE || old_bytes[VERSION_OFFSET] != 1 ||
      old_bytes[REVISION_OFFSET] != 0) {
    return false;
  }
  // Rewritten where it is to be written, without a copy between.
  std::memcpy(new_bytes, old_bytes, HEADER_SIZE);
  new_bytes[HEADER_SIZE] = upgrade_header_bytes(new_bytes);
  return true;
}

namespace {

// Passes over the records in front of the header record: those the stream
// already holds in memory right there, the others one record start (a type
// byte and a length field) at a time. True at a header record, with its
// start in `start` and its offset in `*record_offset`; else false, with the
// walk's outcome in `*ended`.
bool reach_header_record(Stream& stream, std::uint8_t (&start)[3], std::int64_t* record_offset, WalkResult* ended) {
  for (;;) {
    std::size_t available = 0;
    const std::uint8_t* held = stream.peek(&available);
    if (std::size_t passed = held ? pass_over(held, available) : 0) {
      stream.seek(stream.position() + static_cast<std::int64_t>(passed));
      if (passed >= available) continue;
      // Still in memory: a record not passed over, or a start cut short.
      held += passed;
      available -= passed;
    }
    *record_offset = stream.position();
    std::size_t got = 0;
    if (available >= sizeof start) {
      // The usual case: the record's start is in memory already.
      std::memcpy(start, held, sizeof start);
      stream.seek(*record_offset + static_cast<std::int64_t>(sizeof start));
      got = sizeof start;
    } else {
      if (stream.read_block(start, sizeof start, &got) == IoStatus::error) return *ended = make(Outcome::read_error), false;
      // The end of the file where a record is due ends the records.
      if (got == 0) return *ended = make(Outcome::not_screen_object), false;
      if (std::size_t passed = pass_over(start, got)) {
        stream.seek(*record_offset + static_cast<std::int64_t>(passed));
        continue;
      }
    }
    std::uint8_t type = start[0];
    if (type == HEADER_RECORD_TYPE && got == sizeof start) return true;
    // A MODEND before any header, or a file that ends inside a length field.
    bool no_header = type == MODEND_RECORD_TYPE || type == HEADER_RECORD_TYPE || is_skipped_record_type(type);
    *ended = no_header ? make(Outcome::not_screen_object) : WalkResult{Outcome::unknown_record, type, *record_offset};
    return false;
  }
}

// Reads `size` bytes as Stream::read_block() does, copied straight from
// memory where the stream holds them all.
IoStatus read_bytes(Stream& stream, std::uint8_t* data, std::size_t size, std::size_t* got) {
  std::size_t available = 0;
  const std::uint8_t* held = stream.peek(&available);
  if (available < size) return stream.read_block(data, size, got);
  std::memcpy(data, held, size);
  stream.seek(stream.position() + static_cast<std::int64_t>(size));
  *got = size;
  return IoStatus::ok;
}

}  // namespace

WalkResult find_screen_header(Stream& stream, RecordBytes* bytes) {
  std::uint8_t start[3];
  std::int64_t record_offset = 0;
  WalkResult ended;
  if (!reach_header_record(stream, start, &record_offset, &ended)) return ended;

  // The header record: its length, the screen header and the checksum byte.
  std::uint16_t length = static_cast<std::uint16_t>(start[1] | start[2] << 8);
  // What the walk found at the header record, told with each outcome from here on.
  WalkResult found{Outcome::not_screen_object, HEADER_RECORD_TYPE, record_offset};
  auto at_header = [&found](Outcome outcome) {
    WalkResult result = found;
    result.outcome = outcome;
    return result;
  };

  std::uint8_t* record = bytes->old_bytes;
  bytes->offset = record_offset + 3;
  std::size_t got = 0;
  if (read_bytes(stream, record, HEADER_RECORD_LENGTH, &got) == IoStatus::error) return at_header(Outcome::read_error);
  // Only bytes the file really holds are looked at: a signature that runs
  // past the end of the file is no signature.
  if (got < SIGNATURE_OFFSET + 2) return at_header(Outcome::not_screen_object);
  if (header_signature(record) != SCREEN_OBJECT_SIGNATURE) return at_header(Outcome::not_screen_object);
  if (got > REVISION_OFFSET) {
    found.version_known = true;
    found.version = record[VERSION_OFFSET];
    found.revision = record[REVISION_OFFSET];
  }
  if (got < HEADER_RECORD_LENGTH) return at_header(Outcome::damaged);
  if (found.version == 1 && found.revision == 1) return at_header(Outcome::already_converted);
  if (found.version != 1 || found.revision != 0) return at_header(Outcome::incorrect_version);
  // The new checksum byte belongs right after the header; in a record of
  // another length that byte is part of the record's body or of the next record.
  if (length != HEADER_RECORD_LENGTH) return at_header(Outcome::damaged);
  found.letter_code = record[LETTER_CODE_OFFSET];
  found.new_letter_code = letter_code_index(found.letter_code);
  upgraded_record(record, bytes->new_bytes);
  return at_header(Outcome::would_convert);
}

Outcome write_upgrade(Stream& stream, const RecordBytes& bytes) {
  switch (replace_record_bytes(stream, bytes.offset, bytes.old_bytes, bytes.new_bytes)) {
    case Replaced::done: return Outcome::converted;
    case Replaced::whole: return Outcome::write_error;
    case Replaced::mixed: break;
  }
  return Outcome::half_written;
}

WalkResult upgrade_screen_object(Stream& stream, WalkMode mode) {
  RecordBytes bytes;
  WalkResult result = find_screen_header(stream, &bytes);
  if (mode == WalkMode::upgrade && result.outcome == Outcome::would_convert) {
    result.outcome = write_upgrade(stream, bytes);
  }
  return result;
}

const char* outcome_message(Outcome outcome) {
  switch (outcome) {
    case Outcome::converted: return "- Converted";
    case Outcome::would_convert: return "- Would be converted";
    case Outcome::already_converted: return "- Has already been converted";
    case Outcome::incorrect_version: return "- Incorrect Screen Version";
    case Outcome::not_screen_object: return "- is not a QUORVEL Screen Object";
    case Outcome::unknown_record: return "- Unknown record type";
    case Outcome::damaged: return "- Damaged Screen Object";
    case Outcome::read_error: return "- Error reading Screen Object";
    case Outcome::write_error: return "- Error writing Screen Object";
    case Outcome::half_written: return "- Error writing Screen Object; its header may be half-written";
  }
  return "";
}

const char* outcome_id(Outcome outcome) {
  switch (outcome) {
    case Outcome::converted: return "converted";
    case Outcome::would_convert: return "would_convert";
    case Outcome::already_converted: return "already_converted";
    case Outcome::incorrect_version: return "incorrect_version";
    case Outcome::not_screen_object: return "not_screen_object";
    case Outcome::unknown_record: return "unknown_record";
    case Outcome::damaged: return "damaged";
    case Outcome::read_error: return "read_error";
    case Outcome::write_error: return "write_error";
    case Outcome::half_written: return "half_written";
  }
  return "";
}

}  // namespace haldrix

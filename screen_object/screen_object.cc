#include "screen_object/screen_object.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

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
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum - data[i]);
  return sum;
}

std::uint8_t letter_code_index(std::uint8_t letter) {
  if (letter == 'L') return 0;
  if (letter == 'T') return 1;
  return 2;
}

std::uint8_t upgrade_header(ScreenObjectHeader& header) {
  header.set_letter_code(letter_code_index(header.letter_code()));
  header.set_version(1);
  header.set_revision(1);
  return header_checksum(header.bytes, HEADER_SIZE);
}

namespace {

WalkResult make(Outcome outcome) { return WalkResult{outcome, 0, 0}; }

// Reads a little-endian 16-bit record length. A file that ends inside the
// field has no length, which the caller treats like the end of the records.
IoStatus read_length(Stream& stream, std::uint16_t* length) {
  std::uint8_t field[2];
  std::size_t got = 0;
  IoStatus status = stream.read_block(field, sizeof field, &got);
  if (status == IoStatus::error) return status;
  if (got < sizeof field) return IoStatus::end_of_file;
  *length = static_cast<std::uint16_t>(field[0] | field[1] << 8);
  return IoStatus::ok;
}

// What a failed read means to the walk: the end of the records, or an error.
WalkResult stopped_by(IoStatus status) {
  return make(status == IoStatus::error ? Outcome::read_error : Outcome::not_screen_object);
}

// Writes the 101 bytes of a header and its checksum byte at `offset` and
// hands them to the file; false if any of it failed.
bool write_record_at(Stream& stream, std::int64_t offset, const std::uint8_t* bytes) {
  return stream.seek(offset) == IoStatus::ok && stream.write_block(bytes, HEADER_RECORD_LENGTH) == IoStatus::ok &&
         stream.flush() == IoStatus::ok;
}

}  // namespace

WalkResult upgrade_screen_object(Stream& stream, WalkMode mode) {
  // Pass over the records in front of the header record.
  for (;;) {
    // Records the stream already holds whole in memory, up to their
    // length fields, are passed over right there; the rest one by one below.
    std::size_t available = 0;
    if (const std::uint8_t* held = stream.peek(&available)) {
      std::size_t at = 0;
      while (available - at >= 3 && SKIPPED_TYPES.skipped[held[at]]) {
        at += 3 + static_cast<std::size_t>(held[at + 1] | held[at + 2] << 8);
        if (at >= available) break;
      }
      std::int64_t position = 0;
      if (at > 0 && (stream.position(&position) != IoStatus::ok ||
                     stream.seek(position + static_cast<std::int64_t>(at)) != IoStatus::ok)) {
        return make(Outcome::read_error);
      }
    }

    std::uint8_t type = 0;
    IoStatus status = stream.read_byte(&type);
    if (status != IoStatus::ok) return stopped_by(status);
    if (type == HEADER_RECORD_TYPE) break;
    if (type == MODEND_RECORD_TYPE) return make(Outcome::not_screen_object);

    std::int64_t position = 0;
    if (!is_skipped_record_type(type)) {
      if (stream.position(&position) != IoStatus::ok) return make(Outcome::read_error);
      return WalkResult{Outcome::unknown_record, type, position - 1};
    }
    std::uint16_t length = 0;
    status = read_length(stream, &length);
    if (status != IoStatus::ok) return stopped_by(status);
    if (stream.position(&position) != IoStatus::ok) return make(Outcome::read_error);
    if (stream.seek(position + length) != IoStatus::ok) return make(Outcome::read_error);
  }

  // The header record: its length, the screen header and the checksum byte.
  std::uint16_t length = 0;
  IoStatus status = read_length(stream, &length);
  if (status != IoStatus::ok) return stopped_by(status);
  std::int64_t header_offset = 0;
  if (stream.position(&header_offset) != IoStatus::ok) return make(Outcome::read_error);
  auto at_header = [&](Outcome outcome) {
    return WalkResult{outcome, HEADER_RECORD_TYPE, header_offset - 3};
  };

  std::uint8_t record[HEADER_RECORD_LENGTH];
  std::size_t got = 0;
  if (stream.read_block(record, sizeof record, &got) == IoStatus::error) {
    return at_header(Outcome::read_error);
  }
  // Only bytes the file really holds are looked at: a signature that runs
  // past the end of the file is no signature.
  if (got < SIGNATURE_OFFSET + 2) return at_header(Outcome::not_screen_object);
  ScreenObjectHeader header;
  std::memcpy(header.bytes, record, got < HEADER_SIZE ? got : HEADER_SIZE);
  if (header.signature() != SCREEN_OBJECT_SIGNATURE) return at_header(Outcome::not_screen_object);
  if (got < sizeof record) return at_header(Outcome::damaged);
  if (header.version() == 1 && header.revision() == 1) return at_header(Outcome::already_converted);
  if (header.version() != 1 || header.revision() != 0) return at_header(Outcome::incorrect_version);
  // The new checksum byte belongs right after the header; in a record of
  // another length that byte is part of the record's body or of the next record.
  if (length != HEADER_RECORD_LENGTH) return at_header(Outcome::damaged);
  if (mode == WalkMode::dry_run) return at_header(Outcome::would_convert);

  std::uint8_t upgraded[HEADER_RECORD_LENGTH];
  upgraded[HEADER_SIZE] = upgrade_header(header);
  std::memcpy(upgraded, header.bytes, HEADER_SIZE);
  if (write_record_at(stream, header_offset, upgraded)) return at_header(Outcome::converted);

  // The write failed, perhaps after part of it had reached the file. Put
  // the old bytes back, then look at what the file holds: the old bytes or
  // the new ones leave it whole, anything else is a mix.
  write_record_at(stream, header_offset, record);
  std::uint8_t now[HEADER_RECORD_LENGTH];
  bool whole = stream.seek(header_offset) == IoStatus::ok &&
               stream.read_block(now, sizeof now, &got) == IoStatus::ok && got == sizeof now &&
               (std::memcmp(now, record, sizeof now) == 0 || std::memcmp(now, upgraded, sizeof now) == 0);
  return at_header(whole ? Outcome::write_error : Outcome::half_written);
}

std::string outcome_message(const WalkResult& result) {
  switch (result.outcome) {
    case Outcome::converted:
      return "- Converted";
    case Outcome::would_convert:
      return "- Would be converted";
    case Outcome::already_converted:
      return "- Has already been converted";
    case Outcome::incorrect_version:
      return "- Incorrect Screen Version";
    case Outcome::not_screen_object:
      return "- is not a QUORVEL Screen Object";
    case Outcome::unknown_record: {
      char text[64];
      std::snprintf(text, sizeof text, "- Unknown record type %02X at %08" PRIX64,
                    static_cast<unsigned>(result.record_type),
                    static_cast<std::uint64_t>(result.record_offset));
      return text;
    }
    case Outcome::damaged:
      return "- Damaged Screen Object";
    case Outcome::read_error:
      return "- Error reading Screen Object";
    case Outcome::write_error:
      return "- Error writing Screen Object";
    case Outcome::half_written:
      return "- Error writing Screen Object; its header may be half-written";
    case Outcome::open_error:
      return "- Error opening Screen Object";
    case Outcome::stamp_not_restored:
      return "- Converted, but its last-write time could not be restored";
  }
  return "- Error reading Screen Object";
}

bool outcome_is_failure(Outcome outcome) {
  switch (outcome) {
    case Outcome::damaged:
    case Outcome::read_error:
    case Outcome::write_error:
    case Outcome::half_written:
    case Outcome::open_error:
    case Outcome::stamp_not_restored:
      return true;
    default:
      return false;
  }
}

}  // namespace haldrix

// QUORVEL Screen Objects: the record format, the 100-byte screen header and
// the in-place upgrade of pre-1.02 headers to the 1.02 layout.
#ifndef HALDRIX_SCREEN_OBJECT_SCREEN_OBJECT_H_
#define HALDRIX_SCREEN_OBJECT_SCREEN_OBJECT_H_

#include <cstddef>
#include <cstdint>

#include "stream.h"

namespace haldrix {

// Record types, named as in the OMF standard.
inline constexpr std::uint8_t HEADER_RECORD_TYPE = 0x80;  // THEADR: carries the screen header
inline constexpr std::uint8_t COMENT_RECORD_TYPE = 0x88;
inline constexpr std::uint8_t MODEND_RECORD_TYPE = 0x8A;
inline constexpr std::uint8_t PUBDEF_RECORD_TYPE = 0x90;
inline constexpr std::uint8_t LNAMES_RECORD_TYPE = 0x96;
inline constexpr std::uint8_t SEGDEF_RECORD_TYPE = 0x98;
inline constexpr std::uint8_t LEDATA_RECORD_TYPE = 0xA0;

/// Bytes of the screen header inside the header record.
inline constexpr std::size_t HEADER_SIZE = 100;
/// Length field of a header record that holds the screen header and its checksum byte.
inline constexpr std::uint16_t HEADER_RECORD_LENGTH = HEADER_SIZE + 1;
/// The 16-bit value every Screen Object holds at header offset 14.
inline constexpr std::uint16_t SCREEN_OBJECT_SIGNATURE = 0xBA98;

inline constexpr std::size_t SIGNATURE_OFFSET = 14;
inline constexpr std::size_t VERSION_OFFSET = 16;
inline constexpr std::size_t REVISION_OFFSET = 17;
inline constexpr std::size_t LETTER_CODE_OFFSET = 70;

/// True for the record types the walk passes over by their length.
bool is_skipped_record_type(std::uint8_t type);

/// The 100 screen-header bytes, with named access to the fields the upgrade reads or writes.
/// The signature of the screen header at `header`: bytes 14 and 15, little-endian.
inline std::uint16_t header_signature(const std::uint8_t* header) {
  return static_cast<std::uint16_t>(header[SIGNATURE_OFFSET] | header[SIGNATURE_OFFSET + 1] << 8);
}

struct ScreenObjectHeader {
  std::uint8_t bytes[HEADER_SIZE] = {};

  /// Bytes 14 and 15, little-endian.
  std::uint16_t signature() const { return header_signature(bytes); }
  std::uint8_t version() const { return bytes[VERSION_OFFSET]; }
  std::uint8_t revision() const { return bytes[REVISION_OFFSET]; }
  std::uint8_t letter_code() const { return bytes[LETTER_CODE_OFFSET]; }
  void set_version(std::uint8_t v) { bytes[VERSION_OFFSET] = v; }
  void set_revision(std::uint8_t r) { bytes[REVISION_OFFSET] = r; }
  void set_letter_code(std::uint8_t c) { bytes[LETTER_CODE_OFFSET] = c; }
};

/// 0 minus the sum of the bytes, modulo 256: the bytes and the result sum to 0.
std::uint8_t header_checksum(const std::uint8_t* data, std::size_t size);

/// The 1.02 letter-code index of a pre-1.02 letter: "L" is 0, "T" is 1, any other byte 2.
std::uint8_t letter_code_index(std::uint8_t letter);

/// Rewrites a pre-1.02 header into the 1.02 layout and returns its new checksum byte.
std::uint8_t upgrade_header(ScreenObjectHeader& header);

/// What the walk found in one file, or did to it.
enum class Outcome : std::uint8_t {
  converted,          // header rewritten, and the new bytes have reached the file
  would_convert,      // a pre-1.02 header that can be rewritten; nothing was written
  already_converted,  // header is in the 1.02 layout
  incorrect_version,  // signature matches, version pair is neither 1.0 nor 1.1
  not_screen_object,  // no screen header where the walk ended
  unknown_record,     // a record type the walk does not know
  damaged,            // a screen header the file does not hold whole, or of a wrong length
  read_error,         // the file could not be read
  write_error,        // the upgrade could not be written; the file holds its old bytes or the new ones
  half_written,       // the upgrade could not be written, nor the old bytes put back
};

/// The message the haldrix tool reports for `outcome`, as it prints it after
/// the file's path: "- Converted", "- Has already been converted", ... For
/// `unknown_record` the tool adds the record's type and offset, as
/// " %02X at %08X": "- Unknown record type 41 at 00000000".
const char* outcome_message(Outcome outcome);

/// The stable name of `outcome`, as the tool's JSON report has it:
/// "converted", "would_convert", "already_converted", ...
const char* outcome_id(Outcome outcome);

/// The outcome of one walk, with the type and offset of the record it ended
/// at: the unknown record, or the header record (type and offset 0 when the
/// walk found neither).
struct WalkResult {
  Outcome outcome = Outcome::not_screen_object;
  std::uint8_t record_type = 0;
  std::int64_t record_offset = 0;
  /// The screen header's version and revision as found, when the file holds them.
  bool version_known = false;
  std::uint8_t version = 0;
  std::uint8_t revision = 0;
  /// The letter code before and after an upgrade (or a would-be upgrade).
  std::uint8_t letter_code = 0;
  std::uint8_t new_letter_code = 0;
};

/// Whether the walk may write: `upgrade` rewrites pre-1.02 headers, `dry_run` never writes.
enum class WalkMode : std::uint8_t { upgrade, dry_run };

/// The 101 bytes of a header record after its length field (the screen
/// header and its checksum byte): where they lie, what they hold, and what
/// the upgrade makes of them.
struct RecordBytes {
  std::int64_t offset = 0;
  std::uint8_t old_bytes[HEADER_RECORD_LENGTH] = {};
  std::uint8_t new_bytes[HEADER_RECORD_LENGTH] = {};
};

/// The 101 bytes that the pre-1.02 header record bytes `old_bytes` become;
/// false, and nothing written, if they hold no pre-1.02 screen header.
bool upgraded_record(const std::uint8_t* old_bytes, std::uint8_t* new_bytes);

/// What writing 101 bytes over others came to.
enum class Replaced : std::uint8_t {
  done,    // the new bytes are in the file
  whole,   // the write failed, and the file holds the old bytes or the new ones, whole
  mixed,   // the write failed, and neither could be put back whole
};

/// Writes the 101 bytes `new_bytes` at `offset` over `old_bytes`. Should the
/// write fail, perhaps after part of it reached the file, the old bytes are
/// written back and the file is read again to tell whether it is whole.
Replaced replace_record_bytes(Stream& stream, std::int64_t offset, const std::uint8_t* old_bytes,
                              const std::uint8_t* new_bytes);

/// Walks the records from the stream's current position (the start of the
/// file) to the first header record and classifies its screen header,
/// writing nothing. Where the file holds the header record's 101 bytes
/// whole, `*bytes` gets them, and for a header that can be upgraded
/// (`would_convert`) what the upgrade makes of them. Never looks at a byte
/// that was not read from the file.
WalkResult find_screen_header(Stream& stream, RecordBytes* bytes);

/// Writes an upgrade that find_screen_header() planned: `converted`, or
/// `write_error` (the file holds its old bytes or the new ones, whole), or
/// `half_written`.
Outcome write_upgrade(Stream& stream, const RecordBytes& bytes);

/// find_screen_header(), then, in `upgrade` mode, write_upgrade() for a
/// pre-1.02 header: the whole upgrade of one file.
WalkResult upgrade_screen_object(Stream& stream, WalkMode mode = WalkMode::upgrade);

}  // namespace haldrix

#endif  // HALDRIX_SCREEN_OBJECT_SCREEN_OBJECT_H_

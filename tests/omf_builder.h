// Builds object-module bytes from a readable description, for tests,
// examples and fuzzing seeds: each record is named, not typed in as hex.
#ifndef HALDRIX_TESTS_OMF_BUILDER_H_
#define HALDRIX_TESTS_OMF_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"

namespace haldrix::testing {

using Bytes = std::vector<std::uint8_t>;

/// The fields of a screen header; every other byte gets a recognisable filler.
struct HeaderFields {
  std::uint16_t signature = SCREEN_OBJECT_SIGNATURE;
  std::uint8_t version = 1;
  std::uint8_t revision = 0;
  std::uint8_t letter_code = 'L';
};

/// The 100 bytes of a screen header as `fields` describes it.
inline Bytes screen_header(const HeaderFields& fields) {
  Bytes header(HEADER_SIZE);
  for (std::size_t i = 0; i < HEADER_SIZE; ++i) header[i] = static_cast<std::uint8_t>(i * 37 + 11);
  header[14] = static_cast<std::uint8_t>(fields.signature & 0xFF);
  header[15] = static_cast<std::uint8_t>(fields.signature >> 8);
  header[16] = fields.version;
  header[17] = fields.revision;
  header[70] = fields.letter_code;
  return header;
}

/// The checksum byte that makes `bytes` and itself sum to 0 modulo 256.
inline std::uint8_t balancing_byte(const Bytes& bytes, std::size_t from = 0) {
  unsigned sum = 0;
  for (std::size_t i = from; i < bytes.size(); ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(256 - sum % 256);
}

/// Appends records one after another.
class ObjectBuilder {
 public:
  /// A record with a correct length field and OMF checksum byte.
  ObjectBuilder& record(std::uint8_t type, const Bytes& body) {
    std::size_t start = bytes_.size();
    bytes_.push_back(type);
    std::uint16_t length = static_cast<std::uint16_t>(body.size() + 1);
    bytes_.push_back(static_cast<std::uint8_t>(length & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(length >> 8));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    bytes_.push_back(balancing_byte(bytes_, start));
    return *this;
  }
  /// A record of `type` whose length field says `length` and whose body is `length` filler bytes.
  ObjectBuilder& record_of_length(std::uint8_t type, std::uint16_t length) {
    bytes_.push_back(type);
    bytes_.push_back(static_cast<std::uint8_t>(length & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(length >> 8));
    for (std::uint16_t i = 0; i < length; ++i) bytes_.push_back(static_cast<std::uint8_t>(0xE0 + i % 16));
    return *this;
  }
  /// A Screen Object's header record: length 101 (or `length`), the screen header, its checksum.
  ObjectBuilder& screen_header_record(const HeaderFields& fields,
                                      std::uint16_t length = HEADER_RECORD_LENGTH) {
    Bytes header = screen_header(fields);
    bytes_.push_back(HEADER_RECORD_TYPE);
    bytes_.push_back(static_cast<std::uint8_t>(length & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(length >> 8));
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.push_back(balancing_byte(header));
    return *this;
  }
  /// An ordinary module's THEADR record: a length-prefixed module name.
  ObjectBuilder& module_name_record(const std::string& name) {
    Bytes body{static_cast<std::uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    return record(HEADER_RECORD_TYPE, body);
  }
  /// A comment record with some text.
  ObjectBuilder& comment(const std::string& text) {
    Bytes body{0x00, 0x00};
    body.insert(body.end(), text.begin(), text.end());
    return record(COMENT_RECORD_TYPE, body);
  }
  /// The MODEND record that ends a module.
  ObjectBuilder& module_end() { return record(MODEND_RECORD_TYPE, {0x00}); }
  /// Raw bytes, as they are.
  ObjectBuilder& raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  /// Raw text, as it is.
  ObjectBuilder& text(const std::string& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  /// Drops all but the first `size` bytes.
  ObjectBuilder& cut_to(std::size_t size) {
    if (size < bytes_.size()) bytes_.resize(size);
    return *this;
  }

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

/// A typical Screen Object: a comment, the header record, a few more records.
inline Bytes sample_screen_object(const HeaderFields& fields) {
  return ObjectBuilder()
      .comment("QUORVEL screen")
      .screen_header_record(fields)
      .record(LNAMES_RECORD_TYPE, {0x04, 'C', 'O', 'D', 'E'})
      .record(LEDATA_RECORD_TYPE, {0x01, 0x00, 0x00, 0x12, 0x34, 0x56})
      .module_end()
      .bytes();
}

/// An ordinary object module, as a compiler writes it.
inline Bytes sample_object_module() {
  return ObjectBuilder()
      .module_name_record("main.c")
      .comment("compiler")
      .record(LNAMES_RECORD_TYPE, {0x00, 0x04, 'C', 'O', 'D', 'E'})
      .record(SEGDEF_RECORD_TYPE, {0x28, 0x10, 0x00, 0x02, 0x01, 0x01})
      .record(PUBDEF_RECORD_TYPE, {0x00, 0x01, 0x04, 'm', 'a', 'i', 'n', 0x00, 0x00, 0x00})
      .record(LEDATA_RECORD_TYPE, {0x01, 0x00, 0x00, 0xC3})
      .module_end()
      .bytes();
}

/// Where the 101 bytes of sample_screen_object()'s header and checksum begin.
inline constexpr std::size_t SAMPLE_HEADER_AT = 23;

/// The samples the tests share: pre-1.02 Screen Objects with the letter
/// code 'T' and 'L', the same converted (letter code 1 and 0), and a text file.
inline const Bytes PRE_T = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'});
inline const Bytes PRE_L = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'});
inline const Bytes DONE_T = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 1});
inline const Bytes DONE_L = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 0});
inline const Bytes TEXT = ObjectBuilder().text("A text\n").bytes();

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_OMF_BUILDER_H_

// The record walk and the header upgrade, over in-memory files.
#include "screen_object/screen_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_object/memory_stream.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::HeaderFields;
using testing::ObjectBuilder;

TEST(HeaderChecksum, SumsToZeroModulo256) {
  std::uint8_t zeros[HEADER_SIZE] = {};
  EXPECT_EQ(header_checksum(zeros, HEADER_SIZE), 0x00);
  const std::uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(header_checksum(abc, 3), 0xDA);
  const std::uint8_t one[] = {0x01};
  EXPECT_EQ(header_checksum(one, 1), 0xFF);
}

TEST(ScreenObjectHeader, ReadsSignatureLittleEndian) {
  ScreenObjectHeader header;
  header.bytes[14] = 0x98;
  header.bytes[15] = 0xBA;
  EXPECT_EQ(header.signature(), SCREEN_OBJECT_SIGNATURE);
  header.bytes[14] = 0xBA;
  header.bytes[15] = 0x98;
  EXPECT_NE(header.signature(), SCREEN_OBJECT_SIGNATURE);
}

TEST(UpgradeHeader, RewritesOnlyTheFieldsOfTheNewLayout) {
  struct Case {
    std::uint8_t letter;
    std::uint8_t index;
  };
  for (Case c : {Case{'L', 0}, Case{'T', 1}, Case{'l', 2}, Case{'t', 2}, Case{0x00, 2},
                 Case{0x02, 2}, Case{0xFF, 2}}) {
    ScreenObjectHeader header;
    Bytes before = testing::screen_header({SCREEN_OBJECT_SIGNATURE, 1, 0, c.letter});
    std::copy(before.begin(), before.end(), header.bytes);
    std::uint8_t checksum = upgrade_header(header);

    Bytes expected = testing::screen_header({SCREEN_OBJECT_SIGNATURE, 1, 1, c.index});
    EXPECT_EQ(Bytes(header.bytes, header.bytes + HEADER_SIZE), expected) << int(c.letter);
    EXPECT_EQ(checksum, testing::balancing_byte(expected)) << int(c.letter);
  }
}

// The file a walk leaves behind when it upgrades the header record that
// starts at `record_offset` in `file`: the old header record with
// revision 1, the letter's index and a balancing checksum byte.
Bytes upgraded(Bytes file, std::size_t record_offset, std::uint8_t letter) {
  Bytes header = testing::screen_header({SCREEN_OBJECT_SIGNATURE, 1, 1, letter_code_index(letter)});
  std::copy(header.begin(), header.end(), file.begin() + record_offset + 3);
  file[record_offset + 3 + HEADER_SIZE] = testing::balancing_byte(header);
  return file;
}

// A stream that fails one chosen call of one kind of operation (none when
// `nth` is 0). It holds nothing to peek at, so the walk takes every record
// one by one through it.
class FaultyStream : public Stream {
 public:
  enum Op { read_byte_op, read_block_op, position_op, seek_op, write_block_op, write_byte_op, flush_op };

  FaultyStream(Bytes bytes, Op op, int nth) : inner_(std::move(bytes)), op_(op), nth_(nth) {}

  IoStatus read_byte(std::uint8_t* b) override { return fail(read_byte_op) ? IoStatus::error : inner_.read_byte(b); }
  IoStatus read_block(std::uint8_t* d, std::size_t n, std::size_t* got) override {
    if (fail(read_block_op)) {
      *got = 0;
      return IoStatus::error;
    }
    return inner_.read_block(d, n, got);
  }
  IoStatus position(std::int64_t* p) override { return fail(position_op) ? IoStatus::error : inner_.position(p); }
  IoStatus seek(std::int64_t p) override { return fail(seek_op) ? IoStatus::error : inner_.seek(p); }
  IoStatus write_block(const std::uint8_t* d, std::size_t n) override {
    return fail(write_block_op) ? IoStatus::error : inner_.write_block(d, n);
  }
  IoStatus write_byte(std::uint8_t b) override { return fail(write_byte_op) ? IoStatus::error : inner_.write_byte(b); }
  IoStatus flush() override { return fail(flush_op) ? IoStatus::error : inner_.flush(); }

  bool failed() const { return failed_; }
  const MemoryStream& inner() const { return inner_; }

 private:
  bool fail(Op op) {
    if (op != op_ || ++calls_ != nth_) return false;
    failed_ = true;
    return true;
  }

  MemoryStream inner_;
  Op op_;
  int nth_;
  int calls_ = 0;
  bool failed_ = false;
};

struct WalkCase {
  const char* name;
  Bytes input;
  std::string message;
  Bytes output;  // empty: the input, unchanged
};

std::vector<WalkCase> walk_cases() {
  const HeaderFields pre{SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'};
  const HeaderFields done{SCREEN_OBJECT_SIGNATURE, 1, 1, 1};
  Bytes pre_t = ObjectBuilder().screen_header_record(pre).module_end().bytes();
  Bytes after_comment = ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 5).screen_header_record(pre).bytes();
  Bytes after_empty = ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 0).screen_header_record(pre).bytes();
  Bytes after_all_skipped = ObjectBuilder()
                                .record_of_length(COMENT_RECORD_TYPE, 3)
                                .record_of_length(PUBDEF_RECORD_TYPE, 4)
                                .record_of_length(LNAMES_RECORD_TYPE, 5)
                                .record_of_length(SEGDEF_RECORD_TYPE, 6)
                                .record_of_length(LEDATA_RECORD_TYPE, 700)
                                .screen_header_record(pre)
                                .text("records behind the header are never read")
                                .bytes();
  Bytes whole = ObjectBuilder().screen_header_record(pre).bytes();

  std::vector<WalkCase> cases = {
      {"pre-1.02 T at offset 0", pre_t, "- Converted", upgraded(pre_t, 0, 'T')},
      {"already converted", ObjectBuilder().screen_header_record(done).bytes(), "- Has already been converted", {}},
      {"version 1 revision 2", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 2, 'L'}).bytes(), "- Incorrect Screen Version", {}},
      {"version 0 revision 0", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 0, 0, 'L'}).bytes(), "- Incorrect Screen Version", {}},
      {"version 2 revision 1", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 2, 1, 'L'}).bytes(), "- Incorrect Screen Version", {}},
      {"signature bytes swapped", ObjectBuilder().screen_header_record({0x98BA, 1, 0, 'L'}).bytes(), "- is not a QUORVEL Screen Object", {}},
      {"signature wrong, version 1.1", ObjectBuilder().screen_header_record({0x1234, 1, 1, 'L'}).bytes(), "- is not a QUORVEL Screen Object", {}},
      {"comment of length 5 first", after_comment, "- Converted", upgraded(after_comment, 8, 'T')},
      {"comment of length 0 first", after_empty, "- Converted", upgraded(after_empty, 3, 'T')},
      {"every skipped type, then the header", after_all_skipped, "- Converted", upgraded(after_all_skipped, 3 * 5 + 3 + 4 + 5 + 6 + 700, 'T')},
      {"unknown type 82 first", Bytes{0x82, 0x01, 0x00, 0x00}, "- Unknown record type 82 at 00000000", {}},
      {"unknown type 8C after LNAMES of 15", ObjectBuilder().record_of_length(LNAMES_RECORD_TYPE, 15).raw({0x8C}).bytes(), "- Unknown record type 8C at 00000012", {}},
      {"text file", ObjectBuilder().text("A text file\n").bytes(), "- Unknown record type 41 at 00000000", {}},
      {"ordinary object module", testing::sample_object_module(), "- is not a QUORVEL Screen Object", {}},
      {"module name run into a screen-like signature is still read from the file",
       ObjectBuilder().module_name_record("x").raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x98, 0xBA, 1, 0}).bytes(), "- Damaged Screen Object", {}},
      // A MODEND before any header: nothing was converted.
      {"MODEND first", ObjectBuilder().module_end().screen_header_record(pre).bytes(), "- is not a QUORVEL Screen Object", {}},
      // The end of the file where a record type is due.
      {"empty file", Bytes{}, "- is not a QUORVEL Screen Object", {}},
      {"skip ends exactly at the end", ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 4).bytes(), "- is not a QUORVEL Screen Object", {}},
      {"skip runs past the end", ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 4).cut_to(5).bytes(), "- is not a QUORVEL Screen Object", {}},
      {"end inside a length field", Bytes{COMENT_RECORD_TYPE, 0x05}, "- is not a QUORVEL Screen Object", {}},
      {"end after the header type", Bytes{HEADER_RECORD_TYPE}, "- is not a QUORVEL Screen Object", {}},
      {"end inside the header length", Bytes{HEADER_RECORD_TYPE, 0x65}, "- is not a QUORVEL Screen Object", {}},
      // Only bytes the file holds are looked at.
      {"header ends before the signature", Bytes(whole.begin(), whole.begin() + 3 + 14), "- is not a QUORVEL Screen Object", {}},
      {"header ends inside the signature", Bytes(whole.begin(), whole.begin() + 3 + 15), "- is not a QUORVEL Screen Object", {}},
      {"header ends right after the signature", Bytes(whole.begin(), whole.begin() + 3 + 16), "- Damaged Screen Object", {}},
      {"header cut to 50 bytes", Bytes(whole.begin(), whole.begin() + 3 + 50), "- Damaged Screen Object", {}},
      {"header without its checksum byte", Bytes(whole.begin(), whole.begin() + 3 + 100), "- Damaged Screen Object", {}},
      {"converted header cut short", ObjectBuilder().screen_header_record(done).cut_to(60).bytes(), "- Damaged Screen Object", {}},
      // The header record's length field.
      {"pre-1.02 header of length 102", ObjectBuilder().screen_header_record(pre, 102).raw({0}).bytes(), "- Damaged Screen Object", {}},
      {"pre-1.02 header of length 100", ObjectBuilder().screen_header_record(pre, 100).bytes(), "- Damaged Screen Object", {}},
      {"converted header of length 102", ObjectBuilder().screen_header_record(done, 102).bytes(), "- Has already been converted", {}},
      {"incorrect version of length 7", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 3, 0, 'L'}, 7).bytes(), "- Incorrect Screen Version", {}},
  };
  for (std::uint8_t letter : {std::uint8_t{'L'}, std::uint8_t{'l'}, std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{'X'}}) {
    Bytes file = testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, letter});
    cases.push_back({"letter code", file, "- Converted", upgraded(file, 20, letter)});
  }
  return cases;
}

void expect_walk(const WalkCase& c, const WalkResult& result, const MemoryStream& stream, const char* how) {
  EXPECT_EQ(outcome_message(result), c.message) << c.name << how;
  const Bytes& expected = c.output.empty() ? c.input : c.output;
  EXPECT_EQ(stream.bytes(), expected) << c.name << how;
  EXPECT_EQ(stream.bytes_written(), c.output.empty() ? 0 : HEADER_SIZE + 1) << c.name << how;
}

TEST(UpgradeScreenObject, WalksClassifiesAndRewrites) {
  for (const WalkCase& c : walk_cases()) {
    MemoryStream stream(c.input);
    expect_walk(c, upgrade_screen_object(stream), stream, " (records passed over in memory)");
    FaultyStream one_by_one(c.input, FaultyStream::read_byte_op, 0);
    expect_walk(c, upgrade_screen_object(one_by_one), one_by_one.inner(), " (records one by one)");
  }
}

TEST(UpgradeScreenObject, DryRunClassifiesAlikeAndWritesNothing) {
  for (const WalkCase& c : walk_cases()) {
    MemoryStream stream(c.input);
    WalkResult result = upgrade_screen_object(stream, WalkMode::dry_run);
    std::string expected = c.message == "- Converted" ? "- Would be converted" : c.message;
    EXPECT_EQ(outcome_message(result), expected) << c.name;
    EXPECT_EQ(stream.bytes_written(), 0u) << c.name;
    EXPECT_EQ(stream.bytes(), c.input) << c.name;
  }
}

TEST(UpgradeScreenObject, SecondWalkFindsTheHeaderConverted) {
  MemoryStream first(testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'}));
  ASSERT_EQ(upgrade_screen_object(first).outcome, Outcome::converted);
  MemoryStream second(first.bytes());
  EXPECT_EQ(upgrade_screen_object(second).outcome, Outcome::already_converted);
  EXPECT_EQ(second.bytes_written(), 0u);
}

TEST(OutcomeMessage, UnknownRecordOffsetsGrowPastEightDigits) {
  EXPECT_EQ(outcome_message({Outcome::unknown_record, 0x0A, 0x1F}), "- Unknown record type 0A at 0000001F");
  EXPECT_EQ(outcome_message({Outcome::unknown_record, 0xFF, 0x123456789AB}), "- Unknown record type FF at 123456789AB");
}

TEST(OutcomeIsFailure, OnlyWhatTheToolCouldNotDo) {
  for (Outcome o : {Outcome::converted, Outcome::would_convert, Outcome::already_converted,
                    Outcome::incorrect_version, Outcome::not_screen_object, Outcome::unknown_record}) {
    EXPECT_FALSE(outcome_is_failure(o)) << outcome_message({o, 0, 0});
  }
  for (Outcome o : {Outcome::damaged, Outcome::read_error, Outcome::write_error, Outcome::open_error,
                    Outcome::stamp_not_restored}) {
    EXPECT_TRUE(outcome_is_failure(o)) << outcome_message({o, 0, 0});
  }
}

TEST(UpgradeScreenObject, ReportsFailedReadsAndWrites) {
  // comment, LNAMES, header record: two skips (each a read_block, a
  // position and a seek) before the header's length, position and read.
  Bytes file = ObjectBuilder()
                   .record_of_length(COMENT_RECORD_TYPE, 2)
                   .record_of_length(LNAMES_RECORD_TYPE, 3)
                   .screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'})
                   .bytes();
  struct Case {
    FaultyStream::Op op;
    int nth;
    Outcome outcome;
  };
  const Case cases[] = {
      {FaultyStream::read_byte_op, 1, Outcome::read_error},
      {FaultyStream::read_byte_op, 3, Outcome::read_error},
      {FaultyStream::read_block_op, 2, Outcome::read_error},
      {FaultyStream::read_block_op, 3, Outcome::read_error},
      {FaultyStream::read_block_op, 4, Outcome::read_error},
      {FaultyStream::position_op, 1, Outcome::read_error},
      {FaultyStream::position_op, 3, Outcome::read_error},
      {FaultyStream::seek_op, 2, Outcome::read_error},
      {FaultyStream::seek_op, 3, Outcome::write_error},
      {FaultyStream::write_block_op, 1, Outcome::write_error},
      {FaultyStream::flush_op, 1, Outcome::write_error},
  };
  for (const Case& c : cases) {
    FaultyStream stream(file, c.op, c.nth);
    WalkResult result = upgrade_screen_object(stream);
    EXPECT_TRUE(stream.failed()) << c.op << "#" << c.nth;
    EXPECT_EQ(result.outcome, c.outcome) << c.op << "#" << c.nth << ": " << outcome_message(result);
    // A failed write leaves the old bytes in place, put back where needed.
    EXPECT_EQ(stream.inner().bytes(), file) << c.op << "#" << c.nth;
  }
  FaultyStream unhurt(file, FaultyStream::flush_op, 2);
  EXPECT_EQ(upgrade_screen_object(unhurt).outcome, Outcome::converted);
}

}  // namespace
}  // namespace haldrix

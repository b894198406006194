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

// Checks the checksum, the header rewrite and the record walk against byte vectors held in memory.
// walk_cases() is a shared table: one test walks its rows for real, over a MemoryStream and again
// over a FaultyStream with no fault set, and another walks them as a dry run. upgraded() builds
// the bytes a conversion should leave, using the test helpers and not the code under test.
// FaultyStream wraps a MemoryStream and fails chosen reads or writes, so the last test can see
// what state a broken-off walk leaves behind.
TEST(HeaderChecksum, SumsToZeroModulo256) {
  std::uint8_t zeros[HEADER_SIZE] = {};
  EXPECT_EQ(header_checksum(zeros, HEADER_SIZE), 0x00);
  const std::uint8_t abc[] = {0x61, 0x62, 0x63};
  // 0x61 + 0x62 + 0x63 is 0x126; its low byte 0x26 needs 0xDA to reach 0x100.
  EXPECT_EQ(header_checksum(abc, 3), 0xDA);
  const std::uint8_t one[] = {0x01};
  EXPECT_EQ(header_checksum(one, 1), 0xFF);
}

// Sums many bytes a step where the processor can: every length and start,
// and bytes of every value, come to what the byte-by-byte sum does.
TEST(HeaderChecksum, EveryLengthAndStartSumsAsByteByByte) {
  Bytes bytes(1100);
  // 151 is odd, so 256 neighbouring bytes run through every byte value once before the pattern
  // repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  Bytes high(200, 0xFF);
  for (const Bytes* data : {&bytes, &high}) {
    for (std::size_t start : {0, 1, 7, 15}) {
      // Every size up to 130 is tried, then steps of 97: 227, 324 and so on to 1003. The 200 bytes
      // of 0xFF stop after 130, since 227 no longer fits.
      for (std::size_t size = 0; size + start <= data->size() && size <= 1024; size += size < 130 ? 1 : 97) {
        Bytes part(data->begin() + start, data->begin() + start + size);
        EXPECT_EQ(header_checksum(data->data() + start, size), testing::balancing_byte(part))
            << "size " << size << " from " << start;
      }
    }
  }
}

// The signature sits in bytes 14 and 15 with the low byte first: 0x98 then 0xBA reads as 0xBA98,
// and the swapped pair must not match.
TEST(ScreenObjectHeader, ReadsSignatureLittleEndian) {
  ScreenObjectHeader header;
  header.bytes[14] = 0x98;
  header.bytes[15] = 0xBA;
  EXPECT_EQ(header.signature(), SCREEN_OBJECT_SIGNATURE);
  header.bytes[14] = 0xBA;
  header.bytes[15] = 0x98;
  EXPECT_NE(header.signature(), SCREEN_OBJECT_SIGNATURE);
}

// Compares the whole upgraded header with one built with revision 1 and the index, so a change to
// any other field fails too. Capital L gives 0 and capital T gives 1; the other values here,
// lowercase l and t among them, give 2.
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

    // The record bytes the walk plans to write hold the same header and checksum.
    std::uint8_t old_record[HEADER_RECORD_LENGTH] = {};
    std::uint8_t new_record[HEADER_RECORD_LENGTH] = {};
    // Only the header bytes are filled in and the old checksum byte stays 0, so the new checksum
    // has to be worked out from the new header and not adjusted from the old one.
    std::copy(before.begin(), before.end(), old_record);
    ASSERT_TRUE(upgraded_record(old_record, new_record)) << int(c.letter);
    EXPECT_EQ(Bytes(new_record, new_record + HEADER_SIZE), expected) << int(c.letter);
    EXPECT_EQ(new_record[HEADER_SIZE], checksum) << int(c.letter);
  }
}

// The file a walk leaves behind when it upgrades the header record that
// starts at `record_offset` in `file`: the old header record with
// revision 1, the letter code `index` and a balancing checksum byte.
Bytes upgraded(Bytes file, std::size_t record_offset, std::uint8_t index) {
  // The three bytes before the header are the record type and the two-byte length, which a
  // conversion leaves as they were; the checksum byte follows the header's last byte.
  Bytes header = testing::screen_header({SCREEN_OBJECT_SIGNATURE, 1, 1, index});
  std::copy(header.begin(), header.end(), file.begin() + record_offset + 3);
  file[record_offset + 3 + HEADER_SIZE] = testing::balancing_byte(header);
  return file;
}

// A stream that fails the chosen call of one kind of operation (none when
// `nth` is 0), or every call from it on. A failing write may first write
// all but the last of its bytes, as a full disk does. It holds nothing to
// peek at, so the walk takes every record one by one through it.
class FaultyStream : public Stream {
 public:
  enum Op { read_block_op, write_block_op };
  struct Fault {
    Op op = read_block_op;
    int nth = 0;
    bool and_later = false;  // every later call of that kind fails too
    bool partly = false;     // the failing write writes all but its last byte first
  };

  FaultyStream(Bytes bytes, Fault fault) : inner_(std::move(bytes)), fault_(fault) {}

  // position_ is the place the walk sees, and inner_ is moved there before each read. A failed
  // read reports 0 bytes and leaves position_ where it was.
  IoStatus read_block(std::uint8_t* d, std::size_t n, std::size_t* got) override {
    inner_.seek(position_);
    if (fail(read_block_op)) {
      *got = 0;
      return IoStatus::error;
    }
    IoStatus status = inner_.read_block(d, n, got);
    position_ = inner_.position();
    return status;
  }
  IoStatus write_block(const std::uint8_t* d, std::size_t n) override {
    inner_.seek(position_);
    if (fail(write_block_op)) {
      // Only the first failing write may leave bytes behind. If the write that puts the old block
      // back did so as well, it would restore the whole header, and the checksum byte was never
      // replaced, so the file would end up as it was with no half-written state to test.
      if (fault_.partly && n > 1 && !wrote_partly_) {
        wrote_partly_ = true;
        inner_.write_block(d, n - 1);
      }
      return IoStatus::error;
    }
    IoStatus status = inner_.write_block(d, n);
    position_ = inner_.position();
    return status;
  }

  // Tells a test that its fault was really reached, so a case can't pass because the walk made
  // fewer calls than planned.
  bool failed() const { return failed_; }
  const MemoryStream& inner() const { return inner_; }

 private:
  // Calls of the other kind return before the count moves, so a fault on write 1 hits the first
  // write however many reads came before. With nth 1, call 2 goes through unless and_later is set.
  bool fail(Op op) {
    if (op != fault_.op || fault_.nth == 0) return false;
    ++calls_;
    if (calls_ != fault_.nth && !(fault_.and_later && calls_ > fault_.nth)) return false;
    failed_ = true;
    return true;
  }

  MemoryStream inner_;
  Fault fault_;
  int calls_ = 0;
  bool failed_ = false;
  bool wrote_partly_ = false;
};

struct WalkCase {
  const char* name;
  Bytes input;
  WalkResult expected;  // record type and offset are checked for unknown records only
  Bytes output;         // empty: the input, unchanged
};

WalkResult found(Outcome outcome) { return {outcome, 0, 0}; }
WalkResult unknown(std::uint8_t type, std::int64_t offset) { return {Outcome::unknown_record, type, offset}; }

// The rows also fix which check wins: a wrong signature is no screen object even at version 1.1,
// and the record length counts only for a header that would be rewritten, so length 102 is damaged
// at revision 0 yet already converted at revision 1.
std::vector<WalkCase> walk_cases() {
  const HeaderFields pre{SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'};
  const HeaderFields done{SCREEN_OBJECT_SIGNATURE, 1, 1, 1};
  Bytes pre_t = ObjectBuilder().screen_header_record(pre).module_end().bytes();
  // A record takes 3 bytes for type and length plus its stated length, so the header record behind
  // a comment of length 5 starts at 8, and behind one of length 0 at 3.
  Bytes after_comment = ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 5).screen_header_record(pre).bytes();
  Bytes after_empty = ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 0).screen_header_record(pre).bytes();
  // Five records with 3 bytes of type and length each, and 3 + 4 + 5 + 6 + 700 bytes of content,
  // put the header record at 15 + 718 = 733.
  Bytes after_all_skipped = ObjectBuilder()
                                .record_of_length(COMENT_RECORD_TYPE, 3)
                                .record_of_length(PUBDEF_RECORD_TYPE, 4)
                                .record_of_length(LNAMES_RECORD_TYPE, 5)
                                .record_of_length(SEGDEF_RECORD_TYPE, 6)
                                .record_of_length(LEDATA_RECORD_TYPE, 700)
                                .screen_header_record(pre)
                                .text("records behind the header are never read")
                                .bytes();
  // The rows that cut this record count its 3 bytes of type and length first: 3 + 14 bytes stop
  // just before the signature, 3 + 16 just after it. With the signature missing or halved the file
  // is no screen object; with it complete, the lack of the rest makes it damaged.
  Bytes whole = ObjectBuilder().screen_header_record(pre).bytes();
  const Outcome converted = Outcome::converted;
  const Outcome not_screen_object = Outcome::not_screen_object;
  const Outcome damaged = Outcome::damaged;
  const Outcome incorrect_version = Outcome::incorrect_version;

  // Unknown records are reported by the offset of their type byte: behind an LNAMES record of 15
  // that is 3 + 15 = 18, or 0x12. A file that ends where a type or length is due is not a read
  // error.
  std::vector<WalkCase> cases = {
      {"pre-1.02 T at offset 0", pre_t, found(converted), upgraded(pre_t, 0, 1)},
      {"already converted", ObjectBuilder().screen_header_record(done).bytes(), found(Outcome::already_converted), {}},
      {"version 1 revision 2", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 2, 'L'}).bytes(), found(incorrect_version), {}},
      {"version 0 revision 0", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 0, 0, 'L'}).bytes(), found(incorrect_version), {}},
      {"version 2 revision 1", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 2, 1, 'L'}).bytes(), found(incorrect_version), {}},
      {"signature bytes swapped", ObjectBuilder().screen_header_record({0x98BA, 1, 0, 'L'}).bytes(), found(not_screen_object), {}},
      {"signature wrong, version 1.1", ObjectBuilder().screen_header_record({0x1234, 1, 1, 'L'}).bytes(), found(not_screen_object), {}},
      {"comment of length 5 first", after_comment, found(converted), upgraded(after_comment, 8, 1)},
      {"comment of length 0 first", after_empty, found(converted), upgraded(after_empty, 3, 1)},
      {"every skipped type, then the header", after_all_skipped, found(converted), upgraded(after_all_skipped, 3 * 5 + 3 + 4 + 5 + 6 + 700, 1)},
      {"unknown type 82 first", Bytes{0x82, 0x01, 0x00, 0x00}, unknown(0x82, 0), {}},
      {"unknown type 8C after LNAMES of 15", ObjectBuilder().record_of_length(LNAMES_RECORD_TYPE, 15).raw({0x8C}).bytes(), unknown(0x8C, 0x12), {}},
      {"unknown type as the last byte", ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 1).raw({0x41}).bytes(), unknown(0x41, 4), {}},
      {"text file", ObjectBuilder().text("A text file\n").bytes(), unknown(0x41, 0), {}},
      {"ordinary object module", testing::sample_object_module(), found(not_screen_object), {}},
      {"module name run into a screen-like signature is still read from the file",
       ObjectBuilder().module_name_record("x").raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x98, 0xBA, 1, 0}).bytes(), found(damaged), {}},
      // A MODEND before any header: nothing was converted.
      {"MODEND first", ObjectBuilder().module_end().screen_header_record(pre).bytes(), found(not_screen_object), {}},
      // The end of the file where a record type is due.
      {"empty file", Bytes{}, found(not_screen_object), {}},
      {"skip ends exactly at the end", ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 4).bytes(), found(not_screen_object), {}},
      {"skip runs past the end", ObjectBuilder().record_of_length(COMENT_RECORD_TYPE, 4).cut_to(5).bytes(), found(not_screen_object), {}},
      {"end inside a length field", Bytes{COMENT_RECORD_TYPE, 0x05}, found(not_screen_object), {}},
      {"end after the header type", Bytes{HEADER_RECORD_TYPE}, found(not_screen_object), {}},
      {"end inside the header length", Bytes{HEADER_RECORD_TYPE, 0x65}, found(not_screen_object), {}},
      // Only bytes the file holds are looked at.
      {"header ends before the signature", Bytes(whole.begin(), whole.begin() + 3 + 14), found(not_screen_object), {}},
      {"header ends inside the signature", Bytes(whole.begin(), whole.begin() + 3 + 15), found(not_screen_object), {}},
      {"header ends right after the signature", Bytes(whole.begin(), whole.begin() + 3 + 16), found(damaged), {}},
      {"header cut to 50 bytes", Bytes(whole.begin(), whole.begin() + 3 + 50), found(damaged), {}},
      {"header without its checksum byte", Bytes(whole.begin(), whole.begin() + 3 + 100), found(damaged), {}},
      {"converted header cut short", ObjectBuilder().screen_header_record(done).cut_to(60).bytes(), found(damaged), {}},
      // The header record's length field.
      {"pre-1.02 header of length 102", ObjectBuilder().screen_header_record(pre, 102).raw({0}).bytes(), found(damaged), {}},
      {"pre-1.02 header of length 100", ObjectBuilder().screen_header_record(pre, 100).bytes(), found(damaged), {}},
      {"converted header of length 102", ObjectBuilder().screen_header_record(done, 102).bytes(), found(Outcome::already_converted), {}},
      {"incorrect version of length 7", ObjectBuilder().screen_header_record({SCREEN_OBJECT_SIGNATURE, 3, 0, 'L'}, 7).bytes(), found(incorrect_version), {}},
  };
  struct Letter {
    std::uint8_t before;
    std::uint8_t index;
  };
  for (Letter letter : {Letter{'L', 0}, Letter{'l', 2}, Letter{0, 2}, Letter{2, 2}, Letter{'X', 2}}) {
    Bytes file = testing::sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, letter.before});
    cases.push_back({"letter code", file, found(converted), upgraded(file, 20, letter.index)});
  }
  return cases;
}

// The count of bytes written matters beside the bytes: a walk that rewrote a header with the
// values it already had would leave equal bytes, but not a count of 0.
void expect_walk(const WalkCase& c, const WalkResult& result, const MemoryStream& stream, const char* how) {
  EXPECT_EQ(result.outcome, c.expected.outcome) << c.name << how;
  if (c.expected.outcome == Outcome::unknown_record) {
    EXPECT_EQ(result.record_type, c.expected.record_type) << c.name << how;
    EXPECT_EQ(result.record_offset, c.expected.record_offset) << c.name << how;
  }
  const Bytes& expected = c.output.empty() ? c.input : c.output;
  EXPECT_EQ(stream.bytes(), expected) << c.name << how;
  EXPECT_EQ(stream.bytes_written(), c.output.empty() ? 0 : HEADER_SIZE + 1) << c.name << how;
}

TEST(UpgradeScreenObject, WalksClassifiesAndRewrites) {
  for (const WalkCase& c : walk_cases()) {
    MemoryStream stream(c.input);
    expect_walk(c, upgrade_screen_object(stream), stream, " (records passed over in memory)");
    // Starts from the original input again and not from what the first walk left, or the rows for
    // a conversion would come out as already converted.
    FaultyStream one_by_one(c.input, {});
    expect_walk(c, upgrade_screen_object(one_by_one), one_by_one.inner(), " (records one by one)");
  }
}

TEST(UpgradeScreenObject, DryRunClassifiesAlikeAndWritesNothing) {
  for (const WalkCase& c : walk_cases()) {
    MemoryStream stream(c.input);
    WalkResult result = upgrade_screen_object(stream, WalkMode::dry_run);
    // A dry run has its own outcome for a header it would rewrite; the other outcomes are the same
    // as for a real walk.
    Outcome expected = c.expected.outcome == Outcome::converted ? Outcome::would_convert : c.expected.outcome;
    EXPECT_EQ(result.outcome, expected) << c.name;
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

TEST(UpgradeScreenObject, FailedReadsAndWritesLeaveTheFileWhole) {
  // comment, LNAMES, header record: the walk reads three record starts,
  // then the header, then writes the new header in one block.
  Bytes file = ObjectBuilder()
                   .record_of_length(COMENT_RECORD_TYPE, 2)
                   .record_of_length(LNAMES_RECORD_TYPE, 3)
                   .screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'})
                   .bytes();
  // The header record starts at (3 + 2) + (3 + 3) = 11, and the letter L becomes index 0. A write
  // that stops one byte short gets the whole header down but not the checksum byte behind it,
  // which is the state mix holds.
  Bytes mix = upgraded(file, 11, 0);
  mix[11 + 3 + HEADER_SIZE] = file[11 + 3 + HEADER_SIZE];  // the new header, the old checksum byte
  using Fault = FaultyStream::Fault;
  struct Case {
    Fault fault;
    Outcome outcome;
    Bytes left;  // empty: the file as it was
  };
  // The last two rows get the same error from both writes and differ only in the bytes left
  // behind, so the walk can't tell write_error from half_written by the write results alone.
  const Case cases[] = {
      {{FaultyStream::read_block_op, 1}, Outcome::read_error, {}},
      {{FaultyStream::read_block_op, 2}, Outcome::read_error, {}},
      {{FaultyStream::read_block_op, 3}, Outcome::read_error, {}},
      {{FaultyStream::read_block_op, 4}, Outcome::read_error, {}},
      // The write fails: the old bytes go back over whatever it wrote.
      {{FaultyStream::write_block_op, 1}, Outcome::write_error, {}},
      {{FaultyStream::write_block_op, 1, false, true}, Outcome::write_error, {}},
      // Putting them back fails too: the file is whole only if the first write wrote nothing.
      {{FaultyStream::write_block_op, 1, true}, Outcome::write_error, {}},
      {{FaultyStream::write_block_op, 1, true, true}, Outcome::half_written, mix},
  };
  for (const Case& c : cases) {
    FaultyStream stream(file, c.fault);
    WalkResult result = upgrade_screen_object(stream);
    std::string what = std::to_string(c.fault.op) + "#" + std::to_string(c.fault.nth);
    EXPECT_TRUE(stream.failed()) << what;
    EXPECT_EQ(result.outcome, c.outcome) << what;
    EXPECT_EQ(stream.inner().bytes(), c.left.empty() ? file : c.left) << what;
  }
  // Fails the second write only. The conversion still succeeds, which shows that a walk without
  // trouble writes once.
  FaultyStream unhurt(file, {FaultyStream::write_block_op, 2});
  EXPECT_EQ(upgrade_screen_object(unhurt).outcome, Outcome::converted);
}

}  // namespace
}  // namespace haldrix

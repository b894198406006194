// The digest of a file's bytes outside its 101 header bytes, as a journal records it.
#include "cli/rest_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "screen_object/file_stream.h"
#include "screen_object/memory_stream.h"
#include "screen_object/screen_object.h"

namespace haldrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A negative `size` stands for the whole of `bytes`; any other value is passed on as given, so a
// test can stop the digest short of the end. A failed digest is reported here, and the caller
// still gets a value to compare.
std::uint64_t digest_of(Bytes bytes, std::int64_t offset, std::int64_t size = -1) {
  MemoryStream stream(bytes);
  std::uint64_t digest = 0;
  EXPECT_TRUE(rest_digest(stream, size < 0 ? static_cast<std::int64_t>(bytes.size()) : size, offset, &digest));
  return digest;
}

// A file in memory read by position, a few bytes a read, that can fail.
class SmallReads final : public PositionalFile {
 public:
  explicit SmallReads(Bytes bytes, std::size_t most = 7) : bytes_(std::move(bytes)), most_(most) {}
  std::int64_t read_at(std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    // Counted before the failure and end checks, so calls that give no bytes count too.
    ++reads;
    if (fail) return -1;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge count for
    // an offset past the end.
    if (offset >= static_cast<std::int64_t>(bytes_.size())) return 0;
    // Short reads are deliberate: with 300 bytes, a request for 64 at offset 296 gives min(64, 4,
    // 7) = 4, and at offset 0 gives 7.
    std::size_t count = std::min({size, bytes_.size() - static_cast<std::size_t>(offset), most_});
    std::memcpy(data, bytes_.data() + offset, count);
    return static_cast<std::int64_t>(count);
  }
  bool write_at(const std::uint8_t*, std::size_t, std::int64_t) override { return false; }
  bool fail = false;
  int reads = 0;

 private:
  Bytes bytes_;
  std::size_t most_;
};

TEST(RestDigest, IsTheFnv1aHashOfTheBytesOutsideTheHeader) {
  // The published FNV-1a values: nothing at all, "a", "foobar".
  const std::string header(HEADER_RECORD_LENGTH, 'Z');
  EXPECT_EQ(digest_of(bytes_of(header), 0), 0xcbf29ce484222325u);
  EXPECT_EQ(digest_of(bytes_of("a" + header), 1), 0xaf63dc4c8601ec8cu);
  // 3 + 101 + 3 = 107 bytes; the hash must run on from "foo" to "bar" as if the header between
  // them were not there.
  const Bytes foobar = bytes_of("foo" + header + "bar");
  EXPECT_EQ(digest_of(foobar, 3), 0x85944171f73967e8u);
  // Only the first `size` bytes count.
  const Bytes longer = bytes_of("foo" + header + "bar!");
  EXPECT_EQ(digest_of(longer, 3, static_cast<std::int64_t>(foobar.size())), 0x85944171f73967e8u);
}

TEST(RestDigest, TellsEveryByteButTheHeaders) {
  Bytes file(600);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  const std::int64_t offset = 23;
  const std::uint64_t digest = digest_of(file, offset);
  for (std::size_t i = 0; i < file.size(); ++i) {
    Bytes changed = file;
    // One flipped bit cannot collide: each FNV-1a step maps different states to different states,
    // so the equality below holds exactly for bytes 23 to 123.
    changed[i] ^= 0x01;
    bool in_header = i >= offset && i < offset + HEADER_RECORD_LENGTH;
    EXPECT_EQ(digest_of(changed, offset) == digest, in_header) << "byte " << i;
  }
  // Two bytes swapped are another file too.
  Bytes swapped = file;
  // Both lie past the header and differ: 200 * 7 and 201 * 7 leave 120 and 127 in a byte.
  std::swap(swapped[200], swapped[201]);
  EXPECT_NE(digest_of(swapped, offset), digest);
}

TEST(RestDigest, ReadsThroughAFileStreamAsFromMemory) {
  Bytes file(5000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::int64_t size = static_cast<std::int64_t>(file.size());
  // The 16-byte buffer cannot hold the header whole, and takes at least three reads of 7 bytes to
  // fill.
  for (std::size_t block : {std::size_t{16}, std::size_t{1000}, FileStream::BLOCK_SIZE}) {
    SCOPED_TRACE(block);
    SmallReads positional(file);
    std::vector<std::uint8_t> buffer(block);
    FileStream stream(positional, size, buffer);
    std::uint64_t digest = 0;
    ASSERT_TRUE(rest_digest(stream, size, 1234, &digest));
    EXPECT_EQ(digest, digest_of(file, 1234));
  }
  // What the stream holds already is not read again.
  SmallReads positional(file, file.size());
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  FileStream stream(positional, size, buffer);
  std::uint8_t first = 0;
  ASSERT_EQ(stream.read_byte(&first), IoStatus::ok);
  int reads = positional.reads;
  std::uint64_t digest = 0;
  ASSERT_TRUE(rest_digest(stream, size, 10, &digest));
  // Holds only if the single read_byte() brought in all 5000 bytes, hence the uncapped reads and
  // the full-size buffer.
  EXPECT_EQ(positional.reads, reads);
}

TEST(RestDigest, FailsWhereTheBytesCannotAllBeRead) {
  Bytes file(300, 0x11);
  // A marker: both failures below must leave it as it is.
  std::uint64_t digest = 7;
  MemoryStream shorter(file);
  // One byte more than the stream has.
  EXPECT_FALSE(rest_digest(shorter, 301, 23, &digest));
  SmallReads failing(file);
  failing.fail = true;
  std::vector<std::uint8_t> buffer(64);
  FileStream stream(failing, 300, buffer);
  EXPECT_FALSE(rest_digest(stream, 300, 23, &digest));
  EXPECT_EQ(digest, 7u);
}

}  // namespace
}  // namespace haldrix

// The buffered file stream, on real files.
#include "screen_object/file_stream.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "screen_object/memory_stream.h"
#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::ObjectBuilder;

// The values are bits: READ_WRITE, 3, contains both READ, 1, and WRITE, 2. On Windows OpenFile
// masks out each bit to build the access rights, elsewhere it compares for equality, so a new
// value would have to fit both ways.
enum Access { READ = 1, WRITE = 2, READ_WRITE = 3 };

// An open file that closes itself.
struct OpenFile {
#ifdef _WIN32
  // OPEN_EXISTING creates nothing, so the test has to write the file first. Sharing for reading
  // and writing lets it read the file back by path while this handle is open.
  explicit OpenFile(const testing::fs::path& path, Access access = READ_WRITE)
      : fd(::CreateFileW(path.c_str(), (access & READ ? GENERIC_READ : 0) | (access & WRITE ? GENERIC_WRITE : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenFile() {
    if (ok()) ::CloseHandle(fd);
  }
  bool ok() const { return fd != INVALID_HANDLE_VALUE; }
#else
  explicit OpenFile(const testing::fs::path& path, Access access = READ_WRITE)
      : fd(::open(path.c_str(), access == READ_WRITE ? O_RDWR : access == READ ? O_RDONLY : O_WRONLY)) {}
  ~OpenFile() {
    if (ok()) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
#endif
  // Order matters: members are initialised as declared, and io is built from fd.
  NativeFile fd;
  SystemFile io{fd};
};

// Plain i * 7 would repeat every 256 bytes; adding i / 251 shifts the pattern by one every 251
// bytes. Byte 0 is 0, byte 256 is 1792 + 1 = 1793, which cut to eight bits is 1, so a read that is
// 256 bytes off shows.
Bytes counting_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(FileStream, ReadsAcrossBlocksAndSeeksAnywhere) {
  testing::TempDir dir;
  const std::size_t size = FileStream::BLOCK_SIZE * 2 + 123;
  Bytes content = counting_bytes(size);
  testing::write_file(dir / "f", content);
  OpenFile file(dir / "f");
  ASSERT_TRUE(file.ok());

  // The same results are expected whether the hint is the true size, -1, or 1000 bytes too large,
  // so the stream may not take the end of the file from the hint.
  for (std::int64_t hint : {static_cast<std::int64_t>(size), std::int64_t{-1}, static_cast<std::int64_t>(size + 1000)}) {
    std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
    FileStream stream(file.io, hint, buffer);
    // A block that straddles the first buffer's end.
    Bytes got(300);
    std::size_t count = 0;
    stream.seek(FileStream::BLOCK_SIZE - 100);
    ASSERT_EQ(stream.read_block(got.data(), got.size(), &count), IoStatus::ok);
    EXPECT_EQ(count, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + FileStream::BLOCK_SIZE - 100));
    // The 300 bytes are 100 up to the boundary and 200 beyond it. The position must count the
    // bytes handed out, not those fetched into the buffer.
    EXPECT_EQ(stream.position(), static_cast<std::int64_t>(FileStream::BLOCK_SIZE + 200));

    // Back to the start, then a byte at a time.
    stream.seek(1);
    std::uint8_t byte = 0;
    ASSERT_EQ(stream.read_byte(&byte), IoStatus::ok);
    EXPECT_EQ(byte, content[1]);

    // A read that runs into the end, then one past it.
    stream.seek(static_cast<std::int64_t>(size) - 10);
    // Ten bytes are left and 300 are asked for: the status says end_of_file, yet the ten bytes are
    // delivered and counted, so a caller has to look at count as well.
    EXPECT_EQ(stream.read_block(got.data(), got.size(), &count), IoStatus::end_of_file);
    EXPECT_EQ(count, 10u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, content.end() - 10));
    stream.seek(static_cast<std::int64_t>(size) + 5000);
    EXPECT_EQ(stream.read_byte(&byte), IoStatus::end_of_file);
  }
}

TEST(FileStream, WritesReachTheFileAndTheBufferAlike) {
  testing::TempDir dir;
  Bytes content = counting_bytes(1000);
  testing::write_file(dir / "f", content);
  OpenFile file(dir / "f");
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  FileStream stream(file.io, 1000, buffer);
  std::uint8_t byte = 0;
  ASSERT_EQ(stream.read_byte(&byte), IoStatus::ok);  // fills the buffer
  stream.seek(10);
  const std::uint8_t patch[] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(stream.write_block(patch, 3), IoStatus::ok);
  ASSERT_EQ(stream.write_byte(0xDD), IoStatus::ok);
  Bytes expected = content;
  expected[10] = 0xAA;
  expected[11] = 0xBB;
  expected[12] = 0xCC;
  expected[13] = 0xDD;
  // The file is read by path while the stream is still open, so a write must have reached it on
  // return, without a flush or a close.
  EXPECT_EQ(testing::read_file(dir / "f"), expected);

  stream.seek(9);
  std::uint8_t back[6];
  std::size_t count = 0;
  ASSERT_EQ(stream.read_block(back, 6, &count), IoStatus::ok);
  EXPECT_EQ(Bytes(back, back + 6), (Bytes{content[9], 0xAA, 0xBB, 0xCC, 0xDD, content[14]}));
}

TEST(FileStream, WritesAreNeverReadBackStale) {
  // The write lies outside the read buffer, so the read that follows
  // fetches it from the file.
  testing::TempDir dir;
  Bytes content = counting_bytes(40);
  testing::write_file(dir / "f", content);
  OpenFile file(dir / "f");
  // Four bytes keep the write at 20 clear of the buffered range; a large buffer would hold the
  // whole file and turn this into the case tested above.
  std::vector<std::uint8_t> buffer(4);
  FileStream stream(file.io, 40, buffer);
  std::uint8_t byte = 0;
  ASSERT_EQ(stream.read_byte(&byte), IoStatus::ok);  // the buffer holds bytes 0 to 3
  stream.seek(20);
  const std::uint8_t patch[] = {0xAA, 0xBB};
  ASSERT_EQ(stream.write_block(patch, 2), IoStatus::ok);
  stream.seek(19);
  std::uint8_t back[4];
  std::size_t count = 0;
  ASSERT_EQ(stream.read_block(back, 4, &count), IoStatus::ok);
  EXPECT_EQ(Bytes(back, back + 4), (Bytes{content[19], 0xAA, 0xBB, content[22]}));
}

// Each handle lacks one of the two rights, so the system refuses the call, and the stream has to
// report that as error, not as end_of_file.
TEST(FileStream, ReportsFailedReadsAndWrites) {
  testing::TempDir dir;
  testing::write_file(dir / "f", counting_bytes(10));
  {
    OpenFile writer(dir / "f", WRITE);  // reads fail
    ASSERT_TRUE(writer.ok());
    std::vector<std::uint8_t> buffer(16);
    FileStream writer_only(writer.io, -1, buffer);
    std::uint8_t byte = 0;
    EXPECT_EQ(writer_only.read_byte(&byte), IoStatus::error);
  }
  {
    OpenFile reader(dir / "f", READ);  // writes fail
    ASSERT_TRUE(reader.ok());
    std::vector<std::uint8_t> buffer(16);
    FileStream reader_only(reader.io, 10, buffer);
    EXPECT_EQ(reader_only.write_byte(1), IoStatus::error);
  }
  EXPECT_EQ(testing::read_file(dir / "f"), counting_bytes(10));
}

TEST(FileStream, UpgradeRewritesExactlyTheHeaderAndItsChecksum) {
  // A header record far behind a chain of small records that crosses
  // several buffer boundaries.
  ObjectBuilder builder;
  // Each length follows from the bytes so far, 0 to 60, so the record starts fall at shifting
  // places against the buffer edges.
  while (builder.bytes().size() < 3 * FileStream::BLOCK_SIZE + 17) {
    builder.record_of_length(LEDATA_RECORD_TYPE, static_cast<std::uint16_t>(builder.bytes().size() % 61));
  }
  std::size_t header_record = builder.bytes().size();
  Bytes before = builder.screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'})
                     .record_of_length(LEDATA_RECORD_TYPE, 3000)
                     .module_end()
                     .bytes();
  testing::TempDir dir;
  testing::write_file(dir / "big.obj", before);
  {
    OpenFile file(dir / "big.obj");
    std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
    FileStream stream(file.io, static_cast<std::int64_t>(before.size()), buffer);
    EXPECT_EQ(upgrade_screen_object(stream).outcome, Outcome::converted);
  }
  Bytes after = testing::read_file(dir / "big.obj");
  ASSERT_EQ(after.size(), before.size());
  // A record opens with a type byte and a two-byte length, so the header proper begins 3 bytes in.
  std::size_t first = header_record + 3;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Spared from the comparison are the HEADER_SIZE bytes of the header and the one after them,
    // the checksum; hence > and not >=.
    if (i < first || i > first + HEADER_SIZE) {
      ASSERT_EQ(after[i], before[i]) << "offset " << i;
    }
  }
  EXPECT_EQ(after[first + REVISION_OFFSET], 1);
  EXPECT_EQ(after[first + LETTER_CODE_OFFSET], 1);
  EXPECT_EQ(header_checksum(after.data() + first, HEADER_SIZE), after[first + HEADER_SIZE]);
  {
    OpenFile file(dir / "big.obj");
    std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
    FileStream stream(file.io, static_cast<std::int64_t>(after.size()), buffer);
    EXPECT_EQ(upgrade_screen_object(stream).outcome, Outcome::already_converted);
  }
  EXPECT_EQ(testing::read_file(dir / "big.obj"), after);
}

TEST(FileStream, SmallBuffersWalkAsMemoryDoes) {
  // Records of every skipped kind and size straddle the buffer's edges.
  ObjectBuilder chain;
  for (std::uint16_t i = 0; i < 40; ++i) chain.record_of_length(i % 2 ? COMENT_RECORD_TYPE : LEDATA_RECORD_TYPE, i % 9);
  const Bytes prefix = chain.bytes();
  // In order: a header to upgrade, one already upgraded with no module end, bytes that start no
  // known record, a header record cut short, and a chain that lacks its last two bytes.
  const Bytes files[] = {
      ObjectBuilder(chain).screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'}).module_end().bytes(),
      ObjectBuilder(chain).screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 1, 1}).bytes(),
      ObjectBuilder(chain).raw({0x41, 0x42}).bytes(),
      ObjectBuilder(chain).screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'}).cut_to(prefix.size() + 60).bytes(),
      ObjectBuilder(chain).cut_to(prefix.size() - 2).bytes(),
  };
  testing::TempDir dir;
  for (const Bytes& content : files) {
    // The walk over memory supplies the expected result and, through memory.bytes(), the expected
    // file, whether it was rewritten or not.
    MemoryStream memory(content);
    WalkResult expected = upgrade_screen_object(memory);
    // One and two bytes are less than the three that open a record, so even its type and length
    // need several fills.
    for (std::size_t block : {1, 2, 3, 5, 8, 13, 64, 101, 4096}) {
      for (std::int64_t hint : {static_cast<std::int64_t>(content.size()), std::int64_t{-1}}) {
        testing::write_file(dir / "f", content);
        WalkResult got;
        {
          OpenFile file(dir / "f");
          // A buffer left holding another file's bytes, as in a run over many files.
          std::vector<std::uint8_t> buffer(block, 0x80);
          FileStream stream(file.io, hint, buffer);
          got = upgrade_screen_object(stream);
        }
        EXPECT_EQ(got.outcome, expected.outcome) << "block " << block;
        EXPECT_EQ(got.record_type, expected.record_type) << "block " << block;
        EXPECT_EQ(got.record_offset, expected.record_offset) << "block " << block;
        EXPECT_EQ(testing::read_file(dir / "f"), memory.bytes()) << "block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace haldrix

// Fuzzes the record walk and the upgrade over in-memory files.
//
// For every input: no crash, no undefined behaviour, no leak; the length
// never changes; nothing is written unless the header is upgraded, and then
// only the 101 bytes after the header record's length field, which now sum
// to 0 and walk as an already converted header. A dry run agrees, and so
// does the walk through the buffered file stream over the same bytes in a
// real (memory-backed) file, with a read buffer of 1 to 64 bytes so that
// records straddle its edges.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "screen_object/file_stream.h"
#include "screen_object/memory_stream.h"
#include "screen_object/screen_object.h"

namespace {

using haldrix::Outcome;

void check(bool condition) {
  if (!condition) std::abort();
}

// The walk through a FileStream over a file holding `input`; `after` gets the file's bytes.
haldrix::WalkResult walk_file(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>* after) {
  int fd = memfd_create("haldrix-fuzz", MFD_CLOEXEC);
  check(fd >= 0);
  check(input.empty() || haldrix::write_file_at(fd, input.data(), input.size(), 0));
  std::size_t block = 1 + (input.empty() ? 0 : input.back() % 64);
  std::int64_t hint = input.size() % 2 ? static_cast<std::int64_t>(input.size()) : -1;
  haldrix::WalkResult result;
  {
    // A buffer that still holds bytes of another file, as in a run over many.
    std::vector<std::uint8_t> buffer(block, input.empty() ? 0 : input.front());
    haldrix::SystemFile file(fd);
    haldrix::FileStream stream(file, hint, buffer);
    result = haldrix::upgrade_screen_object(stream);
  }
  after->assign(input.size() + 1, 0);
  std::int64_t count = haldrix::read_file_at(fd, after->data(), after->size(), 0);
  check(count >= 0);
  after->resize(static_cast<std::size_t>(count));
  close(fd);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  haldrix::MemoryStream stream(input);
  haldrix::WalkResult result = haldrix::upgrade_screen_object(stream);
  const std::vector<std::uint8_t>& output = stream.bytes();
  check(output.size() == input.size());
  // The walk alone writes nothing, and plans exactly the bytes the upgrade writes.
  haldrix::MemoryStream planned(input);
  haldrix::RecordBytes bytes;
  haldrix::WalkResult found = haldrix::find_screen_header(planned, &bytes);
  check(planned.bytes_written() == 0);
  check(found.outcome == (result.outcome == Outcome::converted ? Outcome::would_convert : result.outcome));
  if (result.outcome == Outcome::converted) {
    std::size_t at = static_cast<std::size_t>(bytes.offset);
    check(std::equal(bytes.old_bytes, bytes.old_bytes + haldrix::HEADER_RECORD_LENGTH,
                     input.begin() + static_cast<std::ptrdiff_t>(at)));
    check(std::equal(bytes.new_bytes, bytes.new_bytes + haldrix::HEADER_RECORD_LENGTH,
                     output.begin() + static_cast<std::ptrdiff_t>(at)));
    // The upgrade of the old bytes is the new ones, as an undo checks.
    std::uint8_t again[haldrix::HEADER_RECORD_LENGTH];
    check(haldrix::upgraded_record(bytes.old_bytes, again) &&
          std::equal(again, again + haldrix::HEADER_RECORD_LENGTH, bytes.new_bytes));
  }

  std::vector<std::uint8_t> file_bytes;
  haldrix::WalkResult through_file = walk_file(input, &file_bytes);
  check(through_file.outcome == result.outcome && through_file.record_type == result.record_type &&
        through_file.record_offset == result.record_offset);
  check(file_bytes == output);

  haldrix::MemoryStream dry(input);
  haldrix::WalkResult checked = haldrix::upgrade_screen_object(dry, haldrix::WalkMode::dry_run);
  check(dry.bytes_written() == 0);
  check(checked.outcome == (result.outcome == Outcome::converted ? Outcome::would_convert : result.outcome));

  if (result.outcome != Outcome::converted) {
    check(stream.bytes_written() == 0 && output == input);
    return 0;
  }
  std::size_t record = static_cast<std::size_t>(result.record_offset);
  check(record + 3 + haldrix::HEADER_RECORD_LENGTH <= input.size());
  check(input[record] == haldrix::HEADER_RECORD_TYPE && input[record + 1] == 101 && input[record + 2] == 0);
  std::size_t first = record + 3;
  unsigned sum = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    bool inside = i >= first && i < first + haldrix::HEADER_RECORD_LENGTH;
    if (!inside) check(output[i] == input[i]);
    if (inside) sum += output[i];
  }
  check(sum % 256 == 0);

  haldrix::MemoryStream again(output);
  check(haldrix::upgrade_screen_object(again).outcome == Outcome::already_converted);
  check(again.bytes_written() == 0);
  return 0;
}

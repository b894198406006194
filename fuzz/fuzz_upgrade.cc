// Fuzzes the record walk and the upgrade over in-memory files.
//
// For every input: no crash, no undefined behaviour, no leak; the length
// never changes; nothing is written unless the header is upgraded, and then
// only the 101 bytes after the header record's length field, which now sum
// to 0 and walk as an already converted header. A dry run agrees.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "screen_object/memory_stream.h"
#include "screen_object/screen_object.h"

namespace {

using haldrix::Outcome;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  haldrix::MemoryStream stream(input);
  haldrix::WalkResult result = haldrix::upgrade_screen_object(stream);
  const std::vector<std::uint8_t>& output = stream.bytes();
  check(output.size() == input.size());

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

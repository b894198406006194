// Upgrades a pre-1.02 Screen Object held in memory through the installed
// library, and checks the result: the program a user of the CMake package
// would write first. It does the same through the consumer's shared
// library, which holds the static library in itself.
#include <haldrix/file_stream.h>
#include <haldrix/memory_stream.h>
#include <haldrix/screen_object.h>
#include <haldrix/stream.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "upgrader.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++failures;
}

// 0 minus the sum of bytes[from, to), modulo 256: the byte that balances them.
std::uint8_t balance(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  unsigned sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(0x100 - sum % 0x100);
}

// A header record (THEADR, type 0x80) of length 101: a pre-1.02 screen
// header of 100 bytes (signature 0x98 0xBA at 14, version 1 at 16,
// revision 0 at 17, letter 'T' at 70) and its checksum byte.
std::vector<std::uint8_t> pre_102_screen_object() {
  std::vector<std::uint8_t> bytes = {0x80, 101, 0};
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  const std::size_t header = 3;
  bytes[header + 14] = 0x98;
  bytes[header + 15] = 0xBA;
  bytes[header + 16] = 1;
  bytes[header + 17] = 0;
  bytes[header + 70] = 'T';
  bytes.push_back(balance(bytes, header, header + 100));
  return bytes;
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> before = pre_102_screen_object();
  haldrix::MemoryStream stream(before);
  haldrix::WalkResult result = haldrix::upgrade_screen_object(stream);
  const std::vector<std::uint8_t>& after = stream.bytes();
  const std::size_t header = 3;

  check(result.outcome == haldrix::Outcome::converted, "the outcome is Outcome::converted");
  check(after.size() == before.size(), "the length is kept");
  check(after[header + 17] == 1, "the revision became 1");
  check(after[header + 16] == 1, "the version is still 1");
  check(after[header + 70] == 1, "the letter code 'T' became its index, 1");
  check(balance(after, header, header + 101) == 0, "the header and its new checksum byte sum to 0");
  bool rest_kept = after[0] == before[0] && after[1] == before[1] && after[2] == before[2];
  check(rest_kept, "the record's type and length are kept");

  haldrix::MemoryStream again(after);
  check(haldrix::upgrade_screen_object(again).outcome == haldrix::Outcome::already_converted,
        "a second walk finds it already converted");
  check(again.bytes() == after && again.bytes_written() == 0, "and writes nothing");

  haldrix::MemoryStream dry(before);
  check(haldrix::upgrade_screen_object(dry, haldrix::WalkMode::dry_run).outcome ==
            haldrix::Outcome::would_convert && dry.bytes() == before,
        "a dry run would convert it and writes nothing");

  std::vector<std::uint8_t> through_shared = before;
  check(consumer_upgrade(through_shared.data(), through_shared.size()) && through_shared == after,
        "the shared library that links the library converts it alike");

  std::printf("consumer: %s\n", failures == 0 ? "all checks passed" : "some checks failed");
  return failures == 0 ? 0 : 1;
}

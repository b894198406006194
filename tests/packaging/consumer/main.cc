// Upgrades a pre-1.02 Screen Object held in memory through the installed
// library, and checks the result: the program a user of the CMake package
// would write first. It upgrades one on disk by its path in one call, and
// does the same in memory through the consumer's shared library, which
// holds the static library in itself.
#include <haldrix/file_stream.h>
#include <haldrix/memory_stream.h>
#include <haldrix/screen_object.h>
#include <haldrix/stream.h>
#include <haldrix/upgrade_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The bytes of the file at `path`.
std::vector<std::uint8_t> read_all(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);
  }
  return bytes;
}

// The one call that upgrades a file on disk, keeping its last-write time.
void upgrade_on_disk(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
  char folder[] = "/tmp/haldrix-consumer-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return check(false, "a scratch folder");
  const std::string path = std::string(folder) + "/main.obj";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(before.data(), 1, before.size(), file);
  std::fclose(file);
  struct timespec old_times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), old_times, 0);

  haldrix::FileUpgradeResult dry = haldrix::upgrade_file(path.c_str(), haldrix::WalkMode::dry_run);
  check(dry.opened && dry.walk.outcome == haldrix::Outcome::would_convert && read_all(path) == before,
        "upgrade_file() in a dry run would convert the file and writes nothing");
  haldrix::FileUpgradeResult done = haldrix::upgrade_file(path.c_str());
  check(done.opened && done.walk.outcome == haldrix::Outcome::converted && done.time_kept,
        "upgrade_file() converts the file on disk");
  check(read_all(path) == after, "the file holds the upgraded bytes");
  struct stat st {};
  ::stat(path.c_str(), &st);
  check(st.st_mtim.tv_sec == 1000000000 && st.st_mtim.tv_nsec == 123456789, "the file keeps its last-write time");
  check(std::strcmp(haldrix::outcome_message(done.walk.outcome), "- Converted") == 0 &&
            std::strcmp(haldrix::outcome_id(haldrix::upgrade_file(path.c_str()).walk.outcome), "already_converted") == 0,
        "outcome_message() and outcome_id() name the outcomes as the tool does");
  haldrix::FileUpgradeResult missing = haldrix::upgrade_file((std::string(folder) + "/none.obj").c_str());
  check(!missing.opened && missing.system_error == ENOENT, "a missing file is not opened, and says why");
  std::remove(path.c_str());
  ::rmdir(folder);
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

  upgrade_on_disk(before, after);

  std::vector<std::uint8_t> through_shared = before;
  check(consumer_upgrade(through_shared.data(), through_shared.size()) && through_shared == after,
        "the shared library that links the library converts it alike");

  std::printf("consumer: %s\n", failures == 0 ? "all checks passed" : "some checks failed");
  return failures == 0 ? 0 : 1;
}

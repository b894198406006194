// Undo where a file's device and inode tell nothing after a remount, as on
// network and FUSE file systems: what then makes an entry's file the one the
// run converted, against a disk held in memory that numbers per mount.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/file_loop.h"
#include "cli/journal_reader.h"
#include "cli/journal_writer.h"
#include "cli/report_text.h"
#include "cli/undo.h"
#include "screen_object/file_stream.h"
#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::FakeFileSystem;
using Bytes = std::vector<std::uint8_t>;

using testing::PRE_L;
using testing::PRE_T;
using testing::DONE_L;
using testing::DONE_T;
const char JOURNAL[] = "/work/share.journal";
const FileTime A_TIME{1577880000, 0}, B_TIME{1577890000, 0};  // a share keeps whole seconds

std::string* report_text = nullptr;
bool write_report(std::string_view text) {
  *report_text += text;
  return true;
}
bool flush_report() { return true; }

// Converts share/*.obj with a journal, as the command does.
void run_with_journal(FakeFileSystem& disk) {
  std::string text;
  report_text = &text;
  TextPrinter printer(false);
  Report report(write_report, flush_report, printer);
  JournalWriter journal(disk);
  ASSERT_EQ(journal.open(JOURNAL), JournalWriter::Opened::ok) << journal.error();
  RunOptions options;
  options.journal = &journal;
  FileLoop loop(disk, options, report, PathStyle::posix);
  loop.process_pattern("share/*.obj");
  loop.finish();
  report.finish();
  EXPECT_EQ(text, "SHARE/A.OBJ - Converted\nSHARE/B.OBJ - Converted\n");
  report_text = nullptr;
}

// Takes every entry of the journal back, newest first: each file's path and what became of it.
std::vector<std::pair<std::string, FileResult>> undo_all(FakeFileSystem& disk) {
  JournalReader journal(disk, PathStyle::posix);
  std::string error;
  EXPECT_EQ(journal.open(JOURNAL, &error), JournalRead::ok) << error;
  std::vector<std::pair<std::string, FileResult>> results;
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  for (JournalItem item; journal.next(&item);) {
    results.emplace_back(item.entry.path, undo_upgrade(disk, item.entry, item.stamp, WalkMode::upgrade, buffer));
  }
  return results;
}

// A disk with two pre-1.02 files on it, converted by a journaled run.
void converted_share(FakeFileSystem& disk, bool per_mount) {
  if (per_mount) disk.number_per_mount();
  disk.file("share/a.obj", PRE_L, {.last_write = A_TIME});
  disk.file("share/b.obj", PRE_T, {.last_write = B_TIME});
  run_with_journal(disk);
  ASSERT_EQ(disk.bytes("share/a.obj"), DONE_L);
  ASSERT_EQ(disk.bytes("share/b.obj"), DONE_T);
}

TEST(UndoIdentity, AShareMountedAgainIsTakenBackExactly) {
  FakeFileSystem disk;
  converted_share(disk, true);
  const Bytes journal_bytes = disk.bytes(JOURNAL);
  const std::string journal(journal_bytes.begin(), journal_bytes.end());
  EXPECT_NE(journal.find(" identity=per-mount end\n"), std::string::npos) << journal;
  std::uint64_t a_inode = disk.inode("share/a.obj"), b_inode = disk.inode("share/b.obj");
  disk.remount(FakeFileSystem::DEVICE + 7);
  ASSERT_NE(disk.inode("share/a.obj"), a_inode);
  // The client numbers files in the order they are looked up: the two swap numbers.
  disk.file("share/a.obj", DONE_L, {.last_write = A_TIME, .inode = b_inode});
  disk.file("share/b.obj", DONE_T, {.last_write = B_TIME, .inode = a_inode});

  auto results = undo_all(disk);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [path, result] : results) EXPECT_EQ(result.outcome, FileOutcome::restored) << path << result.reason;
  EXPECT_EQ(disk.bytes("share/a.obj"), PRE_L);
  EXPECT_EQ(disk.bytes("share/b.obj"), PRE_T);
  EXPECT_EQ(disk.last_write("share/a.obj"), A_TIME);
  EXPECT_EQ(disk.last_write("share/b.obj"), B_TIME);
}

// `bytes` with its last byte (the last record's checksum byte) changed.
Bytes last_byte_changed(Bytes bytes) {
  bytes[bytes.size() - 1] = static_cast<std::uint8_t>(bytes[bytes.size() - 1] ^ 0x01);
  return bytes;
}

TEST(UndoIdentity, WhatProtectsAFileSomeoneChangedStillHoldsAfterARemount) {
  const Bytes a_elsewhere = last_byte_changed(DONE_L);
  Bytes a_longer = DONE_L;
  a_longer.resize(a_longer.size() + 1);
  struct Case {
    const char* what;
    bool per_mount;    // the run's file system numbers per mount
    Bytes a;           // what share/a.obj holds at the undo
    FileTime a_time;
    FileOutcome outcome;
    const char* reason;
  };
  const FileTime later{1700000000, 0};
  const Case cases[] = {
      {"as the run left it", true, DONE_L, A_TIME, FileOutcome::restored, ""},
      {"only its time moved (a stamp the share lost)", true, DONE_L, later, FileOutcome::restored, ""},
      {"another byte elsewhere, its time kept", true, a_elsewhere, A_TIME, FileOutcome::changed_since,
       "the rest of the file is not as the run left it"},
      {"another byte elsewhere, a later time", true, a_elsewhere, later, FileOutcome::changed_since,
       "it was written since the run"},
      {"another size", true, a_longer, A_TIME, FileOutcome::changed_since, "its size is not the one recorded"},
      {"another header", true, DONE_T, A_TIME, FileOutcome::changed_since, "its header is not the one the run wrote"},
      {"the old header and another byte elsewhere", true, last_byte_changed(PRE_L), later, FileOutcome::changed_since,
       "it holds its old header, written since the run"},
      // A disk whose numbers last: another inode is another file, whatever it holds.
      {"on a local disk, as the run left it", false, DONE_L, A_TIME, FileOutcome::changed_since,
       "it is not the file the run converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    converted_share(disk, c.per_mount);
    disk.remount(FakeFileSystem::DEVICE + 7);
    disk.file("share/a.obj", c.a, {.last_write = c.a_time});
    auto results = undo_all(disk);
    ASSERT_EQ(results.size(), 2u);
    const FileResult& a = results[0].first == "/work/share/a.obj" ? results[0].second : results[1].second;
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.reason, c.reason);
    if (c.outcome == FileOutcome::restored) {
      EXPECT_EQ(disk.bytes("share/a.obj"), PRE_L);
      EXPECT_EQ(disk.last_write("share/a.obj"), A_TIME);
    } else {
      EXPECT_EQ(disk.bytes("share/a.obj"), c.a);
      EXPECT_EQ(disk.last_write("share/a.obj"), c.a_time);
    }
  }
}

TEST(UndoIdentity, AnEntryOfVersionOneOnAShareNowIsHeldToItsTime) {
  // An entry that tells neither the rest of its file nor how far its identity lasts, as runs of
  // version 1 wrote them; the file is on a share that numbers per mount now.
  FakeFileSystem disk;
  disk.number_per_mount();
  disk.file("share/a.obj", DONE_L, {.last_write = A_TIME, .inode = 77});
  JournalEntry entry;
  entry.path = "/work/share/a.obj";
  entry.size = static_cast<std::int64_t>(PRE_L.size());
  entry.mtime_seconds = A_TIME.seconds;
  entry.device = FakeFileSystem::DEVICE + 1;
  entry.inode = 5;
  entry.offset = 23;
  std::copy(PRE_L.begin() + 23, PRE_L.begin() + 23 + HEADER_RECORD_LENGTH, entry.old_bytes);
  std::copy(DONE_L.begin() + 23, DONE_L.begin() + 23 + HEADER_RECORD_LENGTH, entry.new_bytes);
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  disk.file("share/a.obj", DONE_L, {.last_write = FileTime{1700000000, 0}, .inode = 77});
  FileResult result = undo_upgrade(disk, entry, Stamp::set, WalkMode::upgrade, buffer);
  EXPECT_EQ(result.outcome, FileOutcome::changed_since);
  EXPECT_EQ(result.reason, "it was written since the run");
  EXPECT_EQ(disk.bytes("share/a.obj"), DONE_L);
  disk.file("share/a.obj", DONE_L, {.last_write = A_TIME, .inode = 77});
  result = undo_upgrade(disk, entry, Stamp::set, WalkMode::upgrade, buffer);
  EXPECT_EQ(result.outcome, FileOutcome::restored) << result.reason;
  EXPECT_EQ(disk.bytes("share/a.obj"), PRE_L);
  // On a disk whose numbers last, the same entry names another file.
  FakeFileSystem local;
  local.file("share/a.obj", DONE_L, {.last_write = A_TIME, .inode = 77});
  result = undo_upgrade(local, entry, Stamp::set, WalkMode::upgrade, buffer);
  EXPECT_EQ(result.outcome, FileOutcome::changed_since);
  EXPECT_EQ(result.reason, "it is not the file the run converted");
}

}  // namespace
}  // namespace haldrix

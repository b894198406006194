#include "cli/undo.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/file_loop.h"
#include "cli/platform.h"
#include "screen_object/file_stream.h"

namespace haldrix {

TakenBack take_back(Stream& stream, std::int64_t size, const JournalEntry& entry, WalkMode mode) {
  if (size != entry.size) return {FileResult{FileOutcome::changed_since, {}, "its size is not the one recorded"}};
  std::uint8_t now[HEADER_RECORD_LENGTH];
  std::size_t got = 0;
  stream.seek(entry.offset);
  if (stream.read_block(now, sizeof now, &got) != IoStatus::ok) return {FileResult{FileOutcome::read_error}};
  if (std::memcmp(now, entry.old_bytes, sizeof now) == 0) return {FileResult{FileOutcome::as_before}};
  if (std::memcmp(now, entry.new_bytes, sizeof now) != 0) {
    return {FileResult{FileOutcome::changed_since, {}, "its header is not the one the run wrote"}};
  }
  if (mode == WalkMode::dry_run) return {FileResult{FileOutcome::would_restore}};
  switch (replace_record_bytes(stream, entry.offset, entry.new_bytes, entry.old_bytes)) {
    case Replaced::done: return {FileResult{FileOutcome::restored}, true};
    case Replaced::whole: return {FileResult{FileOutcome::write_error}, true};
    case Replaced::mixed: break;
  }
  return {FileResult{FileOutcome::half_written}, true};
}

FileResult undo_upgrade(FileSystem& fs, const JournalEntry& entry, WalkMode mode, std::span<std::uint8_t> buffer) {
  Handle here = fs.current_directory();
  Lookup found;
  SystemError error;
  if (!fs.look_up(here, entry.path, true, &found, &error)) return FileResult{FileOutcome::open_error, {}, error.reason};
  if (found.kind != EntryKind::file) return FileResult{FileOutcome::open_error, {}, "not an ordinary file"};
  FileInfo info;
  FileResult refused;
  Access access = mode == WalkMode::dry_run ? Access::probe : Access::update;
  Handle handle = open_ordinary_file(fs, here, entry.path, access, true, &info, &refused);
  if (handle == NO_HANDLE) return refused;
  OpenFile file(fs, handle);
  FileStream stream(file, info.size, buffer);
  TakenBack taken = take_back(stream, info.size, entry, mode);
  if (!taken.wrote) return with_reason(taken.result, file.reason());
  // The time before the upgrade once the old bytes are back; else the time the file had.
  FileTime time = info.last_write;
  if (taken.result.outcome == FileOutcome::restored) time = FileTime{entry.mtime_seconds, entry.mtime_nanoseconds};
  FileResult result = with_reason(taken.result, file.reason());
  SystemError stamp_error, close_error;
  bool stamped = file.stamp(time, &stamp_error);
  bool closed = file.close(&close_error);
  if (result.outcome == FileOutcome::restored && !closed) {
    result = with_reason(FileResult{FileOutcome::write_error}, close_error.reason);
  } else if (result.outcome == FileOutcome::restored && !stamped) {
    result = with_reason(FileResult{FileOutcome::restored_no_stamp}, stamp_error.reason);
  }
  return result;
}

void undo_run(FileSystem& fs, const JournalContents& journal, WalkMode mode, Report& report, bool* failed) {
  for (std::size_t number : journal.damaged_lines) {
    std::fprintf(stderr, "haldrix: line %zu of the journal is damaged; it is skipped\n", number);
    *failed = true;
  }
  if (journal.last_cut_short) {
    std::fputs("haldrix: note: the journal's last entry was cut short while it was written; it is left out\n", stderr);
  }
  std::vector<std::uint8_t> buffer(FileStream::BLOCK_SIZE);
  for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
    if (interrupted() || report.output_failed()) break;
    report.file(shown_path(entry->path), undo_upgrade(fs, *entry, mode, buffer));
  }
}

}  // namespace haldrix

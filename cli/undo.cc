#include "cli/undo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/file_upgrade.h"
#include "cli/platform.h"
#include "screen_object/file_stream.h"

namespace haldrix {

namespace {

FileResult changed_since(const char* why) { return FileResult{FileOutcome::changed_since, {}, why}; }

// Why an open file is not as the run left it, or nullptr.
const char* not_as_left(const FileInfo& info, const JournalEntry& entry) {
  if (info.device != entry.device || info.inode != entry.inode) return "it is not the file the run converted";
  if (info.size != entry.size) return "its size is not the one recorded";
  return nullptr;
}

// True if the walk found the header record at the entry's offset holding `bytes`.
bool holds(const WalkResult& walk, const RecordBytes& found, const JournalEntry& entry, const std::uint8_t* bytes) {
  bool whole = walk.outcome == Outcome::already_converted || walk.outcome == Outcome::would_convert;
  return whole && found.offset == entry.offset && std::memcmp(found.old_bytes, bytes, HEADER_RECORD_LENGTH) == 0;
}

// Puts the recorded time back on a file that holds its old bytes already.
FileResult restore_time(OpenFile& file, const FileTime& recorded, WalkMode mode) {
  if (mode == WalkMode::dry_run) return FileResult{FileOutcome::would_restore};
  SystemError error;
  if (!file.stamp(recorded, &error)) return with_reason(FileResult{FileOutcome::restored_no_stamp}, error.reason);
  return FileResult{FileOutcome::time_restored};
}

// Writes the old bytes back over the new ones, and sets the recorded time;
// after a failed write, the time the file had.
FileResult write_back(OpenFile& file, FileStream& stream, const FileInfo& info, const JournalEntry& entry) {
  FileResult result{FileOutcome::restored};
  switch (replace_record_bytes(stream, entry.offset, entry.new_bytes, entry.old_bytes)) {
    case Replaced::done: break;
    case Replaced::whole: result = with_reason(FileResult{FileOutcome::write_error}, file.reason()); break;
    case Replaced::mixed: result = with_reason(FileResult{FileOutcome::half_written}, file.reason()); break;
  }
  bool restored = result.outcome == FileOutcome::restored;
  SystemError stamp_error, close_error;
  FileTime time = restored ? FileTime{entry.mtime_seconds, entry.mtime_nanoseconds} : info.last_write;
  bool stamped = file.stamp(time, &stamp_error);
  bool closed = file.close(&close_error);
  if (restored && !closed) return with_reason(FileResult{FileOutcome::write_error}, close_error.reason);
  if (restored && !stamped) return with_reason(FileResult{FileOutcome::restored_no_stamp}, stamp_error.reason);
  return result;
}

}  // namespace

FileResult undo_upgrade(FileSystem& fs, const JournalEntry& entry, Stamp stamp, WalkMode mode,
                        std::span<std::uint8_t> buffer) {
  // Looked up first, so that nothing but an ordinary file is ever opened, never through a link.
  Lookup kind;
  SystemError error;
  if (!fs.look_up(fs.current_directory(), entry.path, false, &kind, &error)) {
    return FileResult{FileOutcome::open_error, {}, error.reason};
  }
  if (kind.kind != EntryKind::file) return FileResult{FileOutcome::open_error, {}, "not an ordinary file"};
  FileInfo info;
  FileResult refused;
  Access access = mode == WalkMode::dry_run ? Access::probe : Access::update;
  Handle handle = open_ordinary_file(fs, fs.current_directory(), entry.path, access, false, &info, &refused);
  if (handle == NO_HANDLE) return refused;
  OpenFile file(fs, handle);
  if (const char* why = not_as_left(info, entry)) return changed_since(why);
  FileStream stream(file, info.size, buffer);
  RecordBytes found;
  WalkResult walk = find_screen_header(stream, &found);
  if (walk.outcome == Outcome::read_error) return with_reason(walked(walk), file.reason());
  FileTime recorded{entry.mtime_seconds, entry.mtime_nanoseconds};
  if (holds(walk, found, entry, entry.old_bytes)) {
    // An undo cut off before it set the time back, or a run cut off before it wrote.
    if (info.last_write == recorded) return FileResult{FileOutcome::as_before};
    return restore_time(file, recorded, mode);
  }
  if (!holds(walk, found, entry, entry.new_bytes)) return changed_since("its header is not the one the run wrote");
  // A run cut off between the write and its stamp left the time of its own write, which is later.
  bool moved_on = info.last_write.seconds > recorded.seconds ||
                  (info.last_write.seconds == recorded.seconds && info.last_write.nanoseconds > recorded.nanoseconds);
  bool time_fits = info.last_write == recorded || stamp == Stamp::lost || (stamp == Stamp::unsure && moved_on);
  if (!time_fits) return changed_since("it was written since the run");
  if (mode == WalkMode::dry_run) return FileResult{FileOutcome::would_restore};
  return write_back(file, stream, info, entry);
}

namespace {

// Says a damaged line of the journal.
void say_damaged(const DamagedLine& line) {
  if (line.reason) std::fprintf(stderr, "haldrix: line %zu of the journal is damaged (%s); it is skipped\n", line.number, line.reason);
  else std::fprintf(stderr, "haldrix: line %zu of the journal is damaged; it is skipped\n", line.number);
}

}  // namespace

void undo_run(JournalReader& journal, EntryTaker& taker, bool* failed) {
  // What the first pass found, before any file is touched; the entries of
  // the other system once for all of them.
  std::vector<std::size_t> said;
  std::size_t other_system = 0;
  for (const DamagedLine& line : journal.damaged_lines()) {
    if (line.reason == OTHER_SYSTEM_PATH) ++other_system;
    else say_damaged(line);
    said.push_back(line.number);
  }
  if (other_system > 0) {
    const char* where = NATIVE_STYLE == PathStyle::posix ? "Windows" : "a POSIX system";
    std::fprintf(stderr, "haldrix: %zu %s of the journal %s written on %s, whose paths name no file here; %s skipped: "
                 "take %s back on %s\n", other_system, other_system == 1 ? "entry" : "entries",
                 other_system == 1 ? "was" : "were", where, other_system == 1 ? "it is" : "they are",
                 other_system == 1 ? "it" : "them", NATIVE_STYLE == PathStyle::posix ? "Windows" : "that system");
  }
  *failed |= !said.empty();
  if (journal.cut_short() > 0) {
    std::size_t cut = journal.cut_short();
    std::fprintf(stderr, "haldrix: note: %zu journal %s cut short while %s written; left out\n", cut,
                 cut == 1 ? "entry was" : "entries were", cut == 1 ? "it was" : "they were");
  }
  for (JournalItem item; !taker.must_stop() && journal.next(&item);) taker.take_back(item);
  taker.finish();  // the report lines come before what is said after them
  // Found only at the start: stamp-lost lines that tell of no entry.
  for (const DamagedLine& line : journal.damaged_lines()) {
    if (std::binary_search(said.begin(), said.end(), line.number)) continue;  // in order, as the first pass found them
    say_damaged(line);
    *failed = true;
  }
}

}  // namespace haldrix

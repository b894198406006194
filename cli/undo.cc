#include "cli/undo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/file_upgrade.h"
#include "cli/platform.h"
#include "cli/rest_digest.h"
#include "screen_object/file_stream.h"

namespace haldrix {

namespace {

FileResult changed_since(const char* why) { return FileResult{FileOutcome::changed_since, {}, why}; }

// What the 101 bytes at the entry's offset hold.
enum class Held : std::uint8_t {
  old_bytes,  // the bytes before the run
  new_bytes,  // the bytes the run wrote
  torn,       // each byte the old one or the new one, some of each: a write a power cut tore
  other,      // anything else, or no header record there
};

Held held(const WalkResult& walk, const RecordBytes& found, const JournalEntry& entry) {
  bool whole = walk.outcome == Outcome::already_converted || walk.outcome == Outcome::would_convert;
  if (!whole || found.offset != entry.offset) return Held::other;
  bool all_old = true, all_new = true;
  for (std::size_t i = 0; i < HEADER_RECORD_LENGTH; ++i) {
    std::uint8_t byte = found.old_bytes[i];
    if (byte != entry.old_bytes[i] && byte != entry.new_bytes[i]) return Held::other;
    all_old &= byte == entry.old_bytes[i];
    all_new &= byte == entry.new_bytes[i];
  }
  return all_old ? Held::old_bytes : all_new ? Held::new_bytes : Held::torn;
}

bool later(const FileTime& a, const FileTime& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

// Puts the recorded time back on a file that holds its old bytes already.
FileResult restore_time(OpenFile& file, const FileTime& recorded, WalkMode mode) {
  if (mode == WalkMode::dry_run) return FileResult{FileOutcome::would_restore};
  SystemError error;
  if (!file.stamp(recorded, &error)) return with_reason(FileResult{FileOutcome::restored_no_stamp}, error.reason);
  return FileResult{FileOutcome::time_restored};
}

// Writes the old bytes back over what the file holds (`found`, the new
// bytes or a torn mix), and sets the recorded time; after a failed write,
// the time the file had.
FileResult write_back(OpenFile& file, FileStream& stream, const FileInfo& info, const JournalEntry& entry,
                      const std::uint8_t* found) {
  FileResult result{FileOutcome::restored};
  switch (replace_record_bytes(stream, entry.offset, found, entry.old_bytes)) {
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
  // Another device and inode tell another file, unless the numbers are the mount's, not the file's:
  // the run said so, or the file is on such a file system now (a journal of version 1).
  bool same_identity = info.device == entry.device && info.inode == entry.inode;
  bool identity_trusted = entry.identity_lasts && (same_identity || fs.identity_lasts(handle));
  if (identity_trusted && !same_identity) return changed_since("it is not the file the run converted");
  if (info.size != entry.size) return changed_since("its size is not the one recorded");
  FileStream stream(file, info.size, buffer);
  RecordBytes found;
  WalkResult walk = find_screen_header(stream, &found);
  if (walk.outcome == Outcome::read_error) return with_reason(walked(walk), file.reason());
  Held now = held(walk, found, entry);
  if (now == Held::other) return changed_since("its header is not the one the run wrote");
  FileTime recorded{entry.mtime_seconds, entry.mtime_nanoseconds};
  bool same_time = info.last_write == recorded;
  bool as_left;  // the file as the run left it, but for the 101 bytes
  if (entry.has_rest && (!same_time || !identity_trusted)) {
    // The time alone cannot tell (or the identity cannot): the rest of the file does.
    std::uint64_t rest = 0;
    if (!rest_digest(stream, info.size, entry.offset, &rest)) {
      walk.outcome = Outcome::read_error;
      return with_reason(walked(walk), file.reason());
    }
    if (rest != entry.rest) {
      if (same_time) return changed_since("the rest of the file is not as the run left it");
      return changed_since(now == Held::old_bytes ? "it holds its old header, written since the run"
                                                  : "it was written since the run");
    }
    as_left = true;
  } else {
    // The time decides: where the run could not set it back, any time may be the run's own write;
    // where the run ended before its batch was done, a later one may.
    as_left = same_time || now == Held::old_bytes || stamp == Stamp::lost ||
              (stamp == Stamp::unsure && later(info.last_write, recorded));
  }
  if (now == Held::old_bytes) {
    // An undo cut off before it set the time back, or a run cut off before it wrote.
    if (same_time) return FileResult{FileOutcome::as_before};
    return restore_time(file, recorded, mode);
  }
  if (!as_left) return changed_since("it was written since the run");
  if (mode == WalkMode::dry_run) return FileResult{FileOutcome::would_restore};
  return write_back(file, stream, info, entry, found.old_bytes);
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

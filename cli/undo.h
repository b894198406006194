// Taking a run back: the old bytes of each journal entry written back, and
// the last-write time the file had before the run.
#ifndef HALDRIX_CLI_UNDO_H_
#define HALDRIX_CLI_UNDO_H_

#include <cstdint>
#include <span>

#include "cli/file_system.h"
#include "cli/journal.h"
#include "cli/outcome.h"
#include "cli/report.h"
#include "screen_object/stream.h"

namespace haldrix {

/// What taking back an upgrade found in its file, and did to it.
struct TakenBack {
  /// As before, changed since, would be restored, restored, or what stopped it.
  FileResult result;
  /// True if bytes were written: the last-write time is then to be set,
  /// to the recorded one where the file was restored.
  bool wrote = false;
};

/// Takes back the upgrade `entry` tells of in `stream`, a file of `size`
/// bytes opened for update. The old bytes are written back only where the
/// file has the recorded size and holds the new bytes at the recorded
/// offset; nothing is written in a dry run. The one place that decides what
/// an undo writes.
TakenBack take_back(Stream& stream, std::int64_t size, const JournalEntry& entry, WalkMode mode);

/// Takes back the upgrade a journal entry tells of, through `fs`: writes the
/// old bytes back and sets the old last-write time, if the file holds the
/// new bytes and has the size it had; writes nothing in a dry run.
FileResult undo_upgrade(FileSystem& fs, const JournalEntry& entry, WalkMode mode, std::span<std::uint8_t> buffer);

/// Takes back the upgrades of a journal, newest first, reporting each.
/// Damaged entries are said and skipped (and make `*failed` true); one cut
/// short at the end is left out with a note.
void undo_run(FileSystem& fs, const JournalContents& journal, WalkMode mode, Report& report, bool* failed);

}  // namespace haldrix

#endif  // HALDRIX_CLI_UNDO_H_

// Taking a run back: the old bytes of each journal entry written back, and
// the last-write time the file had before the run, where the file is still
// exactly as the run left it.
#ifndef HALDRIX_CLI_UNDO_H_
#define HALDRIX_CLI_UNDO_H_

#include <cstdint>
#include <span>

#include "cli/file_system.h"
#include "cli/journal_reader.h"
#include "cli/outcome.h"
#include "cli/report.h"

namespace haldrix {

/// Takes back the upgrade a journal entry tells of, through `fs`. The file
/// is opened without following a link and written only if it is the file
/// the run converted (its device and inode, where they last past a
/// remount), with the size the run left it, a walk of its records leads to
/// the header record at the recorded offset holding the new bytes (or a
/// torn mix of old and new), and it is as the run left it: the recorded
/// time, or else the recorded digest of its other bytes (without one, any
/// time where the stamp was lost, and a later one where it is unsure); then
/// the old bytes and the recorded time are put back. A file that holds the
/// old bytes already gets the recorded time back if it lacks it and was not
/// written since. Nothing is written in a dry run.
FileResult undo_upgrade(FileSystem& fs, const JournalEntry& entry, Stamp stamp, WalkMode mode,
                        std::span<std::uint8_t> buffer);

/// Takes back the upgrades of journal entries handed to it, and reports each.
class EntryTaker {
 public:
  /// Takes back the upgrade `item` tells of (perhaps on another thread), and reports it in its order.
  virtual void take_back(const JournalItem& item) = 0;
  /// Finishes every entry in hand and reports it.
  virtual void finish() = 0;
  /// True once no further file is to be touched.
  virtual bool must_stop() const = 0;

 protected:
  ~EntryTaker() = default;
};

/// Takes back the upgrades of a journal through `taker`, newest first as
/// `journal` hands them out. Damaged entries are said and skipped (and make
/// `*failed` true); entries cut short are left out with a note.
void undo_run(JournalReader& journal, EntryTaker& taker, bool* failed);

}  // namespace haldrix

#endif  // HALDRIX_CLI_UNDO_H_

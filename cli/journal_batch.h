// Upgrades that wait in a batch until their journal entries have reached
// the disk: the journal is flushed once a batch, not once a file. A batch is
// cut in report order: every `most` upgrades, when a file of the batch comes
// again, when too many lines wait behind it, and whenever the run is about
// to wait (the end, a list's next name). Every line of the report after the
// batch's first upgrade waits behind it, so that the report stays in order.
#ifndef HALDRIX_CLI_JOURNAL_BATCH_H_
#define HALDRIX_CLI_JOURNAL_BATCH_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/file_upgrade.h"
#include "cli/journal.h"
#include "cli/report.h"
#include "cli/report_order.h"

namespace haldrix {

/// The batch of upgrades waiting for the journal, and the report lines behind it.
class JournalBatch {
 public:
  /// Lines wait behind a batch up to this many, then the batch goes out.
  static constexpr std::size_t WAITING_LINES = 4096;

  /// Called for each upgrade once its file is out of hand: with what the caller gave add().
  using LetGo = std::function<void(std::size_t tag, const FileInfo& info)>;

  /// A batch of up to `most` upgrades, written down in `journal` (none:
  /// every line goes straight to `report`), written through `buffer`.
  JournalBatch(FileSystem& fs, JournalWriter* journal, Report& report, std::size_t most,
               std::span<std::uint8_t> buffer, LetGo let_go);

  /// A report line: written now if no upgrade waits, else kept behind them.
  void say(ReportLine line);
  /// A file's line, as say() does.
  void say_file(const std::string& path, const FileResult& result) {
    if (lines_.empty()) return report_.file(path, result);
    say(ReportLine{ReportLine::Kind::file, path, result});
  }
  /// Adds an upgrade reported as `path`, tagged `tag` for LetGo; one whose
  /// entry cannot be made is let go unwritten and said at once.
  void add(PlannedUpgrade planned, const std::string& path, std::size_t tag);
  /// True if an upgrade of the file with this inode may wait in the batch.
  bool may_hold(std::uint64_t device, std::uint64_t inode) const;
  /// The same for an inode a listing told, on whatever device.
  bool may_hold_inode(std::uint64_t inode) const;
  /// Writes the entries to the journal and flushes it, then, if that
  /// succeeded, the upgrades; then reports every line that waited.
  void commit();
  /// True if no upgrade waits.
  bool empty() const { return upgrades_.empty(); }

 private:
  struct Waiting {
    PlannedUpgrade planned;
    JournalEntry entry;
    FileResult result;
    std::size_t tag;
  };

  FileSystem& fs_;
  JournalWriter* journal_;
  Report& report_;
  std::size_t most_;
  std::span<std::uint8_t> buffer_;
  LetGo let_go_;
  std::vector<Waiting> upgrades_;
  std::string entries_;  // their journal lines
  LineQueue lines_;      // every line since the first upgrade; a file's ticket is its upgrade's place
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_BATCH_H_

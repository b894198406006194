// Upgrades that wait in a batch until their journal entries have reached
// the disk: the journal is flushed once a batch, not once a file. The
// caller cuts the batches (in report order: when full, when a file of the
// batch comes again, when too many lines wait behind it, at the end);
// commit() hands back what became of each upgrade.
#ifndef HALDRIX_CLI_JOURNAL_BATCH_H_
#define HALDRIX_CLI_JOURNAL_BATCH_H_

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/file_upgrade.h"
#include "cli/journal_writer.h"
#include "cli/runner.h"

namespace haldrix {

/// Where an upgrade's file lies, as its entry records it: found on the
/// thread that opened the file (each call a round trip on a share), or
/// else by add() itself.
struct EntryPath {
  bool told = false;  // found already: `found` says whether it could be
  bool found = false;
  std::string path;
  SystemError error;
  /// Finds the path of `file`, opened by the name shown as `shown`, whose
  /// open told `opened`: the open file's own, links resolved, where the
  /// system tells it, so that an undo, which follows no link, finds it;
  /// else `shown` made absolute.
  void find(FileSystem& fs, Handle file, const FileInfo& opened, const std::string& shown) {
    told = true;
    found = fs.known_file_path(file, opened, &path, &error) || fs.absolute_path(shown, &path, &error);
  }
};

/// The batch of upgrades waiting for the journal.
class JournalBatch {
 public:
  /// An upgrade of the batch, once committed: what became of it, and what
  /// the caller gave add() to know it by.
  struct Finished {
    FileResult result;
    FileInfo info;
    std::size_t tag;
  };

  /// A batch of up to `most` upgrades, written down in `journal`, written
  /// through `buffer`, or on up to `jobs` threads of its own.
  JournalBatch(FileSystem& fs, JournalWriter* journal, std::size_t most, std::span<std::uint8_t> buffer,
               std::size_t jobs = 1);
  JournalBatch(const JournalBatch&) = delete;
  JournalBatch& operator=(const JournalBatch&) = delete;
  ~JournalBatch();

  /// Adds an upgrade reported as `path`, tagged `tag` (`located`: where its
  /// file lies, if found already; else found here); returns its place in
  /// the batch. One whose entry cannot be made is closed unwritten, and
  /// NOT_ADDED comes back, with `*refused` saying why.
  std::size_t add(PlannedUpgrade planned, const std::string& path, std::size_t tag, FileResult* refused,
                  EntryPath* located = nullptr);
  /// What add() returns for an upgrade it refused.
  static constexpr std::size_t NOT_ADDED = static_cast<std::size_t>(-1);
  /// True if an upgrade of the file with this inode may wait in the batch.
  bool may_hold(std::uint64_t device, std::uint64_t inode) const;
  /// The same for an inode a listing told, on whatever device.
  bool may_hold_inode(std::uint64_t inode) const;
  /// Writes the entries to the journal and flushes it, then, if that
  /// succeeded, the upgrades (on threads of its own where `on_threads`:
  /// each file's write, stamp and close is a round trip on a share);
  /// returns each upgrade, by its place, with its file closed. The batch is
  /// empty after.
  /// `slow`: files have proved slow, and the threads may all start at once.
  std::vector<Finished> commit(bool on_threads = false, bool slow = false);
  /// True if no upgrade waits.
  bool empty() const { return upgrades_.empty(); }
  /// True once the batch holds as many upgrades as it may.
  bool full() const { return upgrades_.size() >= most_; }

 private:
  struct Waiting {
    PlannedUpgrade planned;
    JournalEntry entry;
    std::size_t tag;
  };
  class Write;
  // Writes every upgrade of the batch into `results`, on the threads.
  void write_on_threads(bool slow, std::vector<FileResult>* results);

  // Whether the file system of `file` (on `device`) keeps its identities past a remount; asked once a device.
  bool identity_lasts(Handle file, std::uint64_t device);

  FileSystem& fs_;
  JournalWriter* journal_;
  std::size_t most_;
  std::span<std::uint8_t> buffer_;
  std::vector<Waiting> upgrades_;
  std::string entries_;  // their journal lines
  std::map<std::uint64_t, bool> identity_lasts_;  // by device: what the file system said
  std::size_t jobs_;
  std::vector<Write> writes_;       // one for each upgrade of a batch written on the threads
  std::unique_ptr<Runner> runner_;  // made at the first batch written on threads; last, joined first
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_BATCH_H_

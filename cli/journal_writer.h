// The journal a run writes: opened or created, and appended to, each batch
// of entries in one call, flushed to stable storage before its headers are written.
#ifndef HALDRIX_CLI_JOURNAL_WRITER_H_
#define HALDRIX_CLI_JOURNAL_WRITER_H_

#include <cstdint>
#include <string>

#include "cli/file_system.h"
#include "cli/journal.h"

namespace haldrix {

/// A journal opened to have entries appended, through a file system. Each
/// entry, or batch of entries, goes to the system in one append, so that
/// runs sharing a journal never interleave.
class JournalWriter {
 public:
  enum class Opened { ok, not_a_journal, failed };

  explicit JournalWriter(FileSystem& fs) : fs_(fs) {}
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  /// Creates the journal, or opens one that exists to append to it. Only an
  /// ordinary file that the run may write is taken, never through a link; a
  /// file that does not start as a journal is refused. A last entry that a
  /// run cut short is marked so, so that it stays apart from the new ones.
  Opened open(const std::string& path);
  /// Appends entries (the text of whole lines) in one call and flushes them
  /// to stable storage before returning. False if that failed; the journal
  /// then takes nothing further.
  bool commit(const std::string& lines);
  /// Commits a batch's entries as `commit` does, closed by the line that
  /// names the batch; `*name` is that name, for `batch_done`.
  bool commit_batch(const std::string& entries, std::string* name);
  /// Appends the line that tells the batch `name` done, with no flush: it
  /// reaches the disk with the next flush, or as the system writes it out.
  /// False if it could not be written; the journal then takes nothing further.
  bool batch_done(const std::string& name);
  /// True if the journal's first entry was written on the other system (a
  /// Windows path here, a POSIX one on Windows): this run's entries follow
  /// it, and each system's undo takes back only its own.
  bool written_on_other_system() const { return other_system_; }
  /// True once the journal could not be written.
  bool failed() const { return failed_; }
  /// Why the journal could not be opened or written, in the system's words.
  const std::string& error() const { return error_; }
  /// True if the file of this device and inode is the journal itself, which a run passes over.
  bool is_journal(std::uint64_t device, std::uint64_t inode) const {
    return file_ != NO_HANDLE && (device != 0 || inode != 0) && device == device_ && inode == inode_;
  }

 private:
  bool refuse(const std::string& reason);
  // Whether the first entry in the `size` bytes of the journal names a path of the other system.
  bool first_entry_of_other_system(std::int64_t size);
  bool append(const std::string& lines, bool flushed);
  FileSystem& fs_;
  Handle file_ = NO_HANDLE;
  std::uint64_t device_ = 0, inode_ = 0;  // the journal's identity
  std::string run_name_;  // random: what sets this run's batches apart from other runs'
  std::uint64_t batches_ = 0;
  bool failed_ = false;
  bool other_system_ = false;
  std::string error_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_WRITER_H_

// The undo journal: one line of text per upgrade, holding what it takes to
// take the upgrade back exactly.
#ifndef HALDRIX_CLI_JOURNAL_H_
#define HALDRIX_CLI_JOURNAL_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/file_system.h"
#include "cli/path_rules.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// The first line of every journal: the format and its version.
inline constexpr char JOURNAL_HEADER[] = "haldrix-journal 1";

/// One upgrade, as the journal keeps it.
struct JournalEntry {
  std::string path;  // absolute, as bytes (UTF-8 on Windows, with lone surrogates as in WTF-8)
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;  // the last-write time, from 1970-01-01 UTC
  std::uint32_t mtime_nanoseconds = 0;
  std::uint64_t device = 0;  // where the system has them: device and inode, or volume and file index
  std::uint64_t inode = 0;
  std::int64_t offset = 0;  // of the 101 bytes: the screen header and its checksum byte
  std::uint8_t old_bytes[HEADER_RECORD_LENGTH] = {};
  std::uint8_t new_bytes[HEADER_RECORD_LENGTH] = {};
};

/// A path with every byte but letters, digits and "/._-~+,:@\" written as
/// "%HH", so that it keeps every byte and holds no blank or line end.
std::string escape_path(std::string_view path);
/// The bytes of an escaped path; false if it is not one.
bool unescape_path(std::string_view text, std::string* path);

/// An entry as one line of the journal, with its line end.
std::string format_entry(const JournalEntry& entry);
/// The entry a line of the journal (without its line end) holds; false if it holds no whole entry.
bool parse_entry(std::string_view line, JournalEntry* entry);

/// The path a journal records for the file open as `file`, found by
/// `path`: the open file's own, links resolved, where the system tells it,
/// so that an undo, which follows no link, finds it; else `path` made absolute.
bool journal_path(FileSystem& fs, Handle file, const std::string& path, std::string* recorded, SystemError* error);

/// Why an entry that is well formed cannot be taken back as it stands, or
/// nullptr: its path is not absolute (OTHER_SYSTEM_PATH where it is an
/// absolute path of the other system) or holds a NUL, its numbers are out
/// of range, or its new bytes are not the upgrade of its old ones.
const char* entry_fault(const JournalEntry& entry, PathStyle style = NATIVE_STYLE);

/// The fault of an entry whose path is absolute on the other system
/// (written on Windows, read on Linux, or the other way): said once for
/// all of them, not line by line.
inline constexpr const char OTHER_SYSTEM_PATH[] = "its path is of the other system";

/// The line a run appends after an entry whose file it converted but whose
/// last-write time it could not set back, so that an undo takes the file
/// back whatever its time (with its line end).
std::string format_stamp_lost(const JournalEntry& entry);
/// True if `line` (without its line end) is such a line, filling the fields it names.
bool parse_stamp_lost(std::string_view line, JournalEntry* entry);

/// The line that closes a batch, in the same append as its entries: the
/// batch's name, unique to it among all runs, and how many lines before it
/// are the batch's (with its line end).
std::string format_batch(std::string_view name, std::size_t lines);
/// True if `line` (without its line end) is such a line, filling in what it tells.
bool parse_batch(std::string_view line, std::string* name, std::size_t* lines);
/// The line a run appends, without a flush of its own, once every upgrade
/// of the batch `name` was written and had its time set back or told lost
/// (with its line end). Without it, an undo takes a later time on a file of
/// the batch for the run's own write, cut off before its stamp.
std::string format_batch_done(std::string_view name);
/// True if `line` (without its line end) is such a line, filling in the batch's name.
bool parse_batch_done(std::string_view line, std::string* name);

/// How far an entry's recorded time tells whether its file was written since the run.
enum class Stamp : std::uint8_t {
  set,     // the run set the time back: any other time is a later write's
  lost,    // the run could not set it back: any time may be the run's own
  unsure,  // the run ended before its batch was done: a later time may be the run's own
};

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
  bool append(const std::string& lines, bool flushed);
  FileSystem& fs_;
  Handle file_ = NO_HANDLE;
  std::uint64_t device_ = 0, inode_ = 0;  // the journal's identity
  std::string run_name_;  // random: what sets this run's batches apart from other runs'
  std::uint64_t batches_ = 0;
  bool failed_ = false;
  std::string error_;
};

/// A line of a journal that is not a whole entry.
struct DamagedLine {
  std::size_t number;
  const char* reason;  // nullptr where the line is no entry at all
};

enum class JournalRead { ok, not_a_journal, unreadable };

/// The longest line a journal can hold: an entry with a path of 64 KiB, every byte escaped.
inline constexpr std::size_t MOST_JOURNAL_LINE = 3 * 64 * 1024 + 1024;

/// An entry as an undo takes it, with what the journal tells of its time.
struct JournalItem {
  JournalEntry entry;
  Stamp stamp = Stamp::set;
  std::size_t line = 0;  // its line in the journal, from 1
};

/// A journal read for an undo: checked once from its start, then its
/// entries handed out newest first, read from its end block by block. Its
/// memory is bounded whatever the journal's length: a block or two, the
/// longest line, and the lines still waiting for the entries they tell of
/// (the stamp-lost lines and batch-done lines of the batches in hand). A
/// line longer than any entry can be is damaged.
class JournalReader {
 public:
  /// Reads through `fs`; an entry whose path is not absolute in `style` is damaged.
  explicit JournalReader(FileSystem& fs, PathStyle style = NATIVE_STYLE) : fs_(fs), style_(style) {}
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;
  ~JournalReader();

  /// Opens the journal, never through a link and only if it is an ordinary
  /// file, and reads it once from its start: its first line, its damaged
  /// lines and its entries cut short. Lines appended later are not read.
  /// `*error` tells why it could not be read.
  JournalRead open(const std::string& path, std::string* error);
  /// The next entry back from the end, newest first; false once there is
  /// none before it, or the journal could not be read (`failed()`).
  bool next(JournalItem* item);

  /// The damaged lines in order: those of the first pass, and once `next`
  /// has reached the start, the stamp-lost lines that told of no entry.
  const std::vector<DamagedLine>& damaged_lines() const { return damaged_lines_; }
  /// How many entries were cut short while they were written.
  std::size_t cut_short() const { return cut_short_; }
  /// True once a read failed; `error()` tells why, in the system's words.
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  struct StampLost {
    JournalEntry about;  // the fields that name the entry
    std::size_t line;
  };
  bool read_block(std::int64_t offset, std::size_t size);
  bool first_pass_line(const std::string& text, bool too_long, bool ended, std::size_t number);
  bool previous_line(std::string* text, bool* too_long);
  void reached_start();

  FileSystem& fs_;
  PathStyle style_;
  Handle file_ = NO_HANDLE;
  std::int64_t size_ = 0;  // as the journal was when it was opened
  std::string block_;      // the last block read
  std::string held_;       // the bytes before the lines handed out, back to `read_from_`
  std::int64_t read_from_ = 0;
  std::size_t lines_ = 0;        // how many lines the journal has
  std::size_t next_number_ = 0;  // the number of the line to read next, going back; 1 at the first line
  bool last_ended_ = true;       // whether the last line has its line end
  std::size_t batch_left_ = 0;   // lines still to come, going back, of the batch whose line was read last
  bool batch_done_ = false;      // whether that batch was told done
  std::set<std::string> done_batches_;  // told done, their batch line not yet read
  std::vector<StampLost> stamp_lost_;   // their entry not yet read
  std::vector<DamagedLine> damaged_lines_;
  std::size_t cut_short_ = 0;
  bool cut_while_read_ = false;  // shorter now than where the reading back is
  bool failed_ = false;
  std::string error_;
};

/// What a journal holds: its whole entries in the order they were written,
/// the lines that are damaged, and the entries that were cut short.
struct JournalContents {
  std::vector<JournalEntry> entries;
  /// For each entry, true if the run could not set its file's last-write time back.
  std::vector<bool> stamp_lost;
  /// For each entry, true if it is of a batch that was never told done.
  std::vector<bool> unfinished;
  std::vector<DamagedLine> damaged_lines;
  std::size_t cut_short = 0;
};

/// Reads a whole journal through `fs`, as JournalReader does, into memory
/// that grows with its entries; `*error` tells why it could not be read.
JournalRead read_journal(FileSystem& fs, const std::string& path, JournalContents* contents, std::string* error,
                         PathStyle style = NATIVE_STYLE);

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_H_

// The journal an undo reads: checked once from its start, then read back
// from its end a block at a time, its entries handed out newest first with
// what the journal tells of their times.
#ifndef HALDRIX_CLI_JOURNAL_READER_H_
#define HALDRIX_CLI_JOURNAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/journal.h"
#include "cli/path_rules.h"

namespace haldrix {

/// A line of a journal that is not a whole entry.
struct DamagedLine {
  std::size_t number;
  const char* reason;  // nullptr where the line is no entry at all
};

/// How opening a journal to read it went.
enum class JournalRead { ok, not_a_journal, unreadable };

/// An entry as an undo takes it, with what the journal tells of its time.
struct JournalItem {
  JournalEntry entry;
  Stamp stamp = Stamp::set;
  std::size_t line = 0;  // its line in the journal, from 1
};

/// The lines of an open file read back from a point towards its start, a
/// block at a time, each line held no longer than the longest an entry can be.
class LinesBack {
 public:
  /// Reads `file` through `fs` back from `end` (the end of the last line, without its line end).
  void start(FileSystem& fs, Handle file, std::int64_t end);
  /// The line before those read so far (without its line end); `*too_long`
  /// where it is longer than any entry (its text then empty). False if a
  /// read failed, with `*error` telling why.
  bool previous(std::string* text, bool* too_long, SystemError* error);
  /// True once the file proved shorter than where the reading back is (someone cut it): no line before is there.
  bool cut() const { return cut_; }

 private:
  FileSystem* fs_ = nullptr;
  Handle file_ = NO_HANDLE;
  std::string block_;  // the last block read
  std::string held_;   // the bytes before the lines read so far, back to `read_from_`
  std::int64_t read_from_ = 0;
  bool cut_ = false;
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
  /// Why a read failed.
  const std::string& error() const { return error_; }

 private:
  struct StampLost {
    JournalEntry about;  // the fields that name the entry
    std::size_t line;
  };
  // The batch whose batch line was read last, going back.
  struct BatchInHand {
    std::size_t left = 0;  // its lines still to come
    bool done = false;     // whether it was told done
  };
  bool first_pass_line(const std::string& text, bool too_long, bool ended, std::size_t number);
  bool fail(const SystemError& error);
  void reached_start();

  FileSystem& fs_;
  PathStyle style_;
  Handle file_ = NO_HANDLE;
  LinesBack back_;
  std::size_t lines_ = 0;        // how many lines the journal has
  std::size_t next_number_ = 0;  // the number of the line to read next, going back; 1 at the first line
  bool last_ended_ = true;       // whether the last line has its line end
  BatchInHand batch_;
  std::set<std::string> done_batches_;  // told done, their batch line not yet read
  std::vector<StampLost> stamp_lost_;   // their entry not yet read
  std::vector<DamagedLine> damaged_lines_;
  std::size_t cut_short_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_READER_H_

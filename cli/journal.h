// The undo journal: one line of text per upgrade, holding what it takes to
// take the upgrade back exactly.
#ifndef HALDRIX_CLI_JOURNAL_H_
#define HALDRIX_CLI_JOURNAL_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

/// A journal opened to have entries appended.
class JournalWriter {
 public:
  enum class Opened { ok, not_a_journal, failed };

  JournalWriter() = default;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  /// Creates the journal, or opens one that exists to append to it: a file
  /// that does not start as a journal is refused. A last entry that a run
  /// cut short gets its line end, so that it stays apart from the new ones.
  Opened open(const std::string& path);
  /// Appends an entry and hands it to the system before returning: a run
  /// killed from then on leaves it in the journal. False if that failed;
  /// the journal then takes no further entry.
  bool append(const JournalEntry& entry);
  /// Flushes the journal to stable storage; false if that failed.
  bool sync();
  /// True once an entry could not be written.
  bool failed() const { return failed_; }
  /// Why the journal could not be opened or written, in the system's words.
  const std::string& error() const { return error_; }

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  std::string error_;
};

/// What a journal holds: its whole entries in the order they were written,
/// the numbers of the lines that are damaged, and whether its last entry
/// was cut short.
struct JournalContents {
  std::vector<JournalEntry> entries;
  std::vector<std::size_t> damaged_lines;
  bool last_cut_short = false;
};

enum class JournalRead { ok, not_a_journal, unreadable };

/// Reads a journal; `*error` tells why it could not be read.
JournalRead read_journal(const std::string& path, JournalContents* contents, std::string* error);

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_H_

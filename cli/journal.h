// The undo journal: one line of text per upgrade, holding what it takes to
// take the upgrade back exactly.
#ifndef HALDRIX_CLI_JOURNAL_H_
#define HALDRIX_CLI_JOURNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/file_system.h"
#include "cli/path_rules.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// The first line of every journal: the format and its version. Version 2
/// entries tell what the rest of the file was and whether its identity lasts.
inline constexpr char JOURNAL_HEADER[] = "haldrix-journal 2";
/// The first line of a journal of version 1, which is read as ever and appended to.
inline constexpr char JOURNAL_HEADER_V1[] = "haldrix-journal 1";
/// True if `line` (without its line end) is the first line of a journal of either version.
inline bool is_journal_header(std::string_view line) { return line == JOURNAL_HEADER || line == JOURNAL_HEADER_V1; }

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
  /// Where the run could take it (entries of version 2): the digest of the
  /// file's other bytes (rest_digest), which the run did not change.
  bool has_rest = false;
  std::uint64_t rest = 0;
  /// False where the file system hands out device and inode numbers per
  /// mount (a network or FUSE file system): they tell nothing after a remount.
  bool identity_lasts = true;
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

/// The longest line a journal can hold: an entry with a path of 64 KiB, every byte escaped.
inline constexpr std::size_t MOST_JOURNAL_LINE = 3 * 64 * 1024 + 1024;

/// What a run appends to a journal's last line that a run cut short, before its own lines.
inline constexpr char CUT_SHORT_MARK[] = " cut-short\n";

}  // namespace haldrix

#endif  // HALDRIX_CLI_JOURNAL_H_

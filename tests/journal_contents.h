// A whole journal read into memory, for the tests that look at what a run wrote.
#ifndef HALDRIX_TESTS_JOURNAL_CONTENTS_H_
#define HALDRIX_TESTS_JOURNAL_CONTENTS_H_

#include <string>
#include <utility>
#include <vector>

#include "cli/journal_reader.h"

namespace haldrix {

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

/// Reads a whole journal through `fs`, as an undo does, into memory that
/// grows with its entries; `*error` tells why it could not be read.
inline JournalRead read_journal(FileSystem& fs, const std::string& path, JournalContents* contents,
                                std::string* error, PathStyle style = NATIVE_STYLE) {
  JournalReader reader(fs, style);
  JournalRead read = reader.open(path, error);
  if (read != JournalRead::ok) return read;
  std::vector<JournalItem> items;
  for (JournalItem item; reader.next(&item);) items.push_back(std::move(item));
  if (reader.failed()) return *error = reader.error(), JournalRead::unreadable;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    contents->entries.push_back(std::move(item->entry));
    contents->stamp_lost.push_back(item->stamp == Stamp::lost);
    contents->unfinished.push_back(item->stamp == Stamp::unsure);
  }
  contents->damaged_lines = reader.damaged_lines();
  contents->cut_short = reader.cut_short();
  return JournalRead::ok;
}

}  // namespace haldrix

#endif  // HALDRIX_TESTS_JOURNAL_CONTENTS_H_

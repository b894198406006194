// The listings of the directories that names were looked for in, kept for
// the run, so that a long list of names that name no file reads each
// directory once, not once a name.
#ifndef HALDRIX_CLI_LISTING_CACHE_H_
#define HALDRIX_CLI_LISTING_CACHE_H_

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/file_system.h"

namespace haldrix {

/// Directory listings by name with a to z folded, the least recently used
/// dropped once they hold more than a bound of entries in all.
class ListingCache {
 public:
  /// An entry of a listing.
  struct Entry {
    std::string name;
    EntryKind kind;
    std::uint64_t inode = 0;  // as the listing told it, 0 where it told none
  };

  /// Older listings are dropped while more than this many entries are kept in all (the newest always stays).
  static constexpr std::size_t MOST_ENTRIES = 1 << 20;

  /// True if the listing of `directory` is kept.
  bool has(const std::string& directory);
  /// The entries of the kept listing of `directory` whose names differ from `name` only in case.
  const std::vector<Entry>& same_but_case(const std::string& directory, std::string_view name);
  /// Keeps the listing of `directory`.
  void keep(const std::string& directory, std::vector<Entry> entries);

 private:
  struct Kept {
    std::string directory;
    std::unordered_map<std::string, std::vector<Entry>> by_folded_name;
    std::size_t entries = 0;
  };
  std::list<Kept> kept_;  // the most recently used first
  std::size_t entries_ = 0;
  // An empty list, for names found nowhere.
  const std::vector<Entry> none_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_LISTING_CACHE_H_

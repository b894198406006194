/*
 * Keeps directory listings in order of use, each indexed by its names with a to z folded. A lookup
 * moves its listing to the front, and room for a new one is made at the back.
 */
#include "cli/listing_cache.h"

#include <algorithm>

namespace haldrix {

namespace {

std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool ListingCache::has(const std::string& directory) {
  auto at = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.directory == directory; });
  if (at == kept_.end()) return false;
  kept_.splice(kept_.begin(), kept_, at);  // now the most recently used
  return true;
}

const std::vector<ListingCache::Entry>& ListingCache::same_but_case(const std::string& directory,
                                                                     std::string_view name) {
  // A hit has just moved the listing to the front, which is why front() is the right one below.
  if (!has(directory)) return none_;
  auto found = kept_.front().by_folded_name.find(folded(name));
  return found == kept_.front().by_folded_name.end() ? none_ : found->second;
}

void ListingCache::keep(const std::string& directory, std::vector<Entry> entries) {
  Kept listing{directory, {}, entries.size()};
  for (Entry& entry : entries) listing.by_folded_name[folded(entry.name)].push_back(std::move(entry));
  // A listing larger than the bound empties the list and is still kept.
  while (!kept_.empty() && entries_ + listing.entries > MOST_ENTRIES) {
    entries_ -= kept_.back().entries;
    kept_.pop_back();
  }
  entries_ += listing.entries;
  kept_.push_front(std::move(listing));
}

}  // namespace haldrix

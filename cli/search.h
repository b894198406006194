// The search for the files that patterns and names stand for: a
// directory's matches in report order, case variants of typed names, and
// with -r every directory below, depth first. It finds files and says
// what it could not search; what becomes of each file is its sink's.
#ifndef HALDRIX_CLI_SEARCH_H_
#define HALDRIX_CLI_SEARCH_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/file_system.h"
#include "cli/listing_cache.h"
#include "cli/outcome.h"
#include "cli/path_rules.h"
#include "cli/run_options.h"

namespace haldrix {

/// A file the listing did not hand over before the sort (SearchSink::scout()).
inline constexpr std::size_t NO_SCOUT = static_cast<std::size_t>(-1);

/// Receives what a search finds, in report order.
class SearchSink {
 public:
  /// An ordinary file: `name` in the open directory `dir`, reported as
  /// `path`, with the inode its listing or look-up told (0 where none);
  /// `scout` as scout() answered for it while the folder was listed.
  virtual void file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode,
                    std::size_t scout) = 0;
  /// A file a pattern picked, as the folder `dir` is listed, before the
  /// folder's files are sorted into report order, after `before` others the
  /// listing picked: a number the sink will be given back with file(), or NO_SCOUT.
  virtual std::size_t scout(Handle dir, const std::string& name, std::size_t before) = 0;
  /// The folder being listed could not be read to its end: none of the
  /// files scout() was told of as it was listed comes to file().
  virtual void listing_failed() = 0;
  /// A file the search found and could not look at: what became of it.
  virtual void unopened(const std::string& path, const FileResult& result) = 0;
  /// A directory that could not be searched; `reason`: the system's words
  /// for one that could not be read ("" for one not found).
  virtual void directory(const std::string& path, DirectoryProblem problem, const std::string& reason) = 0;
  /// A typed name that names no file to handle.
  virtual void no_file(const std::string& name, NameProblem problem) = 0;
  /// The search is about to open a folder: what the run holds open makes room for it first.
  virtual void opening_folder() = 0;
  /// The search opened a folder, which it releases once done with it.
  virtual void opened_folder() = 0;
  /// The search is done with `dir`, which it opened: to be closed once no file of it is in hand.
  virtual void release(Handle dir) = 0;
  /// True once no further file is to be touched.
  virtual bool stop_search() = 0;

 protected:
  ~SearchSink() = default;
};

/// Of the files a typed name found in one directory, its case variants in
/// report order, keeps the one it names: the exact name, or else the first.
template <class Found, class NameOf>
void keep_named_one(std::vector<Found>* found, const std::string& name, NameOf name_of) {
  if (found->size() < 2) return;
  auto exact = std::find_if(found->begin(), found->end(), [&](const Found& one) { return name_of(one) == name; });
  Found chosen = std::move(exact != found->end() ? *exact : found->front());
  found->assign(1, std::move(chosen));
}

/// Sets to 0 (unknown) every inode that more than one of `found` has (the
/// search does so where several files may be in hand at once): a
/// listing that tells one inode for different names tells nothing of
/// which file each is (sshfs lists every entry as 4294967295, while each
/// file has its own), and a hard link's names are taken apart by the
/// identity of the file opened, as where listings tell no inode.
template <class Found>
void forget_shared_inodes(std::vector<Found>* found) {
  if (found->size() <= 16) {
    // A small folder, as most in a tree are: compared pairwise, with nothing to allocate.
    bool shared[16] = {};
    for (std::size_t i = 0; i < found->size(); ++i) {
      for (std::size_t j = i + 1; j < found->size(); ++j) {
        if ((*found)[i].inode != 0 && (*found)[i].inode == (*found)[j].inode) shared[i] = shared[j] = true;
      }
    }
    for (std::size_t i = 0; i < found->size(); ++i) {
      if (shared[i]) (*found)[i].inode = 0;
    }
    return;
  }
  std::vector<std::uint64_t> inodes;
  inodes.reserve(found->size());
  for (const Found& one : *found) {
    if (one.inode != 0) inodes.push_back(one.inode);
  }
  std::sort(inodes.begin(), inodes.end());
  if (std::adjacent_find(inodes.begin(), inodes.end()) == inodes.end()) return;
  for (Found& one : *found) {
    auto [first, last] = std::equal_range(inodes.begin(), inodes.end(), one.inode);
    if (last - first > 1) one.inode = 0;
  }
}

/// A file of a directory's listing, with its inode where the listing tells it (0 where not).
struct ListedFile {
  std::string name;
  std::uint64_t inode = 0;
};

/// The files a directory's listing picked. Their names are kept one after
/// another, each file holding its name's place: a folder of many files
/// costs no string for each.
struct ListedFiles {
  struct File {
    std::size_t from = 0, size = 0;  // its name in `names`
    std::uint64_t inode = 0;         // 0 where the listing tells none
    std::size_t scout = NO_SCOUT;    // what the sink's scout() answered
  };
  std::string names;
  std::vector<File> files;

  std::string_view name(const File& file) const { return std::string_view(names).substr(file.from, file.size); }
  File& add(std::string_view name, std::uint64_t inode) {
    File& file = files.emplace_back();
    file.from = names.size();
    file.size = name.size();
    file.inode = inode;
    names += name;
    return file;
  }
};

/// Searches for the files of patterns and names, one after another.
class Search {
 public:
  Search(FileSystem& fs, const RunOptions& options, SearchSink& sink, PathStyle style = NATIVE_STYLE);

  /// Finds the files `pattern` stands for; `typed`: a name without wildcards, which names one file.
  void find(const std::string& pattern, bool typed);

 private:
  // What a file-name pattern picks out of a directory.
  struct NamePattern {
    std::string text;
    bool typed = false;
  };
  // The entries of one directory that the search cares about, in report order.
  struct Listing {
    ListedFiles files;
    std::vector<std::string> directories;
  };
  // A directory on the way down a recursive search, with the names of its subdirectories still to enter.
  struct Level {
    Handle dir;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
    std::size_t shown_length = 0;
  };

  void find_typed_name(const PatternParts& parts, const std::string& pattern);
  Handle open_pattern_directory(const std::string& directory);
  bool read_listing(const std::string& directory);
  bool list_directory(Handle dir, const NamePattern& pattern, Listing* listing, SystemError* error);
  std::size_t search_tree(Handle top, std::string shown, const NamePattern& pattern);
  Handle enter_next(std::vector<Level>* levels, std::string* shown, char separator);

  FileSystem& fs_;
  const RunOptions& options_;
  SearchSink& sink_;
  PathStyle style_;
  // The listings of the directories that typed names were looked for in.
  ListingCache listings_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_SEARCH_H_

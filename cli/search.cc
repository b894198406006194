#include "cli/search.h"

#include <utility>

#include "cli/name_match.h"
#include "cli/name_order.h"

namespace haldrix {

namespace {

// Why a name that was found names no file to handle: a directory, or something else.
NameProblem not_a_file(EntryKind kind) {
  return kind == EntryKind::directory ? NameProblem::is_directory : NameProblem::not_ordinary;
}

// Why a typed name that a search found nowhere names no file: a directory
// of that name (with its pattern for the files in it), or nothing.
NameProblem found_nowhere(FileSystem& fs, const std::string& name) {
  Lookup found;
  SystemError error;
  bool exists = fs.look_up(fs.current_directory(), name, true, &found, &error);
  return exists && found.kind == EntryKind::directory ? NameProblem::is_directory : NameProblem::no_such_file;
}

// True if `name` matches one of `patterns`, by the rule of every pattern.
bool matches_any(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return name_matches(p, name); });
}

// Keeps the entries of a directory that a name may stand for: not hidden, not left out.
class Keeper final : public EntrySink {
 public:
  Keeper(const RunOptions& options, PathStyle style) : excludes_(options.excludes), style_(style) {}
  void entry(std::string_view name, EntryKind kind, bool hidden, std::uint64_t inode) override {
    if (hidden || hidden_by_name(name, style_) || matches_any(excludes_, name)) return;
    entries.push_back(ListingCache::Entry{std::string(name), kind, inode});
  }
  std::vector<ListingCache::Entry> entries;

 private:
  const std::vector<std::string>& excludes_;
  PathStyle style_;
};

// Picks out of a directory's entries the ordinary files a pattern matches
// and, in a recursive search, the directories to enter. Hidden entries are
// never taken, nor those an --exclude pattern matches; links are followed
// to ordinary files only, and only outside a recursive search, so that it
// never leaves the tree. A typed name's exact match that is not taken is
// told (`exact_refused`): the name then stands for no file here, and none
// of its case variants is taken in its place.
class Picker final : public EntrySink {
 public:
  Picker(FileSystem& fs, Handle dir, std::string_view pattern, bool typed, const RunOptions& options, PathStyle style,
         ListedFiles* files, std::vector<std::string>* directories, SearchSink* scouts)
      : fs_(fs), dir_(dir), pattern_(pattern), matcher_(pattern), typed_(typed), recursive_(options.recursive),
        excludes_(options.excludes), style_(style), files_(files), directories_(directories), scouts_(scouts) {}

  bool exact_refused = false;

  void entry(std::string_view name, EntryKind kind, bool hidden, std::uint64_t inode) override {
    bool exact = typed_ && name == pattern_;
    if (hidden || hidden_by_name(name, style_) || matches_any(excludes_, name)) {
      exact_refused |= exact;
      return;
    }
    bool wanted = typed_ ? same_name_but_case<char>(pattern_, name) : matcher_.matches(name);
    if (recursive_ && kind == EntryKind::directory) directories_->emplace_back(name);
    if (!wanted) return;
    if (kind == EntryKind::link && !recursive_) {
      // A link's inode is the link's own; the file it leads to is the one opened.
      Lookup target;
      SystemError error;
      if (fs_.look_up(dir_, std::string(name), true, &target, &error)) kind = target.kind, inode = target.inode;
      if (kind == EntryKind::directory) kind = EntryKind::other;
    }
    if (kind != EntryKind::file) {
      exact_refused |= exact;
      return;
    }
    ListedFiles::File& file = files_->add(name, inode);
    if (scouts_) file.scout = scouts_->scout(dir_, std::string(name), files_->files.size() - 1);
  }

 private:
  FileSystem& fs_;
  Handle dir_;
  std::string_view pattern_;
  NameMatcher matcher_;
  bool typed_, recursive_;
  const std::vector<std::string>& excludes_;
  PathStyle style_;
  ListedFiles* files_;
  std::vector<std::string>* directories_;
  SearchSink* scouts_;  // told of each file as it is listed; null for a typed name
};

}  // namespace

Search::Search(FileSystem& fs, const RunOptions& options, SearchSink& sink, PathStyle style)
    : fs_(fs), options_(options), sink_(sink), style_(style) {}

void Search::find(const std::string& pattern, bool typed) {
  PatternParts parts = split_pattern(pattern, style_);
  if (typed && matches_any(options_.excludes, parts.name)) return;  // left out, silently
  NamePattern names{parts.name, typed};
  if (typed && (parts.name.empty() || is_dot_name(parts.name))) {
    // Nothing after the last separator, or "." or "..": a directory, if anything.
    Lookup found;
    SystemError error;
    bool exists = !pattern.empty() && fs_.look_up(fs_.current_directory(), pattern, true, &found, &error);
    return sink_.no_file(pattern, exists ? not_a_file(found.kind) : NameProblem::no_such_file);
  }
  if (hidden_by_name(parts.name, style_)) {
    // Hidden files are never handled; a wildcard pattern for them just matches nothing.
    if (typed) sink_.no_file(pattern, NameProblem::hidden);
    return;
  }
  // A typed name is looked up straight away: a shell's expansion of
  // thousands of names costs no directory read per name.
  if (typed && !options_.recursive) return find_typed_name(parts, pattern);

  Handle dir = open_pattern_directory(parts.directory);
  if (dir == NO_HANDLE) return;
  std::size_t handled = search_tree(dir, parts.directory, names);
  if (typed && handled == 0 && !sink_.stop_search()) sink_.no_file(pattern, found_nowhere(fs_, pattern));
}

// A name typed without wildcards, outside a recursive search. It is looked
// up by name first, so that nothing but an ordinary file is ever opened;
// a name that is not there may stand for a case variant in its directory.
void Search::find_typed_name(const PatternParts& parts, const std::string& pattern) {
  if (sink_.stop_search()) return;
  Handle here = fs_.current_directory();
  Lookup found;
  SystemError error;
  if (fs_.look_up(here, pattern, true, &found, &error)) {
    if (found.kind != EntryKind::file) return sink_.no_file(pattern, not_a_file(found.kind));
    if (found.hidden) return sink_.no_file(pattern, NameProblem::hidden);
    return sink_.file(here, pattern, pattern, found.inode, NO_SCOUT);
  }
  if (error.kind != ErrorKind::missing) {
    if (error.kind == ErrorKind::other) return sink_.unopened(pattern, FileResult{FileOutcome::open_error, {}, error.reason});
    return sink_.no_file(pattern, NameProblem::no_such_file);
  }
  // Its case variants, from the directory's listing, read once a run.
  if (!listings_.has(parts.directory) && !read_listing(parts.directory)) return;
  const std::vector<ListingCache::Entry>& entries = listings_.same_but_case(parts.directory, parts.name);
  if (entries.empty()) return sink_.no_file(pattern, NameProblem::no_such_file);
  // Opened through its directory, by the name as listed.
  Handle dir = open_pattern_directory(parts.directory);
  if (dir == NO_HANDLE) return;
  std::vector<ListedFile> variants;
  for (const ListingCache::Entry& entry : entries) {
    EntryKind kind = entry.kind;
    std::uint64_t inode = entry.inode;
    if (kind == EntryKind::link && fs_.look_up(dir, entry.name, true, &found, &error)) kind = found.kind, inode = found.inode;
    if (kind == EntryKind::file) variants.push_back(ListedFile{entry.name, inode});
  }
  auto name_of = [](const ListedFile& file) -> const std::string& { return file.name; };
  sort_in_report_order(&variants, name_of);
  keep_named_one(&variants, parts.name, name_of);
  if (variants.empty()) {
    sink_.no_file(pattern, NameProblem::no_such_file);
  } else if (!sink_.stop_search()) {
    sink_.file(dir, variants.front().name, parts.directory + variants.front().name, variants.front().inode, NO_SCOUT);
  }
  sink_.release(dir);
}

// Reads the listing of a pattern's directory into the cache; false, after
// reporting why, if it could not be read.
bool Search::read_listing(const std::string& directory) {
  Handle dir = open_pattern_directory(directory);
  if (dir == NO_HANDLE) return false;
  Keeper keeper(options_, style_);
  SystemError error;
  bool listed = fs_.list(dir, keeper, &error);
  sink_.release(dir);
  if (!listed) {
    bool missing = error.kind == ErrorKind::missing;
    sink_.directory(directory, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable,
                    missing ? std::string() : error.reason);
    return false;
  }
  if (options_.jobs > 1) forget_shared_inodes(&keeper.entries);
  listings_.keep(directory, std::move(keeper.entries));
  return true;
}

// Opens a pattern's directory, or reports why it cannot be searched.
Handle Search::open_pattern_directory(const std::string& directory) {
  SystemError error;
  sink_.opening_folder();
  Handle dir = fs_.open_directory(directory, &error);
  if (dir != NO_HANDLE) {
    sink_.opened_folder();
    return dir;
  }
  bool missing = error.kind == ErrorKind::missing || error.kind == ErrorKind::not_directory;
  sink_.directory(directory, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable,
                  missing ? std::string() : error.reason);
  return NO_HANDLE;
}

// Reads a directory: the ordinary files that `pattern` picks and, when
// recursive, every directory that is not hidden, in report order. False if
// it could not be read to its end.
bool Search::list_directory(Handle dir, const NamePattern& pattern, Listing* listing, SystemError* error) {
  // A wildcard's files are told to the sink as they are listed, where
  // several may be in hand; a typed name's case variants are not.
  Picker picker(fs_, dir, pattern.text, pattern.typed, options_, style_, &listing->files, &listing->directories,
                pattern.typed || options_.jobs <= 1 ? nullptr : &sink_);
  if (!fs_.list(dir, picker, error)) {
    if (!listing->files.files.empty()) sink_.listing_failed();
    return false;
  }
  // Inodes matter only where several files may be in hand at once.
  ListedFiles& files = listing->files;
  if (options_.jobs > 1) forget_shared_inodes(&files.files);
  auto file_name = [&](const ListedFiles::File& found) { return files.name(found); };
  sort_in_report_order(&files.files, file_name);
  sort_in_report_order(&listing->directories, [](const std::string& found) -> const std::string& { return found; });
  if (pattern.typed && picker.exact_refused) files.files.clear();
  if (pattern.typed) keep_named_one(&files.files, pattern.text, file_name);
  return true;
}

// Searches the directory `top`, shown in the report as `shown`, and, when
// recursive, every directory below it, depth first: a directory's own
// matches, then its subdirectories. The directories on the way down are
// held open, each with the names of its subdirectories still to enter, so
// memory grows with the depth and the call stack does not. Releases `top`.
// Returns how many files it found.
std::size_t Search::search_tree(Handle top, std::string shown, const NamePattern& pattern) {
  std::vector<Level> levels;
  std::size_t found = 0;
  char separator = subdirectory_separator(shown, style_);
  Handle dir = top;
  bool at_top = true;
  // One listing's room serves every folder in turn.
  Listing listing;
  for (;;) {
    listing.files.names.clear();
    listing.files.files.clear();
    listing.directories.clear();
    SystemError error;
    if (!list_directory(dir, pattern, &listing, &error)) {
      // A directory below the top that went since it was listed is no part of the tree now.
      bool missing = error.kind == ErrorKind::missing;
      if (at_top || !missing) {
        sink_.directory(shown, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable,
                        missing ? std::string() : error.reason);
      }
    } else {
      std::size_t length = shown.size();
      std::string name;
      for (const ListedFiles::File& file : listing.files.files) {
        if (sink_.stop_search()) break;
        name.assign(listing.files.name(file));
        shown += name;
        sink_.file(dir, name, shown, file.inode, file.scout);
        shown.resize(length);
        ++found;
      }
      if (!listing.directories.empty() && !sink_.stop_search()) {
        levels.push_back(Level{dir, std::move(listing.directories), 0, length});
        dir = NO_HANDLE;
      }
    }
    if (dir != NO_HANDLE) sink_.release(dir);
    at_top = false;

    dir = enter_next(&levels, &shown, separator);
    if (dir == NO_HANDLE) return found;
  }
}

// Opens the next directory a depth-first search enters below `levels`,
// shown as `*shown`; NO_HANDLE once there is none, or the run must stop.
Handle Search::enter_next(std::vector<Level>* levels, std::string* shown, char separator) {
  for (;;) {
    if (levels->empty()) return NO_HANDLE;
    Level& level = levels->back();
    if (level.next == level.subdirectories.size() || sink_.stop_search()) {
      sink_.release(level.dir);
      levels->pop_back();
      continue;
    }
    const std::string& name = level.subdirectories[level.next++];
    shown->resize(level.shown_length);
    *shown += name;
    *shown += separator;
    SystemError error;
    sink_.opening_folder();
    Handle dir = fs_.open_subdirectory(level.dir, name, &error);
    if (dir != NO_HANDLE) {
      sink_.opened_folder();
      return dir;
    }
    // One that became a link or went since it was listed is no part of the
    // tree now; one the system cannot open by the name it listed could not be read.
    if (error.kind == ErrorKind::other || error.kind == ErrorKind::bad_name) {
      sink_.directory(*shown, DirectoryProblem::unreadable, error.reason);
    }
  }
}

}  // namespace haldrix

#include "cli/file_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "cli/listing_cache.h"
#include "cli/name_match.h"
#include "cli/platform.h"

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

}  // namespace

FileResult with_reason(FileResult result, const std::string& reason) {
  if (outcome_row(result.outcome).system_reason) result.reason = reason;
  return result;
}

Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused, ErrorKind* kind) {
  SystemError error;
  Handle handle = fs.open_file(dir, name, access, follow, info, &error);
  if (kind) *kind = error.kind;
  if (handle == NO_HANDLE) {
    *refused = FileResult{FileOutcome::open_error, {}, error.reason};
    return NO_HANDLE;
  }
  // Something else may have taken the file's place since it was found; and
  // a read-only file is refused even to root, whom the system lets through.
  const char* refusal = info->kind != EntryKind::file                    ? "not an ordinary file"
                        : info->read_only && access != Access::read ? "read-only file"
                                                                     : nullptr;
  if (refusal == nullptr) return handle;
  fs.close_file(handle, &error);
  *refused = FileResult{FileOutcome::open_error, {}, refusal};
  return NO_HANDLE;
}

FileLoop::FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style)
    : fs_(fs), options_(options), report_(report), style_(style), buffer_(FileStream::BLOCK_SIZE),
      batch_files_(BATCH_FILES), window_(WINDOW_PER_JOB * options.jobs),
      read_ahead_most_(READ_AHEAD_PER_JOB * options.jobs) {
  // What the run keeps open stays within what the process may open, with
  // room for what else it holds (the journal, the directories on the way
  // down, the lists): with a journal, each upgrade keeps its file open until
  // its batch goes out; each line waiting for an earlier file may keep a
  // file in a worker's hands and two directories whose closing waits for
  // it; each folder read ahead keeps its directory.
  std::size_t room = open_file_limit();
  room = room > 128 ? room - 64 : room / 2;
  if (options_.journal) batch_files_ = std::clamp<std::size_t>(room / 2, 1, BATCH_FILES);
  std::size_t rest = room - (options_.journal ? batch_files_ : 0);
  read_ahead_most_ = std::min(read_ahead_most_, rest / 8);
  window_ = std::clamp<std::size_t>((rest - read_ahead_most_) / 3, 1, window_);
}

FileLoop::~FileLoop() {
  // Every file in a worker's hands is finished before the loop goes.
  if (pool_) submit_jobs();
  for (Line& line : ahead_) {
    if (line.job) pool_->wait(*line.job);
  }
  for (const std::unique_ptr<WriteJob>& writer : writers_) pool_->wait(*writer);
}

bool FileLoop::must_stop() const {
  bool stop = interrupted() || report_.output_failed() || (options_.journal && options_.journal->failed());
  if (stop) stop_.store(true);
  return stop;
}

// What the workers see of must_stop(): they read nothing the main thread writes but this.
bool FileLoop::stopping() const { return interrupted() || stop_.load(); }

void FileLoop::process(const std::string& pattern, bool typed) {
  PatternParts parts = split_pattern(pattern, style_);
  if (typed && matches_any(options_.excludes, parts.name)) return;  // left out, silently
  NamePattern names{parts.name, typed};
  if (typed && (parts.name.empty() || is_dot_name(parts.name))) {
    // Nothing after the last separator, or "." or "..": a directory, if anything.
    Lookup found;
    SystemError error;
    bool exists = !pattern.empty() && fs_.look_up(fs_.current_directory(), pattern, true, &found, &error);
    return report_no_file(pattern, exists ? not_a_file(found.kind) : NameProblem::no_such_file);
  }
  if (hidden_by_name(parts.name, style_)) {
    // Hidden files are never handled; a wildcard pattern for them just matches nothing.
    if (typed) report_no_file(pattern, NameProblem::hidden);
    return;
  }
  // A typed name is looked up straight away: a shell's expansion of
  // thousands of names costs no directory read per name.
  if (typed && !options_.recursive) return process_typed_name(parts, pattern);

  Handle dir = open_pattern_directory(parts.directory);
  if (dir == NO_HANDLE) return;
  std::size_t handled = search_tree(dir, parts.directory, names);
  if (typed && handled == 0 && !must_stop()) report_no_file(pattern, found_nowhere(fs_, pattern));
}

// A name typed without wildcards, outside a recursive search. It is looked
// up by name first, so that nothing but an ordinary file is ever opened;
// a name that is not there may stand for a case variant in its directory.
void FileLoop::process_typed_name(const PatternParts& parts, const std::string& pattern) {
  if (interrupted()) return;
  Handle here = fs_.current_directory();
  Lookup found;
  SystemError error;
  if (fs_.look_up(here, pattern, true, &found, &error)) {
    if (found.kind != EntryKind::file) return report_no_file(pattern, not_a_file(found.kind));
    if (found.hidden) return report_no_file(pattern, NameProblem::hidden);
    return handle_file(here, pattern, pattern, found.inode);
  }
  if (error.kind != ErrorKind::missing) {
    if (error.kind == ErrorKind::other) return report_file(pattern, FileResult{FileOutcome::open_error, {}, error.reason});
    return report_no_file(pattern, NameProblem::no_such_file);
  }
  // Its case variants, from the directory's listing, read once a run.
  if (!listings_.has(parts.directory) && !read_listing(parts.directory)) return;
  const std::vector<ListingCache::Entry>& entries = listings_.same_but_case(parts.directory, parts.name);
  if (entries.empty()) return report_no_file(pattern, NameProblem::no_such_file);
  // Opened through its directory, by the name as listed.
  Handle dir = open_pattern_directory(parts.directory);
  if (dir == NO_HANDLE) return;
  std::vector<std::string> variants;
  for (const ListingCache::Entry& entry : entries) {
    EntryKind kind = entry.kind;
    if (kind == EntryKind::link && fs_.look_up(dir, entry.name, true, &found, &error)) kind = found.kind;
    if (kind == EntryKind::file) variants.push_back(entry.name);
  }
  auto name_of = [](const std::string& name) -> const std::string& { return name; };
  sort_in_report_order(&variants, name_of);
  keep_named_one(&variants, parts.name, name_of);
  if (variants.empty()) {
    report_no_file(pattern, NameProblem::no_such_file);
  } else if (!interrupted()) {
    handle_file(dir, variants.front(), parts.directory + variants.front(), 0);
  }
  release_directory(dir);
}

namespace {

// Keeps the entries of a directory that a name may stand for: not hidden, not left out.
class Keeper final : public EntrySink {
 public:
  Keeper(const RunOptions& options, PathStyle style) : excludes_(options.excludes), style_(style) {}
  void entry(std::string_view name, EntryKind kind, bool hidden, std::uint64_t) override {
    if (hidden || hidden_by_name(name, style_) || matches_any(excludes_, name)) return;
    entries.push_back(ListingCache::Entry{std::string(name), kind});
  }
  std::vector<ListingCache::Entry> entries;

 private:
  const std::vector<std::string>& excludes_;
  PathStyle style_;
};

}  // namespace

// Reads the listing of a pattern's directory into the cache; false, after
// reporting why, if it could not be read.
bool FileLoop::read_listing(const std::string& directory) {
  Handle dir = open_pattern_directory(directory);
  if (dir == NO_HANDLE) return false;
  Keeper keeper(options_, style_);
  SystemError error;
  bool listed = fs_.list(dir, keeper, &error);
  release_directory(dir);
  if (!listed) {
    bool missing = error.kind == ErrorKind::missing;
    report_directory(directory, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
    return false;
  }
  listings_.keep(directory, std::move(keeper.entries));
  return true;
}

// Opens a pattern's directory, or reports why it cannot be searched.
Handle FileLoop::open_pattern_directory(const std::string& directory) {
  SystemError error;
  Handle dir = fs_.open_directory(directory, &error);
  if (dir == NO_HANDLE) {
    bool missing = error.kind == ErrorKind::missing || error.kind == ErrorKind::not_directory;
    report_directory(directory, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
  }
  return dir;
}

namespace {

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
         std::vector<ListedFile>* files, std::vector<std::string>* directories)
      : fs_(fs), dir_(dir), pattern_(pattern), typed_(typed), recursive_(options.recursive),
        excludes_(options.excludes), style_(style), files_(files), directories_(directories) {}

  bool exact_refused = false;

  void entry(std::string_view name, EntryKind kind, bool hidden, std::uint64_t inode) override {
    bool exact = typed_ && name == pattern_;
    if (hidden || hidden_by_name(name, style_) || matches_any(excludes_, name)) {
      exact_refused |= exact;
      return;
    }
    bool wanted = typed_ ? same_name_but_case<char>(pattern_, name) : name_matches(pattern_, name);
    if (recursive_ && kind == EntryKind::directory) directories_->emplace_back(name);
    if (!wanted) return;
    if (kind == EntryKind::link && !recursive_) {
      Lookup target;
      SystemError error;
      if (fs_.look_up(dir_, std::string(name), true, &target, &error)) kind = target.kind;
      if (kind == EntryKind::directory) kind = EntryKind::other;
    }
    if (kind == EntryKind::file) files_->push_back(ListedFile{std::string(name), inode});
    else exact_refused |= exact;
  }

 private:
  FileSystem& fs_;
  Handle dir_;
  std::string_view pattern_;
  bool typed_, recursive_;
  const std::vector<std::string>& excludes_;
  PathStyle style_;
  std::vector<ListedFile>* files_;
  std::vector<std::string>* directories_;
};

}  // namespace

// Reads a directory: the ordinary files that `pattern` picks and, when
// recursive, every directory that is not hidden, in report order. False if
// it could not be read to its end.
bool FileLoop::list_directory(Handle dir, const NamePattern& pattern, Listing* listing, SystemError* error) {
  Picker picker(fs_, dir, pattern.text, pattern.typed, options_, style_, &listing->files, &listing->directories);
  if (!fs_.list(dir, picker, error)) return false;
  auto file_name = [](const ListedFile& found) -> const std::string& { return found.name; };
  sort_in_report_order(&listing->files, file_name);
  sort_in_report_order(&listing->directories, [](const std::string& found) -> const std::string& { return found; });
  if (pattern.typed && picker.exact_refused) listing->files.clear();
  if (pattern.typed) keep_named_one(&listing->files, pattern.text, file_name);
  return true;
}

// Searches the directory `top`, shown in the report as `shown`, and, when
// recursive, every directory below it, depth first: a directory's own
// matches, then its subdirectories. The directories on the way down are
// held open, each with the names of its subdirectories still to enter, so
// memory grows with the depth and the call stack does not. Closes `top`.
// Returns how many files it handled.
std::size_t FileLoop::search_tree(Handle top, std::string shown, const NamePattern& pattern) {
  std::vector<Level> levels;
  std::size_t handled = 0;
  char separator = subdirectory_separator(shown, style_);
  Handle dir = top;
  bool at_top = true;
  std::optional<Listing> read;  // the next directory's listing, where it was read ahead
  for (;;) {
    Listing listing;
    SystemError error;
    bool listed = read.has_value();
    if (listed) listing = std::move(*read);
    else listed = list_directory(dir, pattern, &listing, &error);
    read.reset();
    if (!listed) {
      // A directory below the top that went since it was listed is no part of the tree now.
      bool missing = error.kind == ErrorKind::missing;
      if (at_top || !missing) {
        report_directory(shown, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
      }
    } else {
      std::size_t length = shown.size();
      for (const ListedFile& file : listing.files) {
        if (must_stop()) break;
        shown += file.name;
        handle_file(dir, file.name, shown, file.inode);
        shown.resize(length);
        ++handled;
      }
      if (!listing.directories.empty() && !must_stop()) {
        levels.push_back(Level{dir, std::move(listing.directories), 0, length});
        read_ahead(levels.back(), pattern);
        dir = NO_HANDLE;
      }
    }
    if (dir != NO_HANDLE) release_directory(dir);
    at_top = false;

    dir = enter_next(&levels, &shown, separator, pattern, &read);
    if (dir == NO_HANDLE) return handled;
  }
}

// Opens the next directory a depth-first search enters below `levels`,
// shown as `*shown`, with `*listing` its listing where it was read ahead;
// NO_HANDLE once there is none, or the run must stop.
Handle FileLoop::enter_next(std::vector<Level>* levels, std::string* shown, char separator,
                            const NamePattern& pattern, std::optional<Listing>* listing) {
  for (;;) {
    if (levels->empty()) return NO_HANDLE;
    Level& level = levels->back();
    if (level.next == level.subdirectories.size() || must_stop()) {
      drop_read_ahead(level);
      release_directory(level.dir);
      levels->pop_back();
      continue;
    }
    const std::string& name = level.subdirectories[level.next++];
    shown->resize(level.shown_length);
    *shown += name;
    *shown += separator;
    std::unique_ptr<ListJob> ahead;
    if (!level.read_ahead.empty()) {
      ahead = std::move(level.read_ahead.front());
      level.read_ahead.erase(level.read_ahead.begin());
      --reading_ahead_;
    }
    read_ahead(level, pattern);
    if (ahead) {
      wait_for(*ahead);
      if (ahead->listed) {
        *listing = std::move(ahead->listing);
        return ahead->dir;
      }
      if (ahead->dir != NO_HANDLE) fs_.close_directory(ahead->dir);
    }
    SystemError error;
    Handle dir = fs_.open_subdirectory(level.dir, name, &error);
    if (dir != NO_HANDLE) return dir;
    // One that became a link or went since it was listed is no part of the
    // tree now; one the system cannot open by the name it listed could not be read.
    if (error.kind == ErrorKind::other || error.kind == ErrorKind::bad_name) {
      report_directory(*shown, DirectoryProblem::unreadable);
    }
  }
}

void FileLoop::ListJob::run(std::span<std::uint8_t>, WorkPool& pool) {
  pool.opens_no_file(*this);
  SystemError error;
  dir = loop_.fs_.open_subdirectory(parent_, name_, &error);
  if (dir != NO_HANDLE) listed = loop_.list_directory(dir, pattern_, &listing, &error);
}

// Has the next few subdirectories of `level` opened and listed on the
// workers, once files go to them: each listing then costs the search no
// wait of its own on a disk where every call waits.
void FileLoop::read_ahead(Level& level, const NamePattern& pattern) {
  if (!pool_) return;
  bool first = true;
  while (level.read_ahead.size() < READ_AHEAD && level.next + level.read_ahead.size() < level.subdirectories.size() &&
         reading_ahead_ < read_ahead_most_) {
    if (first) submit_jobs();  // the files found before go first
    first = false;
    const std::string& name = level.subdirectories[level.next + level.read_ahead.size()];
    level.read_ahead.push_back(std::make_unique<ListJob>(*this, level.dir, name, pattern));
    make_room(1);
    pool_->submit({level.read_ahead.back().get()});
    ++reading_ahead_;
  }
}

// Lets go of the subdirectories of `level` read ahead and not to be entered.
void FileLoop::drop_read_ahead(Level& level) {
  for (std::unique_ptr<ListJob>& ahead : level.read_ahead) {
    wait_for(*ahead);
    if (ahead->dir != NO_HANDLE) fs_.close_directory(ahead->dir);
    --reading_ahead_;
  }
  level.read_ahead.clear();
}

// Waits for a subdirectory read ahead. The jobs before it may hold every
// worker, waiting for a file that only the lines before them let go (an
// upgrade in the journal's batch, named again): those are handed on first,
// as far as that takes.
void FileLoop::wait_for(const ListJob& job) {
  submit_jobs();
  while (!pool_->done(job)) {
    bool files_in_hand = std::any_of(ahead_.begin(), ahead_.end(),
                                     [&](const Line& line) { return line.job && !pool_->done(*line.job); });
    if (!files_in_hand) return pool_->wait(job);  // the workers are free for it
    drain(ahead_.size() - 1);
  }
}

// Opens one file of `dir`, reported as `path`, then walks and upgrades it:
// here, or with several files in hand, on a worker thread.
void FileLoop::handle_file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode) {
  // A file that may be one handled a moment ago (named again, or a hard
  // link) is handled here, once every file in hand is done: a thread
  // would only wait for the one before it. So are the files after it for a
  // while, which with a name repeated many times spares each its hand-over.
  if (options_.jobs > 1 && seen_lately(inode) && pool_) {
    drain(0);
    serial_stretch_ = SERIAL_STRETCH;
  }
  if (options_.jobs == 1) return deliver(path, work_on(dir, name, buffer_, nullptr, nullptr));
  if (!pool_ || serial_stretch_ > 0) {
    if (serial_stretch_ > 0) --serial_stretch_;
    auto start = std::chrono::steady_clock::now();
    FileWork work = work_on(dir, name, buffer_, nullptr, nullptr);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    serial_spent_ += took.count();
    std::int64_t budget = options_.serial_microseconds;
    // The first file's time says little on its own: it pays for what is
    // cold (caches, the buffer's pages), so only later ones count alone.
    bool slow = took.count() * 10 >= budget && serial_files_++ > 0;
    if (!pool_ && (slow || serial_spent_ >= budget)) {
      // In hand at most: the window of lines and the group behind it, a batch
      // waiting for the journal, and the subdirectories read ahead.
      std::size_t in_hand = window_ + read_ahead_most_ + GROUP + batch_files_ + 1;
      pool_ = std::make_unique<WorkPool>(options_.jobs, FileStream::BLOCK_SIZE, in_hand);
    }
    return deliver(path, std::move(work));
  }
  // An upgrade the batch holds for this thread is no worker's to know of:
  // it goes out before any worker may open the same file again.
  if (batch_holds_own_) commit_batch();
  auto job = std::make_unique<FileJob>(*this, dir, name);
  unsubmitted_.push_back(job.get());
  ++submitted_;
  ahead_.push_back(Line{Line::Kind::file, path, {}, {}, {}, NOT_PENDING, std::move(job)});
  if (unsubmitted_.size() >= GROUP) submit_jobs();
  drain(window_);
}

bool FileLoop::seen_lately(std::uint64_t inode) {
  if (inode == 0) return false;
  std::uint64_t& place = lately_[(inode * 0x9E3779B97F4A7C15u) >> (64 - LATELY_BITS)];
  bool seen = place == inode;
  place = inode;
  return seen;
}

// Makes room in the pool for `count` more jobs. An upgrade that waits to
// be handed on, or waits in the batch for the journal, keeps its file and
// the pool's places from its own on, however many files and folders (read
// ahead) come after it: before those would fill the pool, every job
// submitted is handed on and the batch goes out.
void FileLoop::make_room(std::size_t count) {
  if (pool_->has_room(count)) return;
  auto unsubmitted = std::find_if(ahead_.begin(), ahead_.end(), [&](const Line& line) {
    return line.job && std::find(unsubmitted_.begin(), unsubmitted_.end(), line.job.get()) != unsubmitted_.end();
  });
  drain(static_cast<std::size_t>(ahead_.end() - unsubmitted), false);
  commit_batch();
}

void FileLoop::submit_jobs() {
  if (unsubmitted_.empty()) return;
  make_room(unsubmitted_.size());
  pool_->submit(unsubmitted_);
  unsubmitted_.clear();
}

void FileLoop::FileJob::run(std::span<std::uint8_t> buffer, WorkPool& pool) {
  work = loop_.work_on(dir_, name_, buffer, &pool, this);
  keeps_file = work.pending.has_value();
  if (work.pending) work.pending->sequence = sequence();
}

// Opens, walks and upgrades one file, or, with a journal, leaves its
// upgrade pending until its entry is on the disk. A file that was written
// to, whether the write succeeded or not, gets its old last-write time
// back; one that was not written is not touched at all. On a worker thread
// (`pool` set), it touches nothing of the loop's but what it only reads.
FileLoop::FileWork FileLoop::work_on(Handle dir, const std::string& name, std::span<std::uint8_t> buffer,
                                     WorkPool* pool, const WorkPool::Job* job) {
  if (pool && stopping()) return FileWork{{}, {}, true};
  // A dry run refuses what the real run would refuse; --check asks only what the files hold.
  Access access = options_.read_only                  ? Access::read
                  : options_.mode == WalkMode::dry_run ? Access::probe
                                                       : Access::update;
  FileInfo info;
  FileResult refused;
  ErrorKind failure = ErrorKind::none;
  Handle handle = open_ordinary_file(fs_, dir, name, access, !options_.recursive, &info, &refused, &failure);
  if (handle == NO_HANDLE && pool && failure == ErrorKind::busy) {
    // Perhaps held by an earlier job on the same file, named twice: once they are done, again.
    pool->wait_for_earlier(*job);
    handle = open_ordinary_file(fs_, dir, name, access, !options_.recursive, &info, &refused);
  }
  if (handle == NO_HANDLE) return FileWork{refused};
  // The same file named again sees what became of it the first time.
  if (pool) {
    pool->opened(*job, info.device, info.inode);
  } else if (std::any_of(batch_.begin(), batch_.end(), [&](const Pending& p) {
               return p.info.device == info.device && p.info.inode == info.inode;
             })) {
    commit_batch();
  }
  OpenFile file(fs_, handle);
  FileStream stream(file, info.size, buffer);
  RecordBytes bytes;
  WalkResult walk = find_screen_header(stream, &bytes);
  if (walk.outcome != Outcome::would_convert || options_.mode == WalkMode::dry_run) {
    return FileWork{with_reason(walked(walk), file.reason())};
  }
  if (options_.journal) return FileWork{{}, Pending{std::move(file), info, bytes, walk, {}}};
  return FileWork{finish_write(file, info, bytes, walk, buffer)};
}

// Reports what became of a file, or puts its upgrade in the journal's batch.
void FileLoop::deliver(const std::string& path, FileWork work) {
  if (work.skipped) return;
  if (work.pending && report_.output_failed()) {
    // Nobody would learn of it: an upgrade planned before the output failed
    // is let go unwritten, as a file not yet started would be.
    work.pending->file = OpenFile(fs_, NO_HANDLE);
    if (pool_ && work.pending->sequence != NOT_PENDING) pool_->release(work.pending->sequence);
    return;
  }
  if (!work.pending) return say_file(path, std::move(work.result));
  Pending& pending = *work.pending;
  hold_for_journal(std::move(pending.file), pending.info, path, pending.bytes, pending.walk, pending.sequence);
}

// Writes an upgrade, sets the old last-write time back and closes the file.
FileResult FileLoop::finish_write(OpenFile& file, const FileInfo& info, const RecordBytes& bytes, WalkResult walk,
                                  std::span<std::uint8_t> buffer) {
  FileStream stream(file, info.size, buffer);
  walk.outcome = write_upgrade(stream, bytes);
  FileResult result = with_reason(walked(walk), file.reason());
  SystemError stamp_error, close_error;
  bool stamped = file.stamp(info.last_write, &stamp_error);
  bool closed = file.close(&close_error);
  // A close that fails may have lost what was written; a failed write is told as it is.
  if (result.outcome == FileOutcome::converted && !closed) {
    result = with_reason(FileResult{FileOutcome::write_error, walk}, close_error.reason);
  } else if (result.outcome == FileOutcome::converted && !stamped) {
    result = with_reason(FileResult{FileOutcome::stamp_not_restored, walk}, stamp_error.reason);
  }
  return result;
}

// Puts a file's upgrade in the batch, its entry with it.
void FileLoop::hold_for_journal(OpenFile file, const FileInfo& info, const std::string& path,
                                const RecordBytes& bytes, const WalkResult& walk, std::size_t sequence) {
  // Refused before the batch, the file is closed here, and out of hand.
  auto refuse = [&](FileResult result) {
    file = OpenFile(fs_, NO_HANDLE);
    if (pool_ && sequence != NOT_PENDING) pool_->release(sequence);
    say_file(path, std::move(result));
  };
  JournalEntry entry;
  SystemError error;
  if (!fs_.opened_path(file.handle(), &entry.path, &error)) {
    return refuse(with_reason(FileResult{FileOutcome::no_absolute_path, walk}, error.reason));
  }
  entry.size = info.size;
  entry.mtime_seconds = info.last_write.seconds;
  entry.mtime_nanoseconds = info.last_write.nanoseconds;
  entry.device = info.device;
  entry.inode = info.inode;
  entry.offset = bytes.offset;
  std::memcpy(entry.old_bytes, bytes.old_bytes, HEADER_RECORD_LENGTH);
  std::memcpy(entry.new_bytes, bytes.new_bytes, HEADER_RECORD_LENGTH);
  std::string line = format_entry(entry);
  if (line.size() > MOST_JOURNAL_LINE) return refuse(FileResult{FileOutcome::not_journaled, walk});
  batch_entries_ += line;
  batch_holds_own_ |= sequence == NOT_PENDING;
  batch_.push_back(Pending{std::move(file), info, bytes, walk, std::move(entry), {}, sequence});
  waiting_.push_back(Line{Line::Kind::file, path, {}, {}, {}, batch_.size() - 1});
  if (batch_.size() == batch_files_) commit_batch();
}

// Writes the batch's entries to the journal and flushes it, then, if that
// succeeded, the upgrades; then reports every line that waited.
void FileLoop::commit_batch() {
  if (!batch_.empty()) {
    bool journaled = options_.journal->commit(batch_entries_);
    if (journaled) write_batch();
    std::string notes;
    for (Pending& pending : batch_) {
      if (!journaled) pending.result = FileResult{FileOutcome::not_journaled, pending.walk};
      if (pending.result.outcome == FileOutcome::stamp_not_restored) notes += format_stamp_lost(pending.entry);
      pending.file = OpenFile(fs_, NO_HANDLE);  // closes it, if the write did not
      if (pool_ && pending.sequence != NOT_PENDING) pool_->release(pending.sequence);
    }
    // A file whose time could not be set back is one an undo must take back whatever its time.
    if (!notes.empty()) options_.journal->commit(notes);
  }
  std::deque<Line> lines = std::move(waiting_);
  waiting_.clear();
  for (Line& line : lines) {
    if (line.kind == Line::Kind::directory) report_.directory(line.path, line.directory);
    else if (line.kind == Line::Kind::name) report_.no_file(line.path, line.name);
    else report_.file(line.path, line.pending == NOT_PENDING ? line.result : batch_[line.pending].result);
  }
  batch_.clear();
  batch_entries_.clear();
  batch_holds_own_ = false;
}

// Writes the upgrades of the batch, with the workers' help once they run:
// on a local disk a write and a stamp cost more than the rest of a file's
// handling here, and the batch is every upgrade of the run.
void FileLoop::write_batch() {
  auto share = std::make_shared<BatchWrite>();
  share->batch = &batch_;
  share->size = batch_.size();
  if (pool_) {
    std::erase_if(writers_, [&](const std::unique_ptr<WriteJob>& writer) { return pool_->done(*writer); });
    std::size_t helpers = std::min(pool_->threads_started(), batch_.size() / 4);
    if (helpers > 0 && pool_->has_room(helpers)) {
      std::vector<WorkPool::Job*> jobs;
      for (std::size_t i = 0; i < helpers; ++i) {
        writers_.push_back(std::make_unique<WriteJob>(*this, share));
        jobs.push_back(writers_.back().get());
      }
      pool_->submit(jobs);
    }
  }
  write_share(*share, buffer_);
  share->all_written.wait([&] { return share->written.load() == share->size; });
}

void FileLoop::WriteJob::run(std::span<std::uint8_t> buffer, WorkPool& pool) {
  pool.opens_no_file(*this);
  write_share(*share_, buffer);
}

void FileLoop::write_share(BatchWrite& share, std::span<std::uint8_t> buffer) {
  for (std::size_t i; (i = share.next.fetch_add(1)) < share.size;) {
    Pending& pending = (*share.batch)[i];
    pending.result = finish_write(pending.file, pending.info, pending.bytes, pending.walk, buffer);
    if (share.written.fetch_add(1) + 1 == share.size) share.all_written.notify();
  }
}

void FileLoop::finish() {
  drain(0);
  commit_batch();
  close_released_directories();
}

// Hands on the lines before the first file still in a worker's hands, and,
// while more than `keep` lines are ahead, waits for that file, with the
// jobs not yet submitted handed over first when `submit` says so. A job
// that waits for a file of the batch (named twice) has the batch go out.
void FileLoop::drain(std::size_t keep, bool submit) {
  while (!ahead_.empty()) {
    Line& front = ahead_.front();
    if (front.job && !pool_->done(*front.job)) {
      if (ahead_.size() <= keep) break;
      if (submit && !unsubmitted_.empty()) {
        submit_jobs();  // which may hand lines on itself, to make room
        continue;
      }
      if (!pool_->wait_unless_held_up(*front.job)) {
        commit_batch();
        pool_->wait(*front.job);
      }
    }
    Line line = std::move(front);
    ahead_.pop_front();
    if (!line.job) {
      say(std::move(line));
      continue;
    }
    ++delivered_;
    deliver(line.path, std::move(line.job->work));
    close_released_directories();
  }
}

// A directory the search is done with: closed once no file of it is in a worker's hands.
void FileLoop::release_directory(Handle dir) {
  if (submitted_ == delivered_) return fs_.close_directory(dir);
  released_.emplace_back(dir, submitted_);
}

void FileLoop::close_released_directories() {
  while (!released_.empty() && released_.front().second <= delivered_) {
    fs_.close_directory(released_.front().first);
    released_.pop_front();
  }
}

// The lines of the search go out in report order: behind the files in the
// workers' hands, and behind a batch.
void FileLoop::report_file(const std::string& path, FileResult result) {
  if (ahead_.empty()) return say_file(path, std::move(result));
  ahead_.push_back(Line{Line::Kind::file, path, std::move(result)});
}

void FileLoop::report_directory(const std::string& path, DirectoryProblem problem) {
  if (ahead_.empty()) return say(Line{Line::Kind::directory, path, {}, problem});
  ahead_.push_back(Line{Line::Kind::directory, path, {}, problem});
}

void FileLoop::report_no_file(const std::string& name, NameProblem problem) {
  if (ahead_.empty()) return say(Line{Line::Kind::name, name, {}, {}, problem});
  ahead_.push_back(Line{Line::Kind::name, name, {}, {}, problem});
}

void FileLoop::say(Line line) {
  if (line.kind == Line::Kind::file) return say_file(line.path, std::move(line.result));
  if (!waiting_.empty()) return waiting_.push_back(std::move(line));
  if (line.kind == Line::Kind::directory) report_.directory(line.path, line.directory);
  else report_.no_file(line.path, line.name);
}

void FileLoop::say_file(const std::string& path, FileResult result) {
  if (waiting_.empty()) return report_.file(path, result);
  waiting_.push_back(Line{Line::Kind::file, path, std::move(result)});
  if (waiting_.size() >= WAITING_LINES) commit_batch();
}

}  // namespace haldrix

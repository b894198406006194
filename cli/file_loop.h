// The search for the files a pattern matches, and the upgrade of each one,
// over any file system: written once for every system.
#ifndef HALDRIX_CLI_FILE_LOOP_H_
#define HALDRIX_CLI_FILE_LOOP_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/journal.h"
#include "cli/listing_cache.h"
#include "cli/path_rules.h"
#include "cli/report.h"
#include "cli/work_pool.h"
#include "screen_object/file_stream.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// How the command was asked to run.
struct RunOptions {
  WalkMode mode = WalkMode::upgrade;
  bool recursive = false;
  /// Files are opened for reading alone (--check): what could not be written is read all the same.
  bool read_only = false;
  /// Name patterns (--exclude) of the files, and with `recursive` the folders, left out.
  std::vector<std::string> excludes;
  /// Where every upgrade is written down before it reaches its file; none when null.
  JournalWriter* journal = nullptr;
  /// How many files may be in hand at once (-j): 1 handles them one after another.
  std::size_t jobs = 1;
  /// With several in hand, files are handled on the run's own thread until
  /// they have taken this many microseconds together, or one after the
  /// first has taken a tenth of it: threads pay where files are slow (a
  /// network file system) or many, and cost more than they save on a few fast ones.
  std::int64_t serial_microseconds = 1000;
};

/// An open file of a file system, read and written through it; closes
/// itself, unchecked, unless closed before. The reason of its last failed
/// read or write is kept.
class OpenFile final : public PositionalFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) : fs_(&fs), handle_(handle) {}
  OpenFile(OpenFile&& other) noexcept
      : fs_(other.fs_), handle_(std::exchange(other.handle_, NO_HANDLE)), error_(std::move(other.error_)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fs_, other.fs_);
    std::swap(handle_, other.handle_);
    std::swap(error_, other.error_);
    return *this;
  }
  ~OpenFile() {
    if (handle_ != NO_HANDLE) fs_->close_file(handle_, &error_);
  }
  std::int64_t read_at(std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return fs_->read_at(handle_, data, size, offset, &error_);
  }
  bool write_at(const std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return fs_->write_at(handle_, data, size, offset, &error_);
  }
  /// Sets the last-write time; `*error` tells why it could not be.
  bool stamp(const FileTime& time, SystemError* error) { return fs_->set_last_write(handle_, time, error); }
  /// Closes the file now; `*error` tells why that failed.
  bool close(SystemError* error) { return fs_->close_file(std::exchange(handle_, NO_HANDLE), error); }
  /// Why the last read or write failed.
  const std::string& reason() const { return error_.reason; }
  /// The file's handle, for the calls this class does not make.
  Handle handle() const { return handle_; }

 private:
  FileSystem* fs_;
  Handle handle_;
  SystemError error_;
};

/// `result` with `reason` where its outcome is one the system's reason explains.
FileResult with_reason(FileResult result, const std::string& reason);

/// Opens `name` in `dir` as the run would handle it: an ordinary file, not
/// read-only unless it is opened for reading alone. Else NO_HANDLE, with
/// `*refused` telling why.
Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused, ErrorKind* kind = nullptr);

/// Of the files a typed name found in one directory, its case variants in
/// report order, keeps the one it names: the exact name, or else the first.
template <class Found, class NameOf>
void keep_named_one(std::vector<Found>* found, const std::string& name, NameOf name_of) {
  if (found->size() < 2) return;
  auto exact = std::find_if(found->begin(), found->end(), [&](const Found& one) { return name_of(one) == name; });
  Found chosen = std::move(exact != found->end() ? *exact : found->front());
  found->assign(1, std::move(chosen));
}

/// A file of a directory's listing, with its inode where the listing tells it (0 where not).
struct ListedFile {
  std::string name;
  std::uint64_t inode = 0;
};

/// Searches for the files the patterns and names of a run stand for and
/// upgrades each, reporting each on the report.
class FileLoop {
 public:
  FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style = NATIVE_STYLE);
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;
  /// Waits for the files still in hand.
  ~FileLoop();

  /// A pattern from the command line: a name without wildcards names one file.
  void process_pattern(const std::string& pattern) {
    process(pattern, !has_wildcards(split_pattern(pattern, style_).name));
  }
  /// A name taken literally, as from a list of names a script hands over.
  void process_name(const std::string& name) { process(name, true); }
  /// True once no further file is to be touched: after an interrupt, once
  /// the report's output has failed (nobody would learn what became of
  /// further files), or once the journal could not be written.
  bool must_stop() const;
  /// Writes the upgrades that wait for their journal entries, and reports
  /// every file handled so far: at the end of the run, and whenever the
  /// run is about to wait.
  void finish();

  /// Upgrades wait in batches of up to this many files, kept open, so that
  /// the journal is flushed to the disk once per batch, not once per file
  /// (fewer where the process may open few files).
  static constexpr std::size_t BATCH_FILES = 256;
  /// Report lines wait behind a batch up to this many, then the batch is written.
  static constexpr std::size_t WAITING_LINES = 4096;
  /// With several files in hand, at most this many lines wait for an earlier file per job
  /// (fewer with a journal, where the process may open few files).
  static constexpr std::size_t WINDOW_PER_JOB = 16;
  /// Files are handed to the workers in groups of this many.
  static constexpr std::size_t GROUP = 8;

 private:
  // What a file-name pattern picks out of a directory.
  struct NamePattern {
    std::string text;
    bool typed = false;  // no wildcards: it names one file
  };
  // The entries of one directory that the search cares about, in report order.
  struct Listing {
    std::vector<ListedFile> files;
    std::vector<std::string> directories;
  };

  // A file whose upgrade waits until its journal entry has reached the disk.
  struct Pending {
    OpenFile file;
    FileInfo info;
    RecordBytes bytes;
    WalkResult walk;
    JournalEntry entry;
    FileResult result = {};
    std::size_t sequence = NOT_PENDING;  // its job's, whose file it keeps in hand
  };
  // What became of one file: its result, or its upgrade waiting for the journal.
  struct FileWork {
    FileResult result = {};
    std::optional<Pending> pending = {};
    bool skipped = false;  // not started: the run was stopping
  };
  // One file handed to a worker thread.
  class FileJob final : public WorkPool::Job {
   public:
    FileJob(FileLoop& loop, Handle dir, std::string name) : loop_(loop), dir_(dir), name_(std::move(name)) {}
    void run(std::span<std::uint8_t> buffer, WorkPool& pool) override;
    FileWork work;

   private:
    FileLoop& loop_;
    Handle dir_;
    std::string name_;
  };
  // A subdirectory read ahead on a worker thread (-r with several files in
  // hand): opened and listed while the files before it are handled.
  class ListJob final : public WorkPool::Job {
   public:
    ListJob(FileLoop& loop, Handle parent, std::string name, const NamePattern& pattern)
        : loop_(loop), parent_(parent), name_(std::move(name)), pattern_(pattern) {}
    void run(std::span<std::uint8_t> buffer, WorkPool& pool) override;
    Handle dir = NO_HANDLE;
    bool listed = false;  // else it is opened and listed again when entered, as it is without threads
    Listing listing;

   private:
    FileLoop& loop_;
    Handle parent_;
    std::string name_;
    const NamePattern& pattern_;  // the search's, which outlives it
  };
  // The header writes of a batch whose entries have reached the disk, shared
  // out among the workers and the main thread: each takes the next upgrade
  // no one has taken, and the main thread takes them until none is left, so
  // all are written even while every worker waits for one of these files.
  struct BatchWrite {
    std::vector<Pending>* batch = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> written{0};
    Gate all_written;
  };
  // A worker's share of a batch's writes.
  class WriteJob final : public WorkPool::Job {
   public:
    WriteJob(FileLoop& loop, std::shared_ptr<BatchWrite> share) : loop_(loop), share_(std::move(share)) {}
    void run(std::span<std::uint8_t> buffer, WorkPool& pool) override;

   private:
    FileLoop& loop_;
    std::shared_ptr<BatchWrite> share_;  // outlives the batch: a late job finds nothing left to take
  };
  // A report line, in report order, waiting behind a pending upgrade.
  struct Line {
    enum class Kind : std::uint8_t { file, directory, name } kind;
    std::string path;
    FileResult result = {};
    DirectoryProblem directory = {};
    NameProblem name = {};
    std::size_t pending = NOT_PENDING;  // the index of its upgrade in the batch
    std::unique_ptr<FileJob> job = {};   // the worker's job, while it is handled
  };
  static constexpr std::size_t NOT_PENDING = static_cast<std::size_t>(-1);
  // A directory on the way down a recursive search, with the names of its subdirectories still to enter.
  struct Level {
    Handle dir;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
    std::size_t shown_length = 0;
    std::vector<std::unique_ptr<ListJob>> read_ahead = {};  // of the subdirectories from `next` on
  };
  // Subdirectories read ahead at most: of one level; in all, per job.
  static constexpr std::size_t READ_AHEAD = 4;
  static constexpr std::size_t READ_AHEAD_PER_JOB = 2;

  void report_file(const std::string& path, FileResult result);
  void report_directory(const std::string& path, DirectoryProblem problem);
  void report_no_file(const std::string& name, NameProblem problem);
  void say(Line line);
  void say_file(const std::string& path, FileResult result);
  void drain(std::size_t keep, bool submit = true);
  void submit_jobs();
  void make_room(std::size_t count);
  void deliver(const std::string& path, FileWork work);
  void release_directory(Handle dir);
  void close_released_directories();
  bool stopping() const;
  FileWork work_on(Handle dir, const std::string& name, std::span<std::uint8_t> buffer, WorkPool* pool,
                   const WorkPool::Job* job);
  void commit_batch();
  void write_batch();
  static void write_share(BatchWrite& share, std::span<std::uint8_t> buffer);
  static FileResult finish_write(OpenFile& file, const FileInfo& info, const RecordBytes& bytes, WalkResult walk,
                                 std::span<std::uint8_t> buffer);
  void process(const std::string& pattern, bool typed);
  void process_typed_name(const PatternParts& parts, const std::string& pattern);
  Handle open_pattern_directory(const std::string& directory);
  bool read_listing(const std::string& directory);
  bool list_directory(Handle dir, const NamePattern& pattern, Listing* listing, SystemError* error);
  std::size_t search_tree(Handle top, std::string shown, const NamePattern& pattern);
  Handle enter_next(std::vector<Level>* levels, std::string* shown, char separator, const NamePattern& pattern,
                    std::optional<Listing>* listing);
  void read_ahead(Level& level, const NamePattern& pattern);
  void drop_read_ahead(Level& level);
  void wait_for(const ListJob& job);
  void handle_file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode);
  // True if a file of `inode` was handled lately, as far as a small table
  // remembers (another file may have taken its place there); notes it.
  bool seen_lately(std::uint64_t inode);
  void hold_for_journal(OpenFile file, const FileInfo& info, const std::string& path, const RecordBytes& bytes,
                        const WalkResult& walk, std::size_t sequence);

  FileSystem& fs_;
  RunOptions options_;
  Report& report_;
  PathStyle style_;
  // The read buffer of every file stream of the loop: one block, never cleared.
  std::vector<std::uint8_t> buffer_;
  // The batch of upgrades waiting for the journal, their entries, and the lines behind them.
  std::vector<Pending> batch_;
  std::string batch_entries_;
  // Whether the batch holds an upgrade made on this thread, which no job of the pool holds.
  bool batch_holds_own_ = false;
  // How many upgrades a batch holds at most; how many lines may wait for an earlier file.
  std::size_t batch_files_;
  std::size_t window_;
  std::size_t read_ahead_most_;  // subdirectories read ahead at most, in all
  // The workers' shares of the batches written, until each is done.
  std::vector<std::unique_ptr<WriteJob>> writers_;
  std::deque<Line> waiting_;
  // With several files in hand: the lines in report order from the first file
  // still in a worker's hands on, the directories to close once the jobs
  // submitted before them are delivered, and how many jobs were submitted and delivered.
  std::deque<Line> ahead_;
  std::deque<std::pair<Handle, std::size_t>> released_;
  // Jobs not yet handed to the pool: they go in groups, which costs the workers fewer wake-ups.
  std::vector<WorkPool::Job*> unsubmitted_;
  std::size_t submitted_ = 0;
  std::size_t delivered_ = 0;
  // The pool is made, and files go to its workers, once those handled here
  // have shown them slow or many: how long they took, how many there were.
  std::int64_t serial_spent_ = 0;
  std::size_t serial_files_ = 0;
  // The inodes of the files handled lately, by a hash of each; and how many
  // files are still handled here after one that may have been among them.
  static constexpr unsigned LATELY_BITS = 8;
  static constexpr std::size_t SERIAL_STRETCH = 64;
  std::array<std::uint64_t, std::size_t{1} << LATELY_BITS> lately_{};
  std::size_t serial_stretch_ = 0;
  // How many subdirectories are read ahead and not yet entered.
  std::size_t reading_ahead_ = 0;
  // Set once the run must stop, for the workers to see.
  mutable std::atomic<bool> stop_{false};
  // The listings of the directories that typed names were looked for in.
  ListingCache listings_;
  std::unique_ptr<WorkPool> pool_;  // null until files go to threads
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_LOOP_H_

// Where each file of a run is handled: on the run's own thread, or handed
// to the runner's workers and collected back in the order handed over.
// The dispatcher answers each offer and hands back finished work; what
// becomes of it (the report, the batch) is its caller's.
#ifndef HALDRIX_CLI_DISPATCHER_H_
#define HALDRIX_CLI_DISPATCHER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/file_upgrade.h"
#include "cli/folders.h"
#include "cli/inode_set.h"
#include "cli/journal_reader.h"
#include "cli/journal_batch.h"
#include "cli/run_options.h"
#include "cli/runner.h"
#include "cli/search.h"
#include "cli/thread_policy.h"

namespace haldrix {

/// The files of a run, each handled here until files prove slow or many,
/// then handed to the runner and collected in order. A file that may be
/// one in hand already (its listed inode is), or whose upgrade may wait in
/// the caller's batch, and the few after it, are handled here once
/// everything in hand is collected; a job that finds its file held
/// elsewhere, or that opened another file than listed, is handed back to be
/// handled here again. So no two threads ever work on one file, and a file
/// named twice is handled in the order it was named.
class Dispatcher {
 public:
  /// The tag of work that holds no turn on its file.
  static constexpr std::size_t NO_TAG = static_cast<std::size_t>(-1);

  /// What to do with a file offered.
  enum class Answer : std::uint8_t {
    here,         // handle it on the run's own thread (`timed`: and tell handled_here() how long it took)
    handed,       // it is job `ticket` now
    collect_one,  // collect the first job in hand (waiting for it), then offer it again
    collect_all,  // collect every job in hand, then offer it again
    known,        // a worker handled it as it was listed: take_known() tells what came of it
  };
  struct Offer {
    Answer answer = Answer::here;
    bool timed = false;
    std::size_t ticket = 0;
  };

  /// A job collected: what it did, and what the caller needs to finish it.
  struct Collected {
    bool undoing = false;  // it takes back `item`, reported as `path`, not a file of `dir`
    Handle dir = NO_HANDLE;
    std::string name, path;
    JournalItem item;
    FileWork work;
    EntryPath located;  // a planned upgrade's path for its entry, found on the worker
    std::size_t tag = NO_TAG;  // for let_go(): the job's number where it holds a turn on its file
    bool skipped = false;      // never started, as the run was stopping
    bool later_ran = false;    // skipped, and a later job was not: to be handled here all the same
    bool again = false;        // to be handled here again (call again() first)
    /// True if it opened a file.
    bool opened() const { return work.inode != 0 || work.device != 0; }
  };

  /// Up to `jobs` files in hand at once (1: every file here), over `fs` as
  /// `options` ask, the run's own reads through `buffer`; `limits` for what
  /// it holds, `open_files` the process's limit; no job starts once `stop` is set.
  Dispatcher(FileSystem& fs, const RunOptions& options, std::span<std::uint8_t> buffer, const HandLimits& limits,
             std::size_t open_files, const std::atomic<bool>& stop);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  /// Lets the workers finish what they hold before the jobs go.
  ~Dispatcher();

  /// A file the search found, with the inode its listing told (0: none);
  /// `in_batch`: an upgrade of that inode may wait in the caller's batch.
  Offer offer_file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode, bool in_batch);
  /// A file scout() handed over, now in report order: `known`, `collect_one`
  /// (a job of the report comes first), or `here` where what the scout
  /// found does not stand (it was stopped, or found the file busy): then
  /// offered with offer_file() as any other.
  Offer offer_scouted(std::size_t scout);
  /// In a run that writes nothing (a dry run, --check), a file a wildcard
  /// picked as its folder is listed, after `before` others, before the
  /// folder is sorted: handed to a worker at once where the folder's files
  /// are many; its number, or NO_SCOUT (too few yet, or no room), for a
  /// file then offered as any other.
  std::size_t scout(Handle dir, const std::string& name, std::size_t before);
  /// What came of the file offer_scouted() answered `known`.
  FileWork take_known();
  /// The files scouted so far that have not been offered never will be (their folder's listing failed).
  void forget_scouts();
  /// A journal entry to take back.
  Offer offer_entry(const JournalItem& item, bool in_batch);
  /// A file answered `here` and `timed` took `microseconds`.
  void handled_here(std::int64_t microseconds);

  /// The first job in hand once it is done (waiting for it if `wait`);
  /// null if none is in hand, or it is not done and not `wait`. The caller
  /// finishes it, then calls taken_back(). Scouts (scout()) are kept here,
  /// never given.
  Collected* collect(bool wait);
  /// Makes the collected job `job` one to handle here again: its file let
  /// go, every job in hand done, and every later one that opened the same
  /// file made to be handled again too.
  void again(Collected& job);
  /// The caller is done with the job collect() gave.
  void taken_back();
  /// The work tagged `tag` (NO_TAG: made here) is out of hand, its file closed.
  void let_go(std::size_t tag, const FileInfo& info);
  /// True where every file is handled on the run's own thread, one at a
  /// time: every offer is answered `here`, untimed.
  bool all_here() const { return options_.jobs <= 1; }
  /// True once files have proved slow or many, and go to threads.
  bool started() const { return runner_ != nullptr; }
  /// True once the jobs have proved slow: they wait on their disk.
  bool slow() const { return runner_ && runner_->proved_slow(); }
  /// True while jobs are in hand.
  bool holds_jobs() const { return runner_ && runner_->taken_back() < runner_->submitted(); }

  /// Before the search opens a folder: true where that would leave what the
  /// run holds open short of room, so that every job in hand is collected
  /// first and the folder meets the handles it would meet one file at a time.
  bool wants_room_for_folder() const { return holds_jobs() && !within_room(1); }
  /// The search opened a folder.
  void opened_folder() { folders_.opened(); }
  /// The search is done with `dir`: closed once no file of it is in hand.
  void release(Handle dir) { folders_.release(dir, runner_ ? runner_->taken_back() : 0); }

 private:
  class FileJob;
  // What a scout found, kept until its file is offered in report order:
  // small, as a listing may keep one for each of its files.
  struct Scouted {
    bool usable = false;  // it ran, and what it found stands: else the file is offered as any other
    FileOutcome outcome = FileOutcome::not_screen_object;
    std::uint32_t reason = NO_REASON;  // its place in `reasons_`, where the system gave one
    WalkResult walk;
  };
  static constexpr std::uint32_t NO_REASON = static_cast<std::uint32_t>(-1);
  // Keeps what the first job in hand, a scout, found, waiting for it if
  // `wait`; false if the first is no scout, or not done and not `wait`.
  bool keep_scout(bool wait);
  // What offer() decides before a job is filled in: `hand` true to hand it over.
  Offer route(std::uint64_t inode, bool ordered_allowed, bool in_batch, bool* hand);
  void start_runner();
  // The job the next one handed over fills in.
  FileJob& next_job();
  // Takes back the first job in hand, `sequence`, done with: its job object spare.
  void give_back(std::size_t sequence);
  // Hands over `job`, filled in, for a file with the listed `inode`; its number.
  std::size_t submit_job(FileJob& job, std::uint64_t inode);
  // True while the folders open, a file for each worker, a few to spare and
  // `more` stay within the handles the run may hold for files in hand.
  bool within_room(std::size_t more) const {
    return folders_.open() + (runner_ ? runner_->threads_started() : 0) + 4 + more <= limits_.room;
  }

  FileSystem& fs_;
  const RunOptions& options_;
  std::span<std::uint8_t> buffer_;
  HandLimits limits_;
  std::size_t open_files_;
  const std::atomic<bool>& stop_;
  Folders folders_;
  // Before threads start: how long the files handled here took, and how many there were.
  std::int64_t spent_ = 0;
  std::size_t handled_ = 0;
  std::size_t stretch_ = 0;     // files still handled here
  bool ordered_ = false;        // the jobs in hand take turns
  bool repeat_ = false;         // the file offered last was named again while in hand
  bool listings_true_ = true;   // no file has opened as another inode than its listing told
  bool files_per_thread_ = false;  // the disk was told each worker keeps the files it opens
  // Scouts: their results in the order handed over (the first one numbered
  // `scouts_from_`), how many were handed over and how many taken.
  std::deque<Scouted> scouted_;
  std::vector<std::string> reasons_;  // the scouts' reasons, few
  std::size_t scouts_from_ = 0, scouts_made_ = 0, scouts_taken_ = 0;
  std::size_t forgotten_ = 0;  // scouts numbered below it are forgotten: kept as nothing once done
  FileResult known_;  // what came of the file offer_scouted() answered `known` for
  // Upgrades made on this thread that have left the batch. Those hold no
  // turn, so a job that took its turn on the same file may have read it before the batch wrote it.
  std::size_t made_here_out_ = 0;
  InodeSet in_hand_;            // the inodes the search told of the files in hand
  std::vector<std::unique_ptr<FileJob>> jobs_;
  // Jobs taken back, for places not used yet.
  std::vector<std::unique_ptr<FileJob>> spare_jobs_;
  std::unique_ptr<Runner> runner_;  // last: destroyed first, its workers joined while the jobs live
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_DISPATCHER_H_

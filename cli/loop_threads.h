// The files of a run with several in hand: when threads start, what is
// handed to the runner and what is handled on the run's own thread, and
// the lines that wait behind files in hand. A part of the file loop, which
// it reaches into as its friend.
#ifndef HALDRIX_CLI_LOOP_THREADS_H_
#define HALDRIX_CLI_LOOP_THREADS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/file_loop.h"
#include "cli/inode_set.h"
#include "cli/report_order.h"
#include "cli/runner.h"

namespace haldrix {

/// The tag of an upgrade made on the run's own thread, which holds no turn.
inline constexpr std::size_t NO_TAG = static_cast<std::size_t>(-1);

// The files of a run with several in hand. Each is handled here until
// files prove slow or many, then handed to the runner, and taken back in
// order. A file that may be one in hand already (its inode is), and the
// few after it, are handled here once everything in hand is taken back;
// a job that finds its file held elsewhere lets it go, and it is handled
// here again once the jobs before it are taken back and every later one is
// done. So no two threads ever work on one file, and a file named twice
// is handled in the order it was named.
class Threads {
 public:
  Threads(FileLoop& loop, std::size_t jobs) : loop_(loop), jobs_wanted_(jobs), in_hand_(loop.limits_.window) {}
  // Lets the workers finish what they hold before the jobs go.
  ~Threads() {
    if (runner_) runner_->wait_all(loop_.buffer_);
  }

  // A file the search found: handled here, or handed to a worker.
  void file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode);
  // A journal entry to take back: here, or on a worker.
  void take_back(const JournalItem& item);
  // True while lines wait behind files in hand.
  bool holds_lines() const { return !ahead_.empty(); }
  // A line behind the files in hand.
  void say(ReportLine line) { ahead_.push(std::move(line)); }
  // Takes back every file in hand, in order.
  void take_back_all() {
    while (!ahead_.empty()) take_back_front(true);
  }
  // The upgrade with `tag` from deliver() is out of hand.
  void let_go(std::size_t tag, const FileInfo& info) {
    if (tag != NO_TAG) runner_->let_go(tag, FileIdentity{info.device, info.inode});
    else ++made_here_out_;
  }
  // Jobs before this one are taken back.
  std::size_t taken_back() const { return runner_ ? runner_->taken_back() : 0; }
  // Before the search opens a folder: where that would leave what the run
  // holds open short of room, every file in hand is taken back first, so
  // that the folder meets the handles it would meet one file at a time.
  void opening_folder() {
    if (runner_ && !ahead_.empty() && !within_room(1)) take_back_all();
  }

 private:
  // One file handed to a worker.
  class FileJob final : public Runner::Job, private FileTurn {
   public:
    void run(std::span<std::uint8_t> buffer, Runner& runner, std::size_t sequence) override {
      runner_ = &runner;
      sequence_ = sequence;
      held = false;
      skipped = loop->stopping();
      if (skipped || undoing) {
        work = FileWork{};
        if (undoing && !skipped) work.result = undo_upgrade(loop->fs_, item.entry, item.stamp, loop->options_.mode, buffer);
        return;
      }
      work = handle_file(loop->fs_, dir, name, loop->options_, buffer, this);
      if (held && work.state != FileWork::State::planned) runner.let_go(sequence, FileIdentity{work.device, work.inode});
    }
    FileLoop* loop = nullptr;
    Handle dir = NO_HANDLE;
    std::string name, path;
    std::uint64_t hint = 0;  // the inode the search told; 0: it told none, and the job takes turns
    std::size_t made_here_out = 0;  // Threads::made_here_out_ when it was handed over
    bool held = false;       // it took a turn on its file, held until let go
    bool skipped = false;    // not started: the run was stopping
    bool undoing = false;    // it takes back `item`, reported as `path`, not a file of `dir`
    JournalItem item;
    FileWork work;

   private:
    bool take(const FileInfo& info) override {
      // Another file than the search found, perhaps one in hand: handled again, here.
      if (hint != 0) return info.inode == hint;
      held = runner_->take_turn(sequence_, FileIdentity{info.device, info.inode});
      return held;
    }
    Runner* runner_ = nullptr;
    std::size_t sequence_ = 0;
  };
  // Files handled here after one that was in hand, before files go to threads again.
  static constexpr std::size_t SERIAL_STRETCH = 64;
  // Files in hand at most for each thread asked for.
  static constexpr std::size_t WINDOW_PER_JOB = 512;
  // Open files the table is made to hold before threads start, at most.
  static constexpr std::size_t MOST_RESERVED_FILES = 4096;

  // Handles a piece of work here with `here`, or hands it to a worker with
  // `hand`, as the files so far and `inode` (0: none known) decide.
  template <class Here, class Hand>
  void route(std::uint64_t inode, bool ordered_allowed, Here here, Hand hand);
  void start_runner();
  // Makes room for one more job, and hands over the one `fill` fills in.
  template <class Fill>
  void hand_over(std::uint64_t inode, Fill fill);
  bool take_back_front(bool wait);
  void again(FileJob& job);
  // True while the folders open, a file for each worker, a few to spare and
  // `more` stay within the handles the run may hold for files in hand.
  bool within_room(std::size_t more) const {
    return loop_.folders_.open() + runner_->threads_started() + 4 + more <= loop_.limits_.room;
  }

  FileLoop& loop_;
  std::size_t jobs_wanted_;
  // Before threads start: how long the files handled here took, and how many there were.
  std::int64_t spent_ = 0;
  std::size_t handled_ = 0;
  std::size_t stretch_ = 0;  // files still handled here
  bool ordered_ = false;     // the jobs in hand take turns
  bool listings_true_ = true;  // no file has opened as another inode than its listing told
  // Upgrades made on this thread that have left the batch. Those hold no
  // turn, so a job that took its turn on the same file may have read it before the batch wrote it.
  std::size_t made_here_out_ = 0;
  LineQueue ahead_;          // lines from the first file in hand on; a file's ticket is its job's number
  InodeSet in_hand_;         // the inodes the search told of the files in hand
  std::vector<FileJob> jobs_;
  std::unique_ptr<Runner> runner_;  // last: destroyed first, its workers joined while the jobs live
};


}  // namespace haldrix

#endif  // HALDRIX_CLI_LOOP_THREADS_H_

#include "cli/file_loop.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <functional>

#include "cli/inode_set.h"
#include "cli/platform.h"
#include "cli/runner.h"

namespace haldrix {

namespace {

constexpr std::size_t NO_TAG = static_cast<std::size_t>(-1);

}  // namespace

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
  // Upgrades made on this thread that have left the batch. Those hold no
  // turn, so a job that took its turn on the same file may have read it before the batch wrote it.
  std::size_t made_here_out_ = 0;
  LineQueue ahead_;          // lines from the first file in hand on; a file's ticket is its job's number
  InodeSet in_hand_;         // the inodes the search told of the files in hand
  std::vector<FileJob> jobs_;
  std::unique_ptr<Runner> runner_;  // last: destroyed first, its workers joined while the jobs live
};

void Threads::file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode) {
  route(
      inode, true, [&] { loop_.handle_here(dir, name, path); },
      [&](FileJob& job) {
        job.undoing = false;
        job.dir = dir;
        job.name = name;
        job.path = path;
        loop_.folders_.used(dir, runner_->submitted());
      });
}

void Threads::take_back(const JournalItem& item) {
  // An entry that names no inode may be one of a file in hand: taken back here.
  route(
      item.entry.inode, false, [&] { loop_.take_back_here(item); },
      [&](FileJob& job) {
        job.undoing = true;
        job.item = item;
        job.path = shown_path(item.entry.path);
      });
}

template <class Here, class Hand>
void Threads::route(std::uint64_t inode, bool ordered_allowed, Here here, Hand hand) {
  // Its upgrade may wait in the batch too: a thread would read it as it was before the batch is written.
  bool repeated = inode != 0 && (in_hand_.contains(inode) || loop_.batch_.may_hold_inode(inode));
  if (runner_ && stretch_ == 0 && !repeated && (inode != 0 || ordered_allowed)) {
    while (!ahead_.empty() && !within_room(0)) take_back_front(true);
    if (within_room(0)) return hand_over(inode, hand);
    // The search's own folders leave no room (a tree deeper than the
    // limit): handled here, between the same opens and closes as at -j1.
    return here();
  }
  if (runner_) {
    // Named again while in hand or in the batch, or a hard link: a thread
    // would only wait for the one before it. So with a name repeated many
    // times, each is spared its hand-over.
    take_back_all();
    stretch_ = stretch_ > 0 ? stretch_ - 1 : SERIAL_STRETCH;
    return here();
  }
  auto start = std::chrono::steady_clock::now();
  here();
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  spent_ += took.count();
  if (threads_pay(spent_, took.count(), ++handled_, loop_.options_.serial_microseconds)) start_runner();
}

void Threads::start_runner() {
  // Enough in hand that a worker the system keeps waiting holds up no other
  // for long, and not so many that the files run far ahead of their report.
  std::size_t window = std::min(loop_.limits_.window, WINDOW_PER_JOB * jobs_wanted_);
  std::size_t places = std::max<std::size_t>(std::bit_floor(window), 2);
  // Room for what the run may hold open, made while this is its one thread.
  reserve_open_files(std::min<std::size_t>(open_file_limit(), MOST_RESERVED_FILES));
  runner_ = std::make_unique<Runner>(jobs_wanted_, FileStream::BLOCK_SIZE, places);
  jobs_.resize(places);
  for (FileJob& job : jobs_) job.loop = &loop_;
}

template <class Fill>
void Threads::hand_over(std::uint64_t inode, Fill fill) {
  bool ordered = inode == 0;
  if (ordered != ordered_) {
    take_back_all();  // jobs that take turns never meet one that does not
    ordered_ = ordered;
  }
  // Room in the ring, and for the folders the search and the files in hand keep open.
  while (!ahead_.empty() && (!runner_->has_room() || !within_room(0))) take_back_front(true);
  // No two jobs in hand on one file that do not take turns.
  assert(ordered || !in_hand_.contains(inode));
  std::size_t sequence = runner_->submitted();
  FileJob& job = jobs_[sequence & (jobs_.size() - 1)];
  job.hint = inode;
  fill(job);
  job.made_here_out = made_here_out_;
  runner_->submit(&job);
  if (inode != 0) in_hand_.add(inode);
  ahead_.push(ReportLine{}, sequence);
  // What is done is handed on at once.
  while (!ahead_.empty() && take_back_front(false)) {
  }
}

// Hands on the first line ahead, once its file is done (waiting for it if `wait`); false if it is not.
bool Threads::take_back_front(bool wait) {
  LineQueue::Entry& front = ahead_.front();
  if (front.ticket == LineQueue::NO_TICKET) {
    ReportLine line = std::move(front.line);
    ahead_.pop();
    loop_.batch_.say(std::move(line));
    return true;
  }
  std::size_t sequence = front.ticket;
  assert(sequence == runner_->taken_back());  // taken back in the order handed over
  if (!runner_->done(sequence)) {
    if (!wait) return false;
    runner_->wait(sequence, loop_.buffer_);
  }
  FileJob& job = jobs_[sequence & (jobs_.size() - 1)];
  ahead_.pop();
  if (job.hint != 0) in_hand_.remove(job.hint);
  FileWork& work = job.work;
  bool opened = work.inode != 0 || work.device != 0;
  if (job.skipped) {
    // Not started, as the run was stopping: finished here all the same if
    // a later file was, so that the files handled are the first ones found.
    runner_->wait_all(loop_.buffer_);
    bool later_ran = std::any_of(ahead_.entries().begin(), ahead_.entries().end(), [&](const LineQueue::Entry& later) {
      return later.ticket != LineQueue::NO_TICKET && !jobs_[later.ticket & (jobs_.size() - 1)].skipped;
    });
    if (later_ran && !loop_.dropping() && job.undoing) loop_.take_back_here(job.item);
    else if (later_ran && !loop_.dropping()) loop_.handle_here(job.dir, job.name, job.path, true);
  } else if (loop_.dropping()) {
    // Nobody would learn of it, or no journal takes it: let go unwritten, as a file not yet started would be.
    if (work.state == FileWork::State::planned) {
      work.planned.file.let_go();
      if (job.held) let_go(sequence, work.planned.info);
    } else if (work.state == FileWork::State::done && loop_.report_.output_failed()) {
      loop_.batch_.say(ReportLine{ReportLine::Kind::file, job.path, std::move(work.result)});
    }
  } else if (work.state == FileWork::State::again || (opened && loop_.batch_.may_hold(work.device, work.inode)) ||
             (work.state == FileWork::State::planned && job.hint == 0 && job.made_here_out != made_here_out_)) {
    again(job);
  } else {
    loop_.deliver(job.path, std::move(work), job.held ? sequence : NO_TAG);
  }
  runner_->take_back(sequence);
  loop_.folders_.close_done(runner_->taken_back());
  return true;
}

// A job whose file was held elsewhere, or whose upgrade is in the batch,
// or that opened another file than the search found: handled here again,
// once every job in hand is done, and after every later job that opened the
// same file is made to be handled again too.
void Threads::again(FileJob& job) {
  FileWork& work = job.work;
  if (work.state == FileWork::State::planned) {
    work.planned.file.let_go();
    if (job.held) runner_->let_go(runner_->taken_back(), FileIdentity{work.device, work.inode}), job.held = false;
  }
  runner_->wait_all(loop_.buffer_);
  bool opened = work.inode != 0 || work.device != 0;
  for (LineQueue::Entry& later : ahead_.entries()) {
    if (!opened || later.ticket == LineQueue::NO_TICKET) continue;
    FileJob& other = jobs_[later.ticket & (jobs_.size() - 1)];
    FileWork& theirs = other.work;
    // One done stands: it wrote the file, or found nothing to write, which this one will find too.
    if (other.skipped || theirs.state == FileWork::State::done || theirs.inode != work.inode ||
        theirs.device != work.device) {
      continue;
    }
    if (theirs.state == FileWork::State::planned) {
      theirs.planned.file.let_go();
      if (other.held) runner_->let_go(later.ticket, FileIdentity{theirs.device, theirs.inode}), other.held = false;
    }
    theirs.state = FileWork::State::again;
  }
  loop_.handle_here(job.dir, job.name, job.path, true);  // it is in hand: finished even as the run stops
}

FileLoop::FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style)
    : fs_(fs), options_(options), report_(report), style_(style),
      limits_(hand_limits(open_file_limit(), options.journal != nullptr)), buffer_(FileStream::BLOCK_SIZE),
      batch_(fs, options_.journal, report, limits_.batch_files, buffer_,
             [this](std::size_t tag, const FileInfo& info) {
               if (threads_) threads_->let_go(tag, info);
             }),
      folders_(fs), search_(fs, options_, *this, style) {
  if (options_.jobs > 1) threads_ = std::make_unique<Threads>(*this, options_.jobs);
}

FileLoop::~FileLoop() = default;

bool FileLoop::must_stop() const {
  bool stop = interrupted() || report_.output_failed() || (options_.journal && options_.journal->failed());
  if (stop) stop_.store(true);
  return stop;
}

bool FileLoop::stopping() const { return interrupted() || stop_.load(); }

bool FileLoop::dropping() const {
  return report_.output_failed() || (options_.journal && options_.journal->failed());
}

void FileLoop::finish() {
  if (threads_) threads_->take_back_all();
  batch_.commit();
}

void FileLoop::file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode) {
  if (threads_) return threads_->file(dir, name, path, inode);
  handle_here(dir, name, path);
}

void FileLoop::unopened(const std::string& path, const FileResult& result) {
  say(ReportLine{ReportLine::Kind::file, path, result});
}

void FileLoop::directory(const std::string& path, DirectoryProblem problem) {
  say(ReportLine{ReportLine::Kind::directory, path, {}, problem});
}

void FileLoop::no_file(const std::string& name, NameProblem problem) {
  say(ReportLine{ReportLine::Kind::name, name, {}, {}, problem});
}

void FileLoop::opening_folder() {
  if (threads_) threads_->opening_folder();
}

void FileLoop::release(Handle dir) { folders_.release(dir, threads_ ? threads_->taken_back() : 0); }

void FileLoop::say(ReportLine line) {
  if (threads_ && threads_->holds_lines()) return threads_->say(std::move(line));
  batch_.say(std::move(line));
}

bool FileLoop::take(const FileInfo& info) {
  if (batch_.may_hold(info.device, info.inode)) batch_.commit();
  return true;
}

void FileLoop::take_back(const JournalItem& item) {
  if (threads_) return threads_->take_back(item);
  take_back_here(item);
}

void FileLoop::take_back_here(const JournalItem& item) {
  FileResult result = undo_upgrade(fs_, item.entry, item.stamp, options_.mode, buffer_);
  batch_.say(ReportLine{ReportLine::Kind::file, shown_path(item.entry.path), std::move(result)});
}

void FileLoop::handle_here(Handle dir, const std::string& name, const std::string& path, bool even_stopping) {
  if (stopping() && !even_stopping) return;
  FileWork work = handle_file(fs_, dir, name, options_, buffer_, this);
  if (work.state == FileWork::State::again && !batch_.empty()) {
    // Held open by the batch, perhaps (Windows lets no writer in): it goes out, and the file is opened again.
    batch_.commit();
    work = handle_file(fs_, dir, name, options_, buffer_, this);
  }
  if (work.state == FileWork::State::again) work.state = FileWork::State::done;
  deliver(path, std::move(work), NO_TAG);
}

void FileLoop::deliver(const std::string& path, FileWork&& work, std::size_t tag) {
  if (work.state == FileWork::State::passed) return;
  // Delivered in report order: only the batch may still hold lines before it.
  if (work.state != FileWork::State::planned) return batch_.say_file(path, work.result);
  if (dropping()) {
    work.planned.file.let_go();
    if (threads_) threads_->let_go(tag, work.planned.info);
    return;
  }
  batch_.add(std::move(work.planned), path, tag);
}

}  // namespace haldrix

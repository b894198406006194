#include "cli/dispatcher.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "cli/platform.h"
#include "cli/undo.h"

namespace haldrix {

// One file, or one journal entry, handed to a worker.
class Dispatcher::FileJob final : public Runner::Job, private FileTurn {
 public:
  FileJob(FileSystem& fs, const RunOptions& options, const std::atomic<bool>& stop)
      : fs_(fs), options_(options), stop_(stop) {}
  void run(std::span<std::uint8_t> buffer, Runner& runner, std::size_t sequence) override {
    runner_ = &runner;
    sequence_ = sequence;
    held = false;
    if (scout != NO_SCOUT) {
      // It writes nothing: no turn to take, whoever else reads the file.
      c.skipped = interrupted() || stop_.load();
      if (!c.skipped) c.work = handle_file(fs_, c.dir, c.name, options_, buffer, nullptr);
      return;
    }
    // The workers read nothing the run's own thread writes but the stop flag.
    c.skipped = interrupted() || stop_.load();
    if (c.skipped || c.undoing) {
      c.work = FileWork{};
      if (c.undoing && !c.skipped) c.work.result = undo_upgrade(fs_, c.item.entry, c.item.stamp, options_.mode, buffer);
      return;
    }
    c.located = EntryPath{};
    c.work = handle_file(fs_, c.dir, c.name, options_, buffer, this);
    if (c.work.state == FileWork::State::planned) c.located.find(fs_, c.work.planned.file.handle(), c.work.planned.info, c.path);
    if (held && c.work.state != FileWork::State::planned) {
      runner.let_go(sequence, FileIdentity{c.work.device, c.work.inode});
      held = false;
    }
  }
  Collected c;
  std::size_t scout = NO_SCOUT;   // a scout's number: handled as listed, before the sort
  std::uint64_t hint = 0;         // the inode the search told; 0: it told none, and the job takes turns
  std::size_t made_here_out = 0;  // made_here_out_ when it was handed over
  bool held = false;              // it took a turn on its file, held until let go

 private:
  bool take(const FileInfo& info) override {
    // Another file than the search found, perhaps one in hand: handled again, here.
    if (hint != 0) return info.inode == hint;
    held = runner_->take_turn(sequence_, FileIdentity{info.device, info.inode});
    return held;
  }
  FileSystem& fs_;
  const RunOptions& options_;
  const std::atomic<bool>& stop_;
  Runner* runner_ = nullptr;
  std::size_t sequence_ = 0;
};

Dispatcher::Dispatcher(FileSystem& fs, const RunOptions& options, std::span<std::uint8_t> buffer,
                       const HandLimits& limits, std::size_t open_files, const std::atomic<bool>& stop)
    : fs_(fs), options_(options), buffer_(buffer), limits_(limits), open_files_(open_files), stop_(stop),
      folders_(fs), in_hand_(limits.window) {}

Dispatcher::~Dispatcher() {
  if (!runner_) return;
  runner_->wait_all(buffer_);
  runner_.reset();  // its workers joined
  if (files_per_thread_) fs_.keep_files_per_thread(false);
}

Dispatcher::Offer Dispatcher::offer_scouted(std::size_t scout) {
  assert(scout >= scouts_from_ && scout < scouts_made_);
  // The jobs before it are collected first: the report's own by the caller, scouts here.
  while (scout - scouts_from_ >= scouted_.size()) {
    if (!keep_scout(true)) return Offer{Answer::collect_one};
  }
  Scouted& found = scouted_[scout - scouts_from_];
  bool usable = found.usable;
  if (usable) {
    known_.outcome = found.outcome;
    known_.walk = found.walk;
    known_.reason = found.reason == NO_REASON ? std::string() : std::move(reasons_[found.reason]);
  }
  // Every scout taken: the next ones are numbered afresh.
  if (++scouts_taken_ == scouts_made_) {
    scouted_.clear();
    reasons_.clear();
    scouts_from_ = scouts_made_;
  }
  return Offer{usable ? Answer::known : Answer::here, false};
}

Dispatcher::Offer Dispatcher::offer_file(Handle dir, const std::string& name, const std::string& path,
                                         std::uint64_t listed, bool in_batch) {
  std::uint64_t inode = listings_true_ ? listed : 0;
  if (std::exchange(repeat_, false) && inode != 0) in_batch = true;  // named again: collected, now handled here
  bool hand = false;
  Offer offer = route(inode, true, in_batch, &hand);
  if (!hand) return offer;
  FileJob& job = next_job();
  job.c.undoing = false;
  job.c.dir = dir;
  job.c.name = name;
  job.c.path = path;
  folders_.used(dir, runner_->submitted());
  offer.ticket = submit_job(job, inode);
  return offer;
}

std::size_t Dispatcher::scout(Handle dir, const std::string& name, std::size_t before) {
  // What a file holds is told the same whenever it is read, where the run
  // writes nothing: so a worker may read it before the files before it.
  bool writes_nothing = options_.mode == WalkMode::dry_run || options_.read_only;
  if (options_.jobs <= 1 || !writes_nothing) return NO_SCOUT;
  // Only a folder of many files: the scouts of a few are waited for at once
  // after its sort, where handed over in report order they would be taken
  // while the next folder is read. And many are more than the run's own
  // thread takes before threads pay.
  if (before + 1 < scouts_after(options_.serial_microseconds)) return NO_SCOUT;
  if (!runner_) start_runner();
  while (!runner_->has_room() || !within_room(0)) {
    if (!keep_scout(false)) return NO_SCOUT;  // the report's own jobs, or scouts not done: listed on
  }
  FileJob& job = next_job();
  job.c.undoing = false;
  job.c.dir = dir;
  job.c.name = name;
  job.c.path.clear();
  job.scout = scouts_made_++;
  job.hint = 0;
  folders_.used(dir, runner_->submitted());
  runner_->submit(&job);
  return job.scout;
}

bool Dispatcher::keep_scout(bool wait) {
  if (!holds_jobs()) return false;
  std::size_t sequence = runner_->taken_back();
  FileJob& job = *jobs_[sequence & (jobs_.size() - 1)];
  if (job.scout == NO_SCOUT) return false;
  if (!runner_->done(sequence)) {
    if (!wait) return false;
    runner_->wait(sequence, buffer_);
  }
  if (job.scout >= forgotten_) {  // a forgotten one is kept as nothing
    assert(job.scout == scouts_from_ + scouted_.size());
    Scouted kept;
    // A file found busy (Windows) or passed over is offered again as any other.
    kept.usable = !job.c.skipped && job.c.work.state == FileWork::State::done;
    FileResult& result = job.c.work.result;
    kept.outcome = result.outcome;
    kept.walk = result.walk;
    if (!result.reason.empty()) {
      kept.reason = static_cast<std::uint32_t>(reasons_.size());
      reasons_.push_back(std::move(result.reason));
    }
    scouted_.push_back(kept);
  }
  job.scout = NO_SCOUT;
  give_back(sequence);
  return true;
}

void Dispatcher::forget_scouts() {
  scouted_.clear();
  reasons_.clear();
  scouts_from_ = scouts_made_;
  scouts_taken_ = scouts_made_;
  forgotten_ = scouts_made_;
}

FileWork Dispatcher::take_known() {
  FileWork known;
  known.result = std::move(known_);
  return known;
}

Dispatcher::Offer Dispatcher::offer_entry(const JournalItem& item, bool in_batch) {
  // An entry that names no inode may be one of a file in hand: taken back here.
  bool hand = false;
  Offer offer = route(item.entry.inode, false, in_batch, &hand);
  if (!hand) return offer;
  FileJob& job = next_job();
  job.c.undoing = true;
  job.c.item = item;
  job.c.path = shown_path(item.entry.path);
  offer.ticket = submit_job(job, item.entry.inode);
  return offer;
}

Dispatcher::Offer Dispatcher::route(std::uint64_t inode, bool ordered_allowed, bool in_batch, bool* hand) {
  *hand = false;
  if (all_here()) return Offer{Answer::here, false};
  // Its upgrade may wait in the batch too: a thread would read it as it was before the batch is written.
  bool repeated = inode != 0 && (in_hand_.contains(inode) || in_batch);
  if (runner_ && stretch_ == 0 && !repeated && (inode != 0 || ordered_allowed)) {
    if (!within_room(0)) {
      if (holds_jobs()) return Offer{Answer::collect_one};
      // The search's own folders leave no room (a tree deeper than the
      // limit): handled here, between the same opens and closes as at -j1.
      return Offer{Answer::here, false};
    }
    bool ordered = inode == 0;
    if (ordered != ordered_) {
      if (holds_jobs()) return Offer{Answer::collect_all};  // jobs that take turns never meet one that does not
      ordered_ = ordered;
    }
    if (!runner_->has_room()) return Offer{Answer::collect_one};
    *hand = true;
    return Offer{Answer::handed};
  }
  if (runner_) {
    // Named again while in hand or in the batch, or a hard link: a thread
    // would only wait for the one before it. So with a name repeated many
    // times, each is spared its hand-over.
    if (holds_jobs()) {
      repeat_ = inode != 0 && in_hand_.contains(inode);
      return Offer{Answer::collect_all};
    }
    stretch_ = stretch_ > 0 ? stretch_ - 1 : SERIAL_STRETCH;
    return Offer{Answer::here, false};
  }
  return Offer{Answer::here, true};
}

void Dispatcher::handled_here(std::int64_t microseconds) {
  spent_ += microseconds;
  if (threads_pay(spent_, microseconds, ++handled_, options_.serial_microseconds)) start_runner();
}

void Dispatcher::start_runner() {
  std::size_t places = ring_places(limits_.window, options_.jobs);
  // Room for what the run may hold open, made while this is its one thread.
  reserve_open_files(files_to_reserve(open_files_));
  // Without a journal, each file a worker opens it also writes and closes
  // (with one, the batch's own threads write what workers opened).
  files_per_thread_ = options_.journal == nullptr;
  if (files_per_thread_) fs_.keep_files_per_thread(true);
  runner_ = std::make_unique<Runner>(options_.jobs, FileStream::BLOCK_SIZE, places);
  jobs_.resize(places);  // each made, or taken from the spare ones, as its place is first used
}

Dispatcher::FileJob& Dispatcher::next_job() {
  std::unique_ptr<FileJob>& place = jobs_[runner_->submitted() & (jobs_.size() - 1)];
  if (!place && !spare_jobs_.empty()) {
    place = std::move(spare_jobs_.back());
    spare_jobs_.pop_back();
  }
  if (!place) place = std::make_unique<FileJob>(fs_, options_, stop_);
  return *place;
}

std::size_t Dispatcher::submit_job(FileJob& job, std::uint64_t inode) {
  // Room in the ring and for what is held open (route() saw to both).
  assert(within_room(0) && runner_->has_room());
  // No two jobs in hand on one file that do not take turns.
  assert(inode == 0 || !in_hand_.contains(inode));
  job.hint = inode;
  job.made_here_out = made_here_out_;
  std::size_t sequence = runner_->submit(&job);
  if (inode != 0) in_hand_.add(inode);
  return sequence;
}

Dispatcher::Collected* Dispatcher::collect(bool wait) {
  // Scouts first, each kept here once done: the first job that is no scout
  // is looked at only once every scout before it is kept.
  while (keep_scout(wait)) {
  }
  if (!holds_jobs()) return nullptr;
  std::size_t sequence = runner_->taken_back();
  FileJob& job = *jobs_[sequence & (jobs_.size() - 1)];
  if (job.scout != NO_SCOUT) return nullptr;  // not done yet, and not `wait`
  if (!runner_->done(sequence)) {
    if (!wait) return nullptr;
    runner_->wait(sequence, buffer_);
  }
  // Never mixed: every job in hand takes turns, or none does (route() collects all to change).
  assert((job.hint == 0) == ordered_);
  if (job.hint != 0) in_hand_.remove(job.hint);
  Collected& c = job.c;
  FileWork& work = c.work;
  c.tag = job.held ? sequence : NO_TAG;
  c.later_ran = false;
  c.again = false;
  // A file opened as another than its listing told: the listings' inodes
  // are not the files' (renamed meanwhile, or a share's own numbers), and
  // from now on the jobs take turns by the identity of what they open.
  if (c.opened() && job.hint != 0 && !c.undoing && work.inode != job.hint) listings_true_ = false;
  if (c.skipped) {
    // Not started, as the run was stopping: finished here all the same if
    // a later job was, so that the files handled are the first ones found.
    runner_->wait_all(buffer_);
    for (std::size_t later = sequence + 1; later < runner_->submitted() && !c.later_ran; ++later) {
      c.later_ran = !jobs_[later & (jobs_.size() - 1)]->c.skipped;
    }
  } else {
    c.again = work.state == FileWork::State::again ||
              (work.state == FileWork::State::planned && job.hint == 0 && job.made_here_out != made_here_out_);
  }
  return &c;
}

void Dispatcher::again(Collected& c) {
  std::size_t sequence = runner_->taken_back();
  FileJob& job = *jobs_[sequence & (jobs_.size() - 1)];
  assert(&job.c == &c);
  FileWork& work = c.work;
  if (work.state == FileWork::State::planned) {
    work.planned.file.let_go();
    if (job.held) runner_->let_go(sequence, FileIdentity{work.device, work.inode}), job.held = false;
  }
  c.tag = NO_TAG;
  runner_->wait_all(buffer_);
  if (!c.opened()) return;
  for (std::size_t later = sequence + 1; later < runner_->submitted(); ++later) {
    FileJob& other = *jobs_[later & (jobs_.size() - 1)];
    FileWork& theirs = other.c.work;
    // One done stands: it wrote the file, or found nothing to write, which this one will find too.
    if (other.c.skipped || theirs.state == FileWork::State::done || theirs.inode != work.inode ||
        theirs.device != work.device) {
      continue;
    }
    if (theirs.state == FileWork::State::planned) {
      theirs.planned.file.let_go();
      if (other.held) runner_->let_go(later, FileIdentity{theirs.device, theirs.inode}), other.held = false;
    }
    theirs.state = FileWork::State::again;
  }
}

void Dispatcher::taken_back() { give_back(runner_->taken_back()); }

void Dispatcher::give_back(std::size_t sequence) {
  // Its job goes to the next place first used: a run with few jobs in hand
  // at a time makes few, however far the ring goes round.
  spare_jobs_.push_back(std::move(jobs_[sequence & (jobs_.size() - 1)]));
  runner_->take_back(sequence);
  folders_.close_done(runner_->taken_back());
}

void Dispatcher::let_go(std::size_t tag, const FileInfo& info) {
  if (tag != NO_TAG) runner_->let_go(tag, FileIdentity{info.device, info.inode});
  else ++made_here_out_;
}

}  // namespace haldrix

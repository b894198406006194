#include "cli/loop_threads.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>

#include "cli/platform.h"

namespace haldrix {

void Threads::file(Handle dir, const std::string& name, const std::string& path, std::uint64_t listed) {
  std::uint64_t inode = listings_true_ ? listed : 0;
  if (inode != 0 && runner_ && in_hand_.contains(inode)) {
    // Named again, a hard link, or a listing that told one inode for files
    // of several folders: taking back what is in hand tells which.
    take_back_all();
    if (!listings_true_) inode = 0;
  }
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
  // Room in the ring (route() made room for what is held open).
  assert(within_room(0));
  while (!ahead_.empty() && !runner_->has_room()) take_back_front(true);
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
  // Never mixed: every job in hand takes turns, or none does (hand_over() takes all back to change).
  assert((job.hint == 0) == ordered_);
  ahead_.pop();
  if (job.hint != 0) in_hand_.remove(job.hint);
  FileWork& work = job.work;
  bool opened = work.inode != 0 || work.device != 0;
  // A file opened as another than its listing told: the listings' inodes
  // are not the files' (renamed meanwhile, or a share's own numbers), and
  // from now on the jobs take turns by the identity of what they open.
  if (opened && job.hint != 0 && !job.undoing && work.inode != job.hint) listings_true_ = false;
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

}  // namespace haldrix

#include "cli/work_pool.h"

#include <algorithm>
#include <bit>

namespace haldrix {

WorkPool::WorkPool(std::size_t threads, std::size_t buffer_size, std::size_t in_hand)
    : ring_(std::bit_ceil(std::max<std::size_t>(in_hand, 2))), most_threads_(threads), buffer_size_(buffer_size) {}

WorkPool::~WorkPool() {
  stopping_.store(true);
  work_ready_.notify();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::submit(const std::vector<Job*>& jobs) {
  std::size_t next = submitted_.load();
  for (Job* job : jobs) {
    // The caller keeps fewer jobs in hand than the ring holds; should it
    // not, the place is waited for rather than overwritten. Both frontiers
    // must have passed the job that had it, for each reads its marks.
    auto room = [&] { return next + 1 - std::min(opened_up_to_.load(), released_up_to_.load()) <= ring_.size(); };
    if (!room()) job_done_.wait(room);
    job->sequence_ = next;
    slot(next).job = job;
    submitted_.store(++next);
  }
  // Another worker starts only while more jobs wait than there are workers:
  // where each file takes long (a network file system) they soon all run;
  // where files take a few microseconds, starting threads would cost more.
  std::size_t waiting = next - claimed_.load();
  while (threads_.size() < most_threads_ && waiting > threads_.size()) {
    std::vector<std::uint8_t>& buffer = buffers_.emplace_back(buffer_size_);
    threads_.emplace_back([this, &buffer] { work(buffer); });
    threads_started_.store(threads_.size());
    if (threads_.size() >= waiting / 2 + 1) break;
  }
  wake_for(claimed_.load());
}

// Workers that are awake and hold no job take what waits without being
// woken. Beyond those, one sleeper is woken, and it wakes the next as it
// takes its job: so the thread that submits wakes one at most.
void WorkPool::wake_for(std::size_t claimed) {
  std::size_t sleeping = work_ready_.sleepers();
  if (sleeping == 0) return;
  std::size_t waiting = submitted_.load() - std::min(claimed, submitted_.load());
  std::size_t started = threads_started_.load();
  std::size_t idle = started - std::min(started, sleeping + busy_.load());
  if (waiting > idle) work_ready_.notify_one();
}

void WorkPool::wait(const Job& job) {
  job_done_.wait([&] { return job.done_.load(); });
}

bool WorkPool::wait_unless_held_up(const Job& job) {
  const std::atomic<std::size_t>& held_up = slot(job.sequence_).held_up;
  std::size_t mark = job.sequence_ + 1;
  job_done_.wait([&] { return job.done_.load() || held_up.load() == mark; });
  return job.done_.load();
}

// Marks `job` as waiting for an earlier job's file for as long as it is alive.
class WorkPool::HeldUp {
 public:
  HeldUp(WorkPool& pool, const Job& job) : pool_(pool), mark_(pool.slot(job.sequence_).held_up) {
    mark_.store(job.sequence_ + 1);
    pool_.job_done_.notify();
  }
  ~HeldUp() { mark_.store(0); }

 private:
  WorkPool& pool_;
  std::atomic<std::size_t>& mark_;
};

void WorkPool::advance(std::atomic<std::size_t>& frontier, std::atomic<std::size_t> Slot::*mark) {
  std::size_t at = frontier.load();
  // Whoever sets the mark at the frontier moves it on; a thread that lost
  // the race to move it sees the new place and goes on from there.
  while (at < submitted_.load() && (slot(at).*mark).load() == at + 1) {
    if (frontier.compare_exchange_weak(at, at + 1)) ++at;
  }
}

bool WorkPool::earlier_holds(std::size_t sequence, const Identity& identity) {
  Shard& mine = shard(identity);
  std::lock_guard<std::mutex> hold(mine.lock);
  return std::any_of(mine.held.begin(), mine.held.end(),
                     [&](const auto& held) { return held.first == identity && held.second < sequence; });
}

void WorkPool::opened(const Job& job, std::uint64_t device, std::uint64_t inode) {
  std::size_t sequence = job.sequence_;
  Slot& mine = slot(sequence);
  Identity identity{device, inode};
  {
    Shard& held = shard(identity);
    std::lock_guard<std::mutex> hold(held.lock);
    held.held.emplace_back(identity, sequence);
  }
  mine.identity = identity;
  mine.holds_file = true;
  mine.opened.store(sequence + 1);
  advance(opened_up_to_, &Slot::opened);
  turn_.notify();
  // Every earlier job has opened its file (so that a file named twice is known by then) ...
  turn_.wait([&] { return opened_up_to_.load() >= sequence; });
  // ... and none of them holds this one.
  if (earlier_holds(sequence, identity)) {
    HeldUp held(*this, job);
    turn_.wait([&] { return !earlier_holds(sequence, identity); });
  }
}

void WorkPool::opens_no_file(const Job& job) {
  slot(job.sequence_).opened.store(job.sequence_ + 1);
  advance(opened_up_to_, &Slot::opened);
  turn_.notify();
}

void WorkPool::wait_for_earlier(const Job& job) {
  std::size_t sequence = job.sequence_;
  if (released_up_to_.load() >= sequence) return;
  HeldUp held(*this, job);
  turn_.wait([&] { return released_up_to_.load() >= sequence; });
}

void WorkPool::release(std::size_t sequence) {
  Slot& mine = slot(sequence);
  if (mine.holds_file) {
    Shard& held = shard(mine.identity);
    std::lock_guard<std::mutex> hold(held.lock);
    auto found = std::find(held.held.begin(), held.held.end(), std::make_pair(mine.identity, sequence));
    if (found != held.held.end()) {
      *found = held.held.back();
      held.held.pop_back();
    }
    mine.holds_file = false;
  }
  mine.opened.store(sequence + 1);
  mine.released.store(sequence + 1);
  advance(opened_up_to_, &Slot::opened);
  advance(released_up_to_, &Slot::released);
  turn_.notify();
  job_done_.notify();
}

void WorkPool::work(std::span<std::uint8_t> buffer) {
  for (;;) {
    std::size_t next = claimed_.load();
    if (next == submitted_.load()) {
      if (stopping_.load()) return;
      work_ready_.wait([&] { return stopping_.load() || claimed_.load() != submitted_.load(); });
      continue;
    }
    if (!claimed_.compare_exchange_weak(next, next + 1)) continue;
    busy_.fetch_add(1);
    wake_for(next + 1);
    Job* job = slot(next).job;
    job->run(buffer, *this);
    if (!job->keeps_file) release(next);
    job->done_.store(true);
    busy_.fetch_sub(1);
    job_done_.notify();
  }
}

std::size_t default_jobs() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 1, 8);
}

}  // namespace haldrix

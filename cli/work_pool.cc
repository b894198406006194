#include "cli/work_pool.h"

#include <algorithm>

namespace haldrix {

WorkPool::WorkPool(std::size_t threads, std::size_t buffer_size) : most_threads_(threads), buffer_size_(buffer_size) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::submit(const std::vector<Job*>& jobs) {
  std::size_t wake = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (Job* job : jobs) {
      job->sequence_ = submitted_++;
      in_hand_.push_back(InHand{});
      queue_.push_back(job);
    }
    wake = std::min(idle_workers_, jobs.size());
    // Another worker starts only while more jobs wait than there are workers:
    // where each file takes long (a network file system) they soon all run;
    // where files take a few microseconds, starting threads would cost more.
    while (threads_.size() < most_threads_ && queue_.size() > threads_.size()) {
      std::vector<std::uint8_t>& buffer = buffers_.emplace_back(buffer_size_);
      threads_.emplace_back([this, &buffer] { work(buffer); });
      if (threads_.size() >= queue_.size() / 2 + 1) break;
    }
  }
  if (wake == 1) work_ready_.notify_one();
  if (wake > 1) work_ready_.notify_all();
}

bool WorkPool::done(const Job& job) { return job.done_.load(std::memory_order_acquire); }

void WorkPool::wait(const Job& job) {
  std::unique_lock<std::mutex> hold(lock_);
  if (job.done_.load()) return;
  ++main_waiting_;
  job_done_.wait(hold, [&] { return job.done_.load(); });
  --main_waiting_;
}

WorkPool::InHand& WorkPool::at(std::size_t sequence) { return in_hand_[sequence - first_in_hand_]; }

// Moves past the jobs at the front that are out of hand, and the frontier
// past the jobs that have opened their files or are out of hand. Locked.
void WorkPool::advance() {
  while (!in_hand_.empty() && in_hand_.front().released) {
    in_hand_.pop_front();
    ++first_in_hand_;
  }
  opened_up_to_ = std::max(opened_up_to_, first_in_hand_);
  while (opened_up_to_ < first_in_hand_ + in_hand_.size() && at(opened_up_to_).opened) ++opened_up_to_;
}

bool WorkPool::nobody_earlier_holds(std::size_t sequence, const Identity& identity) const {
  auto [first, last] = open_files_.equal_range(identity);
  return std::none_of(first, last, [&](const auto& held) { return held.second < sequence; });
}

void WorkPool::opened(const Job& job, std::uint64_t device, std::uint64_t inode) {
  std::unique_lock<std::mutex> hold(lock_);
  InHand& mine = at(job.sequence_);
  mine.opened = true;
  mine.identity = Identity{device, inode};
  mine.holds_file = true;
  open_files_.emplace(mine.identity, job.sequence_);
  Identity identity = mine.identity;
  // Only a frontier that moved can let a job waiting for it go on.
  std::size_t frontier = opened_up_to_;
  advance();
  if (frontier_waiting_ > 0 && opened_up_to_ != frontier) turn_.notify_all();
  // Every earlier job has opened its file (so that a file named twice is known by then) ...
  if (opened_up_to_ < job.sequence_) {
    ++frontier_waiting_;
    turn_.wait(hold, [&] { return opened_up_to_ >= job.sequence_; });
    --frontier_waiting_;
  }
  // ... and none of them holds this one.
  if (!nobody_earlier_holds(job.sequence_, identity)) {
    ++holder_waiting_;
    turn_.wait(hold, [&] { return nobody_earlier_holds(job.sequence_, identity); });
    --holder_waiting_;
  }
}

void WorkPool::wait_for_earlier(const Job& job) {
  std::unique_lock<std::mutex> hold(lock_);
  ++earlier_waiting_;
  turn_.wait(hold, [&] { return first_in_hand_ >= job.sequence_; });
  --earlier_waiting_;
}

void WorkPool::release(std::size_t sequence) {
  std::lock_guard<std::mutex> hold(lock_);
  release_locked(sequence);
}

void WorkPool::release_locked(std::size_t sequence) {
  InHand& mine = at(sequence);
  if (mine.holds_file) {
    auto [first, last] = open_files_.equal_range(mine.identity);
    for (auto held = first; held != last; ++held) {
      if (held->second == sequence) {
        open_files_.erase(held);
        break;
      }
    }
  }
  bool held = mine.holds_file;
  mine.opened = mine.released = true;
  std::size_t frontier = opened_up_to_, first = first_in_hand_;
  advance();
  // A released file, a moved frontier or a moved first job may each let a waiting job go on.
  if ((holder_waiting_ > 0 && held) || (frontier_waiting_ > 0 && opened_up_to_ != frontier) ||
      (earlier_waiting_ > 0 && first_in_hand_ != first)) {
    turn_.notify_all();
  }
}

void WorkPool::work(std::span<std::uint8_t> buffer) {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (queue_.empty() && !stopping_) {
        ++idle_workers_;
        work_ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
        --idle_workers_;
      }
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    job->run(buffer, *this);
    std::lock_guard<std::mutex> hold(lock_);
    if (!job->keeps_file) release_locked(job->sequence_);
    job->done_.store(true, std::memory_order_release);
    if (main_waiting_ > 0) job_done_.notify_all();
  }
}

std::size_t default_jobs() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 1, 8);
}

}  // namespace haldrix

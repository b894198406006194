#include "cli/work_pool.h"

#include <algorithm>

namespace haldrix {

WorkPool::WorkPool(std::size_t threads, std::size_t buffer_size) : buffers_(threads) {
  for (std::vector<std::uint8_t>& buffer : buffers_) buffer.resize(buffer_size);
  for (std::vector<std::uint8_t>& buffer : buffers_) threads_.emplace_back([this, &buffer] { work(buffer); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::submit(Job* job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    job->sequence_ = submitted_++;
    in_hand_.push_back(InHand{job->sequence_});
    queue_.push_back(job);
  }
  work_ready_.notify_one();
}

bool WorkPool::done(const Job& job) {
  std::lock_guard<std::mutex> hold(lock_);
  return job.done_;
}

void WorkPool::wait(const Job& job) {
  std::unique_lock<std::mutex> hold(lock_);
  job_done_.wait(hold, [&] { return job.done_; });
}

WorkPool::InHand* WorkPool::find(std::size_t sequence) {
  auto at = std::find_if(in_hand_.begin(), in_hand_.end(), [&](const InHand& f) { return f.sequence == sequence; });
  return at == in_hand_.end() ? nullptr : &*at;
}

bool WorkPool::may_go_on(std::size_t sequence, std::uint64_t device, std::uint64_t inode) const {
  for (const InHand& earlier : in_hand_) {
    if (earlier.sequence >= sequence) break;
    if (!earlier.opened) return false;
    if (earlier.device == device && earlier.inode == inode) return false;
  }
  return true;
}

void WorkPool::opened(const Job& job, std::uint64_t device, std::uint64_t inode) {
  std::unique_lock<std::mutex> hold(lock_);
  if (InHand* mine = find(job.sequence_)) *mine = InHand{job.sequence_, true, device, inode};
  turn_.notify_all();
  turn_.wait(hold, [&] { return may_go_on(job.sequence_, device, inode); });
}

void WorkPool::wait_for_earlier(const Job& job) {
  std::unique_lock<std::mutex> hold(lock_);
  turn_.wait(hold, [&] { return in_hand_.empty() || in_hand_.front().sequence >= job.sequence_; });
}

void WorkPool::release(std::size_t sequence) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto at = std::find_if(in_hand_.begin(), in_hand_.end(), [&](const InHand& f) { return f.sequence == sequence; });
    if (at != in_hand_.end()) in_hand_.erase(at);
  }
  turn_.notify_all();
}

void WorkPool::work(std::span<std::uint8_t> buffer) {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock_);
      work_ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    job->run(buffer, *this);
    bool keeps_file = job->keeps_file;
    std::size_t sequence = job->sequence_;
    {
      std::lock_guard<std::mutex> hold(lock_);
      job->done_ = true;
    }
    job_done_.notify_all();
    if (!keeps_file) release(sequence);
  }
}

std::size_t default_jobs() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 1, 8);
}

}  // namespace haldrix

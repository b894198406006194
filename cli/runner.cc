#include "cli/runner.h"

#include "cli/thread_policy.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <system_error>

namespace haldrix {

Runner::Runner(std::size_t threads, std::size_t buffer_size, std::size_t places)
    : ring_(std::bit_ceil(std::max<std::size_t>(places, 2))),
      workers_{threads, std::max(1u, std::thread::hardware_concurrency()), buffer_size} {}

Runner::~Runner() {
#ifndef NDEBUG
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> hold(shard.lock);
    assert(shard.held.empty());  // every file kept past run() was let go
  }
#endif
  stopping_.store(true);
  work_ready_.notify();
  for (std::thread& thread : workers_.threads) thread.join();
}

std::size_t Runner::submit(Job* job) {
  assert(has_room());
  std::size_t sequence = submitted_.load();
  Slot& place = slot(sequence);
  // Its place is free: the job that had it was taken back, so done and past both frontiers.
  assert(sequence < ring_.size() || place.done.load() == sequence - ring_.size() + 1);
  place.job = job;
  submitted_.store(sequence + 1);
  wake_or_start();
  return sequence;
}

// One sleeper is woken, and it wakes the next as it takes its job if more
// are wanted still: so the caller wakes one at most.
void Runner::wake_or_start() {
  if (!more_workers_wanted()) return;
  if (work_ready_.sleepers() > 0) return work_ready_.notify_one();
  // Started as soon as wanted, not one for each job handed over: where
  // jobs wait on a network, the backlog takes many at once.
  for (std::size_t started = 0; started < MOST_STARTED_AT_ONCE && more_workers_wanted(); ++started) {
    std::size_t before = workers_.threads.size();
    start_worker();
    if (workers_.threads.size() == before) return;  // refused, or as many as allowed
  }
}

// More workers are wanted while more jobs wait than those awake would soon
// take: where each file takes long (a network file system) they soon all
// run; where files take a few microseconds, the few awake keep up, and
// waking another would cost more than the job.
bool Runner::more_workers_wanted() const {
  std::size_t submitted = submitted_.load();
  std::size_t waiting = submitted - std::min(claimed_.load(), submitted);
  std::size_t started = workers_.started.load();
  std::size_t awake = started - std::min(started, work_ready_.sleepers());
  std::size_t most = workers_allowed(workers_.most.load(), workers_.cpus, workers_.slow.load(std::memory_order_relaxed));
  return waiting > BACKLOG_PER_WORKER * awake && (awake < started || started < most);
}

// A thread the system refuses is done without: the jobs run on the
// threads there are, or on the caller's own in wait().
void Runner::start_worker() {
  Workers& w = workers_;
  if (w.threads.size() >= workers_allowed(w.most.load(), w.cpus, w.slow.load(std::memory_order_relaxed))) return;
  try {
    std::uint8_t* buffer = w.buffers.emplace_back(new std::uint8_t[w.buffer_size]).get();
    std::span<std::uint8_t> block(buffer, w.buffer_size);
    w.threads.emplace_back([this, block] { work(block); });
    w.started.store(w.threads.size());
  } catch (const std::system_error&) {
    if (w.buffers.size() > w.threads.size()) w.buffers.pop_back();
    w.most.store(w.threads.size());
  } catch (const std::bad_alloc&) {
    if (w.buffers.size() > w.threads.size()) w.buffers.pop_back();
    w.most.store(w.threads.size());
  }
}

bool Runner::claim(std::size_t* sequence) {
  std::size_t next = claimed_.load();
  while (next < submitted_.load()) {
    if (claimed_.compare_exchange_weak(next, next + 1)) {
      *sequence = next;
      return true;
    }
  }
  return false;
}

void Runner::run(std::size_t sequence, std::span<std::uint8_t> buffer) {
  Slot& place = slot(sequence);
  // Whether jobs wait on their disk: then more threads than processors pay.
  bool timed = !workers_.slow.load(std::memory_order_relaxed);
  auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  place.job->run(buffer, *this, sequence);
  if (timed && std::chrono::steady_clock::now() - start > std::chrono::microseconds(SLOW_JOB_MICROSECONDS)) {
    // A few slow jobs are a busy machine's pauses; many, a disk that waits.
    std::size_t slow = workers_.slow_jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (jobs_prove_slow(slow, claimed_.load(std::memory_order_relaxed))) workers_.slow.store(true, std::memory_order_relaxed);
  }
  // A job that did not say so opened nothing it still holds apart from the
  // caller. Waiters move the frontier themselves, so this is one store.
  if (place.opened.load() != sequence + 1) {
    place.opened.store(sequence + 1);
    turn_.notify();
  }
  place.done.store(sequence + 1);
  job_done_.notify();
}

void Runner::work(std::span<std::uint8_t> buffer) {
  for (;;) {
    std::size_t sequence;
    if (claim(&sequence)) {
      if (work_ready_.sleepers() > 0 && more_workers_wanted()) work_ready_.notify_one();
      run(sequence, buffer);
      continue;
    }
    if (stopping_.load()) return;
    work_ready_.wait([&] { return stopping_.load() || claimed_.load() < submitted_.load(); });
  }
}

void Runner::wait(std::size_t sequence, std::span<std::uint8_t> buffer) {
  assert(sequence < submitted_.load());
  while (!done(sequence)) {
    // Jobs handed over may have proved slow since: more workers may be wanted now.
    wake_or_start();
    // The caller runs jobs itself while they are fast, or while no worker
    // runs (the system refused them all); once jobs wait on their disk, a
    // job it ran would keep it from handing over the next for as long.
    bool help = !workers_.slow.load(std::memory_order_relaxed) || workers_.started.load() == 0;
    std::size_t other;
    if (help && claim(&other)) {
      run(other, buffer);
      continue;
    }
    // Every job is claimed, this one by a worker that is running it (or,
    // once jobs are slow, workers will claim it): only the caller submits,
    // so nothing new comes to take meanwhile.
    job_done_.wait([&] { return done(sequence); });
  }
}

void Runner::wait_all(std::span<std::uint8_t> buffer) {
  std::size_t end = submitted_.load();
  for (std::size_t sequence = taken_back_.load(); sequence < end; ++sequence) wait(sequence, buffer);
}

void Runner::take_back(std::size_t sequence) {
  assert(sequence == taken_back_.load());
  assert(done(sequence));
  // A job done has opened what it opens: the opened frontier is past it.
  std::size_t at = opened_up_to_.load();
  while (at < sequence + 1 && !opened_up_to_.compare_exchange_weak(at, sequence + 1)) {
  }
  taken_back_.store(sequence + 1);
  assert(opened_up_to_.load() >= taken_back_.load());
}

void Runner::advance_opened() {
  // Read in this order, as take_back() moves them in the other: the places
  // looked at below are past every one that was reused.
  [[maybe_unused]] std::size_t back = taken_back_.load();
  std::size_t at = opened_up_to_.load();
  assert(at >= back);
  // Whoever sees the mark at the frontier moves it on; a thread that lost
  // the race to move it sees the new place and goes on from there.
  while (at < submitted_.load() && slot(at).opened.load() == at + 1) {
    if (opened_up_to_.compare_exchange_weak(at, at + 1)) ++at;
  }
}

void Runner::opens_none(std::size_t sequence) {
  slot(sequence).opened.store(sequence + 1);
  advance_opened();
  turn_.notify();
}

bool Runner::take_turn(std::size_t sequence, const FileIdentity& identity) {
  Shard& mine = shard(identity);
  {
    std::lock_guard<std::mutex> hold(mine.lock);
    mine.held.push_back(Held{identity, sequence});
  }
  // Its open is marked before it waits, so that no later job waits for it.
  opens_none(sequence);
  turn_.wait([&] {
    advance_opened();
    return opened_up_to_.load() >= sequence;
  });
  // Every earlier job has opened its file, and holds it now if it still does.
  std::lock_guard<std::mutex> hold(mine.lock);
  bool earlier = std::any_of(mine.held.begin(), mine.held.end(), [&](const Held& held) {
    return held.identity == identity && held.sequence < sequence;
  });
  if (!earlier) return true;
  auto own = std::find_if(mine.held.begin(), mine.held.end(), [&](const Held& held) {
    return held.identity == identity && held.sequence == sequence;
  });
  *own = mine.held.back();
  mine.held.pop_back();
  return false;
}

void Runner::let_go(std::size_t sequence, const FileIdentity& identity) {
  Shard& mine = shard(identity);
  std::lock_guard<std::mutex> hold(mine.lock);
  auto own = std::find_if(mine.held.begin(), mine.held.end(), [&](const Held& held) {
    return held.identity == identity && held.sequence == sequence;
  });
  assert(own != mine.held.end());
  if (own == mine.held.end()) return;
  *own = mine.held.back();
  mine.held.pop_back();
}

std::size_t default_jobs() {
  // One processor: files one after another, as the default always had it.
  return std::thread::hardware_concurrency() <= 1 ? 1 : DEFAULT_SLOW_JOBS;
}

}  // namespace haldrix

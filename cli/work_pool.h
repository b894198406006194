// Files handled on several threads at once, for disks where every call
// waits for a round trip (network file systems), with what a run at one
// file at a time guarantees kept: a file named twice is handled in order.
//
// A file on a local disk takes a few microseconds, so the hand-over must
// cost less: jobs are claimed from a ring by an atomic counter, their
// order is kept by two atomic frontiers, and a thread sleeps on a lock
// only after a short spin has not seen what it waits for.
#ifndef HALDRIX_CLI_WORK_POOL_H_
#define HALDRIX_CLI_WORK_POOL_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace haldrix {

/// A condition that threads wait for by spinning briefly, then sleeping;
/// whoever changes what it depends on calls notify(), which costs one
/// atomic load while nobody sleeps.
class Gate {
 public:
  /// Returns once `ready()` is true. `ready` reads sequentially consistent atomics.
  template <class Ready>
  void wait(Ready ready) {
    // A short spin, then a few turns given to other threads (which, with
    // more threads than processors, may be the ones waited for), then sleep.
    for (int spin = 0; spin < SPINS + YIELDS; ++spin) {
      if (ready()) return;
      if (spin < SPINS) relax();
      else std::this_thread::yield();
    }
    std::unique_lock<std::mutex> hold(lock_);
    sleepers_.fetch_add(1);
    wake_.wait(hold, ready);
    sleepers_.fetch_sub(1);
  }
  /// Wakes the sleepers, after what they wait for has changed.
  void notify() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard<std::mutex> hold(lock_); }
    wake_.notify_all();
  }
  /// How many threads sleep here now.
  std::size_t sleepers() const { return sleepers_.load(); }
  /// Wakes one sleeper, for one more piece of work.
  void notify_one() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard<std::mutex> hold(lock_); }
    wake_.notify_one();
  }

 private:
  static constexpr int SPINS = 64;
  static constexpr int YIELDS = 16;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<std::size_t> sleepers_{0};
};

/// Runs jobs on a fixed number of threads, in the order they were handed
/// over; the caller takes their results in that order.
class WorkPool {
 public:
  /// One piece of work. The pool numbers jobs in the order they are submitted.
  class Job {
   public:
    virtual ~Job() = default;
    /// Does the work on a worker thread, with a read buffer of that thread's own.
    virtual void run(std::span<std::uint8_t> buffer, WorkPool& pool) = 0;
    /// The job's place in the order of submission.
    std::size_t sequence() const { return sequence_; }
    /// Set by the job if the file it opened stays in hand after run() (an
    /// upgrade waiting for the journal): release() then lets later jobs on it go on.
    bool keeps_file = false;

   private:
    friend class WorkPool;
    std::size_t sequence_ = 0;
    std::atomic<bool> done_{false};
  };

  /// Up to `threads` workers, each with a read buffer of `buffer_size`
  /// bytes, started as jobs come and no worker is idle. At most `in_hand`
  /// jobs are submitted and not yet released at any time.
  WorkPool(std::size_t threads, std::size_t buffer_size, std::size_t in_hand);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  /// Lets the workers finish the jobs they hold and joins them.
  ~WorkPool();

  /// Hands jobs over, in order; each must live until it is done.
  void submit(const std::vector<Job*>& jobs);
  /// True once the job's run() has returned.
  bool done(const Job& job) const { return job.done_.load(std::memory_order_acquire); }
  /// Waits until the job's run() has returned.
  void wait(const Job& job);
  /// Waits until the job's run() has returned (true), or until it waits
  /// for an earlier job to let go of a file (false): one the caller may hold.
  bool wait_unless_held_up(const Job& job);

  /// Called by a job once it has opened its file, known by device and inode:
  /// waits until every earlier job has opened its file or ended, and until
  /// no earlier job holds the same file, so that a file named twice is
  /// handled in the order it was named.
  void opened(const Job& job, std::uint64_t device, std::uint64_t inode);
  /// Called by a job that opens no file, so that later ones need not wait for it to.
  void opens_no_file(const Job& job);
  /// Waits until every job before `job` has let go of its file: for a file
  /// the system refuses to open twice at once (Windows), named twice.
  void wait_for_earlier(const Job& job);
  /// The file of the job numbered `sequence` is no longer in hand.
  void release(std::size_t sequence);
  /// True if `count` more jobs can be submitted without waiting: jobs are
  /// counted from the oldest one that has not let go of its file.
  bool has_room(std::size_t count) const {
    return submitted_.load() + count - std::min(opened_up_to_.load(), released_up_to_.load()) <= ring_.size();
  }
  /// How many worker threads have been started.
  std::size_t threads_started() const { return threads_.size(); }

 private:
  // A file by its device and inode.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  // A job's place in the ring, from its submission until its file is out of
  // hand. The marks hold the job's sequence + 1 once set, so a mark left by
  // the job that had the place before is never taken for this one's.
  struct Slot {
    Job* job = nullptr;
    std::atomic<std::size_t> opened{0};    // it has opened its file, or will open none
    std::atomic<std::size_t> released{0};  // its file is out of hand
    std::atomic<std::size_t> held_up{0};   // it waits for an earlier job to let go of a file
    bool holds_file = false;               // `identity` is held in a shard; written by its worker
    Identity identity;
  };
  // The files held by jobs in hand whose identities fall in one shard, and
  // which job holds each. Each shard has its own lock, so threads on
  // different files seldom meet.
  struct Shard {
    std::mutex lock;
    std::vector<std::pair<Identity, std::size_t>> held;
  };
  static constexpr std::size_t SHARDS = 64;

  class HeldUp;
  void work(std::span<std::uint8_t> buffer);
  // Wakes a sleeping worker if more jobs from `claimed` on wait than idle workers are awake.
  void wake_for(std::size_t claimed);
  Slot& slot(std::size_t sequence) { return ring_[sequence & (ring_.size() - 1)]; }
  Shard& shard(const Identity& identity) { return shards_[(identity.inode * 31 + identity.device) % SHARDS]; }
  // Moves `frontier` past every job whose `mark` is set.
  void advance(std::atomic<std::size_t>& frontier, std::atomic<std::size_t> Slot::*mark);
  // True if a job before `sequence` holds the file `identity`.
  bool earlier_holds(std::size_t sequence, const Identity& identity);

  std::vector<Slot> ring_;  // a power of two long, at least `in_hand`
  std::array<Shard, SHARDS> shards_;
  // Jobs before `submitted_` are in the ring; before `claimed_`, taken by a worker.
  std::atomic<std::size_t> submitted_{0};
  std::atomic<std::size_t> claimed_{0};
  // Every job before this one has opened its file or ended; has let it go.
  std::atomic<std::size_t> opened_up_to_{0};
  std::atomic<std::size_t> released_up_to_{0};
  std::atomic<bool> stopping_{false};
  Gate work_ready_;  // workers wait for jobs
  Gate job_done_;    // the main thread waits for a job, or for room in the ring
  Gate turn_;        // jobs wait for earlier ones
  std::size_t most_threads_;
  std::size_t buffer_size_;
  std::deque<std::vector<std::uint8_t>> buffers_;  // a deque: a worker's buffer never moves
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> threads_started_{0};  // threads_.size(), for the workers to read
  std::atomic<std::size_t> busy_{0};             // workers running a job
};

/// How many files a run has in hand at once by default: the online CPUs, at most 8.
std::size_t default_jobs();

}  // namespace haldrix

#endif  // HALDRIX_CLI_WORK_POOL_H_

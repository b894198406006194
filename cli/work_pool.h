// Files handled on several threads at once, for disks where every call
// waits for a round trip (network file systems), with what a run at one
// file at a time guarantees kept: a file named twice is handled in order.
#ifndef HALDRIX_CLI_WORK_POOL_H_
#define HALDRIX_CLI_WORK_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace haldrix {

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
    std::atomic<bool> done_{false};  // set under the pool's lock, read without it
  };

  /// Up to `threads` workers, each with a read buffer of `buffer_size` bytes,
  /// started as jobs come and no worker is idle.
  WorkPool(std::size_t threads, std::size_t buffer_size);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  /// Lets the workers finish the jobs they hold and joins them.
  ~WorkPool();

  /// Hands jobs over, in order; each must live until it is done.
  void submit(const std::vector<Job*>& jobs);
  /// True once the job's run() has returned.
  bool done(const Job& job);
  /// Waits until the job's run() has returned.
  void wait(const Job& job);

  /// Called by a job once it has opened its file, known by device and inode:
  /// waits until every earlier job has opened its file or ended, and until
  /// no earlier job holds the same file, so that a file named twice is
  /// handled in the order it was named.
  void opened(const Job& job, std::uint64_t device, std::uint64_t inode);
  /// Waits until every job before `job` has let go of its file: for a file
  /// the system refuses to open twice at once (Windows), named twice.
  void wait_for_earlier(const Job& job);
  /// The file of the job numbered `sequence` is no longer in hand.
  void release(std::size_t sequence);

 private:
  // A file by its device and inode.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const { return std::hash<std::uint64_t>()(id.inode * 31 + id.device); }
  };
  // A job from its submission until its file is out of hand.
  struct InHand {
    bool opened = false;      // it has opened its file, or will open none
    bool released = false;    // its file is out of hand
    bool holds_file = false;  // `identity` is known
    Identity identity;
  };

  void work(std::span<std::uint8_t> buffer);
  InHand& at(std::size_t sequence);
  void advance();
  void release_locked(std::size_t sequence);
  // True if no job before `sequence` holds the file `identity`. Locked.
  bool nobody_earlier_holds(std::size_t sequence, const Identity& identity) const;

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::condition_variable turn_;
  std::deque<Job*> queue_;
  // The jobs from the first still in hand on, by sequence.
  std::deque<InHand> in_hand_;
  std::size_t first_in_hand_ = 0;
  // Every job before this one has opened its file or is out of hand.
  std::size_t opened_up_to_ = 0;
  // The files the jobs in hand hold, and which job holds each.
  std::unordered_multimap<Identity, std::size_t, IdentityHash> open_files_;
  std::size_t submitted_ = 0;
  // How many jobs wait for the frontier, for an earlier holder of their file, for every earlier job.
  std::size_t frontier_waiting_ = 0;
  std::size_t holder_waiting_ = 0;
  std::size_t earlier_waiting_ = 0;
  std::size_t main_waiting_ = 0;
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
  std::size_t most_threads_;
  std::size_t buffer_size_;
  std::deque<std::vector<std::uint8_t>> buffers_;  // a deque: a worker's buffer never moves
  std::vector<std::thread> threads_;
};

/// How many files a run has in hand at once by default: the online CPUs, at most 8.
std::size_t default_jobs();

}  // namespace haldrix

#endif  // HALDRIX_CLI_WORK_POOL_H_

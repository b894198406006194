// Jobs run on several threads at once and taken back in the order they
// were handed over: for disks where every call waits for a round trip
// (network file systems), and for many files on a fast one.
//
// How it works, and why nothing can wait forever:
//
// - The caller (the run's own thread) hands jobs over with submit(), in
//   order, numbering them; it takes them back with take_back(), in the same
//   order, once done(). Jobs sit in a ring of places; a place is reused only
//   once its job is taken back, so the caller submits only while has_room().
// - Workers claim the next job not yet claimed by one atomic counter, so
//   jobs start in order. The caller claims jobs too while it waits in
//   wait(): with no worker started (a thread the system refused) every job
//   still runs, on the caller's thread.
// - A job waits for nothing but, when it asks for its turn on a file
//   (take_turn()), for every earlier job to have opened its
//   file or said it opens none. Every earlier job has been claimed (claims
//   go in order), and a job marks its open before it waits for anything, so
//   the earliest job that has not marked its open is running and marks it.
// - A job never waits for the caller. take_turn() waits only for earlier
//   jobs' opens (above), then answers false if an earlier job holds the
//   same file: the job lets its file go, and the caller handles it again
//   itself, after the jobs before. What the caller handles on its own
//   thread holds no turn: the caller keeps track of that itself (the file
//   loop hands such a job's file back to be handled again when the caller
//   upgraded a file after the job was handed over).
//
// What the caller must do:
// - submit only while has_room(), and keep each job alive until it is
//   taken back; take jobs back in order, each once done;
// - never hand over two jobs that may work on one file at once, unless both
//   take turns: a job that knows its file before it opens (an inode its
//   listing told) is handed over only while no job in hand has that inode,
//   and once open, a job that finds another file than it was told lets it
//   go untouched; jobs that take turns are never in hand beside jobs that
//   do not;
// - let go, with let_go(), of a file a job kept past run() (an upgrade
//   waiting for its journal), or later jobs on it give way for ever;
// - never wait, within a job, for anything of the caller's.
//
// Frontiers: every job before `opened_up_to_` has opened its file or will
// open none; every job before `taken_back_` is taken back, and its place
// may be reused. A mark holds its job's number + 1, so that a mark left by
// the job that had the place before is never taken for this one's.
// `opened_up_to_` >= `taken_back_` always: a job taken back is done, and
// take_back() moves the opened frontier before the other. When the runner
// ends, no job holds a file: every one kept past run() was let go. These
// are asserted where they are relied on.
#ifndef HALDRIX_CLI_RUNNER_H_
#define HALDRIX_CLI_RUNNER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace haldrix {

/// A condition that threads wait for by spinning briefly, then sleeping;
/// whoever changes what it depends on calls notify(), which costs one
/// atomic load while nobody sleeps. It never yields to other threads: one
/// waited for that is not running gains nothing from a yield, and a sleeper
/// gives its processor to whoever needs it.
class Gate {
 public:
  /// Returns once `ready()` is true. `ready` reads sequentially consistent atomics.
  template <class Ready>
  void wait(Ready ready) {
    // A spin for about as long as a sleep and a wake would cost, so that a
    // short gap (a folder listed between files) costs no system call.
    // The pauses between looks grow, so that spinning threads seldom read
    // what the thread they wait for is writing.
    auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (int pauses = 1;; pauses = pauses < MOST_PAUSES ? pauses * 2 : pauses) {
      if (ready()) return;
      for (int i = 0; i < pauses; ++i) relax();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> hold(lock_);
    sleepers_.fetch_add(1);
    wake_.wait(hold, ready);
    sleepers_.fetch_sub(1);
  }
  /// Wakes every sleeper, after what they wait for has changed.
  void notify() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard<std::mutex> hold(lock_); }
    wake_.notify_all();
  }
  /// Wakes one sleeper, for one more piece of work.
  void notify_one() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard<std::mutex> hold(lock_); }
    wake_.notify_one();
  }
  /// How many threads sleep here now.
  std::size_t sleepers() const { return sleepers_.load(); }

 private:
  static constexpr std::chrono::microseconds SPIN_TIME{50};
  static constexpr int MOST_PAUSES = 64;
  static void relax() {
    // A processor's spin-wait hint; never a call into the system.
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<std::size_t> sleepers_{0};
};

/// A file by its device and inode (on Windows volume serial and file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// Runs jobs on up to a fixed number of threads; the caller takes them back in order.
class Runner {
 public:
  /// One piece of work.
  class Job {
   public:
    /// Does the work, on a worker or on the caller's thread, with a read
    /// buffer of that thread's own; `sequence` is its number.
    virtual void run(std::span<std::uint8_t> buffer, Runner& runner, std::size_t sequence) = 0;

   protected:
    ~Job() = default;
  };

  /// Up to `threads` workers, each with a read buffer of `buffer_size`
  /// bytes, started as jobs wait and no worker is free; `places` jobs at
  /// most handed over and not taken back.
  Runner(std::size_t threads, std::size_t buffer_size, std::size_t places);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  /// Lets the workers finish what they hold, and joins them.
  ~Runner();

  /// True if another job can be handed over.
  bool has_room() const { return submitted_.load() - taken_back_.load() < ring_.size(); }
  /// Hands a job over, which must live until it is taken back; returns its number.
  std::size_t submit(Job* job);
  /// True once job `sequence`'s run() has returned.
  bool done(std::size_t sequence) const { return slot(sequence).done.load() == sequence + 1; }
  /// Returns once job `sequence` is done, running jobs no worker has taken
  /// meanwhile on this thread with `buffer`.
  void wait(std::size_t sequence, std::span<std::uint8_t> buffer);
  /// Returns once every job handed over is done, running jobs meanwhile as wait() does.
  void wait_all(std::span<std::uint8_t> buffer);
  /// The caller is done with job `sequence`, the oldest not taken back.
  void take_back(std::size_t sequence);
  /// How many jobs were handed over, and how many of them taken back.
  std::size_t submitted() const { return submitted_.load(); }
  std::size_t taken_back() const { return taken_back_.load(); }

  /// Asks, for job `sequence` that has opened the file `identity`, whether
  /// it may go on with it: waits for every earlier job to have opened its
  /// file, then answers true unless an earlier one holds the same file. On
  /// true, the file is held until let_go(). For jobs that know no identity
  /// before they open (a listing that tells no inode): the caller keeps
  /// them apart from jobs that do not ask for turns.
  bool take_turn(std::size_t sequence, const FileIdentity& identity);
  /// Job `sequence` opens no file (or holds none any longer), so that later ones need not wait for it.
  void opens_none(std::size_t sequence);
  /// Job `sequence` no longer holds the file `identity`.
  void let_go(std::size_t sequence, const FileIdentity& identity);

  /// True once jobs have proved slow: they wait on their disk.
  bool proved_slow() const { return workers_.slow.load(std::memory_order_relaxed); }
  /// Jobs are known to be slow (others on the same disk proved so): all
  /// the threads asked for may run from the first job on.
  void expect_slow() { workers_.slow.store(true, std::memory_order_relaxed); }
  /// How many worker threads have been started.
  std::size_t threads_started() const { return workers_.started.load(); }

 private:
  // Each on a cache line of its own: workers on neighbouring jobs mark
  // their own places at once, and would otherwise take the line from each other.
  struct alignas(64) Slot {
    Job* job = nullptr;
    std::atomic<std::size_t> done{0};    // its run() has returned
    std::atomic<std::size_t> opened{0};  // it has opened its file, or will open none
  };
  // A file held by a job.
  struct Held {
    FileIdentity identity;
    std::size_t sequence;
  };
  // The files held by jobs whose identities fall in one shard. Each shard
  // has its own lock, so threads on different files seldom meet.
  struct Shard {
    std::mutex lock;
    std::vector<Held> held;
  };
  static constexpr std::size_t SHARDS = 64;

  Slot& slot(std::size_t sequence) { return ring_[sequence & (ring_.size() - 1)]; }
  const Slot& slot(std::size_t sequence) const { return ring_[sequence & (ring_.size() - 1)]; }
  Shard& shard(const FileIdentity& identity) { return shards_[(identity.inode * 31 + identity.device) % SHARDS]; }
  // Claims the next job no one has claimed; false if there is none.
  bool claim(std::size_t* sequence);
  // Runs a claimed job and marks it done.
  void run(std::size_t sequence, std::span<std::uint8_t> buffer);
  void work(std::span<std::uint8_t> buffer);
  // True if jobs wait that the workers awake will not soon take.
  bool more_workers_wanted() const;
  // Starts a worker, if the system lets it and there are fewer than wanted.
  void start_worker();
  // Wakes a sleeping worker, or starts one, where more are wanted.
  void wake_or_start();
  // Jobs that may wait for each worker awake before another is woken or started.
  static constexpr std::size_t BACKLOG_PER_WORKER = 2;
  // Workers started at most by one call, so that the caller is never held up long.
  static constexpr std::size_t MOST_STARTED_AT_ONCE = 16;
  // Moves the opened frontier past every job whose open is marked.
  void advance_opened();

  // The worker threads, each with its read buffer.
  struct Workers {
    // As asked, or as many as the system gave: written by the caller
    // (where a thread is refused), read by workers deciding whether to wake another.
    std::atomic<std::size_t> most;
    std::size_t cpus;
    std::size_t buffer_size;
    std::atomic<bool> slow = false;  // jobs have waited on their disk: all the threads asked for may run
    std::atomic<std::size_t> slow_jobs = 0;
    std::atomic<std::size_t> started = 0;
    // Each left uninitialised, so that only the pages a worker reads into
    // take memory: hundreds of workers on small files cost a page each, not a block.
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers = {};
    std::vector<std::thread> threads = {};
  };

  std::vector<Slot> ring_;  // a power of two long
  std::array<Shard, SHARDS> shards_;
  // Each counter on a line of its own: the caller writes the first and the
  // third, every thread the second.
  alignas(64) std::atomic<std::size_t> submitted_{0};
  alignas(64) std::atomic<std::size_t> claimed_{0};
  alignas(64) std::atomic<std::size_t> taken_back_{0};
  alignas(64) std::atomic<std::size_t> opened_up_to_{0};
  std::atomic<bool> stopping_{false};
  Gate work_ready_;  // workers wait for jobs
  Gate job_done_;    // the caller waits for a job
  Gate turn_;        // ordered jobs wait for earlier opens
  Workers workers_;
};

/// How many files a run has in hand at once by default: DEFAULT_SLOW_JOBS.
/// Where files are fast, workers_allowed() keeps the threads to the
/// processors beside the run's own, at most 8; once they prove slow (a
/// network file system), the run grows to this many.
std::size_t default_jobs();
/// The default's files in hand once files prove slow.
inline constexpr std::size_t DEFAULT_SLOW_JOBS = 256;

}  // namespace haldrix

#endif  // HALDRIX_CLI_RUNNER_H_

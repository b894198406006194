// The work pool: jobs on one file run one at a time in the order they were
// handed over, whatever the threads do; the ring of jobs is reused many
// times over; jobs that open no file, or keep theirs past run(), hold up
// nobody for longer than they should. Run under ThreadSanitizer too.
#include "cli/work_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace haldrix {
namespace {

constexpr std::size_t FILES = 5;

// What the jobs of a run saw of the files they opened.
struct Files {
  std::array<std::atomic<int>, FILES> users{};         // jobs working on each file now
  std::array<std::atomic<long>, FILES> last_job{};     // the last job that worked on each, + 1
  std::atomic<int> overlaps{0};                        // times two jobs worked on one file at once
  std::atomic<int> out_of_order{0};                    // times a job came after a later one on its file
};

// A job on file `file` (or on none, like a file that could not be opened),
// that keeps its file past run() when `keep` says so.
class FileJob final : public WorkPool::Job {
 public:
  FileJob(Files& files, int file, bool keep) : files_(files), file_(file), keep_(keep) {}
  void run(std::span<std::uint8_t> buffer, WorkPool& pool) override {
    buffer[0] = 1;  // each thread has a buffer of its own
    if (file_ < 0) return;
    // Some opens take long: later jobs on the same file must not go first.
    for (int spin = sequence() % 5 == 0 ? 300 : 0; spin > 0; --spin) std::this_thread::yield();
    pool.opened(*this, 7, static_cast<std::uint64_t>(file_));
    std::size_t at = static_cast<std::size_t>(file_);
    if (files_.users[at].fetch_add(1) != 0) files_.overlaps.fetch_add(1);
    long mine = static_cast<long>(sequence()) + 1;
    if (files_.last_job[at].exchange(mine) > mine) files_.out_of_order.fetch_add(1);
    for (int spin = sequence() % 3 == 0 ? 200 : 0; spin > 0; --spin) std::this_thread::yield();
    if (keep_) {
      keeps_file = true;  // its user is let go when the caller releases it
      return;
    }
    files_.users[at].fetch_sub(1);
  }
  void let_go() {
    if (keep_ && file_ >= 0) files_.users[static_cast<std::size_t>(file_)].fetch_sub(1);
  }

 private:
  Files& files_;
  int file_;
  bool keep_;
};

// Runs `count` jobs through a pool of `threads` the way the file loop
// does: handed over in groups, taken in order with at most `window` in
// hand, those that keep their files released once taken.
void run_jobs(std::size_t threads, std::size_t count, std::size_t window, Files& files) {
  WorkPool pool(threads, 16, window + 8);
  std::vector<std::unique_ptr<FileJob>> jobs;
  std::vector<WorkPool::Job*> group;
  std::size_t taken = 0;
  auto take = [&] {
    FileJob& job = *jobs[taken];
    pool.wait(job);
    EXPECT_TRUE(pool.done(job));
    if (job.keeps_file) {
      job.let_go();
      pool.release(job.sequence());
    }
    ++taken;
  };
  for (std::size_t i = 0; i < count; ++i) {
    int file = i % 11 == 0 ? -1 : static_cast<int>((i * 7) % FILES);
    jobs.push_back(std::make_unique<FileJob>(files, file, i % 4 == 1));
    group.push_back(jobs.back().get());
    if (group.size() == 8) {
      pool.submit(group);
      group.clear();
    }
    while (jobs.size() - taken > window) take();
  }
  pool.submit(group);
  while (taken < jobs.size()) take();
  for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->sequence(), i);
}

TEST(WorkPool, JobsOnOneFileRunOneAtATimeInTheirOrder) {
  for (std::size_t threads : {1, 2, 8, 32}) {
    Files files;
    run_jobs(threads, 3000, 40, files);
    EXPECT_EQ(files.overlaps.load(), 0) << threads << " threads";
    EXPECT_EQ(files.out_of_order.load(), 0) << threads << " threads";
    for (const std::atomic<int>& users : files.users) EXPECT_EQ(users.load(), 0);
  }
}

// A job that waits for every earlier job to let go of its file (a file the
// system will not open twice at once) goes on once they have.
class WaitingJob final : public WorkPool::Job {
 public:
  explicit WaitingJob(std::atomic<int>& released) : released_(released) {}
  void run(std::span<std::uint8_t>, WorkPool& pool) override {
    pool.wait_for_earlier(*this);
    seen = released_.load();
  }
  int seen = -1;

 private:
  std::atomic<int>& released_;
};

class KeepingJob final : public WorkPool::Job {
 public:
  explicit KeepingJob(std::uint64_t inode) : inode_(inode) {}
  void run(std::span<std::uint8_t>, WorkPool& pool) override {
    pool.opened(*this, 1, inode_);
    keeps_file = true;
  }

 private:
  std::uint64_t inode_;
};

TEST(WorkPool, AJobWaitsForEveryEarlierOneToLetGo) {
  WorkPool pool(4, 16, 16);
  std::atomic<int> released{0};
  KeepingJob first(1), second(2);
  WaitingJob last(released);
  pool.submit({&first, &second, &last});
  pool.wait(first);
  pool.wait(second);
  EXPECT_FALSE(pool.done(last));
  released.store(1);
  pool.release(first.sequence());
  released.store(2);
  pool.release(second.sequence());
  pool.wait(last);
  EXPECT_EQ(last.seen, 2);
}

}  // namespace
}  // namespace haldrix

// The runner: jobs come back in the order they were handed over, whatever
// the threads do; jobs on one file that take turns never overlap and go in
// their order, a later one giving way to an earlier holder; the ring is
// reused many times over; with no worker at all every job still runs, and
// on that one thread a job gives way exactly while an earlier one holds its file.
// Run under ThreadSanitizer too. Also the pure pieces beside it: the set of
// inodes in hand, and the policy of when threads start and what is kept in hand.
#include "cli/runner.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "cli/inode_set.h"
#include "cli/thread_policy.h"

namespace haldrix {
namespace {

constexpr std::size_t FILES = 5;

// What the jobs of a run saw of the files they worked on.
struct Files {
  std::array<std::atomic<int>, FILES> users{};      // jobs working on each file now
  std::array<std::atomic<long>, FILES> last_job{};  // the last job that worked on each, + 1
  std::atomic<int> overlaps{0};                     // times two jobs worked on one file at once
  std::atomic<int> out_of_order{0};                 // times a job came after a later one on its file
};

// Keeps the thread busy for a while without giving its processor away: a
// yield on a loaded machine can cost a whole time slice, each.
void busy(int turns) {
  for (int spin = 0; spin < turns; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A job on file `file` (or on none, like a file that could not be opened)
// that takes its turn, and keeps the file past run() when `keep` says so.
class TurnJob final : public Runner::Job {
 public:
  TurnJob() = default;
  TurnJob(Files* files, int file, bool keep) : files_(files), file_(file), keep_(keep) {}
  void run(std::span<std::uint8_t> buffer, Runner& runner, std::size_t sequence) override {
    buffer[0] = 1;  // each thread has a buffer of its own
    ran_on = std::this_thread::get_id();
    sequence_ = sequence;
    ran = true;
    if (file_ < 0) return;
    // Some opens take long: later jobs on the same file must not go first.
    if (sequence % 5 == 0) busy(20000);
    took = runner.take_turn(sequence, identity());
    if (!took) return;  // the caller handles it again
    std::size_t at = static_cast<std::size_t>(file_);
    if (files_->users[at].fetch_add(1) != 0) files_->overlaps.fetch_add(1);
    long mine = static_cast<long>(sequence) + 1;
    if (files_->last_job[at].exchange(mine) > mine) files_->out_of_order.fetch_add(1);
    if (sequence % 3 == 0) busy(15000);
    if (keep_) return;  // let go when the caller takes it back
    files_->users[at].fetch_sub(1);
    runner.let_go(sequence, identity());
  }
  // What the caller does when it takes the job back.
  void take_back(Runner& runner) {
    if (file_ >= 0 && took && keep_) {
      files_->users[static_cast<std::size_t>(file_)].fetch_sub(1);
      runner.let_go(sequence_, identity());
    }
  }
  bool took = false;
  bool ran = false;
  std::size_t sequence_ = 0;
  std::thread::id ran_on;
  // True for a job on a file that gave its turn away: to be handled again.
  bool gave_way() const { return file_ >= 0 && !took; }

 private:
  FileIdentity identity() const { return FileIdentity{7, static_cast<std::uint64_t>(file_)}; }
  Files* files_ = nullptr;
  int file_ = -1;
  bool keep_ = false;
};

// Runs `count` jobs through a runner of `threads` the way the file loop
// does: at most `window` in hand, taken back in order; returns how many
// had to be handled again.
std::size_t run_jobs(std::size_t threads, std::size_t count, std::size_t window, Files& files) {
  Runner runner(threads, 16, window);
  std::vector<TurnJob> jobs(count);
  std::vector<std::uint8_t> buffer(16);
  std::size_t again = 0;
  auto take_back = [&] {
    std::size_t sequence = runner.taken_back();
    runner.wait(sequence, buffer);
    EXPECT_TRUE(runner.done(sequence));
    jobs[sequence].take_back(runner);
    again += jobs[sequence].gave_way() ? 1 : 0;
    runner.take_back(sequence);
  };
  for (std::size_t i = 0; i < count; ++i) {
    int file = i % 11 == 0 ? -1 : static_cast<int>((i * 7) % FILES);
    jobs[i] = TurnJob(&files, file, i % 4 == 1);
    while (!runner.has_room()) take_back();
    EXPECT_EQ(runner.submit(&jobs[i]), i);
  }
  while (runner.taken_back() < runner.submitted()) take_back();
  // Every job ran, those on no file too, which hold up no later one.
  for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(jobs[i].ran) << "job " << i;
  return again;
}

TEST(Runner, JobsOnOneFileNeverOverlapAndGoInTheirOrder) {
  for (std::size_t threads : {0, 1, 2, 8, 32}) {
    Files files;
    run_jobs(threads, 3000, 40, files);
    EXPECT_EQ(files.overlaps.load(), 0) << threads << " threads";
    EXPECT_EQ(files.out_of_order.load(), 0) << threads << " threads";
    for (const std::atomic<int>& users : files.users) EXPECT_EQ(users.load(), 0);
  }
}

TEST(Runner, OnOneThreadEveryJobGoesInTurnAndNoneGivesWay) {
  // Taken back one at a time, a job never meets an earlier holder.
  Files files;
  EXPECT_EQ(run_jobs(0, 500, 1, files), 0u);
  EXPECT_EQ(files.overlaps.load(), 0);
}

TEST(Runner, ALaterJobOnAFileHeldByTheCallerGivesWay) {
  Runner runner(2, 16, 8);
  std::vector<std::uint8_t> buffer(16);
  Files files;
  TurnJob first(&files, 1, true), second(&files, 1, false), other(&files, 2, false);
  runner.submit(&first);
  runner.wait(0, buffer);
  EXPECT_TRUE(first.took);
  runner.take_back(0);  // taken back, its file still held, as an upgrade waiting for the journal
  runner.submit(&second);
  runner.submit(&other);
  runner.wait_all(buffer);
  EXPECT_FALSE(second.took);
  EXPECT_TRUE(other.took);
  first.take_back(runner);
  EXPECT_EQ(files.users[1].load(), 0);
}

// A job on one file (or on none) that takes its turn, and keeps the file
// past run() when `keep` says so, till the caller lets it go.
class HoldingJob final : public Runner::Job {
 public:
  HoldingJob(int file, bool keep) : file_(file), keep_(keep) {}
  void run(std::span<std::uint8_t>, Runner& runner, std::size_t sequence) override {
    ran_on = std::this_thread::get_id();
    if (file_ < 0) return;
    took = runner.take_turn(sequence, identity());
    if (took && !keep_) runner.let_go(sequence, identity());
  }
  FileIdentity identity() const { return FileIdentity{7, static_cast<std::uint64_t>(file_)}; }
  bool took = false;
  std::thread::id ran_on;

 private:
  int file_;
  bool keep_;
};

TEST(Runner, OnOneThreadAJobGivesWayExactlyWhileAnEarlierOneStillHoldsItsFile) {
  struct Step {
    int file;      // -1: a job that opens none
    bool keep;     // held past run(), till the caller lets it go
    bool takes;    // what take_turn() answers it
    bool run_now;  // the caller waits for it at once; else it runs when the caller next waits
    std::vector<std::size_t> let_go_first = {};  // jobs whose files the caller lets go before it is handed over
  };
  const int A = 1, B = 2, C = 3, D = 4;
  const std::vector<Step> steps = {
      {A, true, true, true},     // 0 holds A
      {A, false, false, true},   // ... so this one gives way
      {B, false, true, true},    // lets B go itself
      {B, false, true, true},    // ... so this one takes it
      {-1, false, false, true},  // asks for no turn
      {C, true, true, true},     // 5 holds C
      {A, true, false, true},    // 0 holds A still, taken back long since and its place reused
      {A, true, true, true, {0}},
      {C, false, false, true},   // 5 holds C
      {C, false, true, true, {5}},
      {A, false, false, true},   // 7 holds A
      {A, false, true, true, {7}},
      // Three on one file run together in one wait: the first holds it, the others give way.
      {D, true, true, false},
      {D, false, false, false},
      {D, true, false, true},
      {D, false, true, true, {12}},
  };
  Runner runner(0, 16, 4);  // every job runs on the caller's thread, in wait()
  std::vector<std::uint8_t> buffer(16);
  std::vector<HoldingJob> jobs;
  for (const Step& step : steps) jobs.emplace_back(step.file, step.keep);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (std::size_t held : steps[i].let_go_first) runner.let_go(held, jobs[held].identity());
    while (!runner.has_room()) {
      std::size_t front = runner.taken_back();
      runner.wait(front, buffer);
      runner.take_back(front);  // a file it keeps stays held, as an upgrade waiting for the journal
    }
    ASSERT_EQ(runner.submit(&jobs[i]), i);
    if (steps[i].run_now) runner.wait(i, buffer);
  }
  runner.wait_all(buffer);
  EXPECT_EQ(runner.threads_started(), 0u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(jobs[i].took, steps[i].takes) << "job " << i;
    EXPECT_EQ(jobs[i].ran_on, std::this_thread::get_id()) << "job " << i;
  }
  // Every hold was let go, by its job or by the caller: a job on each file takes it.
  std::vector<HoldingJob> last;
  for (int file : {A, B, C, D}) last.emplace_back(file, false);
  while (runner.taken_back() < runner.submitted()) runner.take_back(runner.taken_back());
  for (HoldingJob& job : last) runner.submit(&job);
  runner.wait_all(buffer);
  for (const HoldingJob& job : last) EXPECT_TRUE(job.took);
}

// A job that counts itself, and where it ran.
class CountingJob final : public Runner::Job {
 public:
  void run(std::span<std::uint8_t>, Runner&, std::size_t sequence) override {
    ran_on = std::this_thread::get_id();
    seen = sequence;
  }
  std::size_t seen = static_cast<std::size_t>(-1);
  std::thread::id ran_on;
};

TEST(Runner, WithNoWorkerEveryJobRunsOnTheCallersThread) {
  Runner runner(0, 16, 4);
  std::vector<std::uint8_t> buffer(16);
  std::vector<CountingJob> jobs(100);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    while (!runner.has_room()) {
      runner.wait(runner.taken_back(), buffer);
      runner.take_back(runner.taken_back());
    }
    runner.submit(&jobs[i]);
  }
  runner.wait_all(buffer);
  EXPECT_EQ(runner.threads_started(), 0u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].seen, i);
    EXPECT_EQ(jobs[i].ran_on, std::this_thread::get_id());
  }
}

TEST(Runner, TheRingIsReusedAndJobsComeBackInOrder) {
  Runner runner(4, 16, 8);
  std::vector<std::uint8_t> buffer(16);
  std::vector<CountingJob> jobs(8);
  for (std::size_t i = 0; i < 20000; ++i) {
    while (!runner.has_room()) {
      std::size_t front = runner.taken_back();
      runner.wait(front, buffer);
      ASSERT_EQ(jobs[front % jobs.size()].seen, front);
      runner.take_back(front);
    }
    runner.submit(&jobs[i % jobs.size()]);
  }
  runner.wait_all(buffer);
  EXPECT_LE(runner.threads_started(), 4u);
}

TEST(InodeSet, HoldsEachInodeAsOftenAsAdded) {
  // Against a multiset, through many adds and removes that collide in their places.
  InodeSet set(64);
  std::multiset<std::uint64_t> model;
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> held;
  for (int step = 0; step < 20000; ++step) {
    bool add = held.empty() || (held.size() < 64 && random() % 2 == 0);
    if (add) {
      std::uint64_t inode = 1 + random() % 100;
      set.add(inode);
      model.insert(inode);
      held.push_back(inode);
    } else {
      std::size_t at = random() % held.size();
      set.remove(held[at]);
      model.erase(model.find(held[at]));
      held[at] = held.back();
      held.pop_back();
    }
    std::uint64_t probe = 1 + random() % 100;
    ASSERT_EQ(set.contains(probe), model.count(probe) > 0) << "step " << step;
  }
  EXPECT_EQ(set.size(), std::set<std::uint64_t>(model.begin(), model.end()).size());
}

TEST(ThreadPolicy, ThreadsStartOnceFilesProveSlowOrMany) {
  struct Case {
    std::int64_t spent, last;
    std::size_t handled;
    bool pays;
  };
  const std::int64_t budget = 1000;
  for (const Case& c : {
           Case{50, 50, 1, false},      // one fast file
           Case{900, 900, 1, false},    // the first file alone pays for what is cold
           Case{1000, 1000, 1, true},   // ... unless it took the whole budget
           Case{950, 100, 2, true},     // a later one took a tenth of the budget
           Case{120, 99, 2, false},     // just under a tenth
           Case{999, 3, 300, false},    // many fast ones, not yet the budget
           Case{1000, 3, 334, true},    // the budget together
       }) {
    EXPECT_EQ(threads_pay(c.spent, c.last, c.handled, budget), c.pays) << c.spent << " " << c.last << " " << c.handled;
  }
  EXPECT_TRUE(threads_pay(0, 0, 2, 0));  // a budget of 0: from the second file on
}

TEST(ThreadPolicy, FastFilesRunOnNoMoreWorkersThanTheMachineGives) {
  struct Case {
    std::size_t asked, cpus;
    bool slow;
    std::size_t workers;
  };
  for (const Case& c : {
           Case{8, 15, false, 8},     // the default on a large machine
           Case{16, 15, false, 8},    // past 8, threads wait on each other for the process's files
           Case{16, 15, true, 16},    // files that wait on a network: as many as asked
           Case{4, 2, false, 1},      // a worker beside the run's own thread
           Case{4, 1, false, 1},      // one processor: still one worker, so that slow files are found slow
           Case{64, 4, true, 64},
           Case{1, 15, false, 1},
       }) {
    EXPECT_EQ(workers_allowed(c.asked, c.cpus, c.slow), c.workers) << c.asked << " " << c.cpus << " " << c.slow;
  }
}

TEST(ThreadPolicy, JobsProveSlowWhenManyOfThemAre) {
  EXPECT_FALSE(jobs_prove_slow(1, 1));      // one pause is no slow disk
  EXPECT_FALSE(jobs_prove_slow(7, 7));
  EXPECT_TRUE(jobs_prove_slow(8, 8));       // a network file system: every job
  EXPECT_TRUE(jobs_prove_slow(8, 64));
  EXPECT_FALSE(jobs_prove_slow(8, 65));     // pauses now and then among many fast jobs
  EXPECT_FALSE(jobs_prove_slow(100, 50000));
}

TEST(ThreadPolicy, WhatIsKeptInHandStaysWithinTheOpenFileLimit) {
  for (std::size_t limit : std::vector<std::size_t>{8, 16, 64, 100, 129, 1024, 4096, 1u << 20}) {
    for (bool journal : {false, true}) {
      HandLimits hand = hand_limits(limit, journal);
      std::size_t per_file = journal ? 2 : 1;
      EXPECT_GE(hand.window, 1u);
      EXPECT_LE(hand.window, MOST_IN_HAND);
      EXPECT_LE(hand.batch_files, BATCH_FILES);
      EXPECT_EQ(hand.batch_files > 0, journal);
      // The batch, the files in hand and their folders, and the few handles
      // the run always holds, within the limit.
      EXPECT_LE(hand.batch_files + std::min(hand.window * per_file, hand.room), limit) << limit;
      if (limit >= 1024) {
        EXPECT_GE(hand.window, 256u) << limit;
      }
      if (journal && limit >= 1024) {
        EXPECT_EQ(hand.batch_files, BATCH_FILES);
      }
    }
  }
}

}  // namespace
}  // namespace haldrix

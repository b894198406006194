// The dispatcher over the disk held in memory: what it answers each offer
// (here, handed over, collect first), the jobs it hands back in order, a
// file named again while in hand, and listings whose inodes prove false.
#include "cli/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::FakeFileSystem;
using Answer = Dispatcher::Answer;

struct Fixture {
  FakeFileSystem disk;
  RunOptions options;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(FileStream::BLOCK_SIZE);
  std::atomic<bool> stop{false};
  HandLimits limits = hand_limits(1024, false);

  explicit Fixture(std::size_t jobs) {
    options.jobs = jobs;
    options.serial_microseconds = 0;  // threads from the second file on
    for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj"}) {
      disk.file(name, testing::sample_screen_object({.revision = 1, .letter_code = 0}));
    }
  }
  std::uint64_t inode(const char* name) const { return disk.inode(name); }
};

// Collects every job in hand, in order: the names they were for.
std::vector<std::string> collect_all(Dispatcher& dispatcher) {
  std::vector<std::string> names;
  while (Dispatcher::Collected* job = dispatcher.collect(true)) {
    names.push_back(job->name);
    EXPECT_FALSE(job->skipped);
    dispatcher.taken_back();
  }
  return names;
}

TEST(Dispatcher, AtOneJobEveryFileIsHandledHereAndNothingIsTimed) {
  Fixture f(1);
  Dispatcher dispatcher(f.disk, f.options, f.buffer, f.limits, 1024, f.stop);
  for (const char* name : {"a.obj", "b.obj", "a.obj"}) {
    Dispatcher::Offer offer = dispatcher.offer_file(f.disk.current_directory(), name, name, f.inode(name), false);
    EXPECT_EQ(offer.answer, Answer::here) << name;
    EXPECT_FALSE(offer.timed);
  }
  EXPECT_FALSE(dispatcher.started());
  EXPECT_EQ(dispatcher.collect(true), nullptr);
}

TEST(Dispatcher, FilesGoToThreadsOnceTheyPayAndANameMetAgainInHandIsCollectedFirst) {
  Fixture f(4);
  Handle here = f.disk.current_directory();
  Dispatcher dispatcher(f.disk, f.options, f.buffer, f.limits, 1024, f.stop);
  // The first is handled here, timed: it tells whether threads pay.
  Dispatcher::Offer first = dispatcher.offer_file(here, "a.obj", "a.obj", f.inode("a.obj"), false);
  EXPECT_EQ(first.answer, Answer::here);
  EXPECT_TRUE(first.timed);
  dispatcher.handled_here(0);
  EXPECT_TRUE(dispatcher.started());
  // Then handed over, numbered in order.
  for (std::size_t i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "b.obj" : "c.obj";
    Dispatcher::Offer offer = dispatcher.offer_file(here, name, name, f.inode(name), false);
    EXPECT_EQ(offer.answer, Answer::handed) << name;
    EXPECT_EQ(offer.ticket, i);
  }
  // b.obj again while in hand: everything in hand comes back first, then it is handled here.
  EXPECT_EQ(dispatcher.offer_file(here, "b.obj", "b.obj", f.inode("b.obj"), false).answer, Answer::collect_all);
  EXPECT_EQ(collect_all(dispatcher), (std::vector<std::string>{"b.obj", "c.obj"}));
  EXPECT_EQ(dispatcher.offer_file(here, "b.obj", "b.obj", f.inode("b.obj"), false).answer, Answer::here);
  // A file whose upgrade may wait in the batch is handled here too.
  EXPECT_EQ(dispatcher.offer_file(here, "d.obj", "d.obj", f.inode("d.obj"), true).answer, Answer::here);
}

TEST(Dispatcher, OnceAFileOpensAsAnotherInodeThanListedNoListingsInodeIsTrusted) {
  Fixture f(4);
  Handle here = f.disk.current_directory();
  Dispatcher dispatcher(f.disk, f.options, f.buffer, f.limits, 1024, f.stop);
  EXPECT_EQ(dispatcher.offer_file(here, "a.obj", "a.obj", f.inode("a.obj"), false).answer, Answer::here);
  dispatcher.handled_here(0);
  // Listed as the inode 4294967295, as sshfs lists every entry.
  const std::uint64_t listed = 4294967295u;
  EXPECT_EQ(dispatcher.offer_file(here, "b.obj", "b.obj", listed, false).answer, Answer::handed);
  Dispatcher::Collected* job = dispatcher.collect(true);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(job->again);  // it opened another file than listed: let go, to be handled here again
  EXPECT_EQ(job->work.inode, f.inode("b.obj"));
  dispatcher.again(*job);
  dispatcher.taken_back();
  // From now on the same listed inode is no reason to wait: each is handed over, and takes turns.
  for (const char* name : {"c.obj", "d.obj"}) {
    EXPECT_EQ(dispatcher.offer_file(here, name, name, listed, false).answer, Answer::handed) << name;
  }
  EXPECT_EQ(collect_all(dispatcher), (std::vector<std::string>{"c.obj", "d.obj"}));
}

}  // namespace
}  // namespace haldrix

// Two runs over one tree at once, through the real binary: a file is
// upgraded by one of them at a time, the other reports what it then finds,
// and no journal records a time the file never had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/test_files.h"
#include "tests/two_runs.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::RunResult;
using testing::sample_screen_object;
using testing::Started;
using testing::TempDir;
using testing::write_file;
namespace fs = testing::fs;

using testing::PRE_L;

// The bytes a run makes of PRE_L.
Bytes converted_bytes() {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  EXPECT_EQ(testing::run_haldrix({"a.obj"}, dir.path()).status, 0);
  return testing::read_file(dir / "a.obj");
}

// A run that meets a file another upgrade holds locked waits for it, then
// reports what that upgrade left, and journals nothing for it.
TEST(TwoRuns, AFileLockedByAnotherUpgradeIsFoundAsItLeftIt) {
  const Bytes done = converted_bytes();
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    write_file(dir / "a.obj", PRE_L);
    testing::set_old_stamp(dir / "a.obj", 987654321);
    struct timespec was = testing::stat_of(dir / "a.obj").st_mtim;

    // The other upgrade: this test, holding the lock a run takes.
    int other = ::open((dir / "a.obj").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &whole), 0);

    Started run({jobs, "--journal=j", "a.obj"}, dir.path());
    run.go();
    ASSERT_TRUE(testing::eventually(60, [&] { return run.has_open(dir / "a.obj"); }));
    // The run has the file open and waits: it writes nothing while the lock is held.
    ::usleep(300 * 1000);
    EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
    // The other upgrade writes, sets the time back and lets go.
    ASSERT_EQ(::pwrite(other, done.data(), done.size(), 0), static_cast<ssize_t>(done.size()));
    struct timespec times[2] = {{0, UTIME_OMIT}, was};
    ASSERT_EQ(::futimens(other, times), 0);
    ::close(other);

    RunResult result = run.wait();
    EXPECT_EQ(result.out, testing::BANNER + "A.OBJ - Has already been converted\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(testing::text_of(dir / "j").find("path="), std::string::npos) << testing::text_of(dir / "j");
    EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "a.obj").st_mtim, was));
  }
}

// Two journaled runs let go together over many files: each file is
// converted by one of them, and undoing both journals gives every file back
// its bytes and its time to the nanosecond.
TEST(TwoRuns, TwoJournaledRunsAtOnceEachConvertAFileOnceAndJournalItsOwnTime) {
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    std::vector<std::string> names;
    std::map<std::string, struct timespec> made;
    for (int i = 0; i < 1500; ++i) {
      std::string name = "f" + std::to_string(i) + ".obj";
      write_file(dir / "tree" / name, PRE_L);
      testing::set_old_stamp(dir / "tree" / name, 1000 + i * 1001);
      made[name] = testing::stat_of(dir / "tree" / name).st_mtim;
      names.push_back(testing::upper(name));
    }
    Started one({jobs, "--journal=" + (dir / "one.journal").string(), "*.obj"}, dir / "tree");
    Started other({jobs, "--journal=" + (dir / "other.journal").string(), "*.obj"}, dir / "tree");
    one.go();
    other.go();
    RunResult first = one.wait(), second = other.wait();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    testing::expect_each_converted_once(names, first, second);

    for (const char* journal : {"one.journal", "other.journal"}) {
      RunResult undo = testing::run_haldrix({"-q", "--undo=" + (dir / journal).string()}, dir.path());
      EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    }
    for (const auto& [name, mtime] : made) {
      EXPECT_EQ(testing::read_file(dir / "tree" / name), PRE_L) << name;
      EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "tree" / name).st_mtim, mtime)) << name;
    }
  }
}

}  // namespace
}  // namespace haldrix

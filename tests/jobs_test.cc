// Several files in hand at once (-j): the report, the files and the exit
// status are those of a run that handles one file after another.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::RunResult;
using testing::sample_screen_object;
using testing::TempDir;
using testing::write_file;
namespace fs = testing::fs;

using testing::PRE_T;
using testing::DONE_T;
const Bytes FUTURE = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 2, 0, 'T'});
const Bytes DAMAGED(PRE_T.begin(), PRE_T.begin() + 70);
using testing::TEXT;

// A tree with every outcome in it, many times over: read-only files,
// damaged ones, unknown records, case twins, a hard link, folders below.
void make_everything(const fs::path& top) {
  const Bytes* kinds[] = {&PRE_T, &DONE_T, &FUTURE, &DAMAGED, &TEXT};
  for (int folder = 0; folder < 4; ++folder) {
    fs::path here = top / ("sub" + std::to_string(folder));
    for (int i = 0; i < 60; ++i) write_file(here / ("f" + std::to_string(i) + ".obj"), *kinds[i % 5]);
    write_file(here / "Twin.obj", PRE_T);
    write_file(here / "twin.OBJ", PRE_T);
    write_file(here / "locked.obj", PRE_T);
    fs::permissions(here / "locked.obj", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_hard_link(here / "f0.obj", here / "same.obj");
  }
  write_file(top / "top.obj", PRE_T);
  fs::create_directories(top / "sub0/deeper");
  write_file(top / "sub0/deeper/d.obj", PRE_T);
}

// Every file's bytes and last-write time, to compare two runs' trees.
std::string tree_state(const fs::path& top) {
  std::string state;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    struct stat st = testing::stat_of(entry.path());
    Bytes bytes = testing::read_file(entry.path());
    state += fs::relative(entry.path(), top).string() + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " " + std::string(bytes.begin(), bytes.end()) + "\n";
  }
  return state;
}

TEST(Jobs, TheReportIsThatOfOneFileAtATime) {
  const std::vector<std::vector<std::string>> runs = {
      {"-r", "*.obj"},
      {"-r", "--json", "*.obj"},
      {"-r", "-q", "--summary", "*.obj"},
      {"--summary", "sub0/*.obj", "sub1/*.OBJ", "sub0/f0.obj", "sub0/same.obj", "sub0/TWIN.OBJ", "missing/*.obj",
       "sub2/nothing.obj", "sub3"},
      {"-n", "--json", "sub*/f1*.obj", "sub0/f1.obj"},
  };
  for (const std::vector<std::string>& args : runs) {
    std::string what;
    for (const std::string& arg : args) what += arg + " ";
    TempDir one, many;
    for (const fs::path& top : {one.path(), many.path()}) {
      make_everything(top);
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (entry.is_regular_file()) testing::set_old_stamp(entry.path(), 111);
      }
    }
    std::vector<std::string> serial = args, parallel = args;
    serial.insert(serial.begin(), "-j1");
    parallel.insert(parallel.begin(), "-j8");
    RunResult a = testing::run_haldrix(serial, one.path());
    RunResult b = testing::run_haldrix(parallel, many.path(), {testing::THREADS_AT_ONCE});
    EXPECT_EQ(a.out, b.out) << what;
    EXPECT_EQ(a.err, b.err) << what;
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(tree_state(one.path()), tree_state(many.path())) << what;
    EXPECT_NE(a.out, "") << what;
  }
}

TEST(Jobs, ManyFoldersAreReportedAsAtOneFileAtATime) {
  SKIP_UNLESS_STRACE_TRACES();
  // Many folders, one of which cannot be read; each folder's files are
  // handled on the workers, and the unreadable one is reported in its place.
  std::string reports[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    for (int folder = 0; folder < 12; ++folder) {
      fs::path here = dir / "top" / ("d" + std::to_string(folder));
      for (int i = 0; i < 6; ++i) write_file(here / ("f" + std::to_string(i) + ".obj"), i % 2 ? PRE_T : DONE_T);
      if (folder % 3 == 0) write_file(here / "inner" / "g.obj", PRE_T);
    }
    fs::create_directories(dir / "top" / "d5" / "empty");
    std::vector<std::string> args = {run == 0 ? "-j1" : "-j8", "-r", "top/*.obj"};
    RunResult result = testing::run_haldrix_with_fault(dir / "top" / "d7", "getdents64", "EIO", args, dir.path(),
                                                       {testing::THREADS_AT_ONCE});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("TOP/D7/ - Error reading directory"), std::string::npos) << result.out;
    reports[run] = result.out;
  }
  EXPECT_EQ(reports[0], reports[1]);
}

TEST(Jobs, EachFileIsOpenedInItsOwnFolderWhileFoldersComeAndGo) {
  // Folders opened and closed one after another reuse their numbers: the
  // same names in each, a different kind behind each name from one folder
  // to the next, so that a file opened in any other folder than its own
  // shows in the report and in the files.
  const Bytes* kinds[] = {&PRE_T, &DONE_T, &FUTURE, &TEXT};
  for (bool dry_run : {true, false}) {
    TempDir one, many;
    for (const fs::path& top : {one.path(), many.path()}) {
      for (int folder = 0; folder < 200; ++folder) {
        fs::path here = top / "top" / ("d" + std::to_string(1000 + folder));
        for (int i = 0; i < 3; ++i) {
          fs::path file = here / (std::string(1, static_cast<char>('a' + i)) + ".obj");
          write_file(file, *kinds[(folder + i) % 4]);
          testing::set_old_stamp(file, 111);
        }
      }
    }
    std::vector<std::string> args = {"-r", "top/*.obj"};
    if (dry_run) args.insert(args.begin(), "-n");
    std::vector<std::string> serial = args, parallel = args;
    serial.insert(serial.begin(), "-j1");
    parallel.insert(parallel.begin(), "-j8");
    RunResult a = testing::run_haldrix(serial, one.path());
    RunResult b = testing::run_haldrix(parallel, many.path(), {testing::THREADS_AT_ONCE});
    EXPECT_EQ(a.out, b.out) << dry_run;
    EXPECT_EQ(a.status, b.status) << dry_run;
    EXPECT_EQ(tree_state(one.path()), tree_state(many.path())) << dry_run;
    EXPECT_NE(a.out.find("TOP/D1199/C.OBJ - "), std::string::npos) << a.out;
  }
}

TEST(Jobs, ARunThatWritesNothingReportsEachFileListedOutOfOrderWithItsOwnOutcome) {
  // Workers read the files of a run that writes nothing as the folder is
  // listed, before it is sorted; the listing's order is the disk's (a
  // hash, on most), the report's is by name. Each file's outcome, with its
  // system's reason, must come back to its own line: read-only files and
  // damaged ones beside the rest, names that sort apart from how they are
  // made, and enough files (600) that threads start by default too.
  const Bytes* kinds[] = {&PRE_T, &DONE_T, &FUTURE, &DAMAGED, &TEXT};
  TempDir dir;
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string((i * 7919) % 1000) + "_" + std::to_string(i) + ".obj";
    write_file(dir / "top" / name, *kinds[i % 5]);
    if (i % 11 == 0) fs::permissions(dir / "top" / name, fs::perms::owner_read);
  }
  write_file(dir / "top" / "sub" / "below.obj", PRE_T);
  const std::vector<std::vector<std::string>> runs = {
      {"-n", "top/*.obj"}, {"--check", "top/*.obj"}, {"-n", "--json", "-r", "top/*.obj"}, {"-n", "-q", "--summary", "top/*"}};
  for (const std::vector<std::string>& args : runs) {
    std::string what;
    for (const std::string& arg : args) what += arg + " ";
    std::vector<std::string> serial = args;
    serial.insert(serial.begin(), "-j1");
    RunResult one = testing::run_haldrix(serial, dir.path());
    EXPECT_NE(one.out, "") << what;
    for (const char* jobs : {"-j8", "-j2"}) {
      std::vector<std::string> parallel = args;
      parallel.insert(parallel.begin(), jobs);
      RunResult many = testing::run_haldrix(parallel, dir.path(), {testing::THREADS_AT_ONCE});
      EXPECT_EQ(one.out, many.out) << what << jobs;
      EXPECT_EQ(one.err, many.err) << what << jobs;
      EXPECT_EQ(one.status, many.status) << what << jobs;
    }
    RunResult by_default = testing::run_haldrix(args, dir.path());
    EXPECT_EQ(one.out, by_default.out) << what << by_default.err;
    EXPECT_EQ(one.status, by_default.status) << what;
  }
}

TEST(Jobs, ADryRunWhoseFolderFailsPartWayThroughItsListingReportsAsAtOneFileAtATime) {
  SKIP_UNLESS_STRACE_TRACES();
  // The folder's second read fails: the files its first read found were
  // handed over as they were listed, and are not reported; the folders
  // after it are read and reported as ever.
  std::string reports[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    for (int i = 0; i < 1500; ++i) {
      write_file(dir / "top" / "a" / ("a_long_name_for_a_listing_to_fill_its_block_" + std::to_string(i) + ".obj"),
                 i % 2 ? PRE_T : DONE_T);
    }
    for (int i = 0; i < 40; ++i) write_file(dir / "top" / "b" / ("f" + std::to_string(i) + ".obj"), i % 3 ? PRE_T : TEXT);
    std::vector<std::string> args = {run == 0 ? "-j1" : "-j8", "-n", "-r", "top/*.obj"};
    RunResult result = testing::run_haldrix_with_fault(dir / "top" / "a", "getdents64", "EIO:when=2", args,
                                                       dir.path(), {testing::THREADS_AT_ONCE});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("TOP/A/ - Error reading directory"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("TOP/B/F38.OBJ - Would be converted"), std::string::npos) << result.out;
    reports[run] = result.out;
  }
  EXPECT_EQ(reports[0], reports[1]);
}

TEST(Jobs, WorkersTheSystemRefusesACopyOfAFolderStillReachIt) {
  SKIP_UNLESS_STRACE_TRACES();
  // Workers open files in tables of their own, and reach the run's folders
  // through copies of its descriptors: a system that gives the first copy
  // and refuses the later ones (a sandbox, a limit reached) still gives
  // the report, files and status of one file at a time.
  const Bytes* kinds[] = {&PRE_T, &DONE_T, &TEXT};
  TempDir one, many;
  for (const fs::path& top : {one.path(), many.path()}) {
    for (int folder = 0; folder < 30; ++folder) {
      for (int i = 0; i < (folder == 0 ? 300 : 5); ++i) {
        fs::path file = top / "top" / ("d" + std::to_string(folder)) / ("f" + std::to_string(i) + ".obj");
        write_file(file, *kinds[(folder + i) % 3]);
        testing::set_old_stamp(file, 111);
      }
    }
  }
  for (bool dry_run : {true, false}) {
    std::vector<std::string> args = {"-r", "top/*.obj"};
    if (dry_run) args.insert(args.begin(), "-n");
    std::vector<std::string> serial = args;
    serial.insert(serial.begin(), "-j1");
    std::vector<std::string> refused{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pidfd_getfd,pidfd_open",
                                     "-e", "inject=pidfd_getfd:error=EPERM:when=2+", testing::haldrix_binary(), "-j8"};
    refused.insert(refused.end(), args.begin(), args.end());
    RunResult a = testing::run_haldrix(serial, one.path());
    RunResult b = testing::run_command(refused, many.path(), {}, {testing::THREADS_AT_ONCE, "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(a.out, b.out) << dry_run;
    EXPECT_EQ(a.status, b.status) << dry_run << b.err;
    EXPECT_EQ(tree_state(one.path()), tree_state(many.path())) << dry_run;
  }
}

TEST(Jobs, AFileNamedTwiceIsHandledInOrder) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) write_file(dir / ("f" + std::to_string(i) + ".obj"), PRE_T);
  fs::create_hard_link(dir / "f7.obj", dir / "hard.obj");
  std::vector<std::string> args = {"-j8", "-q", "f7.obj", "*.obj", "f7.obj", "hard.obj"};
  RunResult run = testing::run_haldrix(args, dir.path(), {testing::THREADS_AT_ONCE});
  // The first time converts it, every later time finds it converted (and -q hides that).
  EXPECT_EQ(run.out.find("F7.OBJ - Converted"), 0u) << run.out;
  EXPECT_EQ(run.out.find("HARD.OBJ"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("F7.OBJ", 1), std::string::npos) << run.out;
  std::size_t lines = static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
  EXPECT_EQ(lines, 40u) << run.out;  // f7 once, the 39 others
  EXPECT_EQ(run.status, 0);
}

TEST(Jobs, AJournalWrittenByManyIsTakenBackWhole) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    write_file(dir / "scr" / ("f" + std::to_string(i) + ".obj"), i % 3 ? PRE_T : DONE_T);
    testing::set_old_stamp(dir / "scr" / ("f" + std::to_string(i) + ".obj"), 1000 + i);
  }
  fs::create_hard_link(dir / "scr/f1.obj", dir / "scr/zz_hard.obj");
  std::string before = tree_state(dir / "scr");
  RunResult run = testing::run_haldrix({"-j8", "-q", "--summary", "--journal=j", "scr/*.obj"}, dir.path(),
                                       {testing::THREADS_AT_ONCE});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("301 files: 200 converted, 101 already converted"), std::string::npos) << run.out;
  run = testing::run_haldrix({"-j8", "--undo=j", "-q", "--summary"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tree_state(dir / "scr"), before);
}

TEST(Jobs, AnUpgradeWaitingForTheJournalHoldsUpNoLaterFile) {
  // One upgrade waits in the journal's batch while thousands of files and
  // folders after it are handled: the run neither stalls nor loses a line.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    void (*make)(const fs::path& top);
    const char* summary;
  };
  const Case cases[] = {
      {"files", {"top/*.obj"},
       [](const fs::path& top) {
         for (int i = 0; i < 3000; ++i) write_file(top / ("f" + std::to_string(10000 + i) + ".obj"), DONE_T);
       },
       "3002 files: 1 converted, 3001 already converted"},
      {"folders", {"-r", "top/*.obj"},
       [](const fs::path& top) {
         for (int i = 0; i < 3000; ++i) fs::create_directories(top / ("d" + std::to_string(10000 + i)));
         write_file(top / "d12999" / "last.obj", PRE_T);
       },
       "3 files: 2 converted, 1 already converted"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "top" / "a.obj", DONE_T);  // the first file, which is handled before any thread starts
    write_file(dir / "top" / "b.obj", PRE_T);
    c.make(dir / "top");
    std::vector<std::string> args = {"-j8", "-q", "--summary", "--journal=j"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = testing::run_haldrix(args, dir.path(), {testing::THREADS_AT_ONCE});
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << c.what << ": " << run.out;
    EXPECT_EQ(testing::read_file(dir / "top" / "b.obj"), DONE_T) << c.what;
  }
}

TEST(Jobs, UpgradesWaitingForTheJournalKeepNoMoreFilesOpenThanTheProcessMay) {
  // Each upgrade keeps its file open until its batch goes out: with few
  // files allowed open, batches and waiting lines are made smaller, and no
  // file fails to open for want of room.
  TempDir dir;
  for (int i = 0; i < 600; ++i) write_file(dir / "scr" / ("f" + std::to_string(1000 + i) + ".obj"), i % 2 ? PRE_T : DONE_T);
  RunResult run = testing::run_haldrix_limited(
      "ulimit -n 64 && export " + testing::THREADS_AT_ONCE, {"-j8", "-q", "--summary", "--journal=j", "scr/*.obj"},
      dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("600 files: 300 converted, 300 already converted"), std::string::npos) << run.out;
}

TEST(Jobs, AFileHeldInTheBatchByTheRunsOwnThreadIsSeenConvertedByAWorker) {
  // f.obj and a.obj are upgraded on the run's own thread and wait in the
  // batch; a.obj, named again as A.OBJ (a case variant: no inode to go by),
  // goes to a worker, which must find it converted, as at -j1.
  std::string reports[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    write_file(dir / "z0.obj", TEXT);
    write_file(dir / "f.obj", PRE_T);
    write_file(dir / "a.obj", PRE_T);
    std::vector<std::string> args = {run == 0 ? "-j1" : "-j8", "--journal=j", "z0.obj", "f.obj", "f.obj", "a.obj"};
    for (int i = 0; i < 70; ++i) {
      write_file(dir / ("g" + std::to_string(i) + ".obj"), TEXT);
      args.push_back("g" + std::to_string(i) + ".obj");
    }
    args.push_back("A.OBJ");
    for (int i = 0; i < 20; ++i) {
      write_file(dir / ("h" + std::to_string(i) + ".obj"), TEXT);
      args.push_back("h" + std::to_string(i) + ".obj");
    }
    RunResult result = testing::run_haldrix(args, dir.path(), {testing::THREADS_AT_ONCE});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("A.OBJ - Has already been converted"), std::string::npos) << result.out;
    std::string journal = testing::text_of(dir / "j");
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = journal.find("\nupgrade ", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 2u) << journal;  // f, a
    reports[run] = result.out;
  }
  EXPECT_EQ(reports[0], reports[1]);
}

TEST(Jobs, AnUpgradeWaitingForTheJournalHoldsUpNoLaterTypedName) {
  TempDir dir;
  write_file(dir / "a0.obj", TEXT);   // handled on the run's own thread
  write_file(dir / "a1.obj", PRE_T);  // a worker's: held until the batch is written
  std::vector<std::string> args = {"-j8", "-q", "--summary", "--journal=j", "a0.obj", "a1.obj"};
  for (int i = 0; i < 3000; ++i) {
    std::string name = "b" + std::to_string(i) + ".obj";
    write_file(dir / name, TEXT);
    args.push_back(name);
  }
  RunResult run = testing::run_haldrix(args, dir.path(), {testing::THREADS_AT_ONCE});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::read_file(dir / "a1.obj"), DONE_T);
  EXPECT_NE(run.out.find("A1.OBJ - Converted"), std::string::npos) << run.out;
}

// With few files allowed open, what the threads keep open (folders whose
// closing waits for a file in hand, folders read ahead) stays within the
// limit: the run opens what -j1 opens.
TEST(Jobs, CaseVariantsInManyFoldersOpenEveryFileWithFewFilesAllowed) {
  std::string reports[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    std::vector<std::string> args{run ? "-j2" : "-j1", "--journal=j"};
    for (int i = 0; i < 120; ++i) {
      write_file(dir / ("c" + std::to_string(i)) / "Menu.OBJ", PRE_T);
      args.push_back("c" + std::to_string(i) + "/menu.obj");
    }
    RunResult result =
        testing::run_haldrix_limited("ulimit -n 32 && export " + testing::THREADS_AT_ONCE, args, dir.path());
    EXPECT_EQ(result.status, 0) << (run ? "-j2: " : "-j1: ") << result.out << result.err;
    reports[run] = result.out;
  }
  EXPECT_EQ(reports[0], reports[1]);
}

TEST(Jobs, FoldersInHandStayWithinTheOpenFileLimit) {
  std::string reports[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    fs::path here = dir / "t";
    for (int level = 0; level < 8; ++level) {
      for (const char* side : {"b", "c", "d", "e", "f"}) write_file(here / side / "m.obj", PRE_T);
      here /= "a";
      write_file(here / "t.obj", PRE_T);
    }
    RunResult result = testing::run_haldrix_limited("ulimit -n 32 && export " + testing::THREADS_AT_ONCE,
                                                    {run ? "-j32" : "-j1", "-r", "t/*.obj"}, dir.path());
    EXPECT_EQ(result.status, 0) << (run ? "-j32: " : "-j1: ") << result.out << result.err;
    reports[run] = result.out;
  }
  EXPECT_EQ(reports[0], reports[1]);
}

TEST(Jobs, NoUpgradeIsWrittenAfterStandardOutputFailed) {
  // Upgrades planned by the workers ahead of the report are let go
  // unwritten once the output fails, as at -j1 they would not be started.
  std::size_t converted[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    TempDir top;  // the journal beside the files' folder, in a folder of this test's own
    fs::path here = top / "w";
    for (int i = 0; i < 4000; ++i) write_file(here / ("m" + std::to_string(10000 + i) + ".obj"), PRE_T);
    RunResult result =
        testing::run_command({testing::haldrix_binary(), run ? "-j200" : "-j1", "--journal=../j", "*.obj"},
                             here, "/dev/full", {testing::THREADS_AT_ONCE});
    EXPECT_EQ(result.status, 1);
    for (int i = 0; i < 4000; ++i) {
      converted[run] += testing::read_file(here / ("m" + std::to_string(10000 + i) + ".obj")) == DONE_T;
    }
  }
  // The two may differ by what a batch holds (256 upgrades), no more.
  EXPECT_LT(converted[1], 4000u);
  EXPECT_LE(converted[1], converted[0] + 256) << converted[0];
  EXPECT_GE(converted[1] + 256, converted[0]) << converted[0];
}

TEST(Jobs, AnInterruptLeavesEveryFileOldOrNewAndReportsEveryChangedOne) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    write_file(dir / ("f" + std::to_string(1000 + i) + ".obj"), PRE_T);
    testing::set_old_stamp(dir / ("f" + std::to_string(1000 + i) + ".obj"), 4242);
  }
  // The files after f1050 are held back until the signal has come, so that
  // however the threads are scheduled only those in hand then may follow it.
  RunResult run = testing::run_with_open_hook({"-j8", "*.obj"}, dir.path(), "f1050.obj", "interrupt_holding_later",
                                               {testing::THREADS_AT_ONCE});
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  std::size_t converted = 0;
  for (int i = 0; i < 200; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".obj";
    Bytes now = testing::read_file(dir / name);
    bool reported = run.out.find(testing::upper(name) + " - Converted\n") != std::string::npos;
    EXPECT_TRUE(now == PRE_T || now == DONE_T) << name;
    EXPECT_EQ(now == DONE_T, reported) << name;
    EXPECT_EQ(testing::stat_of(dir / name).st_mtim.tv_nsec, 4242) << name;
    converted += now == DONE_T;
  }
  EXPECT_GE(converted, 51u);  // every file up to the one in hand when the signal came
  // Beside f1050, each of the other threads (8 workers and the run's own)
  // may have had one later file in hand, waiting to be opened.
  EXPECT_LE(converted, 51u + 8u);
}

// How many threads a run starts: its clone calls, traced by a filter so
// that the calls not traced keep their speed.
std::size_t threads_started(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::vector<std::string>& also = {}, const std::string& env = "") {
  fs::path log = cwd / ".." / (cwd.filename().string() + ".calls");
  std::vector<std::string> command{"strace", "-f", "-qq", "--seccomp-bpf", "-o", log.string(), "-e", "trace=clone,clone3"};
  command.insert(command.end(), also.begin(), also.end());
  command.push_back(testing::haldrix_binary());
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> settings{"ASAN_OPTIONS=detect_leaks=0"};
  if (!env.empty()) settings.push_back(env);
  RunResult run = testing::run_command(command, cwd, {}, settings);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string calls = testing::text_of(log);
  fs::remove(log);
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

TEST(Jobs, ThreadsStartOnlyWhereFilesAreSlowOrMany) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  for (int i = 0; i < 10; ++i) write_file(dir / "few" / ("f" + std::to_string(i) + ".obj"), TEXT);
  fs::path few = dir / "few";
  // A sanitizer may start threads of its own: what counts is what -j adds to them.
  std::size_t own = threads_started({"-j1", "-n", "*.obj"}, few);
  // Ten fast files cost less than starting threads for them: here, files
  // may take 200 ms together, or 20 ms each, before threads start, which
  // keeps a loaded machine's pauses from starting them.
  const std::string budget = "HALDRIX_SERIAL_US=200000";
  EXPECT_EQ(threads_started({"-j8", "-n", "*.obj"}, few, {}, budget), own);
  // Files that each take long (a network file system) go to threads soon.
  EXPECT_GT(threads_started({"-j8", "-n", "*.obj"}, few,
                            {"-e", "trace=clone,clone3,pread64", "-e", "inject=pread64:delay_enter=30000"}, budget),
            own);
  EXPECT_GT(threads_started({"-j8", "-n", "*.obj"}, few, {}, testing::THREADS_AT_ONCE), own);

  // An undo goes through the same threads, entry by entry.
  fs::path slow = dir / "slow";
  for (int i = 0; i < 10; ++i) write_file(slow / ("f" + std::to_string(i) + ".obj"), PRE_T);
  ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "*.obj"}, slow).status, 0);
  EXPECT_EQ(threads_started({"-j8", "-n", "--undo=j"}, slow, {}, budget), own);
  EXPECT_GT(threads_started({"-j8", "-n", "--undo=j"}, slow,
                            {"-e", "trace=clone,clone3,pread64", "-e", "inject=pread64:delay_enter=30000"}, budget),
            own);
  EXPECT_GT(threads_started({"-j8", "-n", "--undo=j"}, slow, {}, testing::THREADS_AT_ONCE), own);
}

// The first line where two reports differ, with the other's line beside it.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  std::size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return "'" + a.substr(start, a.find('\n', start) - start) + "' against '" +
         b.substr(start, b.find('\n', start) - start) + "'";
}

TEST(Jobs, AFileWhoseUpgradeWentOutWithABatchWhileAWorkerReadItIsFoundConverted) {
  // a.obj's upgrade waits in the first batch, which goes out with the 256th
  // upgrade; the same file, named again just after (a hard link, a link, the
  // same name typed again or listed again), is read by a worker before that
  // batch is written and taken back after it: it must be found converted,
  // and journaled once, as at -j1.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool link;  // s/c.obj is a link to a.obj
  };
  std::vector<std::string> listed{"a.obj"};
  for (int i = 100; i < 355; ++i) listed.push_back("s/b" + std::to_string(i) + ".obj");
  listed.insert(listed.end(), {"a.obj", "s/d.obj"});
  std::vector<std::string> typed = listed;
  typed.insert(typed.begin(), "--journal=../j");
  const Case cases[] = {
      {"a hard link", {"--journal=../j", "a.obj", "s/*.obj", "h.obj", "s/d.obj"}, false},
      {"a link", {"--journal=../j", "a.obj", "s/*.obj"}, true},
      {"a name typed twice", typed, false},
      {"a list naming it twice", {"--journal=../j", "--files-from=../names"}, false},
  };
  for (const Case& c : cases) {
    std::string reports[2];
    std::size_t entries[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
      TempDir top;  // the journal and the list beside the files' folder, in a folder of this test's own
      fs::path dir = top / "w";
      write_file(dir / "a.obj", PRE_T);
      for (int i = 100; i < 355; ++i) write_file(dir / "s" / ("b" + std::to_string(i) + ".obj"), PRE_T);
      write_file(dir / "s" / "d.obj", PRE_T);
      fs::create_hard_link(dir / "a.obj", dir / "h.obj");
      if (c.link) fs::create_symlink("../a.obj", dir / "s" / "c.obj");
      std::string names;
      for (const std::string& name : listed) names += name + "\n";
      std::ofstream(top / "names") << names;
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), run == 0 ? "-j1" : "-j8");
      RunResult result = testing::run_haldrix(args, dir, {testing::THREADS_AT_ONCE});
      EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
      std::string journal = testing::text_of(top / "j");
      for (std::size_t at = 0; (at = journal.find("\nupgrade ", at)) != std::string::npos; ++at) ++entries[run];
      reports[run] = result.out;
    }
    EXPECT_TRUE(reports[0] == reports[1]) << c.what << ": " << first_difference(reports[0], reports[1]);
    EXPECT_EQ(entries[0], 257u) << c.what;  // a, the b's, d
    EXPECT_EQ(entries[1], 257u) << c.what;
  }
}

TEST(Jobs, WrongCountsAreAWrongCommandLine) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_T);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-j0", "a.obj"}, {"a.obj", "-j"}, {"-j", "-3", "a.obj"}, {"-jx", "a.obj"}, {"--jobs=0", "a.obj"},
           {"--jobs=", "a.obj"}, {"--jobs", "many", "a.obj"}, {"-j99999", "a.obj"},
           // A count is its decimal value, leading zeros or not.
           {"-j", "0000", "a.obj"}, {"--jobs=00010000", "a.obj"}, {"-j+8", "a.obj"}, {"-j 8", "a.obj"}}) {
    RunResult run = testing::run_haldrix(args, dir.path());
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_T);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-j3", "-q", "a.obj"}, {"--jobs", "2", "-q", "a.obj"},
                                             {"-j", "08", "-q", "a.obj"}, {"-j0009999", "-q", "a.obj"},
                                             {"--jobs=0000000000000000000001", "-q", "a.obj"}}) {
    write_file(dir / "a.obj", PRE_T);
    RunResult run = testing::run_haldrix(args, dir.path());
    EXPECT_EQ(run.out, "A.OBJ - Converted\n") << args[0] << " " << args[1] << ": " << run.err;
  }
}

}  // namespace
}  // namespace haldrix

namespace haldrix {
namespace {

TEST(FilesFromCache, EachFolderIsListedOnceForNamesThatNameNoFile) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  for (int i = 0; i < 50; ++i) write_file(dir / "d" / ("f" + std::to_string(i) + ".obj"), PRE_T);
  write_file(dir / "d" / "Variant.OBJ", PRE_T);
  std::string names;
  for (int i = 0; i < 200; ++i) names += "d/missing" + std::to_string(i) + ".obj\n";
  names += "d/variant.obj\n";
  std::ofstream(dir / "names") << names;
  fs::path log = dir / "calls";
  RunResult run = testing::run_command({"strace", "-f", "-qq", "-o", log.string(), "-e", "trace=getdents64",
                                        testing::haldrix_binary(), "-j1", "-q", "--files-from=names"},
                                       dir.path(), {}, {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "D/VARIANT.OBJ - Converted\n");
  EXPECT_EQ(static_cast<std::size_t>(std::count(run.err.begin(), run.err.end(), '\n')), 200u);
  std::string calls = testing::text_of(log);
  // One listing: its reads until the end, never one listing a name.
  EXPECT_LE(static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n')), 3u) << calls;
}

}  // namespace
}  // namespace haldrix

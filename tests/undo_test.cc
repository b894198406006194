// The undo journal through the real binary: a run writes down every upgrade, --undo takes them back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::BANNER;
using testing::Bytes;
using testing::RunResult;
using testing::sample_screen_object;
using testing::TempDir;
using testing::write_file;
namespace fs = testing::fs;

using testing::PRE_L;
const Bytes PRE_X = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'x'});
const Bytes& DONE = testing::DONE_L;
using testing::TEXT;

// What a file was before the run: its bytes and last-write time.
struct Before {
  Bytes bytes;
  struct timespec mtime;
};

// A folder of every kind of file, pre-1.02 ones among them, with old stamps.
std::map<std::string, Before> make_mixed(const fs::path& folder) {
  // b.obj and t.obj have nothing to convert and must get no journal entry. The names with a space,
  // a percent sign and a line end test how paths are encoded.
  const std::pair<const char*, Bytes> files[] = {
      {"a.obj", PRE_L}, {"b.obj", DONE}, {"c.obj", PRE_X}, {"t.obj", TEXT}, {"sp ace%.obj", PRE_L}, {"new\nline.obj", PRE_X}};
  std::map<std::string, Before> before;
  // Each file gets its own fraction of a second, from 111111111 to 666666666 for the six files, so
  // times that are mixed up or cut to whole seconds show.
  long nanoseconds = 111111111;
  for (const auto& [name, bytes] : files) {
    write_file(folder / name, bytes);
    testing::set_old_stamp(folder / name, nanoseconds);
    nanoseconds += 111111111;
    // The time is read back from the file instead of computed, because a file system may store it
    // less finely than asked.
    before[name] = {bytes, testing::stat_of(folder / name).st_mtim};
  }
  return before;
}

void expect_as_before(const fs::path& folder, const std::map<std::string, Before>& before) {
  for (const auto& [name, was] : before) {
    EXPECT_EQ(testing::read_file(folder / name), was.bytes) << name;
    EXPECT_TRUE(testing::same_time(testing::stat_of(folder / name).st_mtim, was.mtime)) << name;
  }
}

std::string text_of_file(const fs::path& path) { return testing::text_of(path); }

TEST(Journal, ARunIsTakenBackExactlyFromAnywhere) {
  TempDir dir;
  std::map<std::string, Before> before = make_mixed(dir / "scr");
  RunResult run = testing::run_haldrix({"--journal=run.journal", "scr/*.obj"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::string journal = text_of_file(dir / "run.journal");
  EXPECT_EQ(journal.rfind("haldrix-journal 2\n", 0), 0u) << journal;
  // The first line, four upgrades, the line that closes their batch and the one that tells it done.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 7) << journal;
  EXPECT_NE(journal.find("\nbatch name="), std::string::npos) << journal;
  EXPECT_NE(journal.find("\nbatch-done name="), std::string::npos) << journal;
  EXPECT_NE(journal.find("path=" + (dir / "scr").string() + "/sp%20ace%25.obj "), std::string::npos) << journal;
  EXPECT_NE(journal.find("/new%0aline.obj "), std::string::npos) << journal;
  // Each entry tells the rest of its file and that a local disk keeps its identities.
  const std::regex tail(" new=[0-9a-f]{202} rest=[0-9a-f]{16} identity=lasting end\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(journal.begin(), journal.end(), tail), std::sregex_iterator()), 4)
      << journal;
  EXPECT_EQ(testing::read_file(dir / "scr/a.obj"), DONE);

  // A dry run of the undo, from another directory, writes nothing.
  TempDir elsewhere;
  fs::path journal_path = dir / "run.journal";
  run = testing::run_haldrix({"-n", "--undo=" + journal_path.string()}, elsewhere.path());
  std::string shown = testing::upper((dir / "scr").string()) + "/";
  EXPECT_EQ(run.out, BANNER + shown + "SP ACE%.OBJ - Would be restored\n" + shown + "NEW\\nLINE.OBJ - Would be restored\n" +
                         shown + "C.OBJ - Would be restored\n" + shown + "A.OBJ - Would be restored\n");
  EXPECT_EQ(testing::read_file(dir / "scr/a.obj"), DONE);

  run = testing::run_haldrix({"--undo", journal_path.string()}, elsewhere.path());
  EXPECT_EQ(run.out, BANNER + shown + "SP ACE%.OBJ - Restored\n" + shown + "NEW\\nLINE.OBJ - Restored\n" + shown +
                         "C.OBJ - Restored\n" + shown + "A.OBJ - Restored\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_as_before(dir / "scr", before);

  // Again: nothing is left to take back, and nothing is touched.
  struct stat a = testing::stat_of(dir / "scr/a.obj");
  run = testing::run_haldrix({"-q", "--summary", "--undo=" + journal_path.string()}, elsewhere.path());
  EXPECT_EQ(run.out, "4 files: 4 as before already\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "scr/a.obj").st_ctim, a.st_ctim));
}

TEST(Journal, AJournalOfVersionOneIsTakenBackAndAppendedTo) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  write_file(dir / "b.obj", PRE_X);
  testing::set_old_stamp(dir / "a.obj", 1);
  testing::set_old_stamp(dir / "b.obj", 2);
  std::map<std::string, Before> before{{"a.obj", {PRE_L, testing::stat_of(dir / "a.obj").st_mtim}},
                                       {"b.obj", {PRE_X, testing::stat_of(dir / "b.obj").st_mtim}}};
  ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "a.obj"}, dir.path()).status, 0);
  // The journal as an earlier release wrote it: its first line, and entries that end after their new bytes.
  std::string journal = text_of_file(dir / "j");
  journal.replace(0, std::string("haldrix-journal 2").size(), "haldrix-journal 1");
  journal = std::regex_replace(journal, std::regex(" rest=[0-9a-f]{16} identity=lasting end"), " end");
  ASSERT_EQ(journal.find("rest="), std::string::npos);
  std::ofstream(dir / "j", std::ios::binary | std::ios::trunc) << journal;
  ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "b.obj"}, dir.path()).status, 0);
  std::string appended = text_of_file(dir / "j");
  EXPECT_EQ(appended.rfind(journal, 0), 0u);
  EXPECT_NE(appended.find(" identity=lasting end\n", journal.size()), std::string::npos) << appended;

  RunResult run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
  std::string shown = testing::upper(dir.path().string()) + "/";
  EXPECT_EQ(run.out, shown + "B.OBJ - Restored\n" + shown + "A.OBJ - Restored\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_as_before(dir.path(), before);
}

TEST(Journal, RecursiveRunsAndSeveralPatterns) {
  TempDir dir;
  for (const char* name : {"top/a.obj", "top/sub/b.obj", "other/c.obj"}) write_file(dir / name, PRE_L);
  RunResult run = testing::run_haldrix({"--journal=j", "-r", "top/*.obj", "other/*.obj"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "top/sub/b.obj"), DONE);
  run = testing::run_haldrix({"-q", "--summary", "--undo=" + (dir / "j").string()}, "/");
  // Takes only the last line: the search starts before the final line end, finds the one that
  // closes the line above and steps past it.
  EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1), "3 files: 3 restored\n");
  for (const char* name : {"top/a.obj", "top/sub/b.obj", "other/c.obj"}) {
    EXPECT_EQ(testing::read_file(dir / name), PRE_L) << name;
  }
}

TEST(Journal, FilesChangedSinceTheRunAreLeftAlone) {
  TempDir dir;
  for (const char* name : {"header.obj", "longer.obj", "gone.obj", "elsewhere.obj"}) write_file(dir / name, PRE_L);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "*.obj"}, dir.path()).status, 0);
  // Read after the run, so the edits below start from the converted bytes.
  Bytes header = testing::read_file(dir / "header.obj");
  // Flipping all the bits is certain to change the byte, whatever it held.
  header[23 + 5] ^= 0xFF;  // inside the 101 bytes
  write_file(dir / "header.obj", header);
  Bytes longer = testing::read_file(dir / "longer.obj");
  longer.push_back(0);
  write_file(dir / "longer.obj", longer);
  fs::remove(dir / "gone.obj");
  Bytes elsewhere = testing::read_file(dir / "elsewhere.obj");
  elsewhere.back() ^= 0xFF;  // outside them: the header is still the one the run wrote, but not the time
  write_file(dir / "elsewhere.obj", elsewhere);

  RunResult run = testing::run_haldrix({"--undo=j", "--json"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // The file that is gone is an open error, not a change, and the journal's other entries are
  // still handled.
  EXPECT_NE(run.out.find("\"report\":\"" + testing::upper(dir.path().string()) + "/GONE.OBJ\",\"outcome\":\"open_error\""),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LONGER.OBJ\",\"outcome\":\"changed_since\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("HEADER.OBJ\",\"outcome\":\"changed_since\""), std::string::npos) << run.out;
  // An edit after the run keeps its header and its time: taking the run back would lose the edit's time.
  EXPECT_NE(run.out.find("ELSEWHERE.OBJ\",\"outcome\":\"changed_since\""), std::string::npos) << run.out;
  EXPECT_EQ(testing::read_file(dir / "header.obj"), header);
  EXPECT_EQ(testing::read_file(dir / "longer.obj"), longer);
  EXPECT_EQ(testing::read_file(dir / "elsewhere.obj"), elsewhere);
}

// Files longer than a read: the header before the first block's end, with
// a long rest, and after it. The digest of the rest reads past the block
// the walk read, at one job and at several; where the time no longer
// tells, the digest does, of every byte.
TEST(Journal, FilesLongerThanAReadAreJournaledAndTakenBack) {
  testing::ObjectBuilder rest;
  for (int i = 0; i < 5; ++i) rest.record_of_length(LEDATA_RECORD_TYPE, 60000);
  testing::ObjectBuilder early;
  early.comment("QUORVEL screen").screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'});
  testing::ObjectBuilder late;
  late.comment("QUORVEL screen").record_of_length(LEDATA_RECORD_TYPE, 60000).record_of_length(LEDATA_RECORD_TYPE, 60000);
  late.screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'});
  Bytes tail = rest.module_end().bytes();
  Bytes early_file = early.bytes(), late_file = late.bytes();
  early_file.insert(early_file.end(), tail.begin(), tail.end());
  late_file.insert(late_file.end(), tail.begin(), tail.end());
  const std::pair<const char*, const Bytes&> files[] = {
      {"early.obj", early_file}, {"late.obj", late_file}, {"touched.obj", early_file}, {"edited.obj", early_file}};
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    std::map<std::string, Before> before;
    for (const auto& [name, bytes] : files) {
      write_file(dir / "scr" / name, bytes);
      testing::set_old_stamp(dir / "scr" / name);
      before[name] = {bytes, testing::stat_of(dir / "scr" / name).st_mtim};
    }
    RunResult run = testing::run_haldrix({jobs, "--journal=j", "--summary", "scr/*.obj"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\n4 files: 4 converted\n"), std::string::npos) << run.out;
    std::string journal = text_of_file(dir / "j");
    const std::regex with_rest(" rest=[0-9a-f]{16} ");
    EXPECT_EQ(std::distance(std::sregex_iterator(journal.begin(), journal.end(), with_rest), std::sregex_iterator()), 4)
        << journal;

    // One file's time moves, its bytes as the run left them: the digest says so, and it is taken back.
    struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "scr/touched.obj").c_str(), now, 0), 0);
    // Another's byte far past the first read changes, and its time with it: left alone.
    fs::path edited = dir / "scr/edited.obj";
    Bytes changed = testing::read_file(edited);
    changed[250000] ^= 0x01;
    write_file(edited, changed);

    run = testing::run_haldrix({"--undo=j", "--json"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("EDITED.OBJ\",\"outcome\":\"changed_since\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TOUCHED.OBJ\",\"outcome\":\"restored\""), std::string::npos) << run.out;
    EXPECT_EQ(testing::read_file(edited), changed);
    before.erase("edited.obj");
    expect_as_before(dir / "scr", before);
  }
}

TEST(Journal, ARunKilledPartWayIsTakenBackWhole) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  std::map<std::string, Before> before;
  for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj"}) {
    write_file(dir / name, PRE_L);
    testing::set_old_stamp(dir / name);
    before[name] = {PRE_L, testing::stat_of(dir / name).st_mtim};
  }
  // Killed as it is about to write c.obj: its entry is in the journal already, and d.obj's, of the same batch.
  RunResult run = testing::run_with_open_hook({"-j1", "--journal=j", "*.obj"}, dir.path(), "c.obj", "kill_on_write");
  EXPECT_EQ(run.status, 128 + SIGKILL);
  EXPECT_EQ(testing::read_file(dir / "b.obj"), DONE);
  EXPECT_EQ(testing::read_file(dir / "c.obj"), PRE_L);
  std::string journal = text_of_file(dir / "j");
  EXPECT_NE(journal.find("/c.obj "), std::string::npos) << journal;

  run = testing::run_haldrix({"--undo=j"}, dir.path());
  std::string shown = testing::upper(dir.path().string()) + "/";
  EXPECT_EQ(run.out, BANNER + shown + "D.OBJ - Is as it was before the run already\n" + shown +
                         "C.OBJ - Is as it was before the run already\n" + shown + "B.OBJ - Restored\n" + shown +
                         "A.OBJ - Restored\n");
  EXPECT_EQ(run.status, 0);
  expect_as_before(dir.path(), before);

  // Killed at the n-th call of a kind: before a header's write, between a
  // write and its stamp, before a batch's entries or the line that tells
  // the batch done reach the journal, before its flush; one batch, or
  // batches of 10 (an open-file limit of 40), one file at a time or eight.
  struct Kill {
    const char* jobs;
    int open_limit;  // 0: none
    const char* call;
    bool on_journal;  // only the calls on the journal count
    std::vector<int> nth;
  };
  const Kill kills[] = {
      {"-j1", 0, "utimensat", false, {1, 7, 40}},
      {"-j1", 40, "utimensat", false, {10, 11, 25}},
      {"-j1", 40, "pwrite64", false, {1, 11, 40}},
      {"-j1", 40, "write", true, {2, 3, 4, 8, 9}},
      {"-j1", 40, "fdatasync", true, {2, 3}},
      // strace counts each thread's calls: of 40 files on at most 9 threads, one writes 5 or more.
      {"-j8", 0, "utimensat", false, {1, 2, 4}},
      {"-j8", 0, "pwrite64", false, {2, 4}},
  };
  for (const Kill& kill : kills) {
    for (int nth : kill.nth) {
      std::string at = std::string(kill.jobs) + " limit " + std::to_string(kill.open_limit) + " " + kill.call +
                       " " + std::to_string(nth);
      TempDir scratch;
      std::map<std::string, Before> was;
      for (int i = 0; i < 40; ++i) {
        std::string name = "f" + std::to_string(i) + ".obj";
        write_file(scratch / name, i % 2 ? PRE_L : PRE_X);
        testing::set_old_stamp(scratch / name, 1000 + i);
        was[name] = {i % 2 ? PRE_L : PRE_X, testing::stat_of(scratch / name).st_mtim};
      }
      fs::path journal_path = scratch / "j";
      std::string limit = kill.open_limit ? "ulimit -n " + std::to_string(kill.open_limit) + " && " : "";
      std::vector<std::string> command{"sh", "-c", limit + "exec \"$0\" \"$@\"", "strace", "-f", "-qq", "-o",
                                       "/dev/null"};
      if (kill.on_journal) command.insert(command.end(), {"-P", journal_path.string()});
      command.insert(command.end(), {"-e", std::string("trace=") + kill.call, "-e",
                                     std::string("inject=") + kill.call + ":signal=SIGKILL:when=" + std::to_string(nth),
                                     testing::haldrix_binary(), "-q", kill.jobs, "--journal=" + journal_path.string(),
                                     "*.obj"});
      run = testing::run_command(command, scratch.path(), {}, {"ASAN_OPTIONS=detect_leaks=0", testing::THREADS_AT_ONCE});
      ASSERT_EQ(run.status, 128 + SIGKILL) << at << run.out << run.err;
      // Between a write and its stamp, a file holds its new header with the time of that write.
      if (std::string(kill.call) == "utimensat") {
        std::size_t unstamped = 0;
        for (const auto& [name, before_run] : was) {
          unstamped += testing::read_file(scratch / name) != before_run.bytes &&
                       !testing::same_time(testing::stat_of(scratch / name).st_mtim, before_run.mtime);
        }
        EXPECT_GE(unstamped, 1u) << at;
      }
      run = testing::run_haldrix({"-q", "--undo=j"}, scratch.path());
      EXPECT_EQ(run.status, 0) << at << run.out << run.err;
      EXPECT_EQ(run.err, "") << at;
      EXPECT_EQ(run.out.find("Changed since"), std::string::npos) << at << run.out;
      SCOPED_TRACE(at);
      expect_as_before(scratch.path(), was);
    }
  }
}

TEST(Journal, AFileJournaledTwiceIsTakenBackNewestFirst) {
  // One file after another, and with threads from the second entry on: the same report.
  for (const std::vector<std::string>& jobs : std::vector<std::vector<std::string>>{{"-j1"}, {"-j8"}}) {
    TempDir dir;
    std::map<std::string, Before> before;
    for (int i = 0; i < 1500; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d.obj", i);
      write_file(dir / name, PRE_L);
      testing::set_old_stamp(dir / name, 1000 + i);
      before[name] = {PRE_L, testing::stat_of(dir / name).st_mtim};
    }
    // A journal of many blocks: a run over them all, taken back, then a second run over some.
    RunResult first = testing::run_haldrix({"--journal=j", "*.obj"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(testing::run_haldrix({"-q", "--undo=j"}, dir.path()).status, 0);
    RunResult second = testing::run_haldrix({"--journal=j", "f1*.obj"}, dir.path());
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_GT(fs::file_size(dir / "j"), 8u * 64 * 1024);

    // Each run's files in the order it converted them, as it reported them.
    auto converted = [&](const std::string& out) {
      std::vector<std::string> names;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(" - Converted")) names.push_back(line.substr(0, line.find(' ')));
      }
      return names;
    };
    std::vector<std::string> all = converted(first.out), some = converted(second.out);
    ASSERT_EQ(all.size(), 1500u);
    ASSERT_EQ(some.size(), 500u);
    std::string shown = testing::upper(dir.path().string()) + "/";
    std::string expected = BANNER;
    for (auto name = some.rbegin(); name != some.rend(); ++name) expected += shown + *name + " - Restored\n";
    for (auto name = all.rbegin(); name != all.rend(); ++name) {
      expected += shown + *name + " - Is as it was before the run already\n";
    }
    std::vector<std::string> args = jobs;
    args.push_back("--undo=j");
    RunResult run = testing::run_haldrix(args, dir.path(), {testing::THREADS_AT_ONCE});
    EXPECT_EQ(run.out, expected) << jobs[0];
    EXPECT_EQ(run.err, "") << jobs[0];
    EXPECT_EQ(run.status, 0) << jobs[0];
    expect_as_before(dir.path(), before);
  }
}

TEST(Journal, AnUndoWhoseWriteIsCutShortPutsBackWhatWasThere) {
  struct Case {
    const char* action;
    std::string message;
    bool whole;  // the file holds the converted header still, whole
  };
  // After a single cut the tool can still write the converted header back. When the writes go on
  // being cut, that repair fails too, and the message has to say so.
  const Case cases[] = {
      {"cut_write_once", "- Error writing Screen Object", true},
      {"cut_write", "- Error writing Screen Object; its header may be half-written", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "a.obj", PRE_L);
    ASSERT_EQ(testing::run_haldrix({"--journal=j", "a.obj"}, dir.path()).status, 0);
    // The time after the conversion, which the failed undo must leave in place.
    struct timespec kept = testing::stat_of(dir / "a.obj").st_mtim;
    RunResult run = testing::run_with_open_hook({"-q", "--undo=j"}, dir.path(), "a.obj", c.action);
    EXPECT_EQ(run.out, testing::upper(dir.path().string()) + "/A.OBJ " + c.message + "\n") << c.action;
    EXPECT_EQ(run.status, 1) << c.action;
    Bytes now = testing::read_file(dir / "a.obj");
    // Comparing two bools checks both ways: the second case must really leave something other than
    // the converted file.
    EXPECT_EQ(now == DONE, c.whole) << c.action;
    EXPECT_NE(now, PRE_L) << c.action;
    // The time the file had is set back.
    EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "a.obj").st_mtim, kept)) << c.action;
  }
}

TEST(Journal, ACutShortJournalNeverRestoresMoreThanItsWholeEntries) {
  TempDir dir;
  const char* names[] = {"a.obj", "b.obj", "c.obj"};
  for (const char* name : names) write_file(dir / "scr" / name, PRE_L);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "scr/*.obj"}, dir.path()).status, 0);
  const std::string journal = text_of_file(dir / "j");
  std::map<std::string, struct timespec> kept;  // the times the run kept
  for (const char* name : names) kept[name] = testing::stat_of(dir / "scr" / name).st_mtim;
  // Where each whole entry ends, line end included, and where any line ends.
  std::vector<std::size_t> ends, line_ends;
  for (std::size_t at = journal.find('\n'); (at = journal.find('\n', at + 1)) != std::string::npos;) {
    line_ends.push_back(at + 1);
    if (journal.compare(journal.rfind('\n', at - 1) + 1, 8, "upgrade ") == 0) ends.push_back(at + 1);
  }
  ASSERT_EQ(ends.size(), 3u);
  const std::size_t header = std::string("haldrix-journal 1\n").size();

  for (std::size_t cut = 0; cut <= journal.size(); cut += cut < header + 8 ? 1 : 7) {
    for (const char* name : names) {
      write_file(dir / "scr" / name, DONE);
      struct timespec times[2] = {kept[name], kept[name]};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "scr" / name).c_str(), times, 0), 0);
    }
    std::ofstream(dir / "cut", std::ios::binary | std::ios::trunc) << journal.substr(0, cut);
    RunResult run = testing::run_haldrix({"-q", "--undo=cut"}, dir.path());
    std::string at = "cut at " + std::to_string(cut);
    if (cut > 0 && cut < header) {
      EXPECT_EQ(run.status, 2) << at;
      EXPECT_NE(run.err.find("is not a haldrix journal"), std::string::npos) << at << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << at << run.err;
      // An empty file is an empty journal.
      bool cut_inside_entry =
          std::find(line_ends.begin(), line_ends.end(), cut) == line_ends.end() && cut != header && cut != 0;
      EXPECT_EQ(run.err.find("cut short") != std::string::npos, cut_inside_entry) << at << run.err;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      bool whole = cut >= ends[i];
      EXPECT_EQ(testing::read_file(dir / "scr" / names[i]), whole ? PRE_L : DONE) << at << " " << names[i];
    }
  }
}

TEST(Journal, ADamagedEntryIsSkippedAndRunsShareAJournal) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  write_file(dir / "b.obj", PRE_X);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "a.obj"}, dir.path()).status, 0);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "b.obj"}, dir.path()).status, 0);  // appended
  std::string journal = text_of_file(dir / "j");
  // The inner find gives the first entry and the outer one starts just after it. Had the second
  // run overwritten the journal, there would be no second entry to find.
  std::size_t second = journal.find("upgrade ", journal.find("upgrade ") + 1);
  ASSERT_NE(second, std::string::npos) << journal;

  std::string damaged = journal;
  // " new=" is 5 characters long, so + 7 is the third digit of the value.
  damaged[damaged.find(" new=") + 7] = 'z';  // the first entry's new bytes are no hex
  std::ofstream(dir / "damaged", std::ios::binary) << damaged;
  RunResult run = testing::run_haldrix({"-q", "--undo=damaged"}, dir.path());
  EXPECT_EQ(run.out, testing::upper(dir.path().string()) + "/B.OBJ - Restored\n");
  EXPECT_EQ(run.err, "haldrix: line 2 of the journal is damaged; it is skipped\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), DONE);
  EXPECT_EQ(testing::read_file(dir / "b.obj"), PRE_X);

  run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
  // b.obj is as it was already, which -q does not print, so only a.obj is listed.
  EXPECT_EQ(run.out, testing::upper(dir.path().string()) + "/A.OBJ - Restored\n");
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
}

TEST(Journal, EntriesWrittenOnTheOtherSystemAreSaidOnceForWhatTheyAre) {
  // A journal taken from Windows: its paths mean nothing here. The run says
  // so once, not as a damaged line each, and takes back what is its own.
  TempDir dir;
  write_file(dir / "b.obj", PRE_X);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "b.obj"}, dir.path()).status, 0);
  std::string journal = text_of_file(dir / "j");
  std::size_t entry = journal.find("upgrade ");
  ASSERT_NE(entry, std::string::npos) << journal;
  std::string own = journal.substr(entry);
  std::string windows = own;
  windows.replace(windows.find("path=") + 5, windows.find(' ', windows.find("path=")) - windows.find("path=") - 5,
                  "C:\\scr\\main.obj");
  std::string mixed = journal.substr(0, entry) + windows + own + windows;
  std::ofstream(dir / "mixed", std::ios::binary) << mixed;
  RunResult run = testing::run_haldrix({"-q", "--undo=mixed"}, dir.path());
  EXPECT_EQ(run.out, testing::upper(dir.path().string()) + "/B.OBJ - Restored\n");
  EXPECT_EQ(run.err, "haldrix: 2 entries of the journal were written on Windows, whose paths name no file here; "
                     "they are skipped: take them back on Windows\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "b.obj"), PRE_X);

  // A run that appends to it says once what it is, and goes on.
  std::ofstream(dir / "windows", std::ios::binary) << journal.substr(0, entry) + windows;
  run = testing::run_haldrix({"-q", "--journal=windows", "b.obj"}, dir.path());
  EXPECT_EQ(run.out, "B.OBJ - Converted\n");
  EXPECT_EQ(run.err, "haldrix: note: the journal 'windows' was written on Windows; this run's entries follow its "
                     "own, and each system's --undo takes back only its own entries\n");
  EXPECT_EQ(run.status, 0);
  // One of this system's own says nothing.
  run = testing::run_haldrix({"-q", "--journal=j", "b.obj"}, dir.path());
  EXPECT_EQ(run.err, "");
}

TEST(Journal, AJournalThatCannotBeWrittenStopsTheRun) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  for (const char* name : {"a.obj", "b.obj", "c.obj"}) write_file(dir / name, PRE_L);
  std::ofstream(dir / "j") << "haldrix-journal 1\n";
  // -j1: with threads, the batch goes out once files go to them, and the run stops before the later ones.
  RunResult run =
      testing::run_haldrix_with_fault(dir / "j", "write", "ENOSPC", {"-j1", "--journal=j", "*.obj"}, dir.path());
  // The three wait in one batch for their entries, which never reach the journal.
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Not converted: the journal could not be written\n" +
                         "B.OBJ - Not converted: the journal could not be written\n" +
                         "C.OBJ - Not converted: the journal could not be written\n");
  EXPECT_NE(run.err.find("cannot write the journal 'j': No space left on device; no further file was touched"),
            std::string::npos) << run.err;
  EXPECT_EQ(run.status, 1);
  for (const char* name : {"a.obj", "b.obj", "c.obj"}) EXPECT_EQ(testing::read_file(dir / name), PRE_L) << name;
}

TEST(Journal, WhatIsNoJournalIsRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  std::ofstream(dir / "notes.txt") << "my notes\n";
  std::ofstream(dir / "list") << "a.obj\n";
  const std::vector<std::string> refused[] = {
      {"--journal=notes.txt", "a.obj"},          {"--undo=notes.txt"},
      {"-n", "--journal=new", "a.obj"},
      {"--check", "--journal=new", "a.obj"},     {"--undo=notes.txt", "a.obj"},
      {"--journal=" + dir.path().string(), "a.obj"},
  };
  for (const std::vector<std::string>& args : refused) {
    RunResult run = testing::run_haldrix(args, dir.path());
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
  }
  EXPECT_EQ(testing::text_of(dir / "notes.txt"), "my notes\n");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
  // A journal that cannot be read is a file that could not be read, not a wrong command line.
  RunResult run = testing::run_haldrix({"--undo=missing"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "haldrix: cannot read the journal 'missing': No such file or directory\n");
}

}  // namespace
}  // namespace haldrix

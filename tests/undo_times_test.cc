// Undo through the real binary where the last-write time alone cannot tell
// whether a file was written since the run: an edit after an undo, a run
// killed before it told its batch done or between a write and its stamp,
// and what a power cut can leave of a write and its stamp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

using testing::PRE_L;
using testing::DONE_L;
constexpr std::size_t HEADER_AT = testing::SAMPLE_HEADER_AT;
const struct timespec BEFORE_RUN = {1577880000, 123456789};  // 2020-01-01
const struct timespec EDITED = {1700000000, 555};            // an edit after the run, in 2023
const struct timespec FUTURE = {2051222400, 987654321};      // 2035

void set_time(const fs::path& path, const struct timespec& time) {
  struct timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}
struct timespec time_of(const fs::path& path) { return testing::stat_of(path).st_mtim; }

// Changes one byte of the record after the header record (the same size), as an edit would, at `when`.
void edit_later_record(const fs::path& path, const struct timespec& when) {
  Bytes bytes = testing::read_file(path);
  const std::uint8_t data_bytes[] = {0x12, 0x34};  // the LEDATA record's data
  auto data = std::search(bytes.begin(), bytes.end(), std::begin(data_bytes), std::end(data_bytes));
  ASSERT_NE(data, bytes.end());
  ASSERT_GT(static_cast<std::size_t>(data - bytes.begin()), HEADER_AT + HEADER_RECORD_LENGTH);
  *data ^= 0x01;
  write_file(path, bytes);
  set_time(path, when);
}

// The journal's text without its batch-done lines, as a power cut may leave it.
std::string without_batch_done(const std::string& journal) {
  std::string kept;
  for (std::size_t at = 0, end; at < journal.size(); at = end + 1) {
    end = journal.find('\n', at);
    std::string line = journal.substr(at, end - at + 1);
    if (line.rfind("batch-done ", 0) != 0) kept += line;
  }
  return kept;
}

// Runs haldrix -j1 --journal=j on `pattern` in `dir`, killed at the `nth` call `call` (on the journal alone if `on_journal`).
RunResult run_killed(const TempDir& dir, const std::string& pattern, const std::string& call, int nth,
                     bool on_journal) {
  std::vector<std::string> command{"strace", "-f", "-qq", "-o", "/dev/null"};
  if (on_journal) command.insert(command.end(), {"-P", (dir / "j").string()});
  command.insert(command.end(), {"-e", "trace=" + call, "-e",
                                 "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth),
                                 testing::haldrix_binary(), "-q", "-j1", "--journal=j", pattern});
  return testing::run_command(command, dir.path(), {}, {"ASAN_OPTIONS=detect_leaks=0"});
}

std::string report_line(const TempDir& dir, const std::string& name, const std::string& message) {
  return testing::upper(dir.path().string()) + "/" + testing::upper(name) + " " + message + "\n";
}

TEST(UndoTimes, AnEditAfterAnUndoKeepsItsTime) {
  // Undone, edited, then undone again from the same journal; or converted
  // again by a second run sharing the journal, and the journal undone.
  for (bool second_run : {false, true}) {
    SCOPED_TRACE(second_run ? "a second run" : "a second undo");
    TempDir dir;
    write_file(dir / "a.obj", PRE_L);
    set_time(dir / "a.obj", BEFORE_RUN);
    ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "a.obj"}, dir.path()).status, 0);
    ASSERT_EQ(testing::run_haldrix({"-q", "--undo=j"}, dir.path()).status, 0);
    ASSERT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
    edit_later_record(dir / "a.obj", EDITED);
    const Bytes edited = testing::read_file(dir / "a.obj");
    if (second_run) {
      ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "a.obj"}, dir.path()).status, 0);
    }

    RunResult run = testing::run_haldrix({"-q", "-v", "--undo=j"}, dir.path());
    std::string expected = second_run ? report_line(dir, "a.obj", "- Restored") : "";
    expected += report_line(dir, "a.obj", "- Changed since the run; left alone");
    EXPECT_EQ(run.out, expected);
    EXPECT_NE(run.err.find("it holds its old header, written since the run"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(testing::read_file(dir / "a.obj"), edited);
    EXPECT_TRUE(testing::same_time(time_of(dir / "a.obj"), EDITED));
  }
}

TEST(UndoTimes, ARunKilledBeforeItToldItsBatchDoneAndAnEditAfterIt) {
  // The journal's writes: its first line, the batch, the line that tells it done.
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  set_time(dir / "a.obj", BEFORE_RUN);
  RunResult run = run_killed(dir, "a.obj", "write", 3, true);
  ASSERT_EQ(run.status, 128 + SIGKILL) << run.err;
  ASSERT_EQ(testing::read_file(dir / "a.obj"), DONE_L);
  ASSERT_TRUE(testing::same_time(time_of(dir / "a.obj"), BEFORE_RUN));
  ASSERT_EQ(testing::text_of(dir / "j").find("batch-done"), std::string::npos);
  edit_later_record(dir / "a.obj", EDITED);
  const Bytes edited = testing::read_file(dir / "a.obj");

  run = testing::run_haldrix({"-q", "-v", "--undo=j"}, dir.path());
  EXPECT_EQ(run.out, report_line(dir, "a.obj", "- Changed since the run; left alone"));
  EXPECT_NE(run.err.find("it was written since the run"), std::string::npos) << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), edited);
  EXPECT_TRUE(testing::same_time(time_of(dir / "a.obj"), EDITED));
}

TEST(UndoTimes, AFileDatedInTheFutureIsTakenBackAfterAKillBeforeItsStamp) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  set_time(dir / "a.obj", FUTURE);
  RunResult run = run_killed(dir, "a.obj", "utimensat", 1, false);
  ASSERT_EQ(run.status, 128 + SIGKILL) << run.err;
  ASSERT_EQ(testing::read_file(dir / "a.obj"), DONE_L);
  ASSERT_LT(time_of(dir / "a.obj").tv_sec, FUTURE.tv_sec);  // the time of the run's own write

  run = testing::run_haldrix({"-q", "-v", "--undo=j"}, dir.path());
  EXPECT_EQ(run.out, report_line(dir, "a.obj", "- Restored"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
  EXPECT_TRUE(testing::same_time(time_of(dir / "a.obj"), FUTURE));
}

// What a power cut may leave of a run: each of the header's bytes the run
// changed old or new (a write torn where the record crosses a page), the
// stamp kept or lost (the file then has the time of the write, or of none
// the system kept), the batch-done line on the disk or not.
TEST(UndoTimes, WhatAPowerCutLeavesIsTakenBackExactly) {
  // The bytes the upgrade changes: the revision, the letter code, the checksum byte.
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < HEADER_RECORD_LENGTH; ++i) {
    if (PRE_L[HEADER_AT + i] != DONE_L[HEADER_AT + i]) changed.push_back(HEADER_AT + i);
  }
  ASSERT_EQ(changed.size(), 3u);
  struct Header {
    const char* what;
    std::vector<bool> is_new;  // for each changed byte
  };
  const Header headers[] = {
      {"the new header", {true, true, true}},
      {"torn: the revision alone", {true, false, false}},
      {"torn: all but the checksum byte", {true, true, false}},
      {"torn: the checksum byte alone", {false, false, true}},
  };
  const struct timespec RUN_WRITE = {1800000000, 42};
  const struct timespec EARLIER = {1262304000, 0};
  struct Stamp {
    const char* what;
    struct timespec time;
  };
  const Stamp stamps[] = {{"stamp kept", BEFORE_RUN}, {"stamp lost", RUN_WRITE}, {"an earlier time", EARLIER}};
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  set_time(dir / "a.obj", BEFORE_RUN);
  ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "a.obj"}, dir.path()).status, 0);
  const std::string journal = testing::text_of(dir / "j");
  ASSERT_NE(journal.find("batch-done "), std::string::npos);
  for (const Header& header : headers) {
    for (const Stamp& stamp : stamps) {
      for (bool done_kept : {true, false}) {
        for (bool edited : {false, true}) {
          std::string at = std::string(header.what) + ", " + stamp.what + (done_kept ? ", batch-done kept" : ", batch-done lost") +
                           (edited ? ", then edited" : "");
          SCOPED_TRACE(at);
          Bytes state = PRE_L;
          for (std::size_t i = 0; i < changed.size(); ++i) {
            if (header.is_new[i]) state[changed[i]] = DONE_L[changed[i]];
          }
          write_file(dir / "a.obj", state);
          if (edited) edit_later_record(dir / "a.obj", stamp.time);
          else set_time(dir / "a.obj", stamp.time);
          Bytes found = testing::read_file(dir / "a.obj");
          std::ofstream(dir / "cut", std::ios::binary | std::ios::trunc) << (done_kept ? journal : without_batch_done(journal));

          RunResult run = testing::run_haldrix({"-q", "-v", "--undo=cut"}, dir.path());
          bool as_left = !edited;
          if (as_left) {
            EXPECT_EQ(run.out, report_line(dir, "a.obj", "- Restored"));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
            EXPECT_TRUE(testing::same_time(time_of(dir / "a.obj"), BEFORE_RUN));
          } else if (testing::same_time(stamp.time, BEFORE_RUN)) {
            // An edit that kept the run's time: the time tells the file as the run left it, and only the
            // bytes the run wrote are taken back.
            Bytes expected = found;
            std::copy(PRE_L.begin() + HEADER_AT, PRE_L.begin() + HEADER_AT + HEADER_RECORD_LENGTH,
                      expected.begin() + HEADER_AT);
            EXPECT_EQ(run.out, report_line(dir, "a.obj", "- Restored"));
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(testing::read_file(dir / "a.obj"), expected);
            EXPECT_TRUE(testing::same_time(time_of(dir / "a.obj"), BEFORE_RUN));
          } else {
            EXPECT_EQ(run.out, report_line(dir, "a.obj", "- Changed since the run; left alone"));
            EXPECT_NE(run.err.find("written since the run"), std::string::npos) << run.err;
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(testing::read_file(dir / "a.obj"), found);
            EXPECT_TRUE(testing::same_time(time_of(dir / "a.obj"), stamp.time));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace haldrix

// The progress line of a long run, through the real binary on a
// pseudo-terminal: every file-system call made slow by the latency shim
// (bench/latency_shim.c, preloaded), so that the run takes over a second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <regex>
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
using testing::TempDir;
using testing::TerminalRun;
using testing::write_file;

const Bytes& PRE = testing::PRE_T;
const Bytes& CONVERTED = testing::DONE_T;

// Files enough, at the shim's wait per call, for a run of -j1 to take well over a second.
constexpr int SLOW_FILES = 300;
const std::vector<std::string> SLOW_CALLS = {std::string("LD_PRELOAD=") + LATENCY_SHIM_LIBRARY,
                                             "HALDRIX_LATENCY_US=2000", "ASAN_OPTIONS=verify_asan_link_order=0"};

// A folder `slow` of converted files, every tenth one pre-1.02 and one read-only.
void make_slow_tree(const TempDir& dir) {
  for (int i = 0; i < SLOW_FILES; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "slow/f%03d.obj", i);
    write_file(dir / name, i % 10 == 0 ? PRE : CONVERTED);
  }
  testing::fs::permissions(dir / "slow/f005.obj", testing::fs::perms::owner_read);
}

// The lines a terminal shows once it has received `bytes`: a carriage return
// goes back to the start of the line, erase-line clears the rest of it, and
// other bytes are written over what is there.
std::vector<std::string> screen_of(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.compare(i, 3, "\x1B[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (column < line.size()) line[column] = c;
      else line += c;
      ++column;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// Every progress line written: its files seen, converted and failed.
struct Shown {
  long seen, done, failed;
};
std::vector<Shown> progress_lines(const std::string& bytes, const std::string& done_words = "converted") {
  std::vector<Shown> shown;
  const std::regex line("\r([0-9]+) files? seen, ([0-9]+) " + done_words + ", ([0-9]+) failed\x1B\\[K");
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), line), end; it != end; ++it) {
    shown.push_back({std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3])});
  }
  return shown;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(Progress, ShowsOnATerminalOnceARunTakesAWhileAndIsClearedAtTheEnd) {
  TempDir dir;
  make_slow_tree(dir);
  auto started = std::chrono::steady_clock::now();
  TerminalRun run = testing::run_on_terminal({"-q", "-j1", "slow/*.obj"}, dir.path(), false, true, SLOW_CALLS);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<Shown> shown = progress_lines(run.terminal);
  ASSERT_FALSE(shown.empty()) << run.terminal;
  // What it counts grows, and is the run's as far as it has got.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_LE(shown[i].done + shown[i].failed, shown[i].seen);
    EXPECT_LE(shown[i].seen, SLOW_FILES);
    if (i > 0) {
      EXPECT_GE(shown[i].seen, shown[i - 1].seen);
    }
  }
  EXPECT_GE(shown.back().failed, 1);  // the read-only file comes early
  // A few times a second at most, and written over in place: nothing else reached the terminal.
  EXPECT_LE(shown.size(), static_cast<std::size_t>(seconds * 4) + 2) << seconds << " s";
  EXPECT_EQ(std::regex_replace(run.terminal, std::regex("\r[^\r]* failed\x1B\\[K"), ""), "\r\x1B[K");
  EXPECT_TRUE(screen_of(run.terminal).empty()) << run.terminal;
  // Standard output holds the report alone.
  EXPECT_EQ(run.out.find('\x1B'), std::string::npos);
  EXPECT_EQ(run.out.substr(0, 42), "SLOW/F000.OBJ - Converted\nSLOW/F005.OBJ - ");
  EXPECT_EQ(run.status, 1);
}

TEST(Progress, NeverShowsWhereStandardErrorIsNoTerminalOrWithNoProgress) {
  struct Case {
    std::vector<std::string> args;
    bool out_on_terminal, err_on_terminal;
  };
  const Case cases[] = {
      {{"-j1", "slow/*.obj"}, true, false},
      {{"-q", "-j1", "slow/*.obj"}, false, false},
      {{"--no-progress", "-q", "-j1", "slow/*.obj"}, false, true},
      {{"--progress", "--no-progress", "-j1", "slow/*.obj"}, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_slow_tree(dir);
    TerminalRun run = testing::run_on_terminal(c.args, dir.path(), c.out_on_terminal, c.err_on_terminal, SLOW_CALLS);
    std::string said = run.terminal + run.out + run.err;
    EXPECT_EQ(said.find('\x1B'), std::string::npos) << said;
    EXPECT_EQ(said.find("seen"), std::string::npos) << said;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
  }
}

TEST(Progress, ProgressShowsItFromTheStartWhateverStandardErrorIs) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  write_file(dir / "b.obj", CONVERTED);
  struct Case {
    std::vector<std::string> args;
    std::string done_words;
    std::string out;
  };
  const Case cases[] = {
      {{"--progress", "-n", "*.obj"}, "would be converted", "A.OBJ - Would be converted\nB.OBJ - Has already been converted\n"},
      {{"--no-progress", "--progress", "--keep-case", "--journal=j", "*.obj"}, "converted",
       "a.obj - Converted\nb.obj - Has already been converted\n"},
      {{"--progress", "--keep-case", "--undo=j"}, "restored", (dir / "a.obj").string() + " - Restored\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult run = testing::run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, BANNER + c.out);
    std::vector<Shown> shown = progress_lines(run.err, c.done_words);
    ASSERT_FALSE(shown.empty()) << run.err;
    EXPECT_EQ(shown.front().seen, 1);  // at the first file
    EXPECT_EQ(shown.front().done, 1);
    EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\x1B[K") << run.err;
    EXPECT_EQ(run.status, 0);
  }
  // A short run on a terminal is over before the line would show (the undo put a.obj back).
  TerminalRun run = testing::run_on_terminal({"-q", "*.obj"}, dir.path(), true, true);
  EXPECT_EQ(run.terminal, "A.OBJ - Converted\r\n");
  EXPECT_EQ(run.status, 0);
}

TEST(Progress, IsClearedBeforeEveryOtherLineOnTheSameTerminal) {
  TempDir dir;
  make_slow_tree(dir);
  std::ofstream(dir / "list.txt", std::ios::binary) << "slow/f005.obj\ngone.obj\n";
  // Standard output and standard error both on the terminal, as a person
  // runs it: report lines, a failure's reason, a name that names no file,
  // the summary, each on a line of its own, and the progress line gone.
  TerminalRun run = testing::run_on_terminal(
      {"-q", "-v", "--summary", "-j1", "slow/*.obj", "--files-from=list.txt"}, dir.path(), true, true, SLOW_CALLS);
  EXPECT_FALSE(progress_lines(run.terminal).empty()) << run.terminal;
  std::string report;
  for (int i = 0; i < SLOW_FILES; i += 10) {
    char line[64];
    std::snprintf(line, sizeof line, "SLOW/F%03d.OBJ - Converted\n", i);
    report += line;
    if (i == 0) report += "SLOW/F005.OBJ - Error opening Screen Object\nhaldrix: 'slow/f005.obj': read-only file\n";
  }
  report += "SLOW/F005.OBJ - Error opening Screen Object\nhaldrix: 'slow/f005.obj': read-only file\n";
  report += "haldrix: 'gone.obj': no such file\n";
  report += "301 files: 30 converted, 269 already converted, 2 open errors, 1 name not found\n";
  EXPECT_EQ(joined(screen_of(run.terminal)), report);
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace haldrix

// At the system's limits, a run with several files in hand reports what a
// run of one file at a time reports: when the system refuses threads, when
// few files may be open at once, when the journal fails. When standard
// output fails, no further file is started, and the run says how many
// converted files its report is missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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
using testing::TEXT;

// `count` files of every kind in `dir`, with a hard link among them.
void make_files(const fs::path& dir, int count) {
  const Bytes* kinds[] = {&PRE_T, &DONE_T, &TEXT};
  for (int i = 0; i < count; ++i) {
    fs::path path = dir / ("f" + std::to_string(10000 + i) + ".obj");
    write_file(path, *kinds[i % 3]);
    testing::set_old_stamp(path, 4242);
  }
  fs::create_hard_link(dir / "f10000.obj", dir / "same.obj");
}

// Each file's name, what it holds and its last-write time, to compare two runs' folders.
std::string tree_state(const fs::path& top) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    struct stat st = testing::stat_of(entry.path());
    Bytes bytes = testing::read_file(entry.path());
    const char* holds = bytes == PRE_T ? "old" : bytes == DONE_T ? "new" : bytes == TEXT ? "text" : "other";
    lines.push_back(fs::relative(entry.path(), top).string() + " " + holds + " " + std::to_string(st.st_mtim.tv_sec) +
                    "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(lines.begin(), lines.end());
  std::string state;
  for (const std::string& line : lines) state += line + "\n";
  return state;
}

// The first line where two texts differ, for a short failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  std::size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return "at byte " + std::to_string(at) + ": '" + a.substr(start, 80) + "' against '" + b.substr(start, 80) + "'";
}

// How many files below `top` hold a converted header.
std::size_t converted_files(const fs::path& top) {
  std::size_t converted = 0;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file() && testing::read_file(entry.path()) == DONE_T) ++converted;
  }
  return converted;
}

// `count` with a comma between each group of three digits, as the tool writes it.
std::string grouped(std::size_t count) {
  std::string digits = std::to_string(count), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// haldrix under strace with `faults` (strace's own options) in `cwd`.
RunResult run_traced(const std::vector<std::string>& faults, const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> command{"strace", "-f", "-qq", "-o", "/dev/null"};
  command.insert(command.end(), faults.begin(), faults.end());
  command.push_back(testing::haldrix_binary());
  command.insert(command.end(), args.begin(), args.end());
  return testing::run_command(command, cwd, {}, {"ASAN_OPTIONS=detect_leaks=0", testing::THREADS_AT_ONCE});
}

TEST(Limits, ThreadsTheSystemRefusesLeaveTheReportOfOneFileAtATime) {
  // The refused clone calls would be the emulator's own, for its threads
  // and the program's alike: qemu-user ends the run when they fail.
  if (!testing::emulator().empty()) GTEST_SKIP() << "the emulator " << testing::emulator() << " starts threads of its own";
  TempDir dir;
  make_files(dir / "alone", 300);
  RunResult alone = testing::run_haldrix({"-j1", "*.obj"}, dir / "alone");
  ASSERT_EQ(alone.status, 0) << alone.err;
  // Every thread refused, and every thread after the second.
  for (std::string when : {"", ":when=3+"}) {
    fs::path here = dir / ("refused" + std::to_string(when.size()));
    make_files(here, 300);
    RunResult run = run_traced({"-e", "trace=clone,clone3", "-e", "inject=clone3:error=EAGAIN" + when, "-e",
                                "inject=clone:error=EAGAIN" + when},
                               {"-j8", "*.obj"}, here);
    EXPECT_EQ(run.status, alone.status) << when << run.err;
    EXPECT_TRUE(run.out == alone.out) << when << first_difference(run.out, alone.out);
    std::string now = tree_state(here), then = tree_state(dir / "alone");
    EXPECT_TRUE(now == then) << when << first_difference(now, then);
  }
}

TEST(Limits, PatternsAndListsOverMoreFoldersThanFilesMayBeOpenGiveTheReportOfOneFileAtATime) {
  TempDir dir;
  fs::path top = dir / "top";
  write_file(top / "a.obj", PRE_T);
  write_file(top / "b.obj", PRE_T);
  std::vector<std::string> patterns{"a.obj", "b.obj"};
  std::string list = "a.obj\nb.obj\n";
  for (int i = 0; i < 1100; ++i) {
    std::string folder = "d" + std::to_string(10000 + i);
    // Empty folders, and names that are in none of them: each looked for in its folder's listing.
    fs::create_directories(top / folder);
    patterns.push_back(folder + "/*.obj");
    list += folder + "/x.obj\n";
  }
  write_file(dir / "list", Bytes(list.begin(), list.end()));
  struct Way {
    const char* what;
    std::vector<std::string> args;
  };
  std::vector<std::string> from_list{"-n", "--files-from", (dir / "list").string()};
  std::vector<std::string> from_patterns{"-n"};
  from_patterns.insert(from_patterns.end(), patterns.begin(), patterns.end());
  for (const Way& way : {Way{"patterns", from_patterns}, Way{"a list", from_list}}) {
    std::vector<std::string> one{"-j1"}, many{"-j8"};
    one.insert(one.end(), way.args.begin(), way.args.end());
    many.insert(many.end(), way.args.begin(), way.args.end());
    RunResult alone = testing::run_haldrix_limited("ulimit -n 1024", one, top);
    RunResult run = testing::run_haldrix_limited("ulimit -n 1024 && export " + testing::THREADS_AT_ONCE, many, top);
    EXPECT_EQ(alone.out.find("Error"), std::string::npos) << way.what << alone.out.substr(0, 500);
    EXPECT_NE(alone.out.find("A.OBJ - Would be converted\nB.OBJ - Would be converted\n"), std::string::npos) << way.what;
    EXPECT_EQ(run.status, alone.status) << way.what << run.err.substr(0, 500);
    EXPECT_TRUE(run.out == alone.out) << way.what << first_difference(run.out, alone.out);
    EXPECT_TRUE(run.err == alone.err) << way.what << first_difference(run.err, alone.err);
  }
}

TEST(Limits, TreesThatFillTheOpenFileLimitGiveTheReportOfOneFileAtATime) {
  // Where the folders a search holds open come near the limit or past it,
  // the files and folders that can still be opened are those of -j1: a
  // chain deeper than the limit, and many folders each with a subfolder at
  // a limit that leaves room for few files, with a journal and without.
  struct Case {
    const char* what;
    const char* limit;
    bool deep;
    bool journal;
  };
  const Case cases[] = {
      {"a chain deeper than the limit", "ulimit -n 16", true, false},
      {"a chain deeper than the limit, with a journal", "ulimit -n 16", true, true},
      {"folders with a subfolder each, few files allowed", "ulimit -n 7", false, false},
      {"folders with a subfolder each, few files allowed, with a journal", "ulimit -n 9", false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string reports[3], states[3];
    const char* jobs[] = {"-j1", "-j2", "-j8"};
    for (int run = 0; run < 3; ++run) {
      fs::path top = dir / jobs[run];
      if (c.deep) {
        fs::path here = top / "t";
        for (int level = 0; level < 40; ++level) {
          here /= "d";
          write_file(here / "m.obj", PRE_T);
          testing::set_old_stamp(here / "m.obj", 4242);
        }
      } else {
        for (int i = 0; i < 120; ++i) {
          fs::path file = top / "t" / ("d" + std::to_string(1000 + i)) / "s" / "m.obj";
          write_file(file, PRE_T);
          testing::set_old_stamp(file, 4242);
        }
      }
      std::vector<std::string> args{jobs[run], "-r", "t/*.obj"};
      if (c.journal) args.insert(args.begin(), "--journal=" + (top / "j").string());
      RunResult result = testing::run_haldrix_limited(std::string(c.limit) + " && export " + testing::THREADS_AT_ONCE,
                                                      args, top);
      reports[run] = result.out + result.err + "status " + std::to_string(result.status);
      if (c.journal) fs::remove(top / "j");
      states[run] = tree_state(top);
    }
    EXPECT_NE(reports[0].find(" - Converted"), std::string::npos) << c.what << ": " << reports[0].substr(0, 400);
    for (int run = 1; run < 3; ++run) {
      EXPECT_TRUE(reports[run] == reports[0]) << c.what << ", " << jobs[run] << ": "
                                              << first_difference(reports[run], reports[0]);
      EXPECT_TRUE(states[run] == states[0]) << c.what << ", " << jobs[run] << ": "
                                            << first_difference(states[run], states[0]);
    }
  }
}

TEST(Limits, OutputThatFailsStopsTheRunAndSaysHowManyConvertedFilesTheReportIsMissing) {
  TempDir dir;
  for (std::string jobs : {"-j1", "-j8"}) {
    for (bool journal : {false, true}) {
      fs::path here = dir / (jobs + (journal ? "j" : ""));
      for (int i = 0; i < 10000; ++i) write_file(here / ("f" + std::to_string(10000 + i) + ".obj"), PRE_T);
      std::vector<std::string> command{testing::haldrix_binary(), jobs, "*.obj"};
      if (journal) command.push_back("--journal=" + (dir / (jobs + ".journal")).string());
      RunResult run = testing::run_command(command, here, "/dev/full", {testing::THREADS_AT_ONCE});
      std::string what = jobs + (journal ? " with a journal" : "");
      EXPECT_EQ(run.status, 1) << what;
      std::size_t converted = converted_files(here);
      EXPECT_GT(converted, 0u) << what;
      EXPECT_LT(converted, 10000u) << what;  // no further file is started
      std::string said = "haldrix: cannot write to standard output: No space left on device; " + grouped(converted) +
                         " converted files are missing from the report";
      if (journal) said += "; the journal '" + (dir / (jobs + ".journal")).string() + "' names them";
      EXPECT_EQ(run.err, said + "\n") << what;
    }
  }
}

TEST(Limits, OutputThatFailsPartWayThroughABlockCountsTheFilesWhoseLinesAreNotOutWhole) {
  // The output takes 100 KiB (ulimit's 200 blocks of 512 bytes) and no
  // more: the report's first block goes out whole, the next in part.
  TempDir dir;
  for (std::string jobs : {"-j1", "-j8"}) {
    for (std::string style : {"", "--json"}) {
      fs::path here = dir / (jobs + style);
      for (int i = 0; i < 10000; ++i) write_file(here / ("f" + std::to_string(10000 + i) + ".obj"), PRE_T);
      std::vector<std::string> args{jobs, "*.obj"};
      if (!style.empty()) args.push_back(style);
      RunResult run = testing::run_haldrix_limited("trap '' XFSZ && ulimit -f 200 && export " + testing::THREADS_AT_ONCE,
                                                   args, here);
      std::string what = jobs + " " + style;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(run.out.size(), 200u * 512) << what;
      std::size_t converted = converted_files(here);
      EXPECT_LT(converted, 10000u) << what;  // no further file is started
      // The lines that are out whole, in the order of the names.
      std::size_t told = 0;
      for (std::size_t at = 0; run.out.find('\n', at) != std::string::npos; at = run.out.find('\n', at) + 1) {
        std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        if (line.find("F" + std::to_string(10000 + told) + ".OBJ") == std::string::npos) continue;  // the banner
        ++told;
      }
      EXPECT_GT(told, 0u) << what;
      // Those whose lines are not out whole are counted missing: of the block that failed, only
      // those past the part that reached the output, and every file converted after it.
      const std::string start = "haldrix: cannot write to standard output: File too large; ", end =
          " converted files are missing from the report\n";
      ASSERT_EQ(run.err.substr(0, start.size()), start) << what << run.err;
      ASSERT_GT(run.err.size(), start.size() + end.size()) << what;
      ASSERT_EQ(run.err.substr(run.err.size() - end.size()), end) << what << run.err;
      std::string missing = run.err.substr(start.size(), run.err.size() - start.size() - end.size());
      missing.erase(std::remove(missing.begin(), missing.end(), ','), missing.end());
      std::size_t lost = std::stoul(missing);
      EXPECT_LE(lost, converted) << what;
      EXPECT_EQ(converted - lost, told) << what;
    }
  }
}

TEST(Limits, AnUndoWhoseOutputFailsSaysHowManyRestoredFilesTheReportIsMissing) {
  TempDir dir;
  for (std::string jobs : {"-j1", "-j8"}) {
    fs::path here = dir / jobs;
    for (int i = 0; i < 6000; ++i) write_file(here / ("f" + std::to_string(10000 + i) + ".obj"), PRE_T);
    std::string journal = "--undo=" + (dir / (jobs + ".journal")).string();
    ASSERT_EQ(testing::run_haldrix({"-q", "--journal=" + (dir / (jobs + ".journal")).string(), "*.obj"}, here).status, 0);
    RunResult run = testing::run_command({testing::haldrix_binary(), jobs, journal}, here, "/dev/full",
                                         {testing::THREADS_AT_ONCE});
    EXPECT_EQ(run.status, 1) << jobs;
    std::size_t restored = 0;
    for (const auto& entry : fs::directory_iterator(here)) restored += testing::read_file(entry.path()) == PRE_T;
    EXPECT_GT(restored, 0u) << jobs;
    std::string said = "haldrix: cannot write to standard output: No space left on device; ";
    said += grouped(restored);
    said += " restored files are missing from the report\n";
    EXPECT_EQ(run.err, said) << jobs;
  }
}

TEST(Limits, AJournalThatFailsGivesTheReportOfOneFileAtATime) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  RunResult alone;
  for (std::string jobs : {"-j1", "-j2", "-j8"}) {
    fs::path here = dir / jobs;
    for (int i = 0; i < 1500; ++i) {
      fs::path path = here / ("f" + std::to_string(10000 + i) + ".obj");
      write_file(path, i % 7 ? PRE_T : DONE_T);
      testing::set_old_stamp(path, 4242);
    }
    // The third flush fails: the journal's creation, the first batch, then the second.
    RunResult run = run_traced({"-e", "trace=fdatasync,fsync", "-e", "inject=fdatasync,fsync:error=EIO:when=3"},
                               {jobs, "--journal=" + (dir / (jobs + ".journal")).string(), "*.obj"}, here);
    EXPECT_EQ(run.status, 1) << jobs << run.err;
    EXPECT_NE(run.out.find("- Not converted"), std::string::npos) << jobs;
    if (jobs == "-j1") {
      alone = run;
      continue;
    }
    EXPECT_TRUE(run.out == alone.out) << jobs << first_difference(run.out, alone.out);
    std::string now = tree_state(here), then = tree_state(dir / "-j1");
    EXPECT_TRUE(now == then) << jobs << first_difference(now, then);
  }
}

// The file-size limit (ulimit -f), with its signal left as the shell
// gives it: the write past it fails, and the run says so, for the journal
// as for the report's own file; it is not killed between two files.
TEST(Limits, TheFileSizeLimitIsAFailedWriteToReportNotAKill) {
  for (std::string jobs : {"-j1", "-j8"}) {
    TempDir dir;
    for (int i = 0; i < 4000; ++i) write_file(dir / "scr" / ("f" + std::to_string(10000 + i) + ".obj"), PRE_T);
    // A journal of 16 KiB at most: its first batch does not fit.
    RunResult run = testing::run_haldrix_limited("ulimit -f 32", {jobs, "-q", "--journal=j", "scr/*.obj"}, dir.path());
    EXPECT_EQ(run.status, 1) << jobs << run.err;
    EXPECT_NE(run.err.find("haldrix: cannot write the journal 'j': File too large; no further file was touched"),
              std::string::npos) << jobs << ": " << run.err;
    EXPECT_EQ(converted_files(dir / "scr"), 0u) << jobs;  // nothing without its entry on the disk
    // The report (100 KiB) into a file of 8 KiB at most: the run stops at the first block, which does not fit.
    RunResult report = testing::run_command(
        {"sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\" > out.txt", testing::haldrix_binary(), jobs, "scr/*.obj"},
        dir.path());
    EXPECT_EQ(report.status, 1) << jobs << report.err;
    EXPECT_NE(report.err.find("haldrix: cannot write to standard output: File too large; "), std::string::npos)
        << jobs << ": " << report.err;
    // One file at a time, no further file is started (several in hand may all be done by then).
    if (jobs == "-j1") {
      EXPECT_LT(converted_files(dir / "scr"), 4000u);
    }
  }
}

// Memory the system will not give, at any point of a run, on any thread:
// the run ends saying so, with status 1, never with an abort; and every
// file holds its old bytes or the new ones, which an undo takes back.
TEST(Limits, OutOfMemoryAnywhereEndsTheRunSayingSoAndDamagesNoFile) {
  if (!testing::emulator().empty()) GTEST_SKIP() << "the emulator " << testing::emulator() << " needs memory of its own";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit here";
#endif
  // Files longer than a read, the header past its end, to convert with a journal at several jobs.
  testing::ObjectBuilder object;
  object.comment("QUORVEL screen").record_of_length(LEDATA_RECORD_TYPE, 65000);
  const std::size_t revision_at = object.bytes().size() + 3 + REVISION_OFFSET;
  object.screen_header_record({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'}).module_end();
  const Bytes before = object.bytes();
  int out_of_memory = 0;
  for (int kib = 8000; kib <= 40000; kib += 2000) {
    for (std::string jobs : {"-j1", "-j2", "-j64"}) {
      std::string what = jobs + " at " + std::to_string(kib) + " KiB";
      TempDir dir;
      for (int i = 0; i < 100; ++i) write_file(dir / "scr" / ("f" + std::to_string(1000 + i) + ".obj"), before);
      RunResult run = testing::run_haldrix_limited("ulimit -v " + std::to_string(kib),
                                                   {jobs, "-q", "--journal=j", "scr/*.obj"}, dir.path());
      EXPECT_TRUE(run.status == 0 || run.status == 1) << what << ": status " << run.status << " " << run.err;
      if (run.err.find("haldrix: out of memory: the run stops here") != std::string::npos) ++out_of_memory;
      std::size_t old_ones = 0;
      for (const auto& entry : fs::directory_iterator(dir / "scr")) {
        Bytes now = testing::read_file(entry.path());
        if (now == before) ++old_ones;
        else EXPECT_EQ(now[revision_at], 1) << what << ": " << entry.path();  // converted
      }
      if (old_ones == 100 || !fs::exists(dir / "j")) continue;
      RunResult undo = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
      EXPECT_EQ(undo.status, 0) << what << undo.err;
      for (const auto& entry : fs::directory_iterator(dir / "scr")) {
        EXPECT_TRUE(testing::read_file(entry.path()) == before) << what << ": " << entry.path();
      }
    }
  }
  // The limits reach into the run: some of them are too low for it.
  EXPECT_GT(out_of_memory, 0);
}

TEST(Limits, AJournalNeverTakesThePlaceOfAClosedStandardOutputOrError) {
  // A stream the run was started without is not the journal: what the
  // report or the messages say never goes into the journal, which an undo
  // then reads whole, and a closed output is a failed output.
  struct Case {
    const char* closing;  // the shell's redirection
    bool output_closed;
  };
  const Case cases[] = {{">&-", true}, {"2>&-", false}, {">&- 2>&-", true}};
  for (const Case& c : cases) {
    for (std::string jobs : {"-j1", "-j8"}) {
      std::string what = jobs + " " + c.closing;
      TempDir dir;
      write_file(dir / "a.obj", PRE_T);
      std::string journal = (dir / "j").string();
      RunResult run = testing::run_command(
          {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.closing, testing::haldrix_binary(), jobs,
           "--journal=" + journal, "a.obj", "missing.obj"},
          dir.path(), {}, {testing::THREADS_AT_ONCE});
      EXPECT_EQ(run.status, 1) << what;
      std::string written = testing::text_of(journal);
      EXPECT_EQ(written.find("A.OBJ"), std::string::npos) << what << ": " << written;
      EXPECT_EQ(written.find("haldrix:"), std::string::npos) << what << ": " << written;
      if (c.output_closed && std::string(c.closing).find("2>&-") == std::string::npos) {
        EXPECT_NE(run.err.find("haldrix: cannot write to standard output: Bad file descriptor; 1 converted file is missing"),
                  std::string::npos) << what << ": " << run.err;
      }
      RunResult undo = testing::run_haldrix({"--undo=" + journal}, dir.path());
      EXPECT_EQ(undo.status, 0) << what << ": " << undo.err;
      EXPECT_EQ(undo.err, "") << what;
      EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_T) << what;
    }
  }
}

}  // namespace
}  // namespace haldrix

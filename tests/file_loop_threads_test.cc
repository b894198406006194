// The file loop with several files in hand, over the disk held in memory:
// at every -j the report, the files' bytes and stamps, the journal's text
// and the handles left open are those of -j1. Hundreds of files of every
// outcome in several folders; an upgrade waiting in the batch met again; a
// file named twice and hard links; more files than the ring holds; a name
// that opens as another file than its listing told; a fault on one file, on
// the journal, on the report's output. Each runs at -j1 and at -j2, -j8 and
// -j32 with threads from the second file on, and again where listings tell
// no inode (as on Windows), so that the jobs take turns by the identity of
// the file they open. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/file_loop.h"
#include "cli/journal.h"
#include "cli/journal_writer.h"
#include "tests/journal_contents.h"
#include "cli/platform.h"
#include "cli/report_text.h"
#include "cli/thread_policy.h"
#include "tests/fake_file_system.h"
#include "tests/omf_builder.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::Call;
using testing::FakeFileSystem;
using testing::Fault;
using testing::ObjectBuilder;
using testing::Op;
using testing::sample_object_module;
using testing::sample_screen_object;

// The numbers of files in hand each test runs at; 1 first, the one the others are held to.
const std::size_t EVERY_N[] = {1, 2, 8, 32};

const char JOURNAL[] = "/work/upgrade.journal";

// ---- The files.

// A pre-1.02 Screen Object with the letter code `letter`, and what an upgrade makes of it.
Bytes pre_102(std::uint8_t letter = 'L') { return sample_screen_object({.revision = 0, .letter_code = letter}); }
Bytes upgraded(std::uint8_t letter = 'L') {
  std::uint8_t code = letter == 'L' ? 0 : letter == 'T' ? 1 : 2;
  return sample_screen_object({.revision = 1, .letter_code = code});
}

// One kind of file, by the walk's outcome or by what the search makes of it.
struct Kind {
  const char* tag;
  Bytes bytes;
  Bytes after = {};  // what an upgrade makes of it; empty: it is never written
  bool read_only = false;
};

std::vector<Kind> every_kind() {
  Bytes cut = pre_102();
  cut.resize(60);  // in the middle of the header record
  return {
      {"l", pre_102('L'), upgraded('L')},
      {"t", pre_102('T'), upgraded('T')},
      {"x", pre_102('X'), upgraded('X')},
      {"done", upgraded('T')},
      {"v2", sample_screen_object({.version = 2})},
      {"util", sample_object_module()},
      {"empty", {}},
      {"text", ObjectBuilder().text("Hello, world\n").bytes()},
      {"cut", cut},
      {"ro", pre_102(), {}, true},
  };
}

// What is on the disk before a run: ordinary files by path (relative to
// /work), made in the order given, and other entries, so that the disk is
// the same for every run of a test.
struct Layout {
  std::vector<std::pair<std::string, Kind>> files;
  std::vector<std::pair<std::string, std::string>> hard_links;  // a second name, and the file's first one
  std::vector<std::pair<std::string, std::string>> links;       // a symbolic link, and its target
  std::vector<std::string> others;                               // FIFOs and devices
  std::vector<std::string> folders;

  void file(const std::string& path, const Kind& kind) { files.emplace_back(path, kind); }
  void build(FakeFileSystem& disk) const {
    for (const std::string& folder : folders) disk.directory(folder);
    for (const auto& [path, kind] : files) disk.file(path, kind.bytes, {.read_only = kind.read_only});
    for (const auto& [path, existing] : hard_links) disk.same_file(path, existing);
    for (const auto& [path, target] : links) disk.link(path, target);
    for (const std::string& path : others) disk.other(path);
  }
};

// `count` files named "<prefix><number>.obj" in `folder`, made in an order
// that is not the report's, of the kinds `kind_of(i)` picks.
void add_files(Layout* layout, const std::string& folder, const std::string& prefix, std::size_t count,
               const std::function<Kind(std::size_t)>& kind_of) {
  for (std::size_t step = 0; step < count; ++step) {
    std::size_t i = (step * 7 + 3) % count;  // 7 is prime to every count used: each once
    char name[64];
    std::snprintf(name, sizeof name, "%s%04zu.obj", prefix.c_str(), i);
    layout->file(folder + "/" + name, kind_of(i));
  }
}

// A folder holding `copies` files of every kind, and entries "*.obj" never picks.
void add_every_kind(Layout* layout, const std::string& folder, std::size_t copies) {
  std::vector<Kind> kinds = every_kind();
  add_files(layout, folder, "k", kinds.size() * copies, [&](std::size_t i) { return kinds[i % kinds.size()]; });
  layout->others.push_back(folder + "/pipe.obj");
  layout->folders.push_back(folder + "/dir.obj");
  layout->file(folder + "/notes.txt", Kind{"txt", pre_102()});
  layout->file(folder + "/.hidden.obj", Kind{"hidden", pre_102()});
}

// ---- Running the loop.

// Where the report writes: its text, and how many more writes it takes before it fails (-1: all).
struct Output {
  std::string text;
  int writes_left = -1;
  const FakeFileSystem* disk = nullptr;
  std::size_t failed_at = NOT_FAILED;  // how many calls the disk had logged when the output first failed
  static constexpr std::size_t NOT_FAILED = static_cast<std::size_t>(-1);
};
Output* output = nullptr;
// False once the writes are used up, noting where the disk's log stood when the output first failed.
bool output_fails() {
  if (output->writes_left != 0) return false;
  if (output->failed_at == Output::NOT_FAILED) output->failed_at = output->disk->logged();
  return true;
}
bool write_output(std::string_view text) {
  if (output_fails()) return false;
  if (output->writes_left > 0) --output->writes_left;
  output->text += text;
  return true;
}
bool flush_output() { return true; }

// How a test's runs are set up: the same for each N.
struct RunSetup {
  Layout layout;
  std::vector<std::string> patterns;
  RunOptions options;  // jobs and serial_microseconds are set for each run
  bool journal = false;
  bool no_inodes = false;                     // listings and look-ups tell none
  std::uint64_t listed_inode = 0;             // where not 0, listings tell it for every entry, as sshfs's do
  std::size_t open_files = 0;                 // the files the process may open; 0: as many as it may here
  int writes_before_failure = -1;             // the output fails after this many writes
  bool line_by_line = true;                   // else the report writes in blocks
  std::function<void(FakeFileSystem&)> arm;   // faults and hooks, armed before the run
};

RunSetup setup_of(const Layout& layout, std::vector<std::string> patterns, bool journal) {
  RunSetup setup;
  setup.layout = layout;
  setup.patterns = std::move(patterns);
  setup.journal = journal;
  return setup;
}

// One file as a run left it.
struct FileState {
  Bytes bytes;
  FileTime last_write;
  std::size_t opens = 0, writes = 0, stamps = 0;
  bool operator==(const FileState&) const = default;
};

// What a run left.
struct Outcome {
  std::string text;  // what reached the output
  std::size_t unreported = 0;
  bool output_failed = false;
  bool any_failure = false;
  std::size_t converted = 0;  // as the report counted them
  std::map<std::string, FileState> files;
  std::string journal;
  bool journal_failed = false;
  std::size_t open_handles = 0;
  std::size_t peak_handles = 0;
  std::vector<std::string> misuses;
  std::size_t failed_at = Output::NOT_FAILED;
  std::vector<Call> calls;
};

Outcome run_at(const RunSetup& setup, std::size_t jobs) {
  FakeFileSystem disk;
  setup.layout.build(disk);
  if (setup.no_inodes) disk.tell_no_inodes();
  if (setup.listed_inode != 0) disk.list_every_inode_as(setup.listed_inode);
  if (setup.arm) setup.arm(disk);

  Outcome outcome;
  Output out;
  out.writes_left = setup.writes_before_failure;
  out.disk = &disk;
  output = &out;
  {
    JournalWriter journal(disk);
    RunOptions options = setup.options;
    options.jobs = jobs;
    if (jobs > 1) options.serial_microseconds = 0;
    if (setup.journal) {
      EXPECT_EQ(journal.open(JOURNAL), JournalWriter::Opened::ok) << journal.error();
      options.journal = &journal;
    }
    TextPrinter printer(true);
    Report report(write_output, flush_output, printer);
    report.write_each_line(setup.line_by_line);
    {
      FileLoop loop(disk, options, report, PathStyle::posix, setup.open_files ? setup.open_files : open_file_limit());
      for (const std::string& pattern : setup.patterns) {
        if (loop.must_stop()) break;
        loop.process_pattern(pattern);
      }
      loop.finish();
    }
    report.finish();
    outcome.unreported = report.changed_unreported();
    outcome.output_failed = report.output_failed();
    outcome.any_failure = report.any_failure();
    outcome.converted = report.count(FileOutcome::converted);
    outcome.journal_failed = journal.failed();
  }
  output = nullptr;
  outcome.text = out.text;
  outcome.failed_at = out.failed_at;
  // Writes and stamps by the file they reached, whichever name it was opened by; opens by name.
  outcome.peak_handles = disk.peak_handles();
  outcome.calls = disk.calls();
  // A file whose stamp failed has the time of its write, which the disk's clock tells in the order of the writes.
  std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> written;
  std::map<std::string, std::size_t> opened;
  std::set<std::uint64_t> unstamped;
  for (const Call& call : outcome.calls) {
    if (call.op == Op::write_at) ++written[call.inode].first;
    if (call.op == Op::set_last_write) ++written[call.inode].second;
    if (call.op == Op::set_last_write && !call.ok) unstamped.insert(call.inode);
    if (call.op == Op::open_file) ++opened[call.path];
  }
  for (const auto& [path, kind] : setup.layout.files) {
    std::uint64_t inode = disk.inode(path);
    auto [writes, stamps] = written[inode];
    FileTime time = unstamped.count(inode) ? FileTime{} : disk.last_write(path);
    outcome.files[path] = FileState{disk.bytes(path), time, opened[disk.key(path)], writes, stamps};
  }
  Bytes journal = disk.bytes(JOURNAL);
  outcome.journal.assign(journal.begin(), journal.end());
  // Each run names its batches afresh: the names are left out, their numbers kept.
  for (std::size_t at = 0; (at = outcome.journal.find(" name=", at)) != std::string::npos;) {
    at += 6;
    std::size_t dot = outcome.journal.find('.', at);
    if (dot != std::string::npos) outcome.journal.erase(at, dot - at);
  }
  outcome.open_handles = disk.open_handles();
  outcome.misuses = disk.misuses();
  return outcome;
}

// The first line where two texts differ, with the lines around it, for a failing test to show.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  std::size_t from = a.rfind('\n', at == 0 ? 0 : at - 1);
  from = from == std::string::npos ? 0 : from + 1;
  for (int back = 0; back < 2 && from > 0; ++back) {
    std::size_t earlier = a.rfind('\n', from - 2);
    from = earlier == std::string::npos ? 0 : earlier + 1;
  }
  return "at byte " + std::to_string(at) + ":\n-j1:\n" + a.substr(from, at - from + 200) + "\nhere:\n" +
         b.substr(from, at - from + 200);
}

// How many times `line` is a whole line of `text`.
std::size_t lines_ending(const std::string& text, const std::string& ending) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(ending + "\n", at)) != std::string::npos; at += ending.size()) ++count;
  return count;
}

// Nothing left open, no call on a handle that was not open.
void expect_clean(const Outcome& outcome) {
  EXPECT_EQ(outcome.open_handles, 0u);
  EXPECT_TRUE(outcome.misuses.empty()) << outcome.misuses.front();
}

// The outcome of a run at N against that of -j1: the same in every way a user sees.
void expect_same(const Outcome& one, const Outcome& here) {
  EXPECT_EQ(here.text, one.text) << first_difference(one.text, here.text);
  EXPECT_EQ(here.unreported, one.unreported);
  EXPECT_EQ(here.any_failure, one.any_failure);
  EXPECT_EQ(here.journal, one.journal) << first_difference(one.journal, here.journal);
  EXPECT_EQ(here.journal_failed, one.journal_failed);
  for (const auto& [path, state] : one.files) {
    const FileState& theirs = here.files.at(path);
    EXPECT_TRUE(theirs.bytes == state.bytes && theirs.last_write == state.last_write && theirs.writes == state.writes &&
                theirs.stamps == state.stamps)
        << path << ": " << theirs.writes << " writes and " << theirs.stamps << " stamps against " << state.writes
        << " and " << state.stamps;
  }
  expect_clean(here);
}

// Runs `setup` at every N, with listings that tell inodes, listings that
// tell none and listings that tell one for every entry (as sshfs's);
// checks each against -j1's and hands each to `check`.
void expect_same_at_every_n(RunSetup setup, const std::function<void(const Outcome&, std::size_t)>& check = {}) {
  const char* const told[] = {"", ", listings that tell no inode", ", listings that tell 4294967295 for each entry"};
  for (int listing = 0; listing < 3; ++listing) {
    setup.no_inodes = listing == 1;
    setup.listed_inode = listing == 2 ? 4294967295u : 0;
    Outcome one;
    for (std::size_t n : EVERY_N) {
      SCOPED_TRACE("-j" + std::to_string(n) + told[listing]);
      Outcome here = run_at(setup, n);
      if (n == 1) {
        expect_clean(here);
        one = std::move(here);
        if (check) check(one, n);
        continue;
      }
      expect_same(one, here);
      if (check) check(here, n);
    }
  }
}

// Each file either as it was, or upgraded once with its old time set back.
void expect_whole(const Layout& layout, const Outcome& outcome) {
  FakeFileSystem fresh;
  layout.build(fresh);
  for (const auto& [path, kind] : layout.files) {
    const FileState& state = outcome.files.at(path);
    bool as_it_was = state.bytes == kind.bytes && state.writes == 0 && state.stamps == 0;
    bool upgraded_once = !kind.after.empty() && state.bytes == kind.after && state.writes == 1 && state.stamps == 1;
    EXPECT_TRUE(as_it_was || upgraded_once) << path << ": " << state.writes << " writes, " << state.stamps << " stamps";
    EXPECT_EQ(state.last_write, fresh.last_write(path)) << path;
  }
}


// The files whose bytes a run changed.
std::size_t changed(const Layout& layout, const Outcome& outcome) {
  std::size_t count = 0;
  for (const auto& [path, kind] : layout.files) count += outcome.files.at(path).bytes != kind.bytes;
  return count;
}

// The journal a run left, read back.
JournalContents journal_of(const Outcome& outcome) {
  FakeFileSystem disk;
  disk.file(JOURNAL, Bytes(outcome.journal.begin(), outcome.journal.end()));
  JournalContents contents;
  std::string error;
  // The disk in memory has POSIX paths on every system.
  EXPECT_EQ(read_journal(disk, JOURNAL, &contents, &error, PathStyle::posix), JournalRead::ok) << error;
  return contents;
}

// The upgrades a batch holds at most in this process, as the run works it out.
std::size_t batch_files() { return hand_limits(open_file_limit(), true).batch_files; }

Kind kind_named(const char* tag) {
  for (const Kind& kind : every_kind()) {
    if (std::string(kind.tag) == tag) return kind;
  }
  return {};
}

// ---- Several files in hand.

TEST(FileLoopThreads, HundredsOfFilesOfEveryOutcomeInSeveralFoldersGiveTheReportOfOneAtATime) {
  Layout layout;
  for (const char* folder : {"a", "b", "a/sub", "a/sub/deep", "c", "c/one/two"}) add_every_kind(&layout, folder, 12);
  layout.links.emplace_back("a/link.obj", "../b/k0001.obj");  // followed without -r, to a file found later
  struct Case {
    const char* what;
    std::vector<std::string> patterns;
    bool recursive;
    WalkMode mode;
    bool journal;
    std::size_t open_files = 0;  // the process may open this many (0: as here)
  };
  const std::vector<std::string> patterns = {"a/*.obj",  "b/*.obj",     "nodir/*.obj",     "a/sub/*.obj",
                                             "c/k00*.obj", "a/k0005.obj", "missing.obj", "a/sub/deep/*.obj"};
  const std::vector<std::string> trees = {"a/*.obj", "c/*.obj", "nodir/*.obj", "b/k0003.obj"};
  for (const Case& c : {
           Case{"patterns", patterns, false, WalkMode::upgrade, false},
           Case{"patterns, with a journal", patterns, false, WalkMode::upgrade, true},
           Case{"patterns, a dry run", patterns, false, WalkMode::dry_run, false},
           Case{"-r", trees, true, WalkMode::upgrade, false},
           Case{"-r, with a journal", trees, true, WalkMode::upgrade, true},
           Case{"-r, with a journal, where the process may open 40 files", trees, true, WalkMode::upgrade, true, 40},
           Case{"patterns, where the process may open 24 files", patterns, false, WalkMode::upgrade, false, 24},
       }) {
    SCOPED_TRACE(c.what);
    RunSetup setup = setup_of(layout, c.patterns, c.journal);
    setup.options.recursive = c.recursive;
    setup.options.mode = c.mode;
    setup.open_files = c.open_files;
    expect_same_at_every_n(setup, [&](const Outcome& outcome, std::size_t) {
      expect_whole(layout, outcome);
      if (c.open_files != 0) {
        EXPECT_LT(outcome.peak_handles, c.open_files);
      }
      std::size_t written = changed(layout, outcome);
      if (c.mode == WalkMode::dry_run) {
        EXPECT_EQ(written, 0u);
        EXPECT_GT(outcome.text.find("- Would be converted"), 0u);
      } else {
        EXPECT_GT(written, 100u);
        EXPECT_EQ(outcome.converted, written);
      }
      if (c.journal) {
        EXPECT_EQ(journal_of(outcome).entries.size(), written);
      }
    });
  }
}

// ---- A batch held up.

TEST(FileLoopThreads, AnUpgradeWaitingInTheBatchMetAgainIsSaidConvertedOnceAndJournaledOnce) {
  Layout layout;
  add_files(&layout, "scr", "f", 60, [](std::size_t i) { return kind_named(i % 5 == 3 ? "done" : "l"); });
  layout.hard_links = {{"scr/g0001.obj", "scr/f0001.obj"}, {"other/h.obj", "scr/f0010.obj"}};
  RunSetup setup = setup_of(layout, {"scr/*.obj", "scr/f0007.obj", "other/*.obj", "scr/f0007.obj", "scr/f00*.obj"}, true);
  expect_same_at_every_n(setup, [&](const Outcome& outcome, std::size_t) {
    expect_whole(layout, outcome);
    // Met again while its upgrade waits: each time already converted, and written once.
    EXPECT_EQ(lines_ending(outcome.text, "SCR/F0007.OBJ - Converted"), 1u);
    EXPECT_EQ(lines_ending(outcome.text, "SCR/F0007.OBJ - Has already been converted"), 3u);
    EXPECT_EQ(lines_ending(outcome.text, "SCR/F0001.OBJ - Converted"), 1u);
    EXPECT_EQ(lines_ending(outcome.text, "SCR/G0001.OBJ - Has already been converted"), 1u);
    EXPECT_EQ(lines_ending(outcome.text, "OTHER/H.OBJ - Has already been converted"), 1u);
    JournalContents journal = journal_of(outcome);
    std::set<std::uint64_t> inodes;
    for (const JournalEntry& entry : journal.entries) inodes.insert(entry.inode);
    EXPECT_EQ(journal.entries.size(), 48u);  // the 60 files, less the 12 converted before the run
    EXPECT_EQ(inodes.size(), journal.entries.size());
    EXPECT_EQ(outcome.converted, 48u);
  });
}

TEST(FileLoopThreads, AnUpgradeMetAgainAsItsBatchFillsIsSaidConvertedOnceAndJournaledOnce) {
  // The first file goes into the batch on the run's own thread; the batch
  // fills from the threads and goes out while the same file, named again
  // right after, is in hand.
  const std::size_t batch = batch_files();
  Layout layout;
  layout.file("s/a.obj", kind_named("l"));
  add_files(&layout, "s", "f", batch + 40, [](std::size_t) { return kind_named("t"); });
  std::vector<std::string> patterns = {"s/a.obj", "s/f*.obj", "s/a.obj", "s/*.obj"};
  expect_same_at_every_n(setup_of(layout, patterns, true), [&](const Outcome& outcome, std::size_t) {
    expect_whole(layout, outcome);
    EXPECT_EQ(lines_ending(outcome.text, "S/A.OBJ - Converted"), 1u);
    EXPECT_EQ(lines_ending(outcome.text, "S/A.OBJ - Has already been converted"), 2u);
    EXPECT_EQ(outcome.converted, batch + 41);
    EXPECT_EQ(journal_of(outcome).entries.size(), batch + 41);
  });
}

// ---- A file named twice, and hard links.

TEST(FileLoopThreads, AFileNamedTwiceAndAHardLinkAreEachUpgradedOnceInTheOrderNamed) {
  Layout layout;
  add_files(&layout, "d", "f", 100, [](std::size_t i) { return kind_named(i % 3 == 0 ? "t" : "l"); });
  for (std::size_t i = 0; i < 100; i += 9) {
    char name[32], existing[32];
    std::snprintf(name, sizeof name, "e/z%04zu.obj", i);
    std::snprintf(existing, sizeof existing, "d/f%04zu.obj", i);
    layout.hard_links.emplace_back(name, existing);
    std::snprintf(name, sizeof name, "d/g%04zu.obj", i);  // in the same folder, right after its first name
    layout.hard_links.emplace_back(name, existing);
  }
  std::vector<std::string> patterns = {"d/f00*.obj"};
  // Named many times over, more than are handled on the run's own thread after one in hand.
  for (int i = 0; i < 100; ++i) patterns.push_back(i % 2 ? "d/f0042.obj" : "./d/f0042.obj");
  for (const char* more : {"e/*.obj", "d/*.obj", "d/f0099.obj"}) patterns.push_back(more);
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with a journal" : "without a journal");
    expect_same_at_every_n(setup_of(layout, patterns, journal),
                           [&](const Outcome& outcome, std::size_t) {
                             expect_whole(layout, outcome);
                             EXPECT_EQ(changed(layout, outcome), 100u);
                             EXPECT_EQ(outcome.converted, 100u);
                             EXPECT_EQ(lines_ending(outcome.text, "D/F0042.OBJ - Converted"), 1u);
                             EXPECT_EQ(lines_ending(outcome.text, "D/F0042.OBJ - Has already been converted"), 101u);
                             EXPECT_EQ(lines_ending(outcome.text, "E/Z0009.OBJ - Has already been converted"), 1u);
                           });
  }
}

// ---- A full ring.

// Runs "<top>/*.obj" over more files than a run keeps in hand at any N (with a
// journal and without), in one folder or in `folders` of 50.
void expect_same_past_a_full_ring(const std::string& top, std::size_t folders_of_50) {
  auto kind_of = [](std::size_t i) { return kind_named(i % 7 == 0 ? "done" : i % 11 == 0 ? "util" : "x"); };
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with a journal" : "without a journal");
    std::size_t files = hand_limits(open_file_limit(), journal).window + 200;
    Layout layout;
    if (folders_of_50 == 0) add_files(&layout, top, "f", files, kind_of);
    for (std::size_t folder = 0; folders_of_50 > 0 && folder * 50 < files; ++folder) {
      add_files(&layout, top + "/d" + std::to_string(folder % folders_of_50) + "/e" + std::to_string(folder), "f", 50,
                kind_of);
    }
    RunSetup setup = setup_of(layout, {top + "/*.obj"}, journal);
    setup.options.recursive = folders_of_50 > 0;
    expect_same_at_every_n(setup, [&](const Outcome& outcome, std::size_t) {
      expect_whole(layout, outcome);
      EXPECT_EQ(outcome.converted, changed(layout, outcome));
      EXPECT_GT(outcome.converted, layout.files.size() / 2);
    });
  }
}

TEST(FileLoopThreads, MoreFilesThanTheRingHoldsGiveTheSameReport) { expect_same_past_a_full_ring("big", 0); }

TEST(FileLoopThreads, MoreFilesThanTheRingHoldsInATreeGiveTheSameReport) { expect_same_past_a_full_ring("t", 8); }

// ---- A fault on one file.

TEST(FileLoopThreads, AFaultOnOneFileGivesTheSameReportAtEveryN) {
  Layout layout;
  add_files(&layout, "m", "f", 400, [](std::size_t i) { return kind_named(i % 4 == 0 ? "done" : "l"); });
  const std::string full = "No space left on device";
  struct Case {
    const char* what;
    std::vector<Fault> faults;  // on m/f0201.obj, a file to be converted
    const char* line;
  };
  const std::string at = "m/f0201.obj";
  for (const Case& c : {
           Case{"the open", {{.op = Op::open_file, .path = at, .reason = "Permission denied"}},
                "M/F0201.OBJ - Error opening Screen Object"},
           Case{"a read", {{.op = Op::read_at, .path = at}}, "M/F0201.OBJ - Error reading Screen Object"},
           Case{"the write", {{.op = Op::write_at, .path = at, .reason = full}},
                "M/F0201.OBJ - Error writing Screen Object"},
           Case{"the write, in part, and putting the old bytes back",
                {{.op = Op::write_at, .path = at, .nth = 1, .reason = full, .landed = 40},
                 {.op = Op::write_at, .path = at, .nth = 2, .reason = full}},
                "M/F0201.OBJ - Error writing Screen Object; its header may be half-written"},
           Case{"the close", {{.op = Op::close_file, .path = at}}, "M/F0201.OBJ - Error writing Screen Object"},
           Case{"the stamp", {{.op = Op::set_last_write, .path = at}},
                "M/F0201.OBJ - Converted, but its last-write time could not be restored"},
       }) {
    for (bool journal : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (journal ? ", with a journal" : ""));
      RunSetup setup = setup_of(layout, {"m/*.obj"}, journal);
      setup.arm = [&](FakeFileSystem& disk) {
        for (const Fault& fault : c.faults) disk.fail(fault);
      };
      expect_same_at_every_n(setup, [&](const Outcome& outcome, std::size_t) {
        EXPECT_NE(outcome.text.find(std::string("\n") + c.line), std::string::npos) << c.line;
        EXPECT_EQ(lines_ending(outcome.text, " - Converted"), 299u);
        EXPECT_TRUE(outcome.any_failure);
      });
    }
  }
}

// ---- The journal failing.

TEST(FileLoopThreads, AJournalThatFailsAtTheSecondBatchGivesTheSameReportAtEveryN) {
  const std::size_t batch = batch_files();
  Layout layout;
  add_files(&layout, "j", "f", 3 * batch + 50, [](std::size_t i) { return kind_named(i % 9 == 4 ? "done" : "l"); });
  add_files(&layout, "k", "f", 20, [](std::size_t) { return kind_named("l"); });
  const std::string full = "No space left on device";
  // The journal's header is its first flush, the first batch its second. The
  // second batch's entries go in the last append before its flush, as a run with no fault shows.
  const int flush = 3;
  int append = 0;
  {
    Outcome clean = run_at(setup_of(layout, {"j/*.obj", "k/*.obj"}, true), 1);
    int flushes = 0, appends = 0;
    for (const Call& call : clean.calls) {
      if (call.path != JOURNAL) continue;
      appends += call.op == Op::append;
      if (call.op == Op::flush && ++flushes == flush) append = appends;
    }
    ASSERT_GT(append, 0);
  }
  struct Case {
    const char* what;
    Fault fault;
  };
  for (const Case& c : {
           Case{"the flush", {.op = Op::flush, .path = JOURNAL, .nth = flush}},
           Case{"the append", {.op = Op::append, .path = JOURNAL, .nth = append, .reason = full}},
           Case{"the append, in part",
                {.op = Op::append, .path = JOURNAL, .nth = append, .reason = full, .landed = 300}},
       }) {
    SCOPED_TRACE(c.what);
    RunSetup setup = setup_of(layout, {"j/*.obj", "k/*.obj"}, true);
    setup.arm = [&](FakeFileSystem& disk) { disk.fail(c.fault); };
    expect_same_at_every_n(setup, [&](const Outcome& outcome, std::size_t) {
      expect_whole(layout, outcome);
      EXPECT_TRUE(outcome.journal_failed);
      // The first batch is written; the second is not, nor is any file after it (those of k/ included).
      EXPECT_EQ(outcome.converted, batch);
      EXPECT_EQ(changed(layout, outcome), batch);
      EXPECT_EQ(lines_ending(outcome.text, " - Not converted: the journal could not be written"), batch);
      EXPECT_EQ(outcome.text.find("K/"), std::string::npos);
    });
  }
}

// ---- The output failing.

// Runs `patterns` over `layout` with the output failing at several places,
// at every N: what is converted is told or counted, and the run stops.
void expect_output_failure_told(const Layout& layout, const std::vector<std::string>& patterns, bool recursive) {
  for (int writes : {0, 1, 100}) {
    for (bool line_by_line : {true, false}) {
      if (!line_by_line && writes > 0) continue;  // the whole report is one block, and only the first fails
      for (bool journal : {false, true}) {
        SCOPED_TRACE("the output fails after " + std::to_string(writes) + " writes" +
                     (line_by_line ? " of a line" : " of a block") + (journal ? ", with a journal" : ""));
        RunSetup setup = setup_of(layout, patterns, journal);
        setup.writes_before_failure = writes;
        setup.line_by_line = line_by_line;
        setup.options.recursive = recursive;
        for (bool no_inodes : {false, true}) {
          setup.no_inodes = no_inodes;
          for (std::size_t n : EVERY_N) {
            SCOPED_TRACE("-j" + std::to_string(n) + (no_inodes ? ", listings that tell no inode" : ""));
            Outcome outcome = run_at(setup, n);
            expect_clean(outcome);
            expect_whole(layout, outcome);
            ASSERT_TRUE(outcome.output_failed);
            ASSERT_NE(outcome.failed_at, Output::NOT_FAILED);
            // Every file converted is either told or counted as untold.
            EXPECT_EQ(changed(layout, outcome), lines_ending(outcome.text, " - Converted") + outcome.unreported);
            if (journal) {
              EXPECT_EQ(journal_of(outcome).entries.size(), changed(layout, outcome));
            }
            // Once it has failed, the search reads no further folder, so that only files in hand are
            // opened: with one in hand, none at all.
            std::size_t opened_after = 0;
            for (std::size_t i = outcome.failed_at; i < outcome.calls.size(); ++i) {
              const Call& call = outcome.calls[i];
              EXPECT_NE(call.op, Op::list) << call.path;
              EXPECT_NE(call.op, Op::open_subdirectory) << call.path;
              opened_after += call.op == Op::open_file;
            }
            if (n == 1) {
              EXPECT_EQ(opened_after, 0u);
            }
          }
        }
      }
    }
  }
}

TEST(FileLoopThreads, OnceTheOutputFailsNoFurtherFileIsStartedAndEveryConversionIsToldOrCounted) {
  Layout layout;
  add_files(&layout, "big", "f", 2000, [](std::size_t i) { return kind_named(i % 6 == 5 ? "done" : "t"); });
  add_files(&layout, "later", "f", 30, [](std::size_t) { return kind_named("l"); });
  expect_output_failure_told(layout, {"big/*.obj", "later/*.obj"}, false);
}

TEST(FileLoopThreads, OnceTheOutputFailsNoFurtherFolderIsSearched) {
  Layout layout;
  for (std::size_t folder = 0; folder < 40; ++folder) {
    add_files(&layout, "tree/d" + std::to_string(folder % 5) + "/e" + std::to_string(folder), "f", 50,
              [](std::size_t i) { return kind_named(i % 6 == 5 ? "done" : "l"); });
  }
  add_files(&layout, "later", "f", 30, [](std::size_t) { return kind_named("l"); });
  expect_output_failure_told(layout, {"tree/*.obj", "later/*.obj"}, true);
}

// ---- A name that opens as another file than its listing told.

TEST(FileLoopThreads, ANameThatOpensAsAnotherFileIsHandledOnce) {
  Layout layout;
  add_files(&layout, "r", "f", 300, [](std::size_t) { return kind_named("l"); });
  struct Case {
    const char* what;
    const char* name;  // replaced just before its first open
    std::function<void(FakeFileSystem&)> change;
    std::string lines;  // its line and the next, at -j1
    // What they may say at another N: where the file it became is in hand
    // too, either may be the one that converts it. Empty: only -j1's.
    std::string or_else = {};
  };
  for (const Case& c : {
           Case{"by an earlier file", "r/f0100.obj",
                [](FakeFileSystem& disk) { disk.same_file("r/f0100.obj", "r/f0099.obj"); },
                "R/F0100.OBJ - Has already been converted\nR/F0101.OBJ - Converted\n"},
           Case{"by a later file", "r/f0200.obj",
                [](FakeFileSystem& disk) { disk.same_file("r/f0200.obj", "r/f0201.obj"); },
                "R/F0200.OBJ - Converted\nR/F0201.OBJ - Has already been converted\n",
                "R/F0200.OBJ - Has already been converted\nR/F0201.OBJ - Converted\n"},
           Case{"by a new file", "r/f0250.obj", [](FakeFileSystem& disk) { disk.file("r/f0250.obj", pre_102()); },
                "R/F0250.OBJ - Converted\nR/F0251.OBJ - Converted\n"},
       }) {
    for (bool journal : {false, true}) {
      for (bool no_inodes : {false, true}) {
        RunSetup setup = setup_of(layout, {"r/*.obj"}, journal);
        setup.no_inodes = no_inodes;
        std::string name = c.name;
        auto change = c.change;
        setup.arm = [name, change](FakeFileSystem& disk) {
          disk.before(Op::open_file, name, [&disk, change] { change(disk); });
        };
        Outcome one;
        for (std::size_t n : EVERY_N) {
          SCOPED_TRACE(std::string(c.what) + (journal ? ", with a journal" : "") + ", -j" + std::to_string(n) +
                       (no_inodes ? ", listings that tell no inode" : ""));
          Outcome here = run_at(setup, n);
          // Each file the folder holds is written once, whichever name it was opened by, and said so once.
          std::size_t writes = 0;
          for (const Call& call : here.calls) writes += call.op == Op::write_at;
          std::size_t files = c.or_else.empty() && std::string(c.what) == "by a new file" ? 300 : 299;
          EXPECT_EQ(writes, files);
          EXPECT_EQ(here.converted, files);
          if (journal) {
            EXPECT_EQ(journal_of(here).entries.size(), files);
          }
          if (n == 1) {
            EXPECT_NE(here.text.find(c.lines), std::string::npos) << here.text;
            expect_clean(here);
            one = std::move(here);
            continue;
          }
          std::string allowed = one.text;
          if (!c.or_else.empty()) allowed.replace(allowed.find(c.lines), c.lines.size(), c.or_else);
          if (here.text == allowed && allowed != one.text) continue;  // the other way round: its journal too
          expect_same(one, here);
        }
      }
    }
  }
}
}  // namespace
}  // namespace haldrix

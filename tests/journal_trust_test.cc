// The undo journal, trusted no further than the run itself: crafted
// journals, files replaced or edited since the run, journals that are no
// ordinary file, runs that share a journal, and the order in which entries
// and headers reach the disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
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
// Where the 101 bytes of the sample's header record lie.
constexpr std::size_t HEADER_AT = testing::SAMPLE_HEADER_AT;

// Two lower-case digits for each byte, the form an entry's old and new fields take. The range from
// `from` to `from + count` must lie inside `bytes`, which is indexed without a check.
std::string hex(const Bytes& bytes, std::size_t from, std::size_t count) {
  std::string out;
  // Two digits and the NUL that snprintf puts after them.
  char two[3];
  for (std::size_t i = from; i < from + count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The fields of a journal entry, written out by the test itself.
struct Fields {
  std::string path;  // written as it is: the test escapes what it needs
  // Kept as text like the other fields, so that a case can write a number that fits no file, or no
  // field at all, without first passing through an integer type.
  std::string size;
  std::string mtime;
  std::string device;
  std::string inode;
  std::string offset;
  std::string old_hex;
  std::string new_hex;
};

// Writes the version 1 form, which ends right after the new bytes, with no digest and no identity.
// It belongs with the first line that write_journal puts down.
std::string entry_line(const Fields& f) {
  return "upgrade path=" + f.path + " size=" + f.size + " mtime=" + f.mtime + " device=" + f.device +
         " inode=" + f.inode + " offset=" + f.offset + " old=" + f.old_hex + " new=" + f.new_hex + " end\n";
}

// The fields that describe `path` as it is now, as if a run had converted it from `before`.
Fields fields_of(const fs::path& path, const Bytes& before) {
  // Size, time, device and inode come from the file as it stands, so the file must be written
  // before this is called; a later write to it would leave the entry describing an older state.
  struct stat st = testing::stat_of(path);
  Bytes now = testing::read_file(path);
  char mtime[40];
  // Nanoseconds are padded to nine digits: 5 becomes .000000005, where an unpadded .5 would be
  // refused by the parser.
  std::snprintf(mtime, sizeof mtime, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  // The values must follow the order in which Fields declares its members. They are all strings,
  // so two that change places would still compile.
  return {path.string(), std::to_string(st.st_size), mtime, std::to_string(st.st_dev), std::to_string(st.st_ino),
          std::to_string(HEADER_AT), hex(before, HEADER_AT, HEADER_RECORD_LENGTH), hex(now, HEADER_AT, HEADER_RECORD_LENGTH)};
}

void write_journal(const fs::path& path, const std::string& entries) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "haldrix-journal 1\n" << entries;
}

struct Snapshot {
  Bytes bytes;
  struct timespec mtime;
  // The change time moves with a write or a new last-write time, and the usual calls cannot set it
  // back. Comparing it therefore catches a write that left the same bytes and time behind.
  struct timespec ctime;
};
Snapshot snapshot(const fs::path& path) {
  struct stat st = testing::stat_of(path);
  return {testing::read_file(path), st.st_mtim, st.st_ctim};
}
// `why` names the case in a failure, since several cases share this check.
void expect_untouched(const fs::path& path, const Snapshot& was, const std::string& why) {
  Snapshot now = snapshot(path);
  EXPECT_EQ(now.bytes, was.bytes) << why;
  EXPECT_TRUE(testing::same_time(now.mtime, was.mtime)) << why;
  EXPECT_TRUE(testing::same_time(now.ctime, was.ctime)) << why;
}

TEST(JournalTrust, UndoWritesNothingACraftedEntryAsksFor) {
  TempDir dir;
  // A file that is no Screen Object, and one the "run" converted.
  Bytes passwd(300, 'p');
  write_file(dir / "passwd", passwd);
  write_file(dir / "a.obj", DONE_L);
  // Size, time, identity and current bytes all match the file, so a check that only compares the
  // file with its entry would let this one through and write the old bytes into it.
  Fields victim = fields_of(dir / "passwd", passwd);
  victim.old_hex = hex(PRE_L, HEADER_AT, HEADER_RECORD_LENGTH);  // the file's own bytes as "new", anything as "old"
  Fields real = fields_of(dir / "a.obj", PRE_L);
  // Takes the entry by value and returns the changed copy, so `real` stays sound and calls can be
  // nested, as for the case that changes both size and offset.
  auto with = [](Fields f, std::string Fields::*field, const std::string& value) {
    f.*field = value;
    return f;
  };
  struct Case {
    const char* why;
    Fields fields;
    fs::path target;
    // Left at nullptr where the case checks only that the line is called damaged, not the words of
    // the reason.
    const char* said = nullptr;  // the reason the damaged line is given, where one is
  };
  const Case cases[] = {
      {"new is not the upgrade of old", victim, dir / "passwd"},
      {"a relative path", with(real, &Fields::path, "a.obj"), dir / "a.obj"},
      {"a NUL that names a shorter path", with(real, &Fields::path, real.path + "%00.bak"), dir / "a.obj"},
      {"an offset past any file", with(real, &Fields::offset, "9223372036854775807"), dir / "a.obj",
       "(its offset lies outside the file)"},
      {"an offset past this file", with(real, &Fields::offset, "48"), dir / "a.obj",
       "(its offset lies outside the file)"},
      {"a size that overflows with the offset", with(with(real, &Fields::size, "9223372036854775807"), &Fields::offset,
                                                     "9223372036854775800"), dir / "a.obj",
       "(its offset lies outside the file)"},
      {"a time no system can set", with(real, &Fields::mtime, "9223372036854775807.000000000"), dir / "a.obj"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, just before the run, so that a change is laid to the case that
    // made it.
    Snapshot before = snapshot(c.target);
    write_journal(dir / "j", entry_line(c.fields));
    RunResult run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_NE(run.err.find("line 2 of the journal is damaged"), std::string::npos) << c.why << run.err;
    if (c.said) {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << c.why << run.err;
    }
    // Nothing on standard output: a damaged entry is reported as a line of the journal, not as a
    // file with an outcome.
    EXPECT_EQ(run.out, "") << c.why;
    expect_untouched(c.target, before, c.why);
  }
}

// Three files are converted by one run, then two of them are swapped for something else under the
// same name. The third is left alone and must still be restored, which shows that a refused entry
// does not stop the others.
TEST(JournalTrust, UndoLeavesAFileReplacedOrLinkedSinceTheRunAlone) {
  TempDir dir;
  for (const char* name : {"copied.obj", "linked.obj", "kept.obj"}) write_file(dir / "scr" / name, PRE_L);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "scr/*.obj"}, dir.path()).status, 0);
  // Replaced by a copy with the same bytes and time: another file.
  fs::copy_file(dir / "scr/copied.obj", dir / "copy", fs::copy_options::overwrite_existing);
  struct timespec kept = testing::stat_of(dir / "scr/copied.obj").st_mtim;
  // The two times are access and last write. Setting both to the converted file's stamp, to the
  // nanosecond, leaves the copy's identity as what tells it apart.
  struct timespec times[2] = {kept, kept};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "copy").c_str(), times, 0), 0);
  // The copy was made while the original still existed, so the two could not share an inode
  // number. The rename keeps the copy's own number under the old name.
  fs::rename(dir / "copy", dir / "scr/copied.obj");
  // Replaced by a link to a converted file elsewhere, which must not be written through.
  fs::rename(dir / "scr/linked.obj", dir / "target.obj");
  // The link leads to the very file that the run converted, with its inode, bytes and time
  // unchanged. Comparing the file behind the link with the entry would find no difference; it has
  // to be the link itself that is refused.
  fs::create_symlink(dir / "target.obj", dir / "scr/linked.obj");
  // The snapshots come after all the renames, because on many file systems a rename moves the
  // change time too.
  Snapshot target = snapshot(dir / "target.obj");
  Snapshot copied = snapshot(dir / "scr/copied.obj");

  RunResult run = testing::run_haldrix({"--json", "--undo=j"}, dir.path());
  EXPECT_EQ(run.status, 1) << run.out;
  // The two refusals differ: the copy opens and is found to be another file, while the link is
  // already refused on opening.
  EXPECT_NE(run.out.find("COPIED.OBJ\",\"outcome\":\"changed_since\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LINKED.OBJ\",\"outcome\":\"open_error\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("KEPT.OBJ\",\"outcome\":\"restored\""), std::string::npos) << run.out;
  expect_untouched(dir / "target.obj", target, "the link's target");
  expect_untouched(dir / "scr/copied.obj", copied, "the copy");
  EXPECT_EQ(testing::read_file(dir / "scr/kept.obj"), PRE_L);
}

// Plays an undo stopped between its two steps, the header and the time. The rerun finds the old
// bytes in place, has only the stamp left to set, and a further rerun finds nothing to do.
TEST(JournalTrust, AnUndoCutOffBeforeItsStampIsFinishedOnTheRerun) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  testing::set_old_stamp(dir / "a.obj", 444444444);
  // Read before the converting run, as this is the stamp that the undo has to bring back.
  struct timespec before = testing::stat_of(dir / "a.obj").st_mtim;
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "a.obj"}, dir.path()).status, 0);
  // The old bytes are back, but an undo was cut off before it set the time.
  write_file(dir / "a.obj", PRE_L);
  RunResult run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
  // The report uses the absolute path from the journal, in upper case, although the run was given
  // just "a.obj".
  EXPECT_EQ(run.out, testing::upper((dir / "a.obj").string()) +
                         " - Held its old header already; its last-write time is set back\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "a.obj").st_mtim, before));
  // Now it is exactly as before the run.
  run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
  // An undo can be repeated: once bytes and time are both back, it has nothing to say and still
  // ends with status 0.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
}

// The journal carries the same ending as the files to convert, so the pattern matches it. The run
// must leave it out with one thread or eight, recursively, and when it is named outright.
TEST(JournalTrust, ARunPassesOverItsOwnJournalAmongTheFilesItMatches) {
  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{{"-j1", "--journal=zz.obj", "*.obj"}}, Case{{"-j8", "--journal=zz.obj", "*.obj"}},
                        Case{{"-j8", "-r", "--journal=zz.obj", "*.obj"}},
                        Case{{"-j1", "--journal=zz.obj", "a.obj", "zz.obj", "also.obj"}}}) {
    TempDir dir;
    write_file(dir / "a.obj", PRE_L);
    // This file is converted by the first run, which makes the journal; the second run then has
    // only a.obj left to convert.
    write_file(dir / "b.obj", PRE_L);
    // A journal of an earlier run, named again by a hard link.
    ASSERT_EQ(testing::run_haldrix({"--journal=zz.obj", "b.obj"}, dir.path()).status, 0);
    // The second name leads to the same inode, so comparing names would miss it. The journal has
    // to be known by its device and inode.
    fs::create_hard_link(dir / "zz.obj", dir / "also.obj");
    std::string before = testing::text_of(dir / "zz.obj");
    RunResult run = testing::run_haldrix(c.args, dir.path(), {testing::THREADS_AT_ONCE});
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(run.status, 0) << what << run.err;
    EXPECT_EQ(run.out.find("ZZ.OBJ"), std::string::npos) << what << run.out;
    EXPECT_EQ(run.out.find("ALSO.OBJ"), std::string::npos) << what << run.out;
    EXPECT_NE(run.out.find("A.OBJ - Converted\n"), std::string::npos) << what << run.out;
    // The journal took the new entry, and nothing else was done to it.
    std::string after = testing::text_of(dir / "zz.obj");
    // The old text must still be the beginning of the new one: a run adds to the end of a journal
    // and does not rewrite what is there.
    EXPECT_EQ(after.substr(0, before.size()), before) << what;
    EXPECT_NE(after.find("/a.obj"), std::string::npos) << what;
  }
}

// Sets up things that can be opened by name but are no journal of their own, and expects each to
// be refused before any file is converted. At the end it shows the one exception, a file without
// bytes.
TEST(JournalTrust, OnlyAnOrdinaryWritableFileIsAJournal) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  // Opening a FIFO can wait until someone opens its other end, so this case also shows that the
  // tool comes back rather than hangs.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  write_journal(dir / "real.journal", "");
  fs::create_symlink(dir / "real.journal", dir / "link.journal");
  fs::create_symlink(dir / "nowhere.journal", dir / "dangling.journal");
  write_journal(dir / "readonly.journal", "");
  fs::permissions(dir / "readonly.journal", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(dir / "folder");
  const std::vector<std::string> refused[] = {
      {"--journal=fifo", "a.obj"},           {"--journal=/dev/null", "a.obj"},
      {"--journal=/dev/stdout", "a.obj"},    {"--journal=link.journal", "a.obj"},
      {"--journal=dangling.journal", "a.obj"}, {"--journal=readonly.journal", "a.obj"},
      {"--journal=folder", "a.obj"},         {"--undo=fifo"},
      {"--undo=/dev/zero"},                  {"--undo=link.journal"},
      {"--journal", "-n", "a.obj"},
  };
  for (const std::vector<std::string>& args : refused) {
    RunResult run = testing::run_haldrix(args, dir.path());
    // A journal to write that is refused makes the command line wrong; one
    // to read that cannot be read is a file that could not be read.
    int status = args[0].starts_with("--undo") ? 1 : 2;
    // An undo case has a single argument, and 1 % 1 = 0 then picks that one again rather than
    // reading past the end of the list.
    EXPECT_EQ(run.status, status) << args[0] << " " << args[1 % args.size()] << run.out << run.err;
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err.find("haldrix: "), std::string::npos) << args[0];
  }
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
  // An open that creates files and follows links would make the missing target of the dangling
  // link.
  EXPECT_FALSE(fs::exists(dir / "nowhere.journal"));
  EXPECT_EQ(testing::text_of(dir / "readonly.journal"), "haldrix-journal 1\n");

  // A file of no bytes is an empty journal, for a run and for an undo.
  write_file(dir / "empty", {});
  RunResult run = testing::run_haldrix({"-q", "--undo=empty"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  run = testing::run_haldrix({"-q", "--journal=empty", "a.obj"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // A journal that started empty gets the version 2 line, and the entry follows directly on the
  // next one.
  EXPECT_EQ(testing::text_of(dir / "empty").rfind("haldrix-journal 2\nupgrade path=", 0), 0u);
}

// A first run dies while writing its entry and a second one adds to the same journal. The undo
// must pass over the torn line with a note, take back the second run's file and end with status 0,
// unlike a damaged line, which gives 1.
TEST(JournalTrust, AnEntryCutShortBeforeALaterRunIsANoteNotDamage) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  write_file(dir / "b.obj", PRE_L);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "a.obj"}, dir.path()).status, 0);
  // The entry's line end stands just before "batch", so cutting 40 characters ahead of it ends the
  // text inside the entry, and takes the batch line away with it.
  std::string journal = testing::text_of(dir / "j");
  // The run was killed inside its entry: the file never got its header.
  std::ofstream(dir / "j", std::ios::binary | std::ios::trunc) << journal.substr(0, journal.find("\nbatch ") - 40);
  // An entry is on the disk before its header is written, so a run stopped inside the entry leaves
  // the file with its old bytes.
  write_file(dir / "a.obj", PRE_L);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "b.obj"}, dir.path()).status, 0);
  RunResult run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
  EXPECT_EQ(run.out, testing::upper((dir / "b.obj").string()) + " - Restored\n");
  EXPECT_NE(run.err.find("cut short"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
  EXPECT_EQ(run.status, 0);
}

// Two runs append to one journal at the same time, and the undo is the judge: entries mixed into
// one another would show up on its standard error or as fewer than 300 files restored.
TEST(JournalTrust, RunsSharingAJournalWithLongEntriesNeverInterleave) {
  TempDir dir;
  // Paths of over 4 KiB once escaped, in two trees converted at the same time.
  std::string deep;
  // Each folder name is 60 + 2 + 60 = 122 bytes, well inside the 255 that Linux file systems
  // commonly allow for a name.
  for (int level = 0; level < 8; ++level) deep += std::string(60, 'e') + "\xc3\xa9" + std::string(60, 'e') + "/";
  for (const char* tree : {"one", "two"}) {
    for (int i = 0; i < 150; ++i) write_file(dir / tree / deep / ("f" + std::to_string(i) + ".obj"), PRE_L);
  }
  std::vector<std::thread> runs;
  // Sized before the threads start, so each one assigns to its own element and the vector never
  // grows under them.
  std::vector<RunResult> results(2);
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest can go
    // by reference, since the threads are joined before these variables end. Each run gets a tree
    // of its own, so the journal is what they share.
    runs.emplace_back([&, i] {
      results[i] = testing::run_haldrix({"-q", "--journal=shared", (i ? "two/" : "one/") + deep + "*.obj"}, dir.path());
    });
  }
  for (std::thread& run : runs) run.join();
  for (const RunResult& result : results) ASSERT_EQ(result.status, 0) << result.err;
  RunResult undo = testing::run_haldrix({"--summary", "-q", "--undo=shared"}, dir.path());
  EXPECT_EQ(undo.err, "");
  // Takes the last line. The output ends with a line end at size - 1, so the search starts one
  // before it and finds the end of the line above. With a single line rfind returns npos, and npos
  // + 1 is 0, the start of the text.
  std::string summary = undo.out.substr(undo.out.rfind('\n', undo.out.size() - 2) + 1);
  EXPECT_EQ(summary, "300 files: 300 restored\n");
  EXPECT_EQ(undo.status, 0);
}

// Reads the order of the system calls from an strace log. Journal entries go out through write and
// headers through pwrite64, which is how the log tells them apart; one thread keeps the order
// simple, and the test with many files covers eight.
TEST(JournalTrust, EntriesReachTheDiskBeforeAnyHeader) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  for (int i = 0; i < 3; ++i) write_file(dir / ("f" + std::to_string(i) + ".obj"), PRE_L);
  fs::path log = dir / "calls";
  // Leak detection is switched off because LeakSanitizer does not work in a process that is being
  // traced.
  RunResult run = testing::run_command({"strace", "-f", "-qq", "-o", log.string(), "-e",
                                        "trace=write,pwrite64,fsync,fdatasync", testing::haldrix_binary(), "-j1",
                                        "--journal=" + (dir / "j").string(), "*.obj"},
                                       dir.path(), {}, {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string calls = testing::text_of(log);
  std::size_t entries = calls.find("upgrade path=");
  std::size_t first_header = calls.find("pwrite64(");
  // Searched from the entries onward, so that a flush made earlier, while the journal was being
  // opened, does not count.
  std::size_t flush = calls.find("fdatasync(", entries);
  // These must hold before the comparisons below: npos is the largest value, so with no header in
  // the log at all "entries before header" would pass for nothing.
  ASSERT_NE(entries, std::string::npos) << calls;
  ASSERT_NE(first_header, std::string::npos) << calls;
  ASSERT_NE(flush, std::string::npos) << calls;
  EXPECT_LT(entries, first_header) << calls;
  EXPECT_LT(flush, first_header) << calls;
  // The three entries in one write and one flush for the batch; the new journal's folder flushed once.
  EXPECT_EQ(calls.find("upgrade path=", calls.find('\n', entries)), std::string::npos) << calls;
  EXPECT_EQ(calls.find("fdatasync(", flush + 1), std::string::npos) << calls;
  // "fdatasync(" does not contain "fsync(", so this finds only the other call, the one for the
  // folder.
  EXPECT_NE(calls.find("fsync("), std::string::npos) << calls;
}

// With both ways to an absolute path closed, the run could only write a relative one, and an undo
// refuses such an entry as damaged. The file must therefore stay unconverted, as its upgrade could
// not be taken back.
TEST(JournalTrust, AFileWhosePathCannotBeMadeAbsoluteIsNotConverted) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  // The system tells no path for the open file (no /proc), and the current folder cannot be read.
  RunResult run = testing::run_command({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=getcwd:error=EACCES",
                                        testing::haldrix_binary(), "-q", "--journal=" + (dir / "j").string(), "a.obj"},
                                       dir.path(), {},
                                       {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                                        std::string("LD_PRELOAD=") + OPEN_HOOK_LIBRARY,
                                        "HALDRIX_TEST_HOOK_ACTION=no_proc_fd"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("A.OBJ - Not converted: its absolute path"), std::string::npos) << run.out;
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
}

// A file is converted through a link, and the undo, which refuses links, must still find it. That
// works only if the journal holds the resolved path of the file and not the name that the run was
// given.
TEST(JournalTrust, AnUpgradeThroughALinkIsTakenBack) {
  struct Case {
    const char* what;
    std::string named;  // as the run names it
    fs::path real;      // the file converted, relative to the folder
    const char* hook;   // a test hook's action, or nullptr
  };
  const Case cases[] = {
      {"a link beside the file", "link.obj", "real.obj", nullptr},
      {"a relative link to another folder", "scr/l.obj", "real/r.obj", nullptr},
      {"a file in a folder reached through a link", "dirlink/a.obj", "real/a.obj", nullptr},
      {"a link, where the system tells no path for an open file", "link.obj", "real.obj", "no_proc_fd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / c.real, PRE_L);
    testing::set_old_stamp(dir / c.real);
    // Taken after the old stamp is set, so the undo is measured against that stamp and not against
    // the moment the test wrote the file.
    Snapshot before = snapshot(dir / c.real);
    fs::create_directories(dir / "scr");
    // All three links are made for each case, and those the case does not use may lead nowhere. A
    // relative target counts from the link's own folder, hence the "../" in the one below scr.
    fs::create_symlink("real.obj", dir / "link.obj");
    fs::create_symlink("../real/r.obj", dir / "scr/l.obj");
    fs::create_directory_symlink("real", dir / "dirlink");
    std::vector<std::string> args{"-q", "--journal=" + (dir / "j").string(), c.named};
    RunResult run = c.hook ? testing::run_with_open_hook(args, dir.path(), "", c.hook)
                           : testing::run_haldrix(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(testing::read_file(dir / c.real), DONE_L);
    // The journal names the file converted, which the undo opens without following a link.
    std::string journal = testing::text_of(dir / "j");
    // Resolves the temporary folder's own path too, which may itself run through a link.
    std::string real = fs::canonical(dir / c.real).string();
    // The space after the path ends the field, so a longer path that begins the same way does not
    // match.
    EXPECT_NE(journal.find("upgrade path=" + real + " "), std::string::npos) << journal;
    run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
    EXPECT_EQ(run.out, testing::upper(real) + " - Restored\n");
    EXPECT_EQ(run.status, 0) << run.err;
    Snapshot after = snapshot(dir / c.real);
    // Only bytes and last-write time are compared: the conversion and the undo both write to the
    // file, so its change time has to differ.
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_TRUE(testing::same_time(after.mtime, before.mtime));
    // The link is still a link, so neither run put a regular file in its place.
    EXPECT_TRUE(fs::is_symlink(dir / "link.obj"));
  }
}

// The header is written but setting the time back fails, so the file keeps the time of the write
// and not the one it had before. The undo must not take that difference alone as a sign that
// someone else changed the file.
TEST(JournalTrust, AFileWhoseStampWasLostIsStillTakenBack) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  // Makes utimensat fail with EPERM for this file, and the run reports the lost stamp with status
  // 1 although the header itself is converted.
  RunResult run = testing::run_haldrix_with_fault(dir / "a.obj", "utimensat", "EPERM", {"-q", "--journal=j", "a.obj"},
                                                  dir.path());
  EXPECT_EQ(run.out, "A.OBJ - Converted, but its last-write time could not be restored\n");
  EXPECT_EQ(run.status, 1);
  run = testing::run_haldrix({"-q", "--undo=j"}, dir.path());
  EXPECT_EQ(run.out, testing::upper((dir / "a.obj").string()) + " - Restored\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE_L);
}

TEST(JournalTrust, CheckAnUndoAndALineLongerThanAnyEntry) {
  TempDir dir;
  write_file(dir / "a.obj", PRE_L);
  ASSERT_EQ(testing::run_haldrix({"--journal=j", "a.obj"}, dir.path()).status, 0);
  RunResult run = testing::run_haldrix({"--check", "-q", "--undo=j"}, dir.path());
  EXPECT_EQ(run.out, testing::upper((dir / "a.obj").string()) + " - Would be restored\n");
  // Status 1 says that there is something to restore; the check itself leaves the converted bytes
  // as they are.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), DONE_L);

  // A line of 20 MB is damaged, and the entry after it still taken back.
  std::string journal = testing::text_of(dir / "j");
  // Starts like an entry but never gets past its path, so it is damaged whatever its length. The
  // length tests that the reader finds the next line after it.
  std::string huge = "upgrade path=/" + std::string(20 * 1000 * 1000, 'x') + "\n";
  std::ofstream(dir / "long", std::ios::binary) << "haldrix-journal 1\n" << huge << journal.substr(journal.find('\n') + 1);
  run = testing::run_haldrix({"-q", "--undo=long"}, dir.path());
  EXPECT_EQ(run.out, testing::upper((dir / "a.obj").string()) + " - Restored\n");
  EXPECT_NE(run.err.find("line 2 of the journal is damaged"), std::string::npos) << run.err;
  // Status 1 although the file was restored, because of the damaged line.
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace haldrix

namespace haldrix {
namespace {

// Walks through the strace log once with three running counts: entries written, entries known to
// be flushed, and headers begun. With eight threads the calls overlap, so the rule is checked at
// each header instead of once for the whole run.
TEST(JournalTrust, ManyFilesInHandStillWriteEveryEntryAheadOfItsHeader) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  for (int i = 0; i < 150; ++i) write_file(dir / ("f" + std::to_string(i) + ".obj"), PRE_L);
  fs::path log = dir / "calls";
  // strace shows only the first 32 bytes of a string by default; the large limit lets all the
  // entries of one write be counted.
  RunResult run = testing::run_command({"strace", "-f", "-qq", "-s", "1000000", "-o", log.string(), "-e",
                                        "trace=write,pwrite64,fdatasync", testing::haldrix_binary(), "-j8", "-q",
                                        "--journal=" + (dir / "j").string(), "*.obj"},
                                       dir.path(), {}, {"ASAN_OPTIONS=detect_leaks=0", testing::THREADS_AT_ONCE});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream calls(log);
  std::size_t written = 0, flushed = 0, headers = 0;
  for (std::string line; std::getline(calls, line);) {
    if (line.find("write(") != std::string::npos && line.find("pwrite64(") == std::string::npos) {
      // Several entries can share one write, so each occurrence is counted. Moving `at` on by one
      // keeps the search from finding the same place again.
      for (std::size_t at = 0; (at = line.find("upgrade path=", at)) != std::string::npos; ++at) ++written;
    } else if (line.find("fdatasync") != std::string::npos && line.find("unfinished") == std::string::npos) {
      flushed = written;  // every entry written before the flush came back is on the disk
    } else if (line.find("pwrite64(") != std::string::npos) {
      ++headers;
      // The third header, say, may begin only once at least three entries are flushed. The counts
      // are compared, not the names of the files.
      EXPECT_LE(headers, flushed) << line;
    }
  }
  // Without these totals the loop would also pass on a log in which it recognised no header at
  // all.
  EXPECT_EQ(headers, 150u);
  EXPECT_EQ(written, 150u);
}

}  // namespace
}  // namespace haldrix

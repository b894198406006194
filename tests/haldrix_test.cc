// The haldrix command, run as a user runs it, on real files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::BANNER;
using testing::Bytes;
using testing::fs::path;
using testing::HeaderFields;
using testing::run_haldrix;
using testing::sample_object_module;
using testing::sample_screen_object;
using testing::TempDir;
using testing::write_file;

// After the signature come version, revision and letter code. A file at version 1 revision 0 is
// due for the upgrade, which sets the revision to 1 and replaces the letter with a number: the
// tests expect 'L' to become 0 and 'T' to become 1.
const HeaderFields PRE_L{SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'};
const HeaderFields PRE_T{SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'};
// Revision 1 marks a file as upgraded already, so a run reports it and leaves it alone. Tests that
// care about names and output rather than conversion use this header.
const HeaderFields DONE{SCREEN_OBJECT_SIGNATURE, 1, 1, 0};
// Version 2 with revision 0 and a letter looks due for an upgrade by its last two fields; the
// version alone must turn it away.
const HeaderFields FUTURE{SCREEN_OBJECT_SIGNATURE, 2, 0, 'L'};

// The upgraded form of a sample Screen Object whose letter code becomes `index`.
Bytes converted(std::uint8_t index) { return sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, index}); }

// The leading newline leaves a blank line between the banner and the usage when the two are
// joined.
const std::string USAGE = "\nUsage:  HALDRIX <drv:><path><filename>\n";

TEST(Haldrix, WithoutArgumentsShowsBannerAndUsage) {
  TempDir dir;
  testing::RunResult run = run_haldrix({}, dir.path());
  EXPECT_EQ(run.out, BANNER + USAGE);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Help is asked for together with a pattern, so the option has to win over the search. An rfind()
// from position 0 that returns 0 means the output starts with that text.
TEST(Haldrix, HelpAndVersion) {
  TempDir dir;
  for (const char* flag : {"-h", "--help"}) {
    testing::RunResult run = run_haldrix({flag, "*.obj"}, dir.path());
    // The usage first, as GNU tools have it: no banner above it.
    EXPECT_EQ(run.out.rfind("Usage: haldrix [OPTION]... PATTERN...\n", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find(BANNER), std::string::npos) << run.out;
    // Linux has no drives: the DOS usage line would only mislead here.
    EXPECT_EQ(run.out.find("<drv:>"), std::string::npos) << run.out;
    // The two spaces after the bare "--" make it match that option's own entry; without them any
    // long option such as "--help" would satisfy the search.
    for (const char* text : {"-n, --dry-run", "-r, --recursive", "--literal", "--exclude=PATTERN", "-h, --help", "-V, --version", "--  ",
                             "Exit status", "standard output could not be written", "symbolic links"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run.status, 0);
  }
  for (const char* flag : {"-V", "--version"}) {
    testing::RunResult run = run_haldrix({flag}, dir.path());
    EXPECT_EQ(run.out, "haldrix 1.0.0\nCopyright (c) 2026 the haldrix authors\nLicense MIT\n");
    EXPECT_EQ(run.status, 0);
  }
}

// The whole command line is checked before any work starts. In two of the cases a pattern that
// matches a.obj comes ahead of the bad option, so a tool that acted on arguments as it read them
// would already have converted the file.
TEST(Haldrix, UnknownOptionOpensNoFile) {
  TempDir dir;
  write_file(dir / "a.obj", sample_screen_object(PRE_L));
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the whole argument, as typed
  };
  // The message must quote the argument whole: "-nx" is not split into a good 'n' and a bad 'x',
  // and "-dash.obj" is read as an option even after a file name, which is why the message also has
  // to mention '--'.
  const Case cases[] = {{{"-x", "*.obj"}, "'-x'"},
                        {{"*.obj", "--frobnicate"}, "'--frobnicate'"},
                        {{"-nx", "*.obj"}, "'-nx'"},
                        {{"a.obj", "-dash.obj"}, "'-dash.obj'"}};
  for (const Case& c : cases) {
    testing::RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("unknown option " + c.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("'--'"), std::string::npos) << run.err;  // how to name a file that begins with '-'
    // One newline in all means the complaint is a single line, without the full help after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(testing::read_file(dir / "a.obj"), sample_screen_object(PRE_L));
}

// Lays out one file for each outcome, runs the tool over them, then compares content and both time
// stamps with what was recorded beforehand. A second run over some of the files shows that a
// conversion is recognised and not repeated.
TEST(Haldrix, ReportsEveryOutcomeAndRewritesOnlyPre102Headers) {
  TempDir dir;
  const Bytes whole = sample_screen_object(PRE_L);
  struct File {
    const char* name;
    Bytes before;
    // Empty means the file must stay as it was. The check below falls back to `before` in that
    // case, which also holds for empty.obj, whose content is empty both before and after.
    Bytes after;
  };
  // The entries stand in the order of their upper-cased names, the order in which the report lines
  // are expected.
  const File files[] = {
      {"damaged.obj", Bytes(whole.begin(), whole.begin() + 70), {}},
      {"done.obj", sample_screen_object(DONE), {}},
      {"empty.obj", {}, {}},
      {"future.obj", sample_screen_object(FUTURE), {}},
      {"main.obj", sample_object_module(), {}},
      {"menu.obj", sample_screen_object(PRE_L), converted(0)},
      {"notes.obj", testing::ObjectBuilder().text("A text\n").bytes(), {}},
      {"table.obj", sample_screen_object(PRE_T), converted(1)},
  };
  for (const File& f : files) {
    write_file(dir / "scr" / f.name, f.before);
    testing::set_old_stamp(dir / "scr" / f.name);
  }
  struct stat before_run[std::size(files)];
  // Recorded once all the files are written and their stamps set, because both of those steps
  // change st_ctim.
  for (std::size_t i = 0; i < std::size(files); ++i) before_run[i] = testing::stat_of(dir / "scr" / files[i].name);

  testing::RunResult run = run_haldrix({"scr/*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "SCR/DAMAGED.OBJ - Damaged Screen Object\n"
                         "SCR/DONE.OBJ - Has already been converted\n"
                         "SCR/EMPTY.OBJ - is not a QUORVEL Screen Object\n"
                         "SCR/FUTURE.OBJ - Incorrect Screen Version\n"
                         "SCR/MAIN.OBJ - is not a QUORVEL Screen Object\n"
                         "SCR/MENU.OBJ - Converted\n"
                         "SCR/NOTES.OBJ - Unknown record type 41 at 00000000\n"
                         "SCR/TABLE.OBJ - Converted\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);  // the damaged file

  for (std::size_t i = 0; i < std::size(files); ++i) {
    const File& f = files[i];
    path file = dir / "scr" / f.name;
    EXPECT_EQ(testing::read_file(file), f.after.empty() ? f.before : f.after) << f.name;
    struct stat now = testing::stat_of(file);
    // Holds for converted files too: they were given an old stamp, so a write that did not put the
    // time back would show here.
    EXPECT_TRUE(testing::same_time(now.st_mtim, before_run[i].st_mtim)) << f.name;
    if (f.after.empty()) {
      // Not written, so not touched at all: not even its stamp was set.
      EXPECT_TRUE(testing::same_time(now.st_ctim, before_run[i].st_ctim)) << f.name;
    }
  }

  // Run again: everything that was converted says so now.
  run = run_haldrix({"scr/m*.obj", "scr/t*"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "SCR/MAIN.OBJ - is not a QUORVEL Screen Object\n"
                         "SCR/MENU.OBJ - Has already been converted\n"
                         "SCR/TABLE.OBJ - Has already been converted\n");
  // MAIN.OBJ is not a Screen Object, yet the status stays 0: finding a foreign file under a
  // pattern is not a failure.
  EXPECT_EQ(run.status, 0);
}

// Every file is converted already, so the cases can share one folder: no run changes what the next
// one sees. The names mix upper and lower case, so an order by raw bytes would differ from the
// expected order by printed name; README, for one, would come before help.OBJ.
TEST(Haldrix, PathsAndMatching) {
  TempDir dir;
  for (const char* name : {"Main.obj", "help.OBJ", "util.obj", "notes.txt", "README", "make.obj.bak", "a[1].obj",
                           "c:\\x.obj"}) {
    write_file(dir / "scr" / name, sample_screen_object(DONE));
  }
  struct Case {
    std::vector<std::string> args;
    const char* cwd;
    std::string lines;
  };
  // As in DOS, "*.*" and "readme.*" also match README, which has no dot, while "*.OBJ" does not
  // match make.obj.bak. Brackets are plain characters, so a[1].obj names itself. A file matched by
  // two arguments is reported once for each.
  const Case cases[] = {
      // In the order of the names as printed, upper-cased.
      {{"*.OBJ"}, "scr", "A[1].OBJ -\nC:\\X.OBJ -\nHELP.OBJ -\nMAIN.OBJ -\nUTIL.OBJ -\n"},
      {{"scr/*.obj"}, "", "SCR/A[1].OBJ -\nSCR/C:\\X.OBJ -\nSCR/HELP.OBJ -\nSCR/MAIN.OBJ -\nSCR/UTIL.OBJ -\n"},
      // No drive letters and no backslash separators here: both are parts of a name.
      {{"c:\\*.obj", "C:\\X.OBJ"}, "scr", "C:\\X.OBJ -\nC:\\X.OBJ -\n"},
      {{"./scr/?ain.*"}, "", "./SCR/MAIN.OBJ -\n"},
      {{"*.*"}, "scr", "A[1].OBJ -\nC:\\X.OBJ -\nHELP.OBJ -\nMAIN.OBJ -\nMAKE.OBJ.BAK -\nNOTES.TXT -\nREADME -\nUTIL.OBJ -\n"},
      {{"readme.*"}, "scr", "README -\n"},
      {{"*"}, "scr", "A[1].OBJ -\nC:\\X.OBJ -\nHELP.OBJ -\nMAIN.OBJ -\nMAKE.OBJ.BAK -\nNOTES.TXT -\nREADME -\nUTIL.OBJ -\n"},
      // Typed names, as a shell hands over its own expansion: in the order given.
      {{"util.obj", "Main.obj"}, "scr", "UTIL.OBJ -\nMAIN.OBJ -\n"},
      {{"a[1].obj", "MAIN.OBJ"}, "scr", "A[1].OBJ -\nMAIN.OBJ -\n"},
      // A pattern that matches nothing is no failure.
      {{"x*.obj"}, "scr", ""},
  };
  for (const Case& c : cases) {
    testing::RunResult run = run_haldrix(c.args, dir / c.cwd);
    // Keep only each line's path and dash: every file here is converted already.
    std::string lines;
    // The banner ends in a blank line, so the report begins just after the first pair of newlines.
    // When nothing matched the body is empty, the loop below does not run and `lines` stays empty.
    std::size_t start = run.out.find("\n\n");
    ASSERT_NE(start, std::string::npos) << run.out;
    std::string body = run.out.substr(start + 2);
    for (std::size_t at = 0; at < body.size();) {
      std::size_t end = body.find('\n', at);
      std::string line = body.substr(at, end - at);
      // The message with its dash is 28 characters long. Cutting 27 from the end then keeps the
      // dash, so "README - Has already been converted" becomes "README -", the form used in the
      // table.
      EXPECT_EQ(line.substr(line.size() - 28), "- Has already been converted") << line;
      lines += line.substr(0, line.size() - 27) + "\n";
      at = end + 1;
    }
    EXPECT_EQ(lines, c.lines) << c.args[0];
    EXPECT_EQ(run.status, 0) << c.args[0];
  }
}

// The same text "-n" is an option in the first run, although it follows a pattern, and the start
// of a file name in the second, after "--". The second run can still convert -n.obj because the
// first was a dry run.
TEST(Haldrix, OptionsEndAtDoubleDashAndMayFollowPatterns) {
  TempDir dir;
  write_file(dir / "-n.obj", sample_screen_object(PRE_L));
  write_file(dir / "b.obj", sample_screen_object(PRE_L));

  testing::RunResult run = run_haldrix({"*.obj", "-n"}, dir.path());
  // '-' sorts before 'B', so the file with the dash comes first.
  EXPECT_EQ(run.out, BANNER + "-N.OBJ - Would be converted\nB.OBJ - Would be converted\n");
  EXPECT_EQ(run.status, 0);

  run = run_haldrix({"--", "-n.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "-N.OBJ - Converted\n");
  EXPECT_EQ(testing::read_file(dir / "-n.obj"), converted(0));
  EXPECT_EQ(testing::read_file(dir / "b.obj"), sample_screen_object(PRE_L));
}

TEST(Haldrix, DryRunWritesNothingAndRefusesWhatTheRunRefuses) {
  TempDir dir;
  write_file(dir / "a.obj", sample_screen_object(PRE_T));
  write_file(dir / "b.obj", sample_screen_object(DONE));
  write_file(dir / "c.obj", sample_screen_object(PRE_L));
  // Without any write bit the file counts as read-only, for root as well.
  testing::fs::permissions(dir / "c.obj", testing::fs::perms::owner_read | testing::fs::perms::group_read);
  struct stat a = testing::stat_of(dir / "a.obj");

  for (const char* flag : {"-n", "--dry-run"}) {
    testing::RunResult run = run_haldrix({flag, "*.obj"}, dir.path());
    // The read-only file is refused as the real run refuses it.
    EXPECT_EQ(run.out, BANNER +
                           "A.OBJ - Would be converted\n"
                           "B.OBJ - Has already been converted\n"
                           "C.OBJ - Error opening Screen Object\n");
    // A dry run returns the failure the real run would: c.obj alone makes the status 1, since
    // neither a pending upgrade nor a finished one does.
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_EQ(testing::read_file(dir / "a.obj"), sample_screen_object(PRE_T));
  // A program can set the last-write time back, but doing so moves st_ctim. An equal st_ctim
  // therefore shows that the file was neither written nor restamped.
  EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "a.obj").st_ctim, a.st_ctim));
}

// The file has a write bit, but for its owner, so the refusal has to come from the user's rights
// and not from the mode alone. Both a dry run and a real run must give it.
TEST(Haldrix, DryRunRefusesAFileTheUserMayNotWrite) {
  // Root may write every file whose mode has a write bit, so the run is made as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run haldrix as another user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  // An emulator opens the binary by its path as that user, who must be able to reach it.
  if (!testing::emulator().empty() &&
      std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups test -r '" + std::string(HALDRIX_BINARY) + "'")
                      .c_str()) != 0) {
    GTEST_SKIP() << "the emulator " << testing::emulator() << " cannot read " << HALDRIX_BINARY
                 << " as another user (a folder on its path is closed to them)";
  }
  TempDir dir;
  write_file(dir / "theirs.obj", sample_screen_object(PRE_L));
  // The other user needs to get into the folder; otherwise the run would fail on the folder and
  // say nothing about the file's own permissions.
  testing::fs::permissions(dir.path(), testing::fs::perms::all);
  for (const char* mode : {"-n", "--"}) {
    // Clearing the groups matters: the process would otherwise keep root's supplementary groups,
    // which might grant the access being tested. "--" as the mode changes nothing and stands for a
    // real run.
    testing::RunResult run = testing::run_command(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HALDRIX_BINARY, mode, "theirs.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "THEIRS.OBJ - Error opening Screen Object\n") << mode;
    EXPECT_EQ(run.status, 1) << mode;
  }
  EXPECT_EQ(testing::read_file(dir / "theirs.obj"), sample_screen_object(PRE_L));
}

TEST(Haldrix, ReadOnlyFilesAreNeverOpenedForUpdate) {
  // Also when run as root, for whom the open itself would succeed.
  TempDir dir;
  write_file(dir / "locked.obj", sample_screen_object(PRE_L));
  write_file(dir / "open.obj", sample_screen_object(PRE_L));
  testing::fs::permissions(dir / "locked.obj", testing::fs::perms::owner_read | testing::fs::perms::others_read);
  struct stat before = testing::stat_of(dir / "locked.obj");

  testing::RunResult run = run_haldrix({"*.obj"}, dir.path());
  // The refusal of one file does not stop the run: open.obj comes later and is still converted,
  // while the status remembers the failure.
  EXPECT_EQ(run.out, BANNER + "LOCKED.OBJ - Error opening Screen Object\nOPEN.OBJ - Converted\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "locked.obj"), sample_screen_object(PRE_L));
  EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "locked.obj").st_ctim, before.st_ctim));
  EXPECT_EQ(testing::read_file(dir / "open.obj"), converted(0));
}

TEST(Haldrix, KeepsTheLastWriteTimeToTheNanosecond) {
  TempDir dir;
  write_file(dir / "a.obj", sample_screen_object(PRE_L));
  testing::set_old_stamp(dir / "a.obj", 987654321);
  struct stat before = testing::stat_of(dir / "a.obj");
  testing::RunResult run = run_haldrix({"a.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\n");
  struct stat after = testing::stat_of(dir / "a.obj");
  EXPECT_TRUE(testing::same_time(after.st_mtim, before.st_mtim))
      << after.st_mtim.tv_sec << "." << after.st_mtim.tv_nsec;
  // Checked against the literal as well, since comparing before with after would also pass if the
  // digits had been lost when the stamp was set. A time put back in microseconds would end in
  // 987654000.
  EXPECT_EQ(after.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(after.st_size, before.st_size);
}

// Last-write times a 32-bit time_t cannot hold, as a 32-bit system built
// without 64-bit time would meet them: the upgrade keeps each, its journal
// records it, and the undo finds it unchanged and keeps it too.
TEST(Haldrix, KeepsLastWriteTimesBefore1970AndPast2038ThroughAnUpgradeAndItsUndo) {
  // The nanoseconds always count forward from the second, so {-1, 999999999} lies one nanosecond
  // before 1970. 2147483648 is 2^31, the first value a signed 32-bit count cannot hold; 4102444800
  // still fits an unsigned one, and 5000000000 fits neither.
  const struct timespec stamps[] = {
      {-1000000000, 5},         // 1938
      {-1, 999999999},          // the last nanosecond of 1969
      {2147483648, 1},          // 2038-01-19, a second past 31 bits
      {4102444800, 123456789},  // 2100-01-01
      {5000000000, 987654321},  // 2128, past 32 bits
  };
  for (const struct timespec& stamp : stamps) {
    TempDir dir;
    write_file(dir / "a.obj", sample_screen_object(PRE_L));
    // utimensat() takes the access time first and the last-write time second; both get the same
    // stamp.
    const struct timespec times[2] = {stamp, stamp};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.obj").c_str(), times, 0), 0) << stamp.tv_sec;
    // Read back because a file system may store a different time from the one it was given, and
    // then later comparisons would blame the tool.
    struct timespec set = testing::stat_of(dir / "a.obj").st_mtim;
    // A file system that cannot hold the time (ext4 and tmpfs can) proves nothing.
    if (!testing::same_time(set, stamp)) GTEST_SKIP() << "this file system cannot hold the time " << stamp.tv_sec;

    testing::RunResult run = run_haldrix({"--journal=j", "a.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\n") << stamp.tv_sec << run.err;
    EXPECT_EQ(testing::read_file(dir / "a.obj"), converted(0)) << stamp.tv_sec;
    struct timespec after = testing::stat_of(dir / "a.obj").st_mtim;
    EXPECT_TRUE(testing::same_time(after, stamp)) << stamp.tv_sec << ": " << after.tv_sec << "." << after.tv_nsec;

    // The undo reads the journal the run above left in the same folder. It has to recognise the
    // file by the recorded time, so a time that was cut short in the journal would show as a
    // failure here.
    run = run_haldrix({"-q", "--undo=j"}, dir.path());
    EXPECT_EQ(run.status, 0) << stamp.tv_sec << run.out << run.err;
    EXPECT_EQ(testing::read_file(dir / "a.obj"), sample_screen_object(PRE_L)) << stamp.tv_sec;
    after = testing::stat_of(dir / "a.obj").st_mtim;
    EXPECT_TRUE(testing::same_time(after, stamp)) << stamp.tv_sec << ": " << after.tv_sec << "." << after.tv_nsec;
  }
}

// A pattern passes silently over what it cannot use: hidden names, folders, pipes, sockets and
// links that lead to a folder or nowhere. A link to an ordinary file is followed. None of the
// skipped entries affects the status.
TEST(Haldrix, MatchesOrdinaryFilesOnly) {
  TempDir dir;
  write_file(dir / "real.obj", sample_screen_object(PRE_L));
  write_file(dir / ".hidden.obj", sample_screen_object(PRE_L));
  // The name does not match "*.obj", so if this file is converted the run must have reached it
  // through link.obj.
  write_file(dir / "target.dat", sample_screen_object(PRE_L));
  testing::fs::create_directory(dir / "folder.obj");
  ASSERT_EQ(::mkfifo((dir / "pipe.obj").c_str(), 0666), 0);
  testing::fs::create_symlink("target.dat", dir / "link.obj");
  testing::fs::create_symlink("nowhere.dat", dir / "dangling.obj");
  testing::fs::create_symlink("folder.obj", dir / "dirlink.obj");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir / "sock.obj").string();
  // The path has to fit with room for a closing zero, which the zeroed structure supplies. A very
  // long temporary folder name fails here and not in bind().
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  testing::RunResult run = run_haldrix({"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "LINK.OBJ - Converted\nREAL.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "target.dat"), converted(0));
  EXPECT_EQ(testing::read_file(dir / ".hidden.obj"), sample_screen_object(PRE_L));

  ::close(sock);
}

// A name typed in full is a request for one file, so what a pattern would skip silently is an
// error here: a line on standard error with the name as typed, and status 1.
TEST(Haldrix, ATypedNameThatNamesNoFileIsAFailure) {
  TempDir dir;
  write_file(dir / "file.obj", sample_screen_object(PRE_L));
  write_file(dir / ".hidden.obj", sample_screen_object(PRE_L));
  write_file(dir / "target.dat", sample_screen_object(PRE_L));
  testing::fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe.obj").c_str(), 0666), 0);
  testing::fs::create_symlink("nowhere.dat", dir / "dangling.obj");
  testing::fs::create_symlink("folder", dir / "dirlink.obj");
  // This device never runs out of bytes, so a tool that opened it and read to the end would not
  // come back.
  testing::fs::create_symlink("/dev/zero", dir / "zero.obj");
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::string directory = "is a directory; to upgrade the files in it, give a pattern such as ";
  const std::string below = " (with -r for the folders below)";
  const Case cases[] = {
      {"mian.obj", "no such file"},
      {"dangling.obj", "no such file"},
      {"file.obj/x.obj", "no such file"},
      {"", "no such file"},
      {"folder", directory + "'folder/*.obj'" + below},
      {"folder/", directory + "'folder/*.obj'" + below},
      {"dirlink.obj", directory + "'dirlink.obj/*.obj'" + below},
      {"pipe.obj", "not an ordinary file"},
      {"zero.obj", "not an ordinary file"},
      {"/dev/null", "not an ordinary file"},
      {".hidden.obj", "hidden file"},
  };
  for (const char* mode : {"--", "-n"}) {
    for (const Case& c : cases) {
      testing::RunResult run = run_haldrix({mode, c.name}, dir.path());
      EXPECT_EQ(run.out, BANNER) << c.name;
      EXPECT_EQ(run.err, "haldrix: '" + c.name + "': " + c.reason + "\n") << c.name;
      EXPECT_EQ(run.status, 1) << c.name;
    }
  }
  // The others are handled all the same.
  testing::RunResult run = run_haldrix({"mian.obj", "file.obj", "pipe.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "FILE.OBJ - Converted\n");
  EXPECT_EQ(run.err, "haldrix: 'mian.obj': no such file\nhaldrix: 'pipe.obj': not an ordinary file\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / ".hidden.obj"), sample_screen_object(PRE_L));
}

TEST(Haldrix, ANamedFifoIsNeverOpened) {
  // A writer waits in open() on the FIFO until somebody opens it to read;
  // opening it in any mode would let the writer go on.
  TempDir dir;
  path fifo = dir / "ff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // The child blocks in open() and acts as the detector: it can end by itself only if some process
  // opens the FIFO for reading. It leaves through _exit() so that it does not run the test
  // program's own cleanup a second time.
  pid_t writer = ::fork();
  if (writer == 0) {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  for (const char* mode : {"--", "-n"}) {
    testing::RunResult run = run_haldrix({mode, "ff"}, dir.path());
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(run.err, "haldrix: 'ff': not an ordinary file\n");
    EXPECT_EQ(run.status, 1);
  }
  ::usleep(100 * 1000);
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child is still running and its process id once it
  // has ended. The pause before gives a released writer time to exit, so that 0 means it is still
  // blocked.
  EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer was let through";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, &status, 0);
}

TEST(Haldrix, ATypedNameNamesOneFile) {
  // The file of that name, or else the first of its case variants in report order.
  TempDir dir;
  for (const char* name : {"cASE.obj", "Case.obj", "CASE.obj", "exact.obj", "EXACT.obj"}) {
    write_file(dir / name, sample_screen_object(PRE_L));
  }
  testing::RunResult run = run_haldrix({"case.obj", "exact.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "CASE.OBJ - Converted\nEXACT.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"CASE.obj", "exact.obj"}) EXPECT_EQ(testing::read_file(dir / name), converted(0)) << name;
  for (const char* name : {"cASE.obj", "Case.obj", "EXACT.obj"}) {
    EXPECT_EQ(testing::read_file(dir / name), sample_screen_object(PRE_L)) << name;
  }
}

// A missing folder is reported on standard output among the results, once for each argument,
// whether that is a pattern or a full name. The line names the folder and leaves out the file
// part.
TEST(Haldrix, MissingDirectoryIsReported) {
  TempDir dir;
  testing::RunResult run = run_haldrix({"nope/*.obj", "nope/a.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "NOPE/ - Directory not found\nNOPE/ - Directory not found\n");
  EXPECT_EQ(run.status, 1);
}

// Writes to /dev/full fail as on a full disk. The file is converted already and a run without
// arguments normally ends with 0, so status 1 can come only from the lost output in both runs.
TEST(Haldrix, UnwritableStandardOutputIsAnError) {
  TempDir dir;
  write_file(dir / "a.obj", sample_screen_object(DONE));
  testing::RunResult run = testing::run_command({HALDRIX_BINARY, "*.obj"}, dir.path(), "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
  run = testing::run_command({HALDRIX_BINARY}, dir.path(), "/dev/full");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace haldrix

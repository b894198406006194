// haldrix when the system fails it or the files around it are hostile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

const testing::HeaderFields PRE{SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'};
const Bytes ORIGINAL = sample_screen_object(PRE);
const Bytes& CONVERTED = testing::DONE_T;

// Three pre-1.02 files with old stamps; the middle one is the victim.
void make_three(const TempDir& dir) {
  for (const char* name : {"a.obj", "b.obj", "c.obj"}) {
    write_file(dir / name, ORIGINAL);
    testing::set_old_stamp(dir / name);
  }
}

void expect_neighbours_converted(const TempDir& dir) {
  for (const char* name : {"a.obj", "c.obj"}) {
    EXPECT_EQ(testing::read_file(dir / name), CONVERTED) << name;
    // The nanosecond part is compared because a restore through an interface with coarser times
    // would lose it: cut to microseconds, 123456789 would come back as 123456000.
    EXPECT_EQ(testing::stat_of(dir / name).st_mtim.tv_nsec, 123456789) << name;
  }
}

TEST(Faults, FailedSystemCallsAreReportedOnTheirFileOnly) {
  SKIP_UNLESS_STRACE_TRACES();
  struct Case {
    const char* syscall;
    const char* error;
    const char* message;
    bool converted;  // the file holds the new header all the same
  };
  const Case cases[] = {
      {"pread64", "EIO", "- Error reading Screen Object", false},
      // Whichever call reads the status of the file: the C library makes
      // fstat a newfstatat on amd64 and s390x, a statx on i386 and armhf.
      {"%%stat", "EIO", "- Error opening Screen Object", false},
      {"pwrite64", "ENOSPC", "- Error writing Screen Object", false},
      {"pwrite64", "EIO", "- Error writing Screen Object", false},
      {"utimensat", "EIO", "- Converted, but its last-write time could not be restored", true},
      {"close", "EIO", "- Error writing Screen Object", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_three(dir);
    RunResult run = testing::run_haldrix_with_fault(dir / "b.obj", c.syscall, c.error, {"*.obj"}, dir.path());
    std::string what = std::string(c.syscall) + " " + c.error;
    EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ " + c.message + "\nC.OBJ - Converted\n") << what;
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_EQ(testing::read_file(dir / "b.obj"), c.converted ? CONVERTED : ORIGINAL) << what;
    EXPECT_EQ(testing::stat_of(dir / "b.obj").st_size, static_cast<off_t>(ORIGINAL.size())) << what;
    expect_neighbours_converted(dir);
  }
}

// An update takes the file's lock as it opens it and looks at the file
// once, under the lock, before it reads: one status call, not one at the
// open and another under the lock. At one job and at several.
TEST(Faults, AFileToUpgradeIsLockedThenToldOnceBeforeItIsRead) {
  SKIP_UNLESS_STRACE_TRACES();
  // Under an emulator strace sees the calls the emulator makes for the binary, not the binary's own.
  if (!testing::emulator().empty()) GTEST_SKIP() << "the calls are the emulator " << testing::emulator() << "'s";
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    make_three(dir);
    // A file of calls for each thread, so that no call is cut in two by another thread's.
    fs::path traced = dir / "traced";
    fs::create_directories(traced);
    RunResult run = testing::run_command({"strace", "-ff", "-qq", "-o", (traced / "calls").string(), "-e",
                                          "trace=openat,fcntl,?fcntl64,pread64,?newfstatat,?fstat,?fstat64,?statx",
                                          testing::haldrix_binary(), jobs, "*.obj"},
                                         dir.path(), {}, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(run.status, 0) << run.err;
    expect_neighbours_converted(dir);
    EXPECT_EQ(testing::read_file(dir / "b.obj"), CONVERTED);
    // The calls the thread that opened b.obj made on its descriptor, from the open to its first read.
    std::vector<std::string> calls;
    std::string all;
    for (const auto& entry : fs::directory_iterator(traced)) {
      std::string text = testing::text_of(entry.path());
      all += text;
      std::string descriptor;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        std::size_t open = line.find('(');
        if (open == std::string::npos || line.find(" = ") == std::string::npos) continue;
        std::string call = line.substr(0, open);
        if (descriptor.empty()) {
          if (call != "openat" || line.find("\"b.obj\"") == std::string::npos) continue;
          descriptor = line.substr(line.rfind(" = ") + 3);
          calls.push_back(call);
          continue;
        }
        if (line.compare(open + 1, descriptor.size() + 1, descriptor + ",") != 0) continue;
        calls.push_back(call.find("stat") != std::string::npos ? "stat" : call == "fcntl64" ? "fcntl" : call);
        if (call == "pread64") break;
      }
      if (!descriptor.empty()) break;
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"openat", "fcntl", "stat", "pread64"})) << all;
  }
}

TEST(Faults, FailedReadOfAFileThatNeedsNoUpgrade) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "done.obj", CONVERTED);
  RunResult run = testing::run_haldrix_with_fault(dir / "done.obj", "pread64", "EIO", {"-n", "done.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "DONE.OBJ - Error reading Screen Object\n");
  EXPECT_EQ(run.status, 1);
}

// The pre-1.02 header of ORIGINAL rewritten, but its old checksum byte left:
// what a write cut short after 100 of its 101 bytes leaves.
Bytes half_written() {
  Bytes mix = CONVERTED;
  // HEADER_SIZE is 100, so the checksum byte is at 20 + 3 + 100 = 123, the last of the 101 bytes
  // rewritten. Putting back this one old byte gives the mix without repeating the layout of the
  // fields.
  std::size_t checksum_at = 20 + 3 + HEADER_SIZE;  // after the comment record and the length field
  mix[checksum_at] = ORIGINAL[checksum_at];
  EXPECT_NE(mix, ORIGINAL);
  return mix;
}

TEST(Faults, AWriteCutShortPutsTheOldBytesBack) {
  struct Case {
    const char* action;
    std::string message;
    Bytes left;
  };
  const Case cases[] = {
      // The rest of the write fails, putting the old bytes back works.
      {"cut_write_once", "- Error writing Screen Object", ORIGINAL},
      // Every later write fails too: the file holds a mix, and says so.
      {"cut_write", "- Error writing Screen Object; its header may be half-written", half_written()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_three(dir);
    RunResult run = testing::run_with_open_hook({"*.obj"}, dir.path(), "b.obj", c.action);
    EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ " + c.message + "\nC.OBJ - Converted\n") << c.action;
    EXPECT_EQ(run.status, 1) << c.action;
    EXPECT_EQ(testing::read_file(dir / "b.obj"), c.left) << c.action;
    // The write moved the last-write time; it is set back all the same.
    EXPECT_EQ(testing::stat_of(dir / "b.obj").st_mtim.tv_sec, 946684800) << c.action;
    EXPECT_EQ(testing::stat_of(dir / "b.obj").st_mtim.tv_nsec, 123456789) << c.action;
    expect_neighbours_converted(dir);
  }
}

TEST(Faults, ShortReadsAndWritesAreCarriedOn) {
  TempDir dir;
  make_three(dir);
  // A short count has to be added to the offset and the rest asked for again. Taken for the end of
  // the file, a short read could make b.obj look damaged; taken for a full write, a short write
  // would leave a mixed header.
  RunResult run = testing::run_with_open_hook({"*.obj"}, dir.path(), "b.obj", "short_io");
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ - Converted\nC.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "b.obj"), CONVERTED);
  expect_neighbours_converted(dir);
}

TEST(Faults, InterruptedCallsAreRetried) {
  SKIP_UNLESS_STRACE_TRACES();
  for (const char* syscall : {"pread64", "pwrite64"}) {
    TempDir dir;
    make_three(dir);
    RunResult run = testing::run_haldrix_with_fault(dir / "b.obj", syscall, "EINTR:when=1", {"*.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ - Converted\nC.OBJ - Converted\n") << syscall;
    EXPECT_EQ(run.status, 0) << syscall;
    EXPECT_EQ(testing::read_file(dir / "b.obj"), CONVERTED) << syscall;
  }
}

// A small tmpfs mounted for one test, unmounted at its end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const testing::fs::path& at) : at_(at) {
    testing::fs::create_directories(at);
    std::string command = "mount -t tmpfs -o size=256k,mode=0755 haldrix-test '" + at.string() + "' 2>&1";
    // The redirection in the command sends mount's complaints into this pipe, to be shown as the
    // reason for a skip. It has to be read before pclose, which waits for the command and gives
    // its exit status. If popen fails, nothing is read, the text is empty and mounted_ stays
    // false.
    std::FILE* out = ::popen(command.c_str(), "r");
    char text[512] = {};
    std::size_t got = out ? std::fread(text, 1, sizeof text - 1, out) : 0;
    text[got] = '\0';
    mounted_ = out != nullptr && ::pclose(out) == 0;
    why_ = text;
  }
  ~SmallFileSystem() {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount '" + at_.string() + "'").c_str()), 0);
    }
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }

 private:
  testing::fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(Faults, FullFileSystemLeavesTheFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  // Declared after the TempDir, so it is destroyed first: the file system is unmounted before the
  // folder it is mounted on is removed.
  SmallFileSystem small(dir / "small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why_not();

  // The header record lies at the end of the first page; its checksum byte,
  // at offset 4096, is in a hole that the full file system cannot fill.
  Bytes first_page = testing::ObjectBuilder()
                         .record_of_length(LEDATA_RECORD_TYPE, 4096 - 3 - (3 + HEADER_SIZE))
                         .screen_header_record(PRE)
                         .cut_to(4096)
                         .bytes();
  // The filling record takes 3 + 3990 = 3993 bytes, so the header record starts at 3993 and its
  // 101 rewritten bytes run from 3996 to 4096. The first 100 lie in this page and the last one in
  // the next, which the cut leaves out.
  ASSERT_EQ(first_page.size(), 4096u);
  testing::fs::path file = dir / "small" / "sparse.obj";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, first_page.data(), first_page.size(), 0), 4096);
  // Growing the file this way adds a second page without storing it, so the checksum byte reads as
  // zero but needs a new page as soon as it is written.
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  ::close(fd);
  testing::set_old_stamp(file);
  Bytes before = testing::read_file(file);

  int filler = ::open((dir / "small" / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(filler, 0);
  Bytes block(4096, 0x5A);
  // Whole blocks are written until write returns -1 for lack of space, which uses up the page the
  // hole would need. One page left free would let the upgrade succeed.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  RunResult run = testing::run_haldrix({"sparse.obj"}, dir / "small");
  EXPECT_EQ(run.out, BANNER + "SPARSE.OBJ - Error writing Screen Object\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(file), before);
  EXPECT_EQ(testing::stat_of(file).st_mtim.tv_nsec, 123456789);

  // A later run does not take the file for a converted one.
  run = testing::run_haldrix({"-n", "sparse.obj"}, dir / "small");
  EXPECT_EQ(run.out, BANNER + "SPARSE.OBJ - Would be converted\n");
}

// A disk that takes a time and keeps nothing of it, saying nothing: a
// client that drops it only when the access time is left out gets both
// times, and keeps it; one that drops it whatever it is given is found out
// by the time read back, and the outcome says so.
TEST(Faults, ATimeTheFileSystemDidNotKeepIsReported) {
  struct Case {
    const char* action;
    const char* line;
    int status;
    bool kept;
  };
  const Case cases[] = {
      {"drop_time_omitted", "A.OBJ - Converted\n", 0, true},
      {"drop_time", "A.OBJ - Converted, but its last-write time could not be restored\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir dir;
    write_file(dir / "a.obj", ORIGINAL);
    testing::set_old_stamp(dir / "a.obj");
    struct timespec was = testing::stat_of(dir / "a.obj").st_mtim;
    RunResult run = testing::run_with_open_hook({"-v", "a.obj"}, dir.path(), "a.obj", c.action);
    EXPECT_EQ(run.out, BANNER + c.line);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(testing::read_file(dir / "a.obj"), CONVERTED);
    EXPECT_EQ(testing::same_time(testing::stat_of(dir / "a.obj").st_mtim, was), c.kept);
    if (!c.kept) {
      EXPECT_NE(run.err.find("the file system did not keep the time it was given"), std::string::npos) << run.err;
    }
  }
}

TEST(Hostile, FileSwappedBetweenSearchAndOpen) {
  for (const char* to : {"fifo", "dir", "gone"}) {
    // The argument -- ends the options and changes nothing else, so it takes the place of
    // --dry-run for a real run. Both modes are tried because they open files in different ways,
    // and opening a FIFO for reading can wait for a writer without end.
    for (const char* mode : {"--dry-run", "--"}) {
      TempDir dir;
      make_three(dir);
      RunResult run = testing::run_with_open_hook({mode, "*.obj"}, dir.path(), "b.obj", to);
      std::string done = std::string(mode) == "--" ? "- Converted" : "- Would be converted";
      EXPECT_EQ(run.out, BANNER + "A.OBJ " + done + "\nB.OBJ - Error opening Screen Object\nC.OBJ " + done + "\n")
          << to << " " << mode;
      EXPECT_EQ(run.status, 1) << to;
    }
  }
}

// A recursive search passes over links without a word, also one that
// takes a listed file's place before it is opened; outside one, a link is
// followed to the file it leads to.
TEST(Hostile, AFileThatBecomesALinkBeforeItIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
    int status;
    bool victim_converted;
  };
  const Case cases[] = {
      {{"-r", "tree/*.obj"}, "TREE/A.OBJ - Converted\nTREE/C.OBJ - Converted\n", 0, false},
      {{"-r", "-n", "tree/*.obj"}, "TREE/A.OBJ - Would be converted\nTREE/C.OBJ - Would be converted\n", 0, false},
      {{"-r", "--check", "tree/*.obj"}, "TREE/A.OBJ - Would be converted\nTREE/C.OBJ - Would be converted\n", 1, false},
      {{"tree/*.obj"}, "TREE/A.OBJ - Converted\nTREE/B.OBJ - Converted\nTREE/C.OBJ - Converted\n", 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::fs::create_directory(dir / "tree");
    for (const char* name : {"tree/a.obj", "tree/b.obj", "tree/c.obj", "victim.obj"}) write_file(dir / name, ORIGINAL);
    RunResult run = testing::run_with_open_hook(c.args, dir.path(), "b.obj", "link");
    std::string what;
    for (const std::string& arg : c.args) what += arg + " ";
    EXPECT_EQ(run.out, BANNER + c.report) << what;
    EXPECT_EQ(run.err, "") << what;
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_TRUE(testing::fs::is_symlink(dir / "tree/b.obj")) << what;
    EXPECT_EQ(testing::read_file(dir / "victim.obj"), c.victim_converted ? CONVERTED : ORIGINAL) << what;
  }
}

TEST(Hostile, InterruptFinishesTheFileInHandAndTouchesNoOther) {
  TempDir dir;
  make_three(dir);
  // With -j1 one file is handled at a time, so b.obj is the one in hand when the signal comes and
  // c.obj has not been begun.
  RunResult run = testing::run_with_open_hook({"-j1", "*.obj"}, dir.path(), "b.obj", "interrupt");
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ - Converted\n");
  EXPECT_EQ(run.status, 128 + SIGINT);  // ended by the signal, as the shell expects
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_file(dir / "b.obj"), CONVERTED);
  EXPECT_EQ(testing::stat_of(dir / "b.obj").st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(testing::read_file(dir / "c.obj"), ORIGINAL);
}

TEST(Hostile, InterruptWhileReadingADirectoryTouchesNoFile) {
  TempDir dir;
  make_three(dir);
  RunResult run = testing::run_with_open_hook({"*.obj"}, dir.path(), "", "interrupt_listing");
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.status, 128 + SIGINT);
  for (const char* name : {"a.obj", "b.obj", "c.obj"}) EXPECT_EQ(testing::read_file(dir / name), ORIGINAL) << name;

  // A JSON report still ends with its summary.
  run = testing::run_with_open_hook({"-j1", "--json", "*.obj"}, dir.path(), "b.obj", "interrupt");
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_NE(run.out.find("{\"type\":\"summary\",\"counts\":{\"converted\":2}}\n"), std::string::npos) << run.out;
}

// True once the process `pid` has no `signal` pending, for the process or
// any of its threads: it has been delivered. Waits a minute at most.
bool signal_taken(pid_t pid, int signal) {
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  auto pending = [&](const std::string& status, const std::string& field) {
    std::size_t at = status.find(field + ":");
    return at != std::string::npos && (std::stoull(status.substr(at + field.size() + 1), nullptr, 16) & bit) != 0;
  };
  for (int tries = 0; tries < 12000; ++tries) {
    bool waiting = false;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& thread : testing::fs::directory_iterator(task)) {
      std::string status = testing::text_of(thread.path() / "status");
      waiting = waiting || pending(status, "ShdPnd") || pending(status, "SigPnd");
    }
    if (!waiting) return true;
    ::usleep(5000);
  }
  return false;
}

TEST(Hostile, InterruptWhileTheReportWaitsOnAFullPipe) {
  // Enough long names that the report fills the pipe and then waits on it.
  TempDir dir;
  const int count = 6000;  // more than a run with several files in hand keeps in hand
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", i);
    write_file(dir / (std::string(200, 'x') + name + ".obj"), ORIGINAL);
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], 1);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    if (::chdir(dir.path().c_str()) != 0) _exit(126);
    ::execl(HALDRIX_BINARY, HALDRIX_BINARY, "*.obj", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipe_ends[1]);
  // Wait until the report has filled the pipe and the next block waits on it.
  std::string wchan_path = "/proc/" + std::to_string(child) + "/wchan";
  bool waiting = false;
  for (int tries = 0; tries < 2000 && !waiting; ++tries) {
    ::usleep(5000);
    waiting = testing::text_of(wchan_path).find("pipe_write") != std::string::npos;
  }
  ASSERT_TRUE(waiting) << "the report never waited on the pipe";
  ::kill(child, SIGINT);
  // The signal reaches the waiting write before the pipe has room again:
  // once no thread has it pending, its handler has run or is running.
  ASSERT_TRUE(signal_taken(child, SIGINT)) << "the signal was never taken";
  std::string out;
  char buffer[65536];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

  // Every file converted has its line, and no line was cut.
  ASSERT_EQ(out.rfind(BANNER, 0), 0u);
  std::size_t lines = 0;
  for (std::size_t at = BANNER.size(); at < out.size(); ++lines) {
    std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line was cut short";
    EXPECT_EQ(out.compare(end - 11, 11, "- Converted"), 0) << out.substr(at, end - at);
    at = end + 1;
  }
  std::size_t converted = 0;
  for (const auto& entry : testing::fs::directory_iterator(dir.path())) {
    if (testing::read_file(entry.path()) == CONVERTED) ++converted;
  }
  EXPECT_EQ(lines, converted) << out.size();
  EXPECT_LT(converted, static_cast<std::size_t>(count));
}

TEST(Hostile, UnreadableDirectory) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "locked/a.obj", ORIGINAL);
  testing::fs::permissions(dir / "locked", testing::fs::perms::none);
  RunResult run = ::geteuid() == 0
                      ? testing::run_haldrix_with_fault(dir / "locked", "getdents64", "EACCES", {"locked/*.obj"}, dir.path())
                      : testing::run_haldrix({"locked/*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "LOCKED/ - Error reading directory\n");
  EXPECT_EQ(run.status, 1);

  // The current directory, which the pattern does not name, is shown as ".".
  run = testing::run_haldrix_with_fault(dir.path(), "getdents64", "EIO", {"*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + ". - Error reading directory\n");
  EXPECT_EQ(run.status, 1);
}

TEST(Hostile, AwkwardNames) {
  TempDir dir;
  const std::string names[] = {"my screen.obj", "\xff\xfe\x80.obj", "-dash.obj", "tab\there.obj", "new\nline.obj",
                               "\x1b[2J\x1b[Hclear.obj", "del\x7f.obj"};
  for (const std::string& name : names) write_file(dir / name, ORIGINAL);
  // After --, -dash.obj is a name and not an option. The third name is typed with .OBJ for a file
  // ending in .obj, and its bytes are not valid UTF-8, so matching and upper-casing have to pass
  // such bytes through unchanged.
  RunResult run = testing::run_haldrix(
      {"--", "-dash.obj", "my screen.obj", "\xff\xfe\x80.OBJ", "tab*", "new?line.obj", "*clear.obj", "del?.obj"},
      dir.path());
  // Control characters are shown escaped, so that a name can neither act
  // on the terminal nor split or forge a report line.
  EXPECT_EQ(run.out, BANNER +
                         "-DASH.OBJ - Converted\n"
                         "MY SCREEN.OBJ - Converted\n"
                         "\xff\xfe\x80.OBJ - Converted\n"  // the name found, upper-cased
                         "TAB\\tHERE.OBJ - Converted\n"
                         "NEW\\nLINE.OBJ - Converted\n"
                         "\\x1B[2J\\x1B[HCLEAR.OBJ - Converted\n"
                         "DEL\\x7F.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  for (const std::string& name : names) EXPECT_EQ(testing::read_file(dir / name), CONVERTED) << name;

  // So are the names that stand in an error message.
  run = testing::run_haldrix({"\x1b]0;x\x07.obj"}, dir.path());
  EXPECT_EQ(run.err, "haldrix: '\\x1B]0;x\\x07.obj': no such file\n");
}

// Makes `depth` nested folders of long names below `top`, one at a time so
// that no single call sees the whole path, and writes `bytes` in the last.
std::string make_deep_file(const testing::fs::path& top, int depth, const Bytes& bytes,
                           const std::vector<std::string>& names = {"deep.obj"}) {
  std::string relative;
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  // Each step works from an open folder by a name of 200 bytes, so no call meets the limit on path
  // length. The old handle is closed as soon as the next one is open, which keeps at most two open
  // at any depth.
  for (int i = 0; i < depth; ++i) {
    std::string name = std::string(200, static_cast<char>('a' + i % 26));
    EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    relative += name + "/";
  }
  for (const std::string& name : names) {
    int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ::close(at);
  return relative;
}

Bytes read_deep_file(const testing::fs::path& top, const std::string& relative) {
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (std::size_t start = 0; start < relative.size();) {
    std::size_t end = relative.find('/', start);
    int next = ::openat(at, relative.substr(start, end - start).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    start = end + 1;
  }
  int fd = ::openat(at, "deep.obj", O_RDONLY);
  Bytes bytes(4096);
  ssize_t count = ::read(fd, bytes.data(), bytes.size());
  bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  ::close(fd);
  ::close(at);
  return bytes;
}

TEST(Hostile, PathsLongerThanTheSystemTakesWhole) {
  TempDir dir;
  // 25 levels of 201 bytes each, the slash included, make 5025, past the 4096 that Linux takes in
  // one path.
  std::string relative = make_deep_file(dir.path(), 25, ORIGINAL, {"deep.obj", "Deep.obj"});
  ASSERT_GT(relative.size(), 4096u);
  std::string shown = testing::upper(relative);

  // The pattern matches both names; the typed name, one.
  RunResult run = testing::run_haldrix({"-n", relative + "*.obj", relative + "deep.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + shown + "DEEP.OBJ - Would be converted\n" + shown + "DEEP.OBJ - Would be converted\n" +
                         shown + "DEEP.OBJ - Would be converted\n");
  EXPECT_EQ(run.status, 0);

  run = testing::run_haldrix({"-r", "deep.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + shown + "DEEP.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_deep_file(dir.path(), relative), CONVERTED);
}

TEST(Hostile, TenThousandFilesInOneFolder) {
  TempDir dir;
  const int count = 10000;
  std::string expected = BANNER;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%05d.obj", i);
    write_file(dir / name, i % 2 ? ORIGINAL : CONVERTED);
    expected += testing::upper(name) + (i % 2 ? " - Converted\n" : " - Has already been converted\n");
  }
  RunResult run = testing::run_haldrix({"*.OBJ"}, dir.path());
  // The files are created in name order, but a directory may list them in any order, so this
  // equality also shows that the report is sorted.
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "s09999.obj"), CONVERTED);
}

// Writes a sparse file whose records, each skipped by its length, lead past
// 4 GiB to `last` (a header record or any other bytes).
std::int64_t write_sparse_chain(const testing::fs::path& path, const Bytes& last) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::int64_t four_gib = std::int64_t{1} << 32;
  std::int64_t at = 0;
  const std::uint8_t record[3] = {LEDATA_RECORD_TYPE, 0xFF, 0xFF};  // 65535 bytes follow
  // A step is 3 + 65535 = 65538 bytes. After 65534 steps the offset is 4294967292, 4 below 4 GiB,
  // so one more record follows and the chain ends at 4295032830, hexadecimal 10000FFFE. Three
  // bytes are written for each record; the rest are holes.
  while (at <= four_gib) {
    EXPECT_EQ(::pwrite(fd, record, 3, at), 3);
    at += 3 + 0xFFFF;
  }
  EXPECT_EQ(::pwrite(fd, last.data(), last.size(), at), static_cast<ssize_t>(last.size()));
  ::close(fd);
  return at;
}

TEST(Hostile, RecordsBeyondFourGibibytes) {
  TempDir dir;
  std::int64_t header_at = write_sparse_chain(dir / "huge.obj", ORIGINAL);
  std::int64_t unknown_at = write_sparse_chain(dir / "odd.obj", testing::ObjectBuilder().text("A").bytes());
  struct stat before = testing::stat_of(dir / "huge.obj");

  RunResult run = testing::run_haldrix({"*.obj"}, dir.path());
  char unknown[80];
  std::snprintf(unknown, sizeof unknown, "ODD.OBJ - Unknown record type 41 at %llX\n", static_cast<unsigned long long>(unknown_at));
  EXPECT_EQ(run.out, BANNER + "HUGE.OBJ - Converted\n" + unknown);
  // The offset takes nine digits, 10000FFFE, which makes the line one longer than with eight. Cut
  // to 32 bits, it would lose the leading 1 and the line would not be longer.
  EXPECT_GT(std::string(unknown).size(), std::string("ODD.OBJ - Unknown record type 41 at 00000000\n").size());
  EXPECT_EQ(run.status, 0);

  struct stat after = testing::stat_of(dir / "huge.obj");
  EXPECT_EQ(after.st_size, before.st_size);
  int fd = ::open((dir / "huge.obj").c_str(), O_RDONLY);
  Bytes tail(CONVERTED.size());
  EXPECT_EQ(::pread(fd, tail.data(), tail.size(), header_at), static_cast<ssize_t>(tail.size()));
  std::uint8_t in_front[3];
  EXPECT_EQ(::pread(fd, in_front, 3, header_at - (3 + 0xFFFF)), 3);
  ::close(fd);
  EXPECT_EQ(tail, CONVERTED);
  EXPECT_EQ(in_front[0], LEDATA_RECORD_TYPE);
}

}  // namespace
}  // namespace haldrix

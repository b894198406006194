// haldrix when the system fails it or the files around it are hostile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

const testing::HeaderFields PRE{SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'};
const Bytes ORIGINAL = sample_screen_object(PRE);
const Bytes CONVERTED = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 1});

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
    EXPECT_EQ(testing::stat_of(dir / name).st_mtim.tv_nsec, 123456789) << name;
  }
}

TEST(Faults, FailedSystemCallsAreReportedOnTheirFileOnly) {
  struct Case {
    const char* syscall;
    const char* error;
    const char* message;
    bool converted;  // the file holds the new header all the same
  };
  const Case cases[] = {
      {"pread64", "EIO", "- Error reading Screen Object", false},
      {"newfstatat", "EIO", "- Error opening Screen Object", false},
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

TEST(Faults, FailedReadOfAFileThatNeedsNoUpgrade) {
  TempDir dir;
  write_file(dir / "done.obj", CONVERTED);
  RunResult run = testing::run_haldrix_with_fault(dir / "done.obj", "pread64", "EIO", {"-n", "done.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "DONE.OBJ - Error reading Screen Object\n");
  EXPECT_EQ(run.status, 1);
}

// Runs haldrix with `action` done to `name` just before it is opened.
RunResult run_with_open_hook(const std::vector<std::string>& args, const testing::fs::path& cwd,
                             const std::string& name, const std::string& action) {
  std::vector<std::string> command{HALDRIX_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return testing::run_command(command, cwd, {},
                              {std::string("LD_PRELOAD=") + OPEN_HOOK_LIBRARY, "HALDRIX_TEST_HOOK_NAME=" + name,
                               "HALDRIX_TEST_HOOK_ACTION=" + action, "ASAN_OPTIONS=verify_asan_link_order=0"});
}

TEST(Hostile, FileSwappedBetweenSearchAndOpen) {
  for (const char* to : {"fifo", "dir", "gone"}) {
    for (const char* mode : {"--dry-run", "--"}) {
      TempDir dir;
      make_three(dir);
      RunResult run = run_with_open_hook({mode, "*.obj"}, dir.path(), "b.obj", to);
      std::string done = std::string(mode) == "--" ? "- Converted" : "- Would be converted";
      EXPECT_EQ(run.out, BANNER + "A.OBJ " + done + "\nB.OBJ - Error opening Screen Object\nC.OBJ " + done + "\n")
          << to << " " << mode;
      EXPECT_EQ(run.status, 1) << to;
    }
  }
}

TEST(Hostile, InterruptFinishesTheFileInHandAndTouchesNoOther) {
  TempDir dir;
  make_three(dir);
  RunResult run = run_with_open_hook({"*.obj"}, dir.path(), "b.obj", "interrupt");
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ - Converted\n");
  EXPECT_EQ(run.status, 128 + SIGINT);  // ended by the signal, as the shell expects
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_file(dir / "b.obj"), CONVERTED);
  EXPECT_EQ(testing::stat_of(dir / "b.obj").st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(testing::read_file(dir / "c.obj"), ORIGINAL);
}

TEST(Hostile, UnreadableDirectory) {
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
  const std::string names[] = {"my screen.obj", "\xff\xfe\x80.obj", "-dash.obj", "tab\there.obj", "new\nline.obj"};
  for (const std::string& name : names) write_file(dir / name, ORIGINAL);
  RunResult run = testing::run_haldrix({"--", "-dash.obj", "my screen.obj", "\xff\xfe\x80.OBJ", "tab*", "new?line.obj"},
                                       dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "-DASH.OBJ - Converted\n"
                         "MY SCREEN.OBJ - Converted\n"
                         "\xff\xfe\x80.OBJ - Converted\n"  // the name found, upper-cased
                         "TAB\tHERE.OBJ - Converted\n"
                         "NEW\nLINE.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  for (const std::string& name : names) EXPECT_EQ(testing::read_file(dir / name), CONVERTED) << name;
}

// Makes `depth` nested folders of long names below `top`, one at a time so
// that no single call sees the whole path, and writes `bytes` in the last.
std::string make_deep_file(const testing::fs::path& top, int depth, const Bytes& bytes) {
  std::string relative;
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    std::string name = std::string(200, static_cast<char>('a' + i % 26));
    EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    relative += name + "/";
  }
  int fd = ::openat(at, "deep.obj", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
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
  std::string relative = make_deep_file(dir.path(), 25, ORIGINAL);
  ASSERT_GT(relative.size(), 4096u);
  std::string shown = testing::upper(relative);

  RunResult run = testing::run_haldrix({"-n", relative + "*.obj", relative + "deep.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + shown + "DEEP.OBJ - Would be converted\n" + shown + "DEEP.OBJ - Would be converted\n");
  EXPECT_EQ(run.status, 0);

  run = testing::run_haldrix({"-r", "*.obj"}, dir.path());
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

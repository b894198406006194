// haldrix --recursive on a small tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::BANNER;
using testing::sample_screen_object;
using testing::TempDir;
using testing::write_file;

const testing::HeaderFields PRE{SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'};

// top/ holds files and folders in an order that sorting must fix.
void make_tree(const TempDir& dir) {
  for (const char* name : {"top/b.obj", "top/a.obj", "top/sub2/e.obj", "top/sub1/c.obj", "top/sub1/deep/d.obj",
                           "top/Zed/g.obj", "top/.hidden/f.obj", "top/sub1/.h.obj", "top/sub1/skip.txt"}) {
    write_file(dir / name, sample_screen_object(PRE));
  }
  testing::fs::create_directory_symlink("..", dir / "top/sub1/loop");
  testing::fs::create_directory_symlink("../outside", dir / "top/away");
  write_file(dir / "outside/x.obj", sample_screen_object(PRE));
}

const std::string TREE_LINES =
    "TOP/A.OBJ - Converted\n"
    "TOP/B.OBJ - Converted\n"
    "TOP/SUB1/C.OBJ - Converted\n"
    "TOP/SUB1/DEEP/D.OBJ - Converted\n"
    "TOP/SUB2/E.OBJ - Converted\n"
    "TOP/ZED/G.OBJ - Converted\n";

TEST(Recursive, DepthFirstInReportOrderSkippingHiddenAndLinkedFolders) {
  TempDir dir;
  make_tree(dir);
  testing::RunResult run = testing::run_haldrix({"-r", "top/*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + TREE_LINES);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "top/.hidden/f.obj"), sample_screen_object(PRE));
  EXPECT_EQ(testing::read_file(dir / "outside/x.obj"), sample_screen_object(PRE));

  // From inside the tree, with a name typed in full and a second pattern.
  run = testing::run_haldrix({"--recursive", "d.OBJ", "../outside/*"}, dir / "top");
  EXPECT_EQ(run.out, BANNER + "SUB1/DEEP/D.OBJ - Has already been converted\n../OUTSIDE/X.OBJ - Converted\n");
}

// A typed name whose exact match is no ordinary file names no file, with
// -r as without it: the case variant beside it is not taken in its place.
TEST(Recursive, ATypedNameWhoseExactMatchIsNoFileTakesNoVariant) {
  struct Case {
    const char* what;
    void (*make)(const testing::fs::path& exact);
  };
  const Case cases[] = {
      {"a directory", [](const testing::fs::path& exact) { testing::fs::create_directories(exact); }},
      {"a FIFO", [](const testing::fs::path& exact) { ASSERT_EQ(::mkfifo(exact.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    std::string outputs[2];
    for (bool recursive : {false, true}) {
      TempDir dir;
      write_file(dir / "scr/MAIN.OBJ", sample_screen_object(PRE));
      c.make(dir / "scr/main.obj");
      std::vector<std::string> args = {"-q", "scr/main.obj"};
      if (recursive) args.insert(args.begin(), "-r");
      testing::RunResult run = testing::run_haldrix(args, dir.path());
      EXPECT_EQ(run.status, 1) << c.what << (recursive ? " with -r" : "");
      EXPECT_EQ(run.out, "") << c.what << (recursive ? " with -r" : "");
      EXPECT_TRUE(testing::read_file(dir / "scr/MAIN.OBJ") == sample_screen_object(PRE)) << c.what;
      outputs[recursive] = run.out;
    }
    EXPECT_EQ(outputs[0], outputs[1]) << c.what;
  }
}

TEST(Recursive, DryRunWritesNothing) {
  TempDir dir;
  make_tree(dir);
  testing::RunResult run = testing::run_haldrix({"-rn", "top/*.obj"}, dir.path());
  std::string expected = TREE_LINES;
  for (std::size_t at; (at = expected.find("- Converted")) != std::string::npos;) {
    expected.replace(at, 11, "- Would be converted");
  }
  EXPECT_EQ(run.out, BANNER + expected);
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"top/a.obj", "top/sub1/c.obj", "top/sub1/deep/d.obj"}) {
    EXPECT_EQ(testing::read_file(dir / name), sample_screen_object(PRE)) << name;
  }
}

TEST(Recursive, UnreadableFolderIsReportedAndTheRunGoesOn) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  make_tree(dir);
  testing::fs::permissions(dir / "top/sub1/deep", testing::fs::perms::none);
  // Root reads any folder, so there the folder's read is made to fail.
  testing::RunResult run =
      ::geteuid() == 0
          ? testing::run_haldrix_with_fault(dir / "top/sub1/deep", "getdents64", "EACCES", {"-r", "top/*.obj"}, dir.path())
          : testing::run_haldrix({"-r", "top/*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "TOP/A.OBJ - Converted\n"
                         "TOP/B.OBJ - Converted\n"
                         "TOP/SUB1/C.OBJ - Converted\n"
                         "TOP/SUB1/DEEP/ - Error reading directory\n"
                         "TOP/SUB2/E.OBJ - Converted\n"
                         "TOP/ZED/G.OBJ - Converted\n");
  EXPECT_EQ(run.status, 1);
}

TEST(Recursive, SymbolicLinksAreNotFollowed) {
  // Neither to files nor to folders: the walk never leaves the tree.
  TempDir dir;
  write_file(dir / "top/sub/own.obj", sample_screen_object(PRE));
  write_file(dir / "outside/x.obj", sample_screen_object(PRE));
  testing::fs::create_symlink("../../outside/x.obj", dir / "top/sub/link.obj");
  testing::fs::create_symlink("own.obj", dir / "top/sub/inside.obj");
  testing::fs::create_directory_symlink("../outside", dir / "top/away");
  testing::RunResult run = testing::run_haldrix({"-r", "top/*.obj", "top/sub/link.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "TOP/SUB/OWN.OBJ - Converted\n");
  EXPECT_EQ(run.err, "haldrix: 'top/sub/link.obj': no such file\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "outside/x.obj"), sample_screen_object(PRE));

  // Without -r a link to an ordinary file is followed, as everywhere.
  run = testing::run_haldrix({"top/sub/link.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "TOP/SUB/LINK.OBJ - Converted\n");
}

TEST(Recursive, ATypedNameNamesOneFileInEachFolder) {
  TempDir dir;
  for (const char* name : {"top/CASE.obj", "top/Case.obj", "top/sub/case.obj", "top/sub/Case.OBJ"}) {
    write_file(dir / name, sample_screen_object(PRE));
  }
  testing::RunResult run = testing::run_haldrix({"-r", "top/case.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "TOP/CASE.OBJ - Converted\nTOP/SUB/CASE.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(dir / "top/Case.obj"), sample_screen_object(PRE));
  EXPECT_EQ(testing::read_file(dir / "top/sub/Case.OBJ"), sample_screen_object(PRE));

  // A typed name found nowhere in the tree is a failure.
  run = testing::run_haldrix({"-r", "top/none.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err, "haldrix: 'top/none.obj': no such file\n");
  EXPECT_EQ(run.status, 1);
}

// Makes `depth` nested folders "d" below `top`, a call at a time so that no
// call sees the whole path, with `bytes` in a file "deep.obj" at the bottom.
void make_chain(const testing::fs::path& top, int depth, const testing::Bytes& bytes) {
  testing::fs::create_directories(top);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  int fd = ::openat(at, "deep.obj", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::close(at);
}

// A tree too deep for the usual removal by path; `rm` takes it apart.
struct DeepTree {
  TempDir dir;
  ~DeepTree() { testing::run_command({"rm", "-rf", (dir / "top").string()}, dir.path()); }
};

std::string chain_path(int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) path += "D/";
  return path;
}

TEST(Recursive, TenThousandLevelsOnASmallStack) {
  const int depth = 10000;
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  std::string limits = "ulimit -s 1024";
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < depth + 100) {
    // Root may raise the hard limit; anybody else is held to it.
    if (::geteuid() != 0) GTEST_SKIP() << "the open-file limit (" << files.rlim_max << ") is below the depth";
    limits += " && ulimit -n " + std::to_string(depth + 100);
  }
  DeepTree tree;
  write_file(tree.dir / "top/a.obj", sample_screen_object(PRE));
  make_chain(tree.dir / "top", depth, sample_screen_object(PRE));
  write_file(tree.dir / "top/z/z.obj", sample_screen_object(PRE));

  testing::RunResult run = testing::run_haldrix_limited(limits, {"-r", "top/*.obj"}, tree.dir.path());
  EXPECT_EQ(run.out, BANNER + "TOP/A.OBJ - Converted\nTOP/" + chain_path(depth) + "DEEP.OBJ - Converted\n" +
                         "TOP/Z/Z.OBJ - Converted\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(Recursive, PastTheOpenFileLimitFoldersAreReportedAndTheRunGoesOn) {
  DeepTree tree;
  make_chain(tree.dir / "top", 200, sample_screen_object(PRE));
  write_file(tree.dir / "top/z/z.obj", sample_screen_object(PRE));

  testing::RunResult run = testing::run_haldrix_limited("ulimit -n 64", {"-r", "top/*.obj"}, tree.dir.path());
  // One folder cannot be opened; what lies below it is not reached.
  std::size_t error = run.out.find("/ - Error reading directory\n");
  ASSERT_NE(error, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("- Error reading directory", error + 28), std::string::npos) << run.out;
  EXPECT_EQ(run.out.rfind(BANNER + "TOP/D/D/", 0), 0u) << run.out;
  EXPECT_EQ(run.out.substr(error + 28), "TOP/Z/Z.OBJ - Converted\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace haldrix

// haldrix --recursive on a small tree.
#include <gtest/gtest.h>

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
    "TOP/ZED/G.OBJ - Converted\n"
    "TOP/SUB1/C.OBJ - Converted\n"
    "TOP/SUB1/DEEP/D.OBJ - Converted\n"
    "TOP/SUB2/E.OBJ - Converted\n";

TEST(Recursive, DepthFirstInByteOrderSkippingHiddenAndLinkedFolders) {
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
                         "TOP/ZED/G.OBJ - Converted\n"
                         "TOP/SUB1/C.OBJ - Converted\n"
                         "TOP/SUB1/DEEP/ - Error reading directory\n"
                         "TOP/SUB2/E.OBJ - Converted\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace haldrix

// The folders a search opened: each closed once the search is done with it
// and no file of it is in hand, and counted while open, over the disk held
// in memory.
#include "cli/folders.h"

#include <gtest/gtest.h>

#include "tests/fake_file_system.h"

namespace haldrix {
namespace {

TEST(Folders, AFolderIsClosedOnceTheSearchIsDoneWithItAndNoFileOfItIsInHand) {
  testing::FakeFileSystem disk;
  SystemError error;
  Folders folders(disk);
  auto open = [&](const char* name) {
    disk.directory(name);
    Handle dir = disk.open_directory(name, &error);
    EXPECT_NE(dir, NO_HANDLE) << name;
    folders.opened();
    return dir;
  };
  std::size_t base = disk.open_handles();
  // A folder with no file handed over is closed as soon as it is released.
  Handle empty = open("empty");
  folders.release(empty, 0);
  EXPECT_EQ(disk.open_handles(), base);
  EXPECT_EQ(folders.open(), disk.open_handles() - base);  // it counts what it holds
  // Parent and child: the parent, released last, has its files taken back first.
  Handle parent = open("parent"), child = open("parent/child");
  folders.used(parent, 0);
  folders.used(parent, 1);
  folders.used(child, 2);
  folders.used(child, 5);
  folders.release(child, 0);
  folders.release(parent, 0);
  EXPECT_EQ(disk.open_handles(), base + 2);
  EXPECT_EQ(folders.open(), disk.open_handles() - base);  // it counts what it holds
  folders.close_done(2);  // jobs 0 and 1 taken back: the parent's files
  EXPECT_EQ(disk.open_handles(), base + 1);
  EXPECT_EQ(folders.open(), disk.open_handles() - base);  // it counts what it holds
  folders.close_done(5);
  EXPECT_EQ(disk.open_handles(), base + 1);  // job 5 is still in hand
  EXPECT_EQ(folders.open(), disk.open_handles() - base);  // it counts what it holds
  folders.close_done(6);
  EXPECT_EQ(disk.open_handles(), base);
  EXPECT_EQ(folders.open(), disk.open_handles() - base);  // it counts what it holds
  // Released after its files were taken back: closed at once.
  Handle late = open("late");
  folders.used(late, 7);
  folders.release(late, 8);
  EXPECT_EQ(disk.open_handles(), base);
  EXPECT_EQ(folders.open(), disk.open_handles() - base);  // it counts what it holds
}

}  // namespace
}  // namespace haldrix

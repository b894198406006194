// The upgrade of a file on disk by its path, in one call, on real files.
#include "screen_object/upgrade_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::sample_screen_object;
namespace fs = testing::fs;

// The upgrade cases expect DONE both from converting PRE and from running again on DONE, so a
// second upgrade must change no byte.
const Bytes& PRE = testing::PRE_T;
const Bytes& DONE = testing::DONE_T;

// A last-write time some years past; in microseconds where std::filesystem
// keeps them (not MinGW's, which keeps whole seconds).
#ifdef _WIN32
constexpr std::chrono::microseconds PART_OF_A_SECOND{0};
#else
// The fraction is not zero, so a time put back in whole seconds only would fail the equality
// check.
constexpr std::chrono::microseconds PART_OF_A_SECOND{123456};
#endif
// Flooring drops the clock's own fraction before PART_OF_A_SECOND is added, so the fraction is
// known exactly. 24 * 2000 hours is 2000 days, far enough back that a time left at the moment of
// writing cannot pass for it.
const fs::file_time_type OLD_TIME = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
                                    std::chrono::hours(24 * 2000) + PART_OF_A_SECOND;

TEST(UpgradeFile, UpgradesInPlaceAndKeepsTheLastWriteTime) {
  struct Case {
    const char* what;
    Bytes before;
    WalkMode mode;
    Outcome outcome;
    Bytes after;
  };
  const Case cases[] = {
      {"a pre-1.02 file", PRE, WalkMode::upgrade, Outcome::converted, DONE},
      {"a dry run", PRE, WalkMode::dry_run, Outcome::would_convert, PRE},
      {"one converted already", DONE, WalkMode::upgrade, Outcome::already_converted, DONE},
      {"no Screen Object", testing::ObjectBuilder().text("A text\n").bytes(), WalkMode::upgrade,
       Outcome::unknown_record, testing::ObjectBuilder().text("A text\n").bytes()},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    fs::path file = dir / "main.obj";
    testing::write_file(file, c.before);
    // Set after the file is written, since writing moves the time to now.
    fs::last_write_time(file, OLD_TIME);
    FileUpgradeResult result = upgrade_file(file.string().c_str(), c.mode);
    EXPECT_TRUE(result.opened) << c.what;
    EXPECT_EQ(result.walk.outcome, c.outcome) << c.what;
    // Expected of the dry run and the refused file too, not just of a conversion.
    EXPECT_TRUE(result.time_kept) << c.what;
    // Stays 0 for the unknown record as well: refusing the content is an outcome, not a system
    // failure.
    EXPECT_EQ(result.system_error, 0) << c.what;
    EXPECT_EQ(testing::read_file(file), c.after) << c.what;
    EXPECT_EQ(fs::last_write_time(file), OLD_TIME) << c.what;
  }
}

TEST(UpgradeFile, WhatCannotBeOpenedIsToldAndLeftAlone) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder.obj");
  struct Case {
    const char* what;
    fs::path path;
    bool system_error;  // a reason is told; one that is there but no ordinary file may have none
  };
  std::vector<Case> cases = {
      {"a missing file", dir / "missing.obj", true},
      {"a folder", dir / "folder.obj", false},
  };
#ifndef _WIN32
  // Holds convertible bytes, so an upgrade that followed the link would change them and show in
  // the read after the loop.
  testing::write_file(dir / "target.obj", PRE);
  // A relative link target is resolved from the link's own folder, so this one reaches dir /
  // "target.obj".
  fs::create_symlink("target.obj", dir / "link.obj");
  // Nothing holds the other end, so an open that waits for one would hang the test. The assertion
  // matters because a FIFO that was never made would be refused merely as missing.
  ASSERT_EQ(::mkfifo((dir / "fifo.obj").c_str(), 0644), 0);
  cases.push_back({"a symbolic link", dir / "link.obj", true});
  cases.push_back({"a FIFO", dir / "fifo.obj", false});
#endif
  for (const Case& c : cases) {
    for (WalkMode mode : {WalkMode::upgrade, WalkMode::dry_run}) {
      FileUpgradeResult result = upgrade_file(c.path.string().c_str(), mode);
      EXPECT_FALSE(result.opened) << c.what;
      // Where the flag is false the code goes unchecked, so zero and nonzero both pass.
      if (c.system_error) {
        EXPECT_NE(result.system_error, 0) << c.what;
      }
    }
  }
#ifndef _WIN32
  EXPECT_EQ(upgrade_file((dir / "missing.obj").c_str()).system_error, ENOENT);
  EXPECT_EQ(testing::read_file(dir / "target.obj"), PRE);
#else
  // The folder itself exists, so Windows reports the file as not found rather than the path. The
  // path's own characters are wide here, hence string() first.
  EXPECT_EQ(upgrade_file((dir / "missing.obj").string().c_str()).system_error, ERROR_FILE_NOT_FOUND);
#endif
}

TEST(UpgradeFile, OutcomesHaveTheToolsMessagesAndIds) {
  struct Case {
    Outcome outcome;
    const char* message;
    const char* id;
  };
  const Case cases[] = {
      {Outcome::converted, "- Converted", "converted"},
      {Outcome::would_convert, "- Would be converted", "would_convert"},
      {Outcome::already_converted, "- Has already been converted", "already_converted"},
      {Outcome::incorrect_version, "- Incorrect Screen Version", "incorrect_version"},
      {Outcome::not_screen_object, "- is not a QUORVEL Screen Object", "not_screen_object"},
      {Outcome::unknown_record, "- Unknown record type", "unknown_record"},
      {Outcome::damaged, "- Damaged Screen Object", "damaged"},
      {Outcome::read_error, "- Error reading Screen Object", "read_error"},
      {Outcome::write_error, "- Error writing Screen Object", "write_error"},
      {Outcome::half_written, "- Error writing Screen Object; its header may be half-written", "half_written"},
  };
  for (const Case& c : cases) {
    // Compares the text, not the pointers. The label comes from the table, so a wrong answer still
    // names its row.
    EXPECT_STREQ(outcome_message(c.outcome), c.message) << c.id;
    EXPECT_STREQ(outcome_id(c.outcome), c.id) << c.id;
  }
}

}  // namespace
}  // namespace haldrix

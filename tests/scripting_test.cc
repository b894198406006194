// haldrix in scripts and CI jobs: --check, --quiet, --summary, --json,
// --files-from and --null, through the real binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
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

// Runs the real tool in temporary directories and checks its output, its exit status and the bytes
// left on disk. The inputs are copies of a few byte vectors: one to convert, one already
// converted, one cut short and one of plain text. Where a test runs the tool more than once in one
// directory, a later run meets the files as the earlier one left them, so the order of runs and
// writes matters.
const Bytes& PRE = testing::PRE_T;
const Bytes& DONE = testing::DONE_T;
// The sample's header record starts at offset 20, so 70 bytes keep 47 of the header's 100: the
// signature and the version are there, the rest is not, and the tool reports damage instead of an
// unknown file.
const Bytes DAMAGED(PRE.begin(), PRE.begin() + 70);
using testing::TEXT;

// Status 1 stands for work to do or a failure. A file that is no screen object, such as the text
// file, is reported but leaves the status at 0.
TEST(Check, StatusOneWhenAnyFileWouldBeConvertedOrFailed) {
  struct Case {
    std::vector<std::pair<std::string, Bytes>> files;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{{"a.obj", PRE}, {"b.obj", DONE}}, "A.OBJ - Would be converted\nB.OBJ - Has already been converted\n", 1},
      {{{"b.obj", DONE}, {"t.obj", TEXT}}, "B.OBJ - Has already been converted\nT.OBJ - Unknown record type 41 at 00000000\n", 0},
      {{{"b.obj", DONE}, {"d.obj", DAMAGED}}, "B.OBJ - Has already been converted\nD.OBJ - Damaged Screen Object\n", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
    RunResult run = testing::run_haldrix({"--check", "*.obj"}, dir.path());
    EXPECT_EQ(run.out, BANNER + c.out);
    EXPECT_EQ(run.status, c.status) << c.out;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(testing::read_file(dir / name), bytes) << name;
  }
}

// Quiet drops the banner and the lines for files already converted or with an unknown record,
// while the summary still counts them. Its 4 files are those that were found; the missing
// directory is counted apart.
TEST(Quiet, OnlyWhatChangesOrFailsAndTheSummary) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  write_file(dir / "b.obj", DONE);
  write_file(dir / "d.obj", DAMAGED);
  write_file(dir / "t.obj", TEXT);
  RunResult run = testing::run_haldrix({"-q", "--summary", "*.obj", "nowhere/*.obj"}, dir.path());
  EXPECT_EQ(run.out,
            "A.OBJ - Converted\n"
            "D.OBJ - Damaged Screen Object\n"
            "NOWHERE/ - Directory not found\n"
            "4 files: 1 converted, 1 already converted, 1 unknown record, 1 damaged, 1 directory not found\n");
  EXPECT_EQ(run.status, 1);

  // The first run has converted a.obj, so --check finds nothing left to convert and only the
  // damaged file gets a line.
  run = testing::run_haldrix({"--quiet", "--check", "*.obj"}, dir.path());
  EXPECT_EQ(run.out, "D.OBJ - Damaged Screen Object\n");
  run = testing::run_haldrix({"--summary", "b.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "B.OBJ - Has already been converted\n1 file: 1 already converted\n");
  EXPECT_EQ(run.status, 0);
}

// The lines of a JSON Lines report, each parsed.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> objects;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "the last line has no line end";
    // Without this stop, end + 1 would wrap from npos to 0 and the loop would start again at the
    // first line for ever.
    if (end == std::string::npos) break;
    objects.push_back(nlohmann::json::parse(out.substr(at, end - at)));  // throws on anything but valid JSON
    at = end + 1;
  }
  return objects;
}

TEST(Json, OneObjectPerFileDirectoryAndNameThenTheSummary) {
  TempDir dir;
  write_file(dir / "scr/a.obj", PRE);
  write_file(dir / "scr/b.obj", DONE);
  write_file(dir / "scr/d.obj", DAMAGED);
  write_file(dir / "scr/t.obj", TEXT);
  const std::string odd = "scr/\xff\x1b[2Jodd.obj";  // not UTF-8, and a terminal escape
  write_file(dir / odd, DONE);

  RunResult run = testing::run_haldrix({"--json", "scr/*.obj", "gone/*.obj", "mian.obj"}, dir.path());
  EXPECT_EQ(run.status, 1);
  std::vector<nlohmann::json> objects = json_lines(run.out);
  // Five files, one missing directory, one missing name and the summary make 8. ASSERT stops the
  // test here, since the checks below index into the vector.
  ASSERT_EQ(objects.size(), 8u) << run.out;

  // The letter code is given as numbers: 84 is T, which becomes 1. Version and revision are those
  // from before the conversion.
  EXPECT_EQ(objects[0], nlohmann::json::parse(R"({"type":"file","path":{"text":"scr/a.obj"},"report":"SCR/A.OBJ",
      "outcome":"converted","message":"- Converted","header_offset":20,"version":1,"revision":0,
      "letter_code":{"before":84,"after":1}})"));
  EXPECT_EQ(objects[1]["outcome"], "already_converted");
  EXPECT_EQ(objects[1]["version"], 1);
  EXPECT_EQ(objects[1]["revision"], 1);
  EXPECT_EQ(objects[2]["outcome"], "damaged");
  EXPECT_EQ(objects[3]["outcome"], "unknown_record");
  EXPECT_EQ(objects[3]["record_type"], 0x41);
  EXPECT_EQ(objects[3]["offset"], 0);
  EXPECT_EQ(objects[3]["message"], "- Unknown record type 41 at 00000000");
  // A path that is not UTF-8 keeps every byte, as base64.
  EXPECT_EQ(objects[4]["path"], nlohmann::json::parse(R"({"bytes":"c2NyL/8bWzJKb2RkLm9iag=="})"));
  // The report name is in capitals, and the two bytes that can't be printed are spelled out as
  // \xFF and \x1B, so no raw escape reaches a terminal.
  EXPECT_EQ(objects[4]["report"], "SCR/\\xFF\\x1B[2JODD.OBJ");
  EXPECT_EQ(objects[5], nlohmann::json::parse(R"({"type":"directory","path":{"text":"gone/"},"report":"GONE/",
      "outcome":"directory_not_found","message":"- Directory not found"})"));
  EXPECT_EQ(objects[6], nlohmann::json::parse(R"({"type":"name","name":{"text":"mian.obj"},
      "outcome":"no_such_file","message":"no such file"})"));
  EXPECT_EQ(objects[7], nlohmann::json::parse(R"({"type":"summary","counts":{"converted":1,
      "already_converted":2,"unknown_record":1,"damaged":1,"directory_not_found":1,"no_such_file":1}})"));

  // -q keeps the file objects it would print as lines; -n and --check say would_convert.
  write_file(dir / "scr/a.obj", PRE);
  run = testing::run_haldrix({"--json", "-q", "--check", "scr/*.obj"}, dir.path());
  objects = json_lines(run.out);
  ASSERT_EQ(objects.size(), 3u) << run.out;
  EXPECT_EQ(objects[0]["outcome"], "would_convert");
  EXPECT_EQ(objects[1]["outcome"], "damaged");
  EXPECT_EQ(objects[2]["counts"]["would_convert"], 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir / "scr/a.obj"), PRE);
}

TEST(Json, TellsTheSystemsReasonAndWorksWithRecursive) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "top/sub/a.obj", PRE);
  // The read of this one file fails with EIO, and the JSON must carry the system's text for it.
  // Nothing was written, so the file is still unconverted for the second run.
  RunResult run = testing::run_haldrix_with_fault(dir / "top/sub/a.obj", "pread64", "EIO", {"--json", "-r", "top/*.obj"},
                                                  dir.path());
  std::vector<nlohmann::json> objects = json_lines(run.out);
  ASSERT_EQ(objects.size(), 2u) << run.out;
  EXPECT_EQ(objects[0]["path"]["text"], "top/sub/a.obj");
  EXPECT_EQ(objects[0]["outcome"], "read_error");
  EXPECT_EQ(objects[0]["error"], "Input/output error");
  EXPECT_EQ(run.status, 1);

  testing::fs::permissions(dir / "top/sub/a.obj", testing::fs::perms::owner_read);
  run = testing::run_haldrix({"--json", "-r", "top/*.obj"}, dir.path());
  objects = json_lines(run.out);
  ASSERT_EQ(objects.size(), 2u) << run.out;
  EXPECT_EQ(objects[0]["outcome"], "open_error");
  EXPECT_EQ(objects[0]["error"], "read-only file");
}

TEST(FilesFrom, NamesTakenLiterallyAfterThePatterns) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  write_file(dir / "star*.obj", PRE);
  write_file(dir / "stars.obj", PRE);
  write_file(dir / "Case.OBJ", PRE);
  write_file(dir / "b.obj", DONE);
  // Binary mode keeps the \r\n as written. The list mixes both line ends and has an empty line,
  // which must not count as a name.
  std::ofstream(dir / "list.txt", std::ios::binary) << "star*.obj\r\n\ncase.obj\nmissing.obj\n";

  RunResult run = testing::run_haldrix({"--files-from=list.txt", "b.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "B.OBJ - Has already been converted\n"  // the command line first
                         "STAR*.OBJ - Converted\n"               // "*" is part of the name
                         "CASE.OBJ - Converted\n");              // the case variant, as for a typed name
  EXPECT_EQ(run.err, "haldrix: 'missing.obj': no such file\n");
  EXPECT_EQ(run.status, 1);
  // stars.obj would match star*.obj as a pattern; it stays unconverted because names from a list
  // are not expanded.
  EXPECT_EQ(testing::read_file(dir / "stars.obj"), PRE);
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE);

  // From standard input, NUL-separated as find -print0 writes them.
  write_file(dir / "new\nline.obj", PRE);
  // The length is given because a plain literal would end at its first NUL: 8 bytes for ./a.obj
  // and its NUL plus 15 for the second name and its NUL make 23.
  run = testing::run_haldrix_with_input({"--files-from", "-", "--null"}, dir.path(),
                                        std::string("./a.obj\0./new\nline.obj\0", 23));
  EXPECT_EQ(run.out, BANNER + "./A.OBJ - Converted\n./NEW\\nLINE.OBJ - Converted\n");
  EXPECT_EQ(run.status, 0);
}

// -r does not go with a list, --null needs one, the list must exist and the option needs a value.
// Such mistakes end with status 2, nothing on standard output, not even the banner, and the file
// untouched.
TEST(FilesFrom, CommandLineErrors) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  std::ofstream(dir / "list.txt") << "a.obj\n";
  const std::vector<std::string> wrong[] = {
      {"-r", "--files-from=list.txt"},
      {"--null", "a.obj"},
      {"--files-from=missing.txt", "a.obj"},
      {"a.obj", "--files-from"},
  };
  for (const std::vector<std::string>& args : wrong) {
    RunResult run = testing::run_haldrix(args, dir.path());
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("haldrix: "), std::string::npos);
  }
  EXPECT_EQ(testing::read_file(dir / "a.obj"), PRE);
}

TEST(FilesFrom, AMillionNames) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  {
    // The enclosing block closes the list, so every name is written out before the tool reads it.
    std::ofstream list(dir / "list.txt");
    for (int i = 0; i < 1000000; ++i) list << "a.obj\n";
  }
  // One file named a million times is handled one time after another whatever -j says, and with
  // threads at hand it costs no hand-over between them each time.
  RunResult run = testing::run_haldrix({"-j8", "-q", "--summary", "--files-from=list.txt"}, dir.path(),
                                       {testing::THREADS_AT_ONCE});
  // The first name converts the file and the other 999999 must find it converted, so no two of
  // them may be handled at once.
  EXPECT_EQ(run.out, "A.OBJ - Converted\n1000000 files: 1 converted, 999999 already converted\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace haldrix

namespace haldrix {
namespace {

// A journaled run over a list fed through a pipe that pauses halfway:
// the journal's batches are cut where the names fall, not where the pipe
// paused, at -j1 and with threads from the second file on. Two runs over
// the same list thus write the same batches however the list arrives.
TEST(Scripting, ABatchOfAListThatPausesIsCutWhereTheNamesFallNotWhereThePipePaused) {
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj", "e.obj", "f.obj"}) write_file(dir / name, PRE);
    // sh -c takes the first argument after the script as $0, here the tool, and the rest as $@.
    // Three names come before the pause and three after; the pipeline's status is the tool's, as
    // its last command.
    std::string feed = "{ printf 'a.obj\\nb.obj\\nc.obj\\n'; sleep 0.3; printf 'd.obj\\ne.obj\\nf.obj\\n'; } | exec \"$0\" \"$@\"";
    RunResult run = testing::run_command(
        {"sh", "-c", feed, testing::haldrix_binary(), jobs, "--journal=j.txt", "--files-from=-"}, dir.path(), {},
        {testing::THREADS_AT_ONCE});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nB.OBJ - Converted\nC.OBJ - Converted\nD.OBJ - Converted\n"
                                "E.OBJ - Converted\nF.OBJ - Converted\n");
    std::string journal = testing::text_of(dir / "j.txt");
    std::size_t batches = 0;
    for (std::size_t at = journal.find("\nbatch name="); at != std::string::npos; at = journal.find("\nbatch name=", at + 1)) {
      ++batches;
    }
    // A batch cut at the pause, after c.obj, would make this 2.
    EXPECT_EQ(batches, 1u) << journal;
  }
}

}  // namespace
}  // namespace haldrix

// The command line as a new user meets it, through the real binary: a
// command without a pattern, --literal, --exclude, several lists, lists in
// UTF-16 or holding NUL bytes, lists fed while the run goes on, a named
// directory, --check on read-only files and what --summary counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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
using testing::fs::path;
using testing::read_file;
using testing::run_haldrix;
using testing::RunResult;
using testing::sample_screen_object;
using testing::TempDir;
using testing::write_file;

const Bytes& PRE = testing::PRE_T;
const Bytes& CONVERTED = testing::DONE_T;

void write_text(const path& file, const std::string& text) { write_file(file, Bytes(text.begin(), text.end())); }

// Every argument of a run, for the message of a failed expectation.
std::string joined(const std::vector<std::string>& args) {
  std::string all;
  for (const std::string& arg : args) all += (all.empty() ? "" : " ") + arg;
  return all;
}

// Expects a wrong command line: status 2, one line on standard error and nothing on standard output.
void expect_wrong_command_line(const RunResult& run, const std::vector<std::string>& args) {
  EXPECT_EQ(run.status, 2) << joined(args);
  EXPECT_EQ(run.out, "") << joined(args);
  EXPECT_EQ(run.err.rfind("haldrix: ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(CommandLine, OptionsWithoutAPatternAListOrUndoAreWrong) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  const std::vector<std::string> cases[] = {
      {"--check", "-q", "-r"}, {"--json"}, {"-n"}, {"--summary"}, {"--"}, {"-r", "--"}, {"--literal"},
      {"--exclude=*.bak"},
  };
  for (const std::vector<std::string>& args : cases) {
    RunResult run = run_haldrix(args, dir.path());
    expect_wrong_command_line(run, args);
    EXPECT_NE(run.err.find("PATTERN"), std::string::npos) << run.err;
  }
  // A bare haldrix shows the banner and the usage line, as the original did.
  RunResult run = run_haldrix({}, dir.path());
  EXPECT_EQ(run.out, BANNER + "\nUsage:  HALDRIX <drv:><path><filename>\n");
  EXPECT_EQ(run.status, 0);
  for (const char* alone : {"--help", "--version"}) {
    run = run_haldrix({"-q", alone}, dir.path());
    EXPECT_NE(run.out, "") << alone;
    EXPECT_EQ(run.status, 0) << alone;
  }
  EXPECT_EQ(read_file(dir / "a.obj"), PRE);
}

TEST(CommandLine, WrongUsesOfListsAndExclusions) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  const std::vector<std::string> cases[] = {
      {"--files-from=-", "--files-from=-", "a.obj"},  // standard input is read once only
      {"--files-from", "-", "--files-from=-"},
      {"a.obj", "--exclude"},
      {"--exclude=", "a.obj"},
      {"--exclude=sub/*.obj", "a.obj"},  // a name is matched, never a path
  };
  for (const std::vector<std::string>& args : cases) {
    expect_wrong_command_line(testing::run_haldrix_with_input(args, dir.path(), "a.obj\n"), args);
  }
  EXPECT_EQ(read_file(dir / "a.obj"), PRE);
}

// An undo takes its files from the journal: an option that would pick or
// find files otherwise is refused, not passed over, and nothing is taken back.
TEST(CommandLine, AnUndoRefusesWhatWouldPickItsFilesOtherwise) {
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  ASSERT_EQ(run_haldrix({"-q", "--journal=j", "a.obj"}, dir.path()).status, 0);
  const Bytes converted = read_file(dir / "a.obj");
  ASSERT_NE(converted, PRE);
  const std::vector<std::string> cases[] = {
      {"--undo=j", "a.obj"}, {"--undo=j", "--files-from=-"}, {"--undo=j", "-r"},
      {"--undo=j", "--journal=k"}, {"--undo=j", "--exclude=a.obj"}, {"--exclude=*", "--undo", "j"},
  };
  for (const std::vector<std::string>& args : cases) {
    RunResult run = testing::run_haldrix_with_input(args, dir.path(), "a.obj\n");
    expect_wrong_command_line(run, args);
    EXPECT_NE(run.err.find("--undo takes the files from the journal"), std::string::npos) << joined(args) << run.err;
    EXPECT_EQ(read_file(dir / "a.obj"), converted) << joined(args);
  }
}

TEST(Literal, EveryPatternIsANameTakenLiterally) {
  TempDir dir;
  for (const char* name : {"star*.obj", "stars.obj", "q?.obj", "qa.obj", "Case.OBJ", "top/sub/star*.obj",
                           "top/sub/stars.obj"}) {
    write_file(dir / name, PRE);
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"--literal", "star*.obj", "q?.obj", "case.obj"},
       "STAR*.OBJ - Converted\nQ?.OBJ - Converted\nCASE.OBJ - Converted\n", "", 0},
      {{"-r", "--literal", "top/star*.obj"}, "TOP/SUB/STAR*.OBJ - Converted\n", "", 0},
      {{"--literal", "s*.obj"}, "", "haldrix: 's*.obj': no such file\n", 1},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, BANNER + c.out) << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, c.status) << joined(c.args);
  }
  for (const char* name : {"star*.obj", "q?.obj", "Case.OBJ", "top/sub/star*.obj"}) {
    EXPECT_EQ(read_file(dir / name), CONVERTED) << name;
  }
  // What a wildcard would have matched besides.
  for (const char* name : {"stars.obj", "qa.obj", "top/sub/stars.obj"}) EXPECT_EQ(read_file(dir / name), PRE) << name;
}

// What haldrix says of a name that names a directory, and the pattern it
// proposes; `recursive`: -r was given, so it is not proposed again.
std::string said_of_directory(const std::string& name, const std::string& pattern, bool recursive = false) {
  if (recursive) {
    return "haldrix: '" + name + "': is a directory; to upgrade the files in it and in the folders below, " +
           "give a pattern such as '" + pattern + "'\n";
  }
  return "haldrix: '" + name + "': is a directory; to upgrade the files in it, give a pattern such as '" + pattern +
         "' (with -r for the folders below)\n";
}

TEST(NamedDirectory, IsSaidWithAPatternForTheFilesInIt) {
  TempDir dir;
  write_file(dir / "src/a.obj", PRE);
  testing::fs::create_directory_symlink("src", dir / "srclink");
  write_text(dir / "list.txt", "src\n");
  struct Case {
    std::vector<std::string> args;
    const char* cwd;
    std::string name;
    std::string pattern;
  };
  const Case cases[] = {
      {{"src"}, "", "src", "src/*.obj"},
      {{"src/"}, "", "src/", "src/*.obj"},
      {{"."}, "", ".", "./*.obj"},
      {{"./"}, "", "./", "./*.obj"},
      {{".."}, "src", "..", "../*.obj"},
      {{"src/.."}, "", "src/..", "src/../*.obj"},
      {{"srclink"}, "", "srclink", "srclink/*.obj"},
      {{"-n", "src"}, "", "src", "src/*.obj"},
      {{"-r", "src"}, "", "src", "src/*.obj"},
      {{"-r", "."}, "", ".", "./*.obj"},
      {{"--literal", "src"}, "", "src", "src/*.obj"},
      {{"--files-from=list.txt"}, "", "src", "src/*.obj"},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir / c.cwd);
    EXPECT_EQ(run.out, BANNER) << joined(c.args);
    bool recursive = c.args[0] == "-r";
    EXPECT_EQ(run.err, said_of_directory(c.name, c.pattern, recursive)) << joined(c.args);
    EXPECT_EQ(run.status, 1) << joined(c.args);
  }
  RunResult run = run_haldrix({"--json", "src"}, dir.path());
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
            "{\"type\":\"name\",\"name\":{\"text\":\"src\"},\"outcome\":\"is_directory\","
            "\"message\":\"is a directory\"}\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(dir / "src/a.obj"), PRE);
}

TEST(Hints, AWildcardInAFolderPartPointsToRecursive) {
  // The folder part of a pattern is used as typed: a shell's "*/" or "**/"
  // finds no folder, and what finds the files below is -r.
  TempDir dir;
  write_file(dir / "src/sub/a.obj", PRE);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string below_src = "wildcards match file names only, not folders; to search the folders below 'src/', "
                                "give -r 'src/*.obj'\n";
  const Case cases[] = {
      {{"-n", "src/*/*.obj"}, "SRC/*/ - Directory not found\n", "haldrix: 'src/*/*.obj': " + below_src},
      {{"src/**/*.obj"}, "SRC/**/ - Directory not found\n", "haldrix: 'src/**/*.obj': " + below_src},
      {{"-r", "-q", "src/*/*.OBJ"}, "SRC/*/ - Directory not found\n",
       "haldrix: 'src/*/*.OBJ': wildcards match file names only, not folders; to search the folders below "
       "'src/', give -r 'src/*.OBJ'\n"},
      {{"*/sub/*.obj"}, "*/SUB/ - Directory not found\n",
       "haldrix: '*/sub/*.obj': wildcards match file names only, not folders; to search the folders below "
       "this one, give -r '*.obj'\n"},
      // No hint where the folder part holds no wildcard.
      {{"gone/*.obj"}, "GONE/ - Directory not found\n", ""},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    bool quiet = std::find(c.args.begin(), c.args.end(), "-q") != c.args.end();
    EXPECT_EQ(run.out, (quiet ? "" : BANNER) + c.out) << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, 1) << joined(c.args);
  }
  EXPECT_EQ(read_file(dir / "src/sub/a.obj"), PRE);
}

TEST(Hints, ACheckThatMatchedNoFileSaysSo) {
  // A mistyped pattern in CI checks nothing: that is said, the status stays.
  TempDir dir;
  write_file(dir / "src/a.obj", CONVERTED);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string nothing = "haldrix: no file matched: nothing was checked\n";
  const Case cases[] = {
      {{"--check", "-q", "-r", "src/*.ojb"}, nothing},
      {{"--check", "-q", "--files-from=/dev/null"}, nothing},
      {{"--check", "-q", "-r", "src/*.obj"}, ""},
      {{"-n", "-q", "-r", "src/*.ojb"}, ""},  // a dry run is no check
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, "") << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, 0) << joined(c.args);
  }
}

TEST(Hidden, OneRuleForEveryWayAFileIsReached) {
  // A hidden file is never handled, found or named; a folder part is used
  // as typed, hidden or not; only -r does not enter hidden folders.
  TempDir dir;
  for (const char* name : {"src/a.obj", "src/.hidden.obj", "src/.git/x.obj", "src/.git/.y.obj"}) {
    write_file(dir / name, PRE);
  }
  write_text(dir / "list.txt", "./src/.hidden.obj\n./src/.git/x.obj\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::string hidden = "haldrix: './src/.hidden.obj': hidden file\n";
  const Case cases[] = {
      {{"-n", "--files-from=list.txt"}, "./SRC/.GIT/X.OBJ - Would be converted\n", hidden, 1},
      {{"-n", "./src/.hidden.obj", "./src/.git/x.obj"}, "./SRC/.GIT/X.OBJ - Would be converted\n", hidden, 1},
      {{"-n", "src/.git/*.obj"}, "SRC/.GIT/X.OBJ - Would be converted\n", "", 0},
      {{"-n", "-r", "src/*.obj"}, "SRC/A.OBJ - Would be converted\n", "", 0},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, BANNER + c.out) << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, c.status) << joined(c.args);
  }
}

TEST(Words, TheToolsOwnWordsAgreeWithEachOther) {
  TempDir dir;
  const Bytes FUTURE = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 2, 0, 'T'});
  for (const char* name : {"f1.obj", "f2.obj"}) write_file(dir / name, FUTURE);
  for (const char* name : {"r1.obj", "r2.obj"}) {
    write_file(dir / name, PRE);
    testing::fs::permissions(dir / name, testing::fs::perms::owner_read);
  }
  write_file(dir / "one.obj", FUTURE);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      // The summary counts in the report's words, one or many.
      {{"-q", "--summary", "*.obj", "gone/*.obj", "lost/*.obj"},
       "R1.OBJ - Error opening Screen Object\nR2.OBJ - Error opening Screen Object\n"
       "GONE/ - Directory not found\nLOST/ - Directory not found\n"
       "5 files: 3 incorrect versions, 2 open errors, 2 directories not found\n",
       "", 1},
      {{"-q", "--summary", "one.obj"}, "1 file: 1 incorrect version\n", "", 0},
      {{"one.obj", "--jobs"}, "", "haldrix: --jobs needs an N; see 'haldrix --help'\n", 2},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, c.out) << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, c.status) << joined(c.args);
  }
}

TEST(FilesFrom, SeveralListsAreReadInOrderAfterThePatterns) {
  TempDir dir;
  for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj"}) write_file(dir / name, PRE);
  write_text(dir / "one.txt", "b.obj\n");
  write_text(dir / "two.txt", "c.obj\n");
  RunResult run = testing::run_haldrix_with_input(
      {"--files-from=two.txt", "a.obj", "--files-from", "-", "--files-from=one.txt"}, dir.path(), "d.obj\n");
  EXPECT_EQ(run.out, BANNER + "A.OBJ - Converted\nC.OBJ - Converted\nD.OBJ - Converted\nB.OBJ - Converted\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj"}) EXPECT_EQ(read_file(dir / name), CONVERTED) << name;
}

TEST(FilesFrom, ANulByteInAListOfLinesStopsThatList) {
  struct Case {
    std::string list;
    std::string out;
    std::vector<std::string> converted;
  };
  const Case cases[] = {
      // The name that holds the NUL is never handled, not even its part before the NUL.
      {std::string("a.obj\0junk\nb.obj\n", 17), "", {}},
      {std::string("b.obj\na.obj\0junk\nc.obj\n", 23), "B.OBJ - Converted\n", {"b.obj"}},
      {std::string("b.obj\n\0", 7), "B.OBJ - Converted\n", {"b.obj"}},
  };
  for (const Case& c : cases) {
    for (const std::string list : {"list.txt", "-"}) {
      TempDir dir;
      for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj"}) write_file(dir / name, PRE);
      write_text(dir / "list.txt", c.list);
      write_text(dir / "more.txt", "d.obj\n");
      // A later list is read all the same.
      RunResult run = testing::run_haldrix_with_input({"--files-from=" + list, "--files-from=more.txt"}, dir.path(),
                                                      c.list);
      EXPECT_EQ(run.out, BANNER + c.out + "D.OBJ - Converted\n") << c.out << " " << list;
      EXPECT_EQ(run.err, "haldrix: the list '" + list + "' holds NUL bytes: read it with --null\n");
      EXPECT_EQ(run.status, 1);
      for (const char* name : {"a.obj", "b.obj", "c.obj"}) {
        bool converted = std::find(c.converted.begin(), c.converted.end(), name) != c.converted.end();
        EXPECT_EQ(read_file(dir / name), converted ? CONVERTED : PRE) << name << " " << list;
      }
    }
  }
}

// `text` in UTF-16 after its byte-order mark, as PowerShell writes it, or
// without one, as `cmd /u` does.
std::string utf16(const std::u16string& text, bool big_endian, bool mark = true) {
  std::string bytes = !mark ? "" : big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

TEST(FilesFrom, AListWithAByteOrderMarkIsReadInItsEncoding) {
  const std::u16string names = u"stra\u00dfe.obj\r\na.obj\r\n\U0001F600.obj\r\n";
  const std::string in_utf8 = "stra\xC3\x9F" "e.obj\na.obj\n\xF0\x9F\x98\x80.obj\n";
  struct Case {
    const char* encoding;
    std::string list;
    const char* from;  // the list's file, or "-" for standard input
  };
  const Case cases[] = {
      {"UTF-16LE", utf16(names, false), "list.txt"},
      {"UTF-16BE", utf16(names, true), "list.txt"},
      {"UTF-16LE", utf16(names, false), "-"},
      {"UTF-8", "\xEF\xBB\xBF" + in_utf8, "list.txt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* name : {"stra\xC3\x9F" "e.obj", "a.obj", "\xF0\x9F\x98\x80.obj"}) write_file(dir / name, PRE);
    write_text(dir / "list.txt", c.list);
    RunResult run = testing::run_haldrix_with_input({std::string("--files-from=") + c.from}, dir.path(), c.list);
    EXPECT_EQ(run.out, BANNER + "STRA\xC3\x9F" "E.OBJ - Converted\nA.OBJ - Converted\n\xF0\x9F\x98\x80.OBJ - Converted\n")
        << c.encoding << " " << c.from;
    EXPECT_EQ(run.err, "") << c.encoding;
    EXPECT_EQ(run.status, 0) << c.encoding;
  }
}

TEST(FilesFrom, AUtf16ListWithoutAByteOrderMarkIsReadAsUtf16AndNeverSplitIntoLetters) {
  // `cmd /u /c dir /b *.obj > list.txt` writes UTF-16LE with no mark; the
  // one-letter files are what its NUL bytes would make of it.
  const std::u16string names = u"main.obj\r\nstra\u00dfe.obj\r\nb.obj\r\n";
  const char* letters[] = {"m", "a", "i", "n", "b", "o", "j"};
  struct Case {
    bool big_endian;
    const char* from;
    bool null;
  };
  const Case cases[] = {{false, "list.txt", false}, {true, "list.txt", false}, {false, "-", false},
                        {false, "list.txt", true},  {true, "-", true}};
  for (const Case& c : cases) {
    std::string what = std::string(c.big_endian ? "UTF-16BE " : "UTF-16LE ") + c.from + (c.null ? " --null" : "");
    TempDir dir;
    for (const char* name : {"main.obj", "stra\xC3\x9F" "e.obj", "b.obj"}) write_file(dir / name, PRE);
    for (const char* letter : letters) write_file(dir / letter, PRE);
    std::string list = utf16(names, c.big_endian, false);
    write_text(dir / "list.txt", list);
    std::vector<std::string> args{std::string("--files-from=") + c.from};
    if (c.null) args.push_back("--null");
    RunResult run = testing::run_haldrix_with_input(args, dir.path(), list);
    for (const char* letter : letters) EXPECT_EQ(read_file(dir / letter), PRE) << what << ": " << letter;
    if (c.null) {
      // NUL-separated, it would be one-letter names: it is refused, and the advice is right.
      EXPECT_EQ(run.out, BANNER) << what;
      EXPECT_EQ(run.err, std::string("haldrix: the list '") + c.from +
                             "' is UTF-16 text, one name a line: read it without --null\n")
          << what;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(read_file(dir / "main.obj"), PRE) << what;
    } else {
      EXPECT_EQ(run.out, BANNER + "MAIN.OBJ - Converted\nSTRA\xC3\x9F" "E.OBJ - Converted\nB.OBJ - Converted\n")
          << what;
      EXPECT_EQ(run.err, "") << what;
      EXPECT_EQ(run.status, 0) << what;
    }
  }
}

// A haldrix run that goes on while the test feeds it; what it prints is read once it has ended.
class RunInBackground {
 public:
  // Standard input from `input` (closed here), or /dev/null where it is -1.
  RunInBackground(const std::vector<std::string>& args, const path& cwd, int input) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
      int out = ::open((capture_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((capture_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(HALDRIX_BINARY)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(HALDRIX_BINARY, argv.data());
      _exit(127);
    }
    if (input >= 0) ::close(input);
  }
  ~RunInBackground() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunInBackground(const RunInBackground&) = delete;
  RunInBackground& operator=(const RunInBackground&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !ended_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // True while the process sleeps, waiting on something outside it.
  bool sleeping() const {
    std::string stat = testing::text_of("/proc/" + std::to_string(pid_) + "/stat");
    std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0;
  }
  // Waits for the end of the run, for at most a minute (then it is killed).
  RunResult wait() {
    RunResult result;
    int status = 0;
    for (int waited_ms = 0; ::waitpid(pid_, &status, WNOHANG) == 0; waited_ms += 5) {
      if (waited_ms >= testing::RUN_TIMEOUT_MS) {
        ADD_FAILURE() << "haldrix did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(5000);
    }
    ended_ = true;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testing::text_of(capture_ / "out");
    result.err = testing::text_of(capture_ / "err");
    return result;
  }

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Waits until `done()` holds, for at most half a minute; false if it never did.
template <typename Condition>
bool eventually(Condition done) {
  for (int waited_ms = 0; waited_ms < 30000; waited_ms += 5) {
    if (done()) return true;
    ::usleep(5000);
  }
  return done();
}

// True if process `pid` holds the file at `path` open.
bool holds_open(pid_t pid, const testing::fs::path& path) {
  std::error_code error;
  testing::fs::path wanted = testing::fs::canonical(path, error);
  for (const auto& fd : testing::fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    if (testing::fs::read_symlink(fd.path(), ignored) == wanted) return true;
  }
  return false;
}

TEST(FilesFrom, ANameIsHandledAsSoonAsItsLineArrivesAndAnInterruptEndsTheWait) {
  for (const int kind : {0, 1, 2}) {
    // With a journal, the upgrade waits in its batch, with its file open,
    // until the batch is full or the list ends: batches are cut where the
    // names fall, however the list arrives. The interrupt finishes it.
    const bool fifo = kind == 1, journal = kind == 2;
    SCOPED_TRACE(fifo ? "a FIFO named by --files-from" : journal ? "a pipe, with a journal" : "a pipe on standard input");
    TempDir dir;
    write_file(dir / "a.obj", PRE);
    write_file(dir / "b.obj", PRE);
    int feed = -1;
    std::unique_ptr<RunInBackground> run;
    if (fifo) {
      ASSERT_EQ(::mkfifo((dir / "names").c_str(), 0600), 0);
      run = std::make_unique<RunInBackground>(std::vector<std::string>{"--files-from=names"}, dir.path(), -1);
      feed = ::open((dir / "names").c_str(), O_WRONLY | O_CLOEXEC);  // once haldrix opens it to read
    } else {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      std::vector<std::string> args{"--files-from=-"};
      if (journal) args.push_back("--journal=j");
      run = std::make_unique<RunInBackground>(args, dir.path(), ends[0]);
      feed = ends[1];
    }
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, "a.obj\n", 6), 6);

    // The name is handled while the writer still holds the list open.
    if (journal) {
      ASSERT_TRUE(eventually([&] { return holds_open(run->pid(), dir / "a.obj"); })) << "a.obj was not opened";
      EXPECT_EQ(read_file(dir / "a.obj"), PRE);
    } else {
      ASSERT_TRUE(eventually([&] { return read_file(dir / "a.obj") == CONVERTED; })) << "a.obj was not converted";
    }
    EXPECT_TRUE(run->running());
    // An interrupt while it waits for the next name ends the run by the
    // signal, once the report of the file handled is out.
    ASSERT_TRUE(eventually([&] { return run->sleeping(); }));
    ::kill(run->pid(), SIGINT);
    RunResult result = run->wait();
    ::close(feed);
    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(result.out, BANNER + "A.OBJ - Converted\n");
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / "a.obj"), CONVERTED);
    EXPECT_EQ(read_file(dir / "b.obj"), PRE);
  }
}

TEST(Check, ReadsFilesWithoutAskingToWriteThem) {
  // Read-only files, in read-only folders: --check reads them, also as root;
  // -n and the real run refuse what they may not write, also as root.
  TempDir dir;
  write_file(dir / "tree/a.obj", CONVERTED);
  write_file(dir / "tree/sub/b.obj", CONVERTED);
  write_file(dir / "pre.obj", PRE);
  using testing::fs::perms;
  const perms read_only = perms::owner_read | perms::group_read | perms::others_read;
  const perms folder = read_only | perms::owner_exec | perms::group_exec | perms::others_exec;
  for (const char* name : {"tree/a.obj", "tree/sub/b.obj", "pre.obj"}) testing::fs::permissions(dir / name, read_only);
  for (const char* name : {"tree/sub", "tree"}) testing::fs::permissions(dir / name, folder);
  struct stat before = testing::stat_of(dir / "pre.obj");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"--check", "-r", "tree/*.obj"},
       BANNER + "TREE/A.OBJ - Has already been converted\nTREE/SUB/B.OBJ - Has already been converted\n", 0},
      {{"--check", "pre.obj"}, BANNER + "PRE.OBJ - Would be converted\n", 1},
      {{"--check", "-q", "--summary", "pre.obj", "tree/a.obj"},
       "PRE.OBJ - Would be converted\n2 files: 1 would be converted, 1 already converted\n", 1},
      {{"-n", "pre.obj"}, BANNER + "PRE.OBJ - Error opening Screen Object\n", 1},
      {{"pre.obj"}, BANNER + "PRE.OBJ - Error opening Screen Object\n", 1},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, c.out) << joined(c.args);
    EXPECT_EQ(run.status, c.status) << joined(c.args);
  }
  EXPECT_EQ(read_file(dir / "pre.obj"), PRE);
  EXPECT_TRUE(testing::same_time(testing::stat_of(dir / "pre.obj").st_ctim, before.st_ctim));
}

TEST(KeepCase, ShowsEachPathAsTypedAndAsFound) {
  TempDir dir;
  for (const char* name : {"t2/A/x.obj", "t2/a/x.obj", "t2/a/X.OBJ", "Scr/Menu.obj", "Scr/new\nline.obj"}) {
    write_file(dir / name, PRE);
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // Upper-cased by default: three files that look alike.
      {{"-n", "-r", "t2/*.obj"},
       "T2/A/X.OBJ - Would be converted\nT2/A/X.OBJ - Would be converted\nT2/A/X.OBJ - Would be converted\n"},
      {{"-n", "-r", "--keep-case", "t2/*.obj"},
       "t2/A/x.obj - Would be converted\nt2/a/X.OBJ - Would be converted\nt2/a/x.obj - Would be converted\n"},
      // The folder as typed, the name as found; control bytes still escaped.
      {{"-n", "--keep-case", "Scr/MENU.OBJ", "Scr/NEW*"},
       "Scr/Menu.obj - Would be converted\nScr/new\\nline.obj - Would be converted\n"},
      {{"-n", "--keep-case", "Screens/*.obj"}, "Screens/ - Directory not found\n"},
      {{"-n", "Screens/*.obj"}, "SCREENS/ - Directory not found\n"},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, BANNER + c.out) << joined(c.args);
  }
  // The JSON's "report" is the path as the text report shows it.
  for (const bool keep : {false, true}) {
    std::vector<std::string> args{"-n", "--json", "Scr/MENU.OBJ"};
    if (keep) args.push_back("--keep-case");
    RunResult run = run_haldrix(args, dir.path());
    std::string shown = keep ? "Scr/Menu.obj" : "SCR/MENU.OBJ";
    EXPECT_NE(run.out.find("\"path\":{\"text\":\"Scr/Menu.obj\"},\"report\":\"" + shown + "\","),
              std::string::npos)
        << run.out;
  }
  // An undo shows the journal's paths as they are, too.
  ASSERT_EQ(run_haldrix({"--journal=j", "Scr/Menu.obj"}, dir.path()).status, 0);
  RunResult run = run_haldrix({"-n", "--keep-case", "--undo=j"}, dir.path());
  EXPECT_EQ(run.out, BANNER + (dir / "Scr/Menu.obj").string() + " - Would be restored\n");
  EXPECT_EQ(read_file(dir / "t2/a/x.obj"), PRE);
}

TEST(Verbose, SaysEachFailuresReasonOnStandardError) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "ok.obj", PRE);
  write_file(dir / "ro.obj", PRE);
  write_file(dir / "Sub/New\nRO.obj", PRE);
  write_file(dir / "bad.obj", PRE);
  write_file(dir / "damaged.obj", Bytes(PRE.begin(), PRE.begin() + 70));  // its header cut short
  const auto read_only = testing::fs::perms::owner_read;
  testing::fs::permissions(dir / "ro.obj", read_only);
  testing::fs::permissions(dir / "Sub/New\nRO.obj", read_only);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-v", "ro.obj", "ok.obj"}, BANNER + "RO.OBJ - Error opening Screen Object\nOK.OBJ - Converted\n",
       "haldrix: 'ro.obj': read-only file\n"},
      {{"ro.obj"}, BANNER + "RO.OBJ - Error opening Screen Object\n", ""},
      // The path as typed and found, escaped as every path on standard error is.
      {{"--verbose", "-q", "Sub/new*"}, "SUB/NEW\\nRO.OBJ - Error opening Screen Object\n",
       "haldrix: 'Sub/New\\nRO.obj': read-only file\n"},
      // A failure the system gave no reason for says nothing more.
      {{"-v", "damaged.obj"}, BANNER + "DAMAGED.OBJ - Damaged Screen Object\n", ""},
  };
  for (const Case& c : cases) {
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, c.out) << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, 1) << joined(c.args);
  }
  // A failing read, with the JSON report: the reason the JSON gives.
  RunResult run = testing::run_haldrix_with_fault(dir / "bad.obj", "pread64", "EIO", {"-v", "--json", "bad.obj"},
                                                  dir.path());
  EXPECT_NE(run.out.find("\"error\":\"Input/output error\""), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "haldrix: 'bad.obj': Input/output error\n");
  // Where both streams go to one place, each reason comes after its file's line.
  run = testing::run_command({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", testing::haldrix_binary(), "-v", "-j4",
                              "ro.obj", "ok.obj", "ro.obj"},
                             dir.path(), {}, {testing::THREADS_AT_ONCE});
  EXPECT_EQ(run.out, BANNER + "RO.OBJ - Error opening Screen Object\nhaldrix: 'ro.obj': read-only file\n"
                              "OK.OBJ - Has already been converted\nRO.OBJ - Error opening Screen Object\n"
                              "haldrix: 'ro.obj': read-only file\n");
  EXPECT_EQ(read_file(dir / "ro.obj"), PRE);
}

TEST(Verbose, SaysWhyAFolderCouldNotBeRead) {
  TempDir dir;
  write_file(dir / "locked/a.obj", PRE);
  write_file(dir / "top/locked/b.obj", PRE);
  write_file(dir / "top/c.obj", CONVERTED);
  struct Case {
    std::string folder;  // whose listing fails
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"locked", {"-v", "locked/*.obj"}, BANNER + "LOCKED/ - Error reading directory\n",
       "haldrix: 'locked/': Permission denied\n"},
      {"locked", {"locked/*.obj"}, BANNER + "LOCKED/ - Error reading directory\n", ""},
      {"top/locked", {"-v", "-q", "-r", "top/*.obj"}, "TOP/LOCKED/ - Error reading directory\n",
       "haldrix: 'top/locked/': Permission denied\n"},
      // The JSON's directory object has the reason in its "error" field.
      {"locked", {"--json", "locked/*.obj"},
       "{\"type\":\"directory\",\"path\":{\"text\":\"locked/\"},\"report\":\"LOCKED/\","
       "\"outcome\":\"directory_unreadable\",\"message\":\"- Error reading directory\",\"error\":\"Permission denied\"}\n"
       "{\"type\":\"summary\",\"counts\":{\"directory_unreadable\":1}}\n",
       ""},
  };
  for (const Case& c : cases) {
    RunResult run = testing::run_haldrix_with_fault(dir / c.folder, "getdents64", "EACCES", c.args, dir.path());
    EXPECT_EQ(run.out, c.out) << joined(c.args);
    EXPECT_EQ(run.err, c.err) << joined(c.args);
    EXPECT_EQ(run.status, 1) << joined(c.args);
  }
  // A folder that is not there has no reason beyond its line.
  RunResult run = run_haldrix({"-v", "gone/*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "GONE/ - Directory not found\n");
  EXPECT_EQ(run.err, "");
}

const char* const EXCLUDE_TREE[] = {"top/a.obj",     "top/a.obj.bak",     "top/b.bak",          "top/old/c.obj",
                                    "top/sub/d.obj", "top/sub/OLD/e.obj", "top/sub/olden/f.obj"};

TEST(Exclude, LeavesOutFilesAndFoldersWhoseNameMatches) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // Folders are matched with -r, case-blind, by their whole name.
      {{"-r", "--exclude=*.bak", "--exclude", "old", "top/*"},
       "TOP/A.OBJ - Converted\nTOP/SUB/D.OBJ - Converted\nTOP/SUB/OLDEN/F.OBJ - Converted\n"},
      {{"--exclude=a.obj", "top/*.*"}, "TOP/A.OBJ.BAK - Converted\nTOP/B.BAK - Converted\n"},
      // Typed names, as a shell's expansion hands them over, and names that name nothing, are left out silently.
      {{"--exclude=*.BAK", "top/a.obj", "top/b.bak", "gone.bak"}, "TOP/A.OBJ - Converted\n"},
      {{"--exclude=*.bak", "--files-from=list.txt"}, "TOP/A.OBJ - Converted\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* name : EXCLUDE_TREE) write_file(dir / name, PRE);
    write_text(dir / "list.txt", "top/b.bak\ntop/a.obj\ntop/a.obj.bak\n");
    RunResult run = run_haldrix(c.args, dir.path());
    EXPECT_EQ(run.out, BANNER + c.out) << joined(c.args);
    EXPECT_EQ(run.err, "") << joined(c.args);
    EXPECT_EQ(run.status, 0) << joined(c.args);
    for (const char* name : EXCLUDE_TREE) {
      bool reported = c.out.find(testing::upper(name) + " -") != std::string::npos;
      EXPECT_EQ(read_file(dir / name), reported ? CONVERTED : PRE) << name << " in " << joined(c.args);
    }
  }
}

TEST(Summary, CountsMissingAndUnreadableFoldersAndNamesThatNameNoFile) {
  SKIP_UNLESS_STRACE_TRACES();
  TempDir dir;
  write_file(dir / "a.obj", PRE);
  write_file(dir / "locked/x.obj", PRE);
  testing::fs::create_directory(dir / "src");
  const std::vector<std::string> names = {"a.obj", "nowhere/*.obj", "locked/*.obj", "mian.obj", "gone.obj", "src"};
  std::vector<std::string> args = {"--summary"};
  args.insert(args.end(), names.begin(), names.end());
  // The folder's read fails, as it would for a user who may not read it.
  RunResult run = testing::run_haldrix_with_fault(dir / "locked", "getdents64", "EACCES", args, dir.path());
  EXPECT_EQ(run.out, BANNER +
                         "A.OBJ - Converted\n"
                         "NOWHERE/ - Directory not found\n"
                         "LOCKED/ - Error reading directory\n"
                         "1 file: 1 converted, 1 directory not found, 1 directory unreadable, 2 names not found, "
                         "1 directory named\n");
  EXPECT_EQ(run.status, 1);

  args[0] = "--json";
  run = testing::run_haldrix_with_fault(dir / "locked", "getdents64", "EACCES", args, dir.path());
  std::size_t last = run.out.rfind('\n', run.out.size() - 2);
  ASSERT_NE(last, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(last + 1),
            "{\"type\":\"summary\",\"counts\":{\"already_converted\":1,\"directory_not_found\":1,"
            "\"directory_unreadable\":1,\"no_such_file\":2,\"is_directory\":1}}\n");

  run = run_haldrix({"--summary", "nowhere/*.obj"}, dir.path());
  EXPECT_EQ(run.out, BANNER + "NOWHERE/ - Directory not found\n0 files, 1 directory not found\n");
  EXPECT_EQ(read_file(dir / "locked/x.obj"), PRE);
}

}  // namespace
}  // namespace haldrix

// Every kind of message the tool writes on standard error, provoked through
// the real binary, stands in the manual's DIAGNOSTICS: the message as it
// was written, with the parts that vary (a file's name, the system's
// words, a number) put as the manual puts them (FILE, REASON, N).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "screen_object/screen_object.h"
#include "tests/manual_text.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/test_files.h"

namespace haldrix {
namespace {

using testing::Bytes;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;
namespace fs = testing::fs;

using testing::PRE_T;
// Cut from the end of a message only in cases that set no_help. Elsewhere the hint stays part of
// the text that the manual must contain.
const std::string SEE_HELP = "; see 'haldrix --help'";

// A journal entry whose fields all parse, with the path given.
std::string entry_at(const std::string& path) {
  // One run of 202 zeros fills both old and new, so entries made here differ from each other only
  // in their path.
  std::string hex(202, '0');
  return "upgrade path=" + path + " size=148 mtime=1.000000000 device=1 inode=1 offset=23 old=" + hex +
         " new=" + hex + " end\n";
}

// The table below fills this by position, so a new field belongs at the end, with a default. Put
// anywhere else, it would shift the trailing true and false values onto the wrong switches.
struct Case {
  const char* what;
  std::function<void(const fs::path& dir)> setup;  // the files the run meets
  std::function<std::vector<std::string>(const fs::path& dir)> command;  // haldrix's arguments, or strace's line
  // Called after the run, while the case's folder still exists, so it may look up files there.
  std::function<std::vector<std::pair<std::string, std::string>>(const fs::path& dir)> vary;  // as written, as the manual puts it
  int status;
  bool to_full = false;   // standard output is /dev/full
  bool traced = false;    // `command` is a whole command line
  bool no_help = false;   // the manual gives it without "; see 'haldrix --help'"
};

// `text` with each of `vary`'s first parts put as its second, in order.
std::string as_the_manual_puts_it(std::string text, const std::vector<std::pair<std::string, std::string>>& vary) {
  // The pairs are applied one after another, so a later pair also sees what an earlier one put in.
  for (const auto& [written, put] : vary) {
    // The search resumes after the text just put in, so a replacement that contains its own first
    // part is not replaced again. The first part must not be empty: find would match at every
    // position and the loop would never end.
    for (std::size_t at = 0; (at = text.find(written, at)) != std::string::npos; at += put.size()) {
      text.replace(at, written.size(), put);
    }
  }
  return text;
}

using Vary = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;
auto none = [](const fs::path&) {};
// For messages with no varying part: with no pairs to apply, the text is looked up exactly as the
// tool wrote it.
auto same = [](const fs::path&) { return Vary{}; };

TEST(Diagnostics, EveryMessageOnStandardErrorStandsInTheManual) {
  // Each message is later sought as one unbroken substring, so the manual's line breaks must not
  // fall inside it.
  const std::string manual = testing::one_line(testing::roff_text(testing::read_text(HALDRIX_MANUAL)));
  ASSERT_FALSE(manual.empty());
  // Copied into a string because strerror may reuse its buffer. Declared before the table because
  // some of the lambdas hold a reference to it.
  const std::string no_entry = std::strerror(ENOENT);
  const Case cases[] = {
      {"an unknown option", none, [](const fs::path&) { return Args{"--bogus"}; },
       [](const fs::path&) { return Vary{{"'--bogus'", "'ARG'"}}; }, 2},
      {"a wrong count", none, [](const fs::path&) { return Args{"-j0", "a.obj"}; },
       [](const fs::path&) { return Vary{{"'0'", "'ARG'"}}; }, 2},
      {"an option without its FILE", none, [](const fs::path&) { return Args{"a.obj", "--files-from"}; },
       [](const fs::path&) { return Vary{{"--files-from", "OPTION"}}; }, 2},
      {"an option whose FILE looks like an option", none,
       [](const fs::path&) { return Args{"--journal", "-n", "a.obj"}; },
       [](const fs::path&) { return Vary{{"--journal", "OPTION"}, {"-n'", "ARG'"}}; }, 2},
      {"-r with a list", none, [](const fs::path&) { return Args{"-r", "--files-from=l"}; }, same, 2, false, false, true},
      {"standard input twice", none, [](const fs::path&) { return Args{"--files-from=-", "--files-from=-"}; }, same, 2,
       false, false, true},
      {"an exclusion with a folder", none, [](const fs::path&) { return Args{"--exclude=a/b", "x.obj"}; }, same, 2,
       false, false, true},
      {"--null without a list", none, [](const fs::path&) { return Args{"--null", "x.obj"}; }, same, 2, false, false,
       true},
      {"a journal with a dry run", none, [](const fs::path&) { return Args{"-n", "--journal=j", "x.obj"}; }, same, 2,
       false, false, true},
      {"an undo with a pattern", none, [](const fs::path&) { return Args{"--undo=j", "x.obj"}; }, same, 2, false, false,
       true},
      {"nothing to do", none, [](const fs::path&) { return Args{"-q"}; }, same, 2, false, false, true},
      {"a journal that is something else", [](const fs::path& dir) { write_file(dir / "notes", Bytes{'h', 'i', '\n'}); },
       [](const fs::path&) { return Args{"--journal=notes", "a.obj"}; },
       [](const fs::path&) { return Vary{{"'notes'", "'FILE'"}}; }, 2},
      {"an undo of something else", [](const fs::path& dir) { write_file(dir / "notes", Bytes{'h', 'i', '\n'}); },
       [](const fs::path&) { return Args{"--undo=notes"}; },
       [](const fs::path&) { return Vary{{"'notes'", "'FILE'"}}; }, 2},
      {"a list that cannot be opened", none, [](const fs::path&) { return Args{"--files-from=missing.lst"}; },
       [&](const fs::path&) { return Vary{{"'missing.lst'", "'FILE'"}, {no_entry, "REASON"}}; }, 2},
      {"a journal that cannot be made", none, [](const fs::path&) { return Args{"--journal=nowhere/j", "a.obj"}; },
       [&](const fs::path&) { return Vary{{"'nowhere/j'", "'FILE'"}, {no_entry, "REASON"}}; }, 2},
      {"an undo of no journal", none, [](const fs::path&) { return Args{"--undo=missing.j"}; },
       [&](const fs::path&) { return Vary{{"'missing.j'", "'FILE'"}, {no_entry, "REASON"}}; }, 1},
      {"a name that names no file", none, [](const fs::path&) { return Args{"nothing.obj"}; },
       [](const fs::path&) { return Vary{{"'nothing.obj'", "'NAME'"}}; }, 1},
      {"a name that names a folder", [](const fs::path& dir) { fs::create_directory(dir / "src"); },
       [](const fs::path&) { return Args{"src"}; }, same, 1},
      {"a list with NUL bytes", [](const fs::path& dir) { write_file(dir / "names", Bytes{'a', 0, 'b', '\n'}); },
       [](const fs::path&) { return Args{"--files-from=names"}; },
       [](const fs::path&) { return Vary{{"'names'", "'FILE'"}}; }, 1},
      {"a UTF-16 list read with --null",
       [](const fs::path& dir) { write_file(dir / "names", Bytes{'a', 0, '.', 0, 'o', 0, 'b', 0, 'j', 0, '\r', 0, '\n', 0}); },
       [](const fs::path&) { return Args{"--null", "--files-from=names"}; },
       [](const fs::path&) { return Vary{{"'names'", "'FILE'"}}; }, 1},
      {"a wildcard in a folder part", none, [](const fs::path&) { return Args{"-q", "src/*/*.obj"}; },
       [](const fs::path&) {
         return Vary{{"'src/*/*.obj'", "'PATTERN'"}, {"'src/'", "'FOLDER'"}, {"'src/*.obj'", "'TOP_PATTERN'"}};
       },
       1},
      {"a check that matched no file", none, [](const fs::path&) { return Args{"--check", "-q", "x*.obj"}; }, same, 0},
      {"a damaged journal line",
       [](const fs::path& dir) {
         const std::string text = "haldrix-journal 1\ngarbage\n";
         write_file(dir / "j", Bytes(text.begin(), text.end()));
       },
       [](const fs::path&) { return Args{"--undo=j"}; }, [](const fs::path&) { return Vary{{"line 2 ", "line N "}}; },
       1},
      {"a journal entry that cannot be taken back",
       [](const fs::path& dir) {
         const std::string text = "haldrix-journal 1\n" + entry_at("rel.obj");
         write_file(dir / "j", Bytes(text.begin(), text.end()));
       },
       [](const fs::path&) { return Args{"--undo=j"}; },
       [](const fs::path&) { return Vary{{"line 2 ", "line N "}, {"(its path is not absolute)", "(WHY)"}}; }, 1},
      {"journal entries of the other system",
       [](const fs::path& dir) {
         // Two entries make the tool count in the plural, giving "2 entries" to turn into "N
         // entries".
         const std::string text = "haldrix-journal 1\n" + entry_at("C:\\a.obj") + entry_at("C:\\b.obj");
         write_file(dir / "j", Bytes(text.begin(), text.end()));
       },
       [](const fs::path&) { return Args{"--undo=j"}; }, [](const fs::path&) { return Vary{{"2 entries", "N entries"}}; },
       1},
      {"a run's journal written on the other system",
       [](const fs::path& dir) {
         const std::string text = "haldrix-journal 1\n" + entry_at("C:\\a.obj");
         write_file(dir / "j", Bytes(text.begin(), text.end()));
       },
       [](const fs::path&) { return Args{"--journal=j", "none.obj"}; },
       [](const fs::path&) { return Vary{{"'j'", "'FILE'"}}; }, 1},
      {"a journal entry cut short",
       [](const fs::path& dir) {
         // The text stops inside the entry, with neither the closing "end" nor a newline. The
         // expected status is 0, so this message comes without a failing exit.
         const std::string text = "haldrix-journal 1\nupgrade path=/x";
         write_file(dir / "j", Bytes(text.begin(), text.end()));
       },
       [](const fs::path&) { return Args{"--undo=j"}; }, same, 0},
      {"a file written since the run, with -v",
       [](const fs::path& dir) {
         write_file(dir / "a.obj", PRE_T);
         // A failed ASSERT here leaves only this setup function, not the test; the case then still
         // runs and is checked.
         ASSERT_EQ(testing::run_haldrix({"-q", "--journal=j", "a.obj"}, dir).status, 0);
         Bytes edited = testing::read_file(dir / "a.obj");
         // Flipping every bit is certain to change the byte whatever it was, and the file keeps
         // its length.
         edited[edited.size() - 1] = static_cast<std::uint8_t>(edited[edited.size() - 1] ^ 0xFF);  // the last record's checksum byte
         write_file(dir / "a.obj", edited);
         testing::set_old_stamp(dir / "a.obj", 5);
       },
       [](const fs::path&) { return Args{"-v", "--undo=j"}; },
       [](const fs::path& dir) {
         // The message is expected to give the resolved absolute path. The temporary folder may
         // itself be reached through a symbolic link, so the name used to create the file might
         // not match.
         return Vary{{"'" + fs::canonical(dir / "a.obj").string() + "'", "'NAME'"},
                     {"it was written since the run", "REASON"}};
       },
       1},
      {"the journal failing while the run goes on", [](const fs::path& dir) { write_file(dir / "a.obj", PRE_T); },
       [](const fs::path&) {
         // The second fdatasync fails with EIO while the first goes through, so the fault comes
         // after the journal's first sync. Sending the trace to /dev/null and passing -qq keep
         // strace's own output off the standard error being checked.
         return Args{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                     "inject=fdatasync:error=EIO:when=2", testing::haldrix_binary(), "--journal=j", "a.obj"};
       },
       [](const fs::path&) { return Vary{{"'j'", "'FILE'"}, {std::strerror(EIO), "REASON"}}; }, 1, false, true},
      {"standard output failing", [](const fs::path& dir) { write_file(dir / "a.obj", PRE_T); },
       [](const fs::path&) { return Args{"--journal=j", "a.obj"}; },
       [](const fs::path&) {
         // One file is converted, so the tool writes the singular "; 1 converted file is", while
         // the manual is matched in the plural. ENOSPC is the error that every write to /dev/full
         // gives.
         return Vary{{std::strerror(ENOSPC), "REASON"}, {"; 1 converted file is", "; N converted files are"},
                     {"'j'", "'FILE'"}};
       },
       1, true},
  };
  for (const Case& c : cases) {
    if (c.traced && !testing::strace_traces()) {
      // Only this case is passed over, with a line saying so; GTEST_SKIP would end the whole test
      // and lose the cases after it.
      std::cout << c.what << ": not run, as strace cannot trace haldrix under the emulator " << testing::emulator()
                << "\n";
      continue;
    }
    // A new folder for each case, since several reuse names such as j, names and a.obj and must
    // not meet one another's files.
    TempDir dir;
    c.setup(dir.path());
    std::vector<std::string> command = c.command(dir.path());
    if (!c.traced) command.insert(command.begin(), testing::haldrix_binary());
    // Leak detection is turned off because LeakSanitizer does not work in a process being traced,
    // which would upset the strace case in a sanitizer build. Other builds ignore the variable.
    RunResult run = testing::run_command(command, dir.path(), c.to_full ? "/dev/full" : "",
                                         {"ASAN_OPTIONS=detect_leaks=0"});
    // A wrong status does not stop the case, so the wording is still checked.
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    const std::size_t start = run.err.find("haldrix: ");
    // Without a start position the text below cannot be cut out, so this ends the test, along with
    // the cases that remain.
    ASSERT_NE(start, std::string::npos) << c.what << ": nothing said on standard error: " << run.out;
    // Takes the first message only, without its prefix of 9 characters: "haldrix: bad\n" has start
    // 0 and its newline at 12, so 12 - 0 - 9 = 3 characters remain. With no newline, the length
    // becomes huge and substr stops at the end of the text.
    std::string said = run.err.substr(start + 9, run.err.find('\n', start) - start - 9);
    // The size must be strictly greater, so that a message made of the hint alone is not cut to
    // nothing; an empty string would be found in any manual.
    if (c.no_help && said.size() > SEE_HELP.size() && said.ends_with(SEE_HELP)) {
      said.resize(said.size() - SEE_HELP.size());
    }
    said = as_the_manual_puts_it(said, c.vary(dir.path()));
    // A substring match, so the manual may have other text on either side. For -j0, the quoted '0'
    // has become 'ARG' by now, and it is that form which must be present.
    EXPECT_NE(manual.find(said), std::string::npos) << c.what << ": the manual does not say \"" << said << "\"";
  }
}

}  // namespace
}  // namespace haldrix

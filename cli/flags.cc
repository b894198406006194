/*
 * Turns the program's arguments into a CommandLine and holds the fixed texts for the banner,
 * usage, help and version. parse_command_line() hands the work to a Parser, which goes through the
 * arguments once from left to right, sorting each into a pattern, a long option or a group of
 * short ones and writing it straight into the caller's CommandLine. The first error text set ends
 * the reading, so the caller's error string must be empty at the start. Conflicts between options
 * are judged only after a clean reading, which makes their order on the command line irrelevant to
 * that check.
 */
#include "cli/flags.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "cli/help_text.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "cli/runner.h"

namespace haldrix {

// A const array at namespace scope is private to its source file in C++ unless an earlier
// declaration says extern; the declarations in cli/flags.h are what let other files link to this
// text and the ones below.
const char BANNER[] =
    "HALDRIX.EXE\n"
    "  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n";

const char USAGE[] = "\nUsage:  HALDRIX <drv:><path><filename>\n";

// What --help shows: one text, with what differs between the systems filled in.

const char HELP[] =
    HELP_USAGE
    "\n"
    "Upgrades, in place, every QUORVEL Screen Object that a PATTERN matches:\n"
    "a pre-1.02 screen header is rewritten in the 1.02 layout with a new\n"
    "checksum; every other byte and the file's last-write time are kept.\n"
    "One line reports each file.\n"
    "\n"
    HELP_PATTERNS
    "Options:\n"
    "  -n, --dry-run        report what would be converted; write nothing\n"
    "      --check          a dry run whose exit status is 1 also when a file would\n"
    "                       be converted: for CI jobs and commit hooks\n"
    "  -r, --recursive      search each pattern's directory and all below it\n"
    "      --literal        every PATTERN is a name taken literally: \"*\" and \"?\"\n"
    "                       are parts of the name, as in a --files-from list\n"
    "      --exclude=PATTERN  leave out the files, and with -r the folders, whose\n"
    "                       name matches PATTERN; may be given more than once\n"
    "  -q, --quiet          no banner; report only the files that are or would be\n"
    "                       converted, and failures\n"
    "      --summary        end with the number of files of each outcome, and of\n"
    "                       the folders and names that could not be handled\n"
    "      --json           JSON Lines in place of the report, for scripts\n"
    "      --keep-case      show each path as typed and as found, not upper-cased\n"
    "  -v, --verbose        say on standard error why each file failed, and each\n"
    "                       folder that could not be read, in the system's words\n"
    "      --progress       show the files seen, converted and failed so far on a\n"
    "                       line of standard error, from the first file on (by\n"
    "                       default: once a run has taken a second, on a terminal)\n"
    "      --no-progress    never show that line\n"
    "      --files-from=FILE  also handle the names in FILE, one a line, each\n"
    "                       taken literally (\"-\": standard input); may be given\n"
    "                       more than once\n"
    "      --null           names in FILE end with NUL, as find -print0 writes\n"
    "      --journal=FILE   write each upgrade down in FILE before it is made, so\n"
    "                       that it can be taken back\n"
    "      --undo=FILE      take back the upgrades the journal FILE tells of,\n"
    "                       newest first (with -n: tell what it would do)\n"
    "  -j, --jobs=N         have up to N files in hand at once, 1 to 9999 (default:\n"
    "                       the number of CPUs, at most 8, and up to 256 once\n"
    "                       files prove slow; -j1: one after another), for\n"
    "                       network file systems; the report is the same\n"
    HELP_OPTION
    "  -V, --version        show the version and exit\n"
    "  --                   end of options: every later argument is a pattern\n"
    "\n"
    "Exit status:\n"
    "  0  every matched file was handled, or nothing matched\n"
    "  1  a file or directory could not be opened, read or written, a Screen\n"
    "     Object was damaged, a last-write time could not be restored, a name\n"
    "     typed without wildcards named no file, a list of names could not\n"
    "     be read or held NUL bytes without --null, or\n"
    "     standard output could not be written; with --check, also a file\n"
    "     that would be converted\n"
    "  2  the command line was wrong, or named nothing to handle\n"
    "\n"
    HELP_MANUAL;

const char VERSION[] =
    "haldrix 1.0.0\n"
    "Copyright (c) 2026 the haldrix authors\n"
    "License MIT\n";

namespace {

// Reads the arguments one at a time.
class Parser {
 public:
  // Keeps references, not copies: the arguments, the CommandLine and the error string must all
  // outlive the parser.
  Parser(const std::vector<std::string>& args, CommandLine* line, std::string* error)
      : args_(args), line_(*line), error_(*error) {}

  // False as soon as an error is set, by an option or by consistent(); the CommandLine may then be
  // partly filled. --help and --version do not cut the reading short, so a wrong option beside
  // them still fails.
  bool parse() {
    // Set before the loop so that a -j or --jobs overrides it; where several are given, the last
    // one stands.
    line_.run.jobs = default_jobs();
    bool options_ended = false;
    // The index is a member because value() and short_options() move it on when an option takes
    // the next argument as its value; the ++at_ here then steps past that value.
    for (at_ = 0; at_ < args_.size() && error_.empty(); ++at_) {
      const std::string& arg = args_[at_];
#ifdef _WIN32
      // Tested before the general rules, under which "/?" would be a pattern and "-?" an unknown
      // option. After "--" both are patterns.
      if (!options_ended && (arg == "/?" || arg == "-?")) {  // the usual help switches on Windows
        line_.help = true;
        continue;
      }
#endif
      // The size test makes a lone "-" and an empty argument patterns, and keeps arg[1] below
      // within the string.
      if (options_ended || arg.size() < 2 || arg[0] != '-') line_.patterns.push_back(arg);
      else if (arg == "--") options_ended = true;
      else if (arg[1] == '-') long_option(arg);
      else short_options(arg);
    }
    return error_.empty() && consistent();
  }

 private:
  void long_option(const std::string& arg) {
    // Plain switches are compared whole, so "--quiet=1" matches none and ends in unknown().
    // Options with a value come after them: each value() call that does not match leaves
    // everything untouched, so the next name can be tried.
    if (arg == "--dry-run") line_.run.mode = WalkMode::dry_run;
    else if (arg == "--recursive") line_.run.recursive = true;
    else if (arg == "--check") line_.check = line_.run.read_only = true, line_.run.mode = WalkMode::dry_run;
    else if (arg == "--quiet") line_.style.quiet = true;
    else if (arg == "--summary") line_.style.summary = true;
    else if (arg == "--keep-case") line_.style.keep_case = true;
    else if (arg == "--verbose") line_.style.verbose = true;
    else if (arg == "--progress") line_.style.progress = ShowProgress::always;
    else if (arg == "--no-progress") line_.style.progress = ShowProgress::never;
    else if (arg == "--json") line_.style.json = true;
    else if (arg == "--null") line_.nul_separated = true;
    else if (arg == "--literal") line_.literal = true;
    else if (arg == "--help") line_.help = true;
    else if (arg == "--version") line_.version = true;
    else if (std::string list; value("--files-from", &list)) line_.lists.push_back(list);
    else if (std::string name; value("--exclude", &name, "PATTERN")) line_.run.excludes.push_back(name);
    else if (value("--journal", &line_.journal) || value("--undo", &line_.undo)) return;
    else if (std::string count; value("--jobs", &count, "N")) jobs(count);
    else unknown(arg);
  }

  // The N of -j N: a whole number from 1 to 9999, in decimal digits alone;
  // leading zeros are part of no value (08 is 8, 0009999 is 9999).
  void jobs(const std::string& count) {
    // value() may already have refused what followed --jobs, as in "--jobs -4"; its message is
    // kept rather than replaced by the one below.
    if (!error_.empty()) return;
    std::size_t n = 0;
    bool number = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
    // Finds where the digits that count begin. "0009999" gives 3, leaving four digits; "000" gives
    // npos, so n stays 0 and is refused.
    std::size_t first = number ? count.find_first_not_of('0') : std::string::npos;
    // At most four digits reach std::stoul, which bounds n at 9999 and keeps a very long number
    // from throwing out_of_range. "10000" leaves five digits, so n stays 0 and the error below is
    // given.
    if (first != std::string::npos && count.size() - first <= 4) n = std::stoul(count.substr(first));
    if (n == 0) {
      error_ = "-j and --jobs take a number of files to have in hand at once, from 1 to 9999, not '" + printable(count) +
               "'; see 'haldrix --help'";
      return;
    }
    line_.run.jobs = n;
  }

  // Letters may be grouped: "-nr" sets both. A j ends the group, since whatever follows it is its
  // number: "-nj4" is a dry run with 4 jobs, while "-jn" is refused because "n" is no number.
  void short_options(const std::string& arg) {
    for (std::size_t i = 1; i < arg.size(); ++i) {
      switch (arg[i]) {
        case 'n': line_.run.mode = WalkMode::dry_run; break;
        case 'r': line_.run.recursive = true; break;
        case 'q': line_.style.quiet = true; break;
        case 'v': line_.style.verbose = true; break;
        case 'h': line_.help = true; break;
        case 'V': line_.version = true; break;
        case 'j':
          // "-j4", or "-j 4".
          if (i + 1 < arg.size()) return jobs(arg.substr(i + 1));
          // With no argument left, the empty count makes jobs() give its usual error, and args_ is
          // not read past its end.
          if (at_ + 1 == args_.size()) return jobs("");
          return jobs(args_[++at_]);
        default: return unknown(arg);
      }
    }
  }

  // The FILE (or what `what` says) of an option given as "--name=FILE" or
  // "--name FILE"; false if the argument is not that option.
  bool value(const std::string& name, std::string* file, const char* what = "FILE") {
    const std::string& arg = args_[at_];
    // rfind() from position 0 tests only the start of the argument. With the "=" included, an
    // option whose name merely begins with this one does not match.
    if (arg.rfind(name + "=", 0) == 0) {
      *file = arg.substr(name.size() + 1);
    } else if (arg != name) {
      return false;
    } else if (at_ + 1 < args_.size()) {
      *file = args_[++at_];
      // "--journal -n" is more likely a forgotten FILE than a file named "-n".
      if (file->size() > 1 && (*file)[0] == '-') {
        // A lone "-" passes the size test, as it means standard input for --files-from. The "="
        // form never comes here, so "--journal=-n" is accepted. Returning true after an error
        // tells long_option() that the option was recognised, so unknown() does not overwrite the
        // message.
        error_ = name + " needs a FILE, and '" + printable(*file) + "' looks like an option; write '" + name + "=" +
                 printable(*file) + "' or '" + name + " ./" + printable(*file) + "' for a file of that name";
        return true;
      }
    }
    // Catches a value left empty after the "=": "--jobs=" is told as "needs an N".
    if (file->empty()) {
      std::string_view article = std::string_view(what) == "N" ? "an " : "a ";
      error_ = name + " needs " + std::string(article) + what + "; see 'haldrix --help'";
    }
    return true;
  }

  void unknown(const std::string& arg) {
    error_ = "unknown option '" + printable(arg) +
             "'; see 'haldrix --help', and put '--' before a file name that begins with '-'";
  }

  // The options that do not go together.
  bool consistent() {
    // The rules form one chain, so only the first one broken is reported, even if several are.
    const char* wrong = nullptr;
    bool has_list = !line_.lists.empty();
    if (has_list && line_.run.recursive) {
      wrong = "--files-from names files, not patterns to search: it does not go with --recursive";
    } else if (std::count(line_.lists.begin(), line_.lists.end(), "-") > 1) {
      wrong = "standard input is read once: '--files-from=-' may be given once only";
    } else if (std::any_of(line_.run.excludes.begin(), line_.run.excludes.end(), has_directory_part)) {
      wrong = "--exclude takes a name pattern, which is matched against the name of each file and folder, "
              "without a directory part";
    } else if (line_.nul_separated && !has_list) {
      wrong = "--null is for --files-from";
    } else if (!line_.journal.empty() && line_.run.mode == WalkMode::dry_run) {
      // Refuses --check too, since that sets the same dry-run mode.
      wrong = "--journal writes down upgrades: it does not go with a dry run";
    } else if (!line_.undo.empty() && (!line_.patterns.empty() || has_list || line_.run.recursive ||
                                       !line_.journal.empty() || !line_.run.excludes.empty())) {
      // A dry run is absent from this condition: --undo with -n is allowed and tells what would be
      // taken back.
      wrong = "--undo takes the files from the journal: it goes with no pattern, --files-from, -r, --exclude or "
              "--journal";
    }
    if (wrong == nullptr && nothing_to_do()) wrong = "nothing to do: give a PATTERN, --files-from=FILE or --undo=FILE";
    if (wrong != nullptr) error_ = std::string(wrong) + "; see 'haldrix --help'";
    return wrong == nullptr;
  }

  // Static, so that std::any_of can call it as a plain function on each pattern.
  static bool has_directory_part(const std::string& pattern) { return !split_pattern(pattern).directory.empty(); }

  // Options that name nothing to handle; a bare "haldrix" shows the usage instead.
  bool nothing_to_do() const {
    // No arguments at all is not an error here: parsing succeeds with nothing set, which leaves
    // the usage to the caller. "haldrix -q", or "--" alone, is refused.
    bool named = !line_.patterns.empty() || !line_.lists.empty() || !line_.undo.empty();
    return !args_.empty() && !named && !line_.help && !line_.version;
  }

  const std::vector<std::string>& args_;
  CommandLine& line_;
  std::string& error_;
  // The argument being read. It is moved on only after a check that another argument follows.
  std::size_t at_ = 0;
};

}  // namespace

bool parse_command_line(const std::vector<std::string>& args, CommandLine* line, std::string* error) {
  return Parser(args, line, error).parse();
}

}  // namespace haldrix

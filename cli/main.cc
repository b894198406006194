// haldrix: upgrades QUORVEL Screen Objects of versions before 1.02 to 1.02, in place.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/file_loop.h"
#include "cli/journal.h"
#include "cli/name_list.h"
#include "cli/platform.h"
#include "cli/report.h"

namespace {

const char BANNER[] =
    "HALDRIX.EXE\n"
    "  Updates QUORVEL Pre 1.02 Screen Objects to Version 1.02\n\n";

const char USAGE[] = "\nUsage:  HALDRIX <drv:><path><filename>\n";

// What the tool does, and what its exit statuses mean: the same on every system.
#define HELP_PURPOSE                                                          \
  "Upgrades, in place, every QUORVEL Screen Object that a PATTERN matches:\n" \
  "a pre-1.02 screen header is rewritten in the 1.02 layout with a new\n"     \
  "checksum; every other byte and the file's last-write time are kept.\n"     \
  "One line reports each file.\n"                                             \
  "\n"
#define HELP_OPTIONS                                                                \
  "Options:\n"                                                                      \
  "  -n, --dry-run        report what would be converted; write nothing\n"          \
  "      --check          a dry run whose exit status is 1 also when a file would\n" \
  "                       be converted: for CI jobs and commit hooks\n"             \
  "  -r, --recursive      search each pattern's directory and all below it\n"       \
  "  -q, --quiet          no banner; report only the files that are or would be\n"  \
  "                       converted, and failures\n"                               \
  "      --summary        end with the number of files of each outcome\n"          \
  "      --json           JSON Lines in place of the report, for scripts\n"        \
  "      --files-from=FILE  also handle the names in FILE, one a line, each\n"     \
  "                       taken literally (\"-\": standard input)\n"               \
  "      --null           names in FILE end with NUL, as find -print0 writes\n"     \
  "      --journal=FILE   write each upgrade down in FILE before it is made, so\n"  \
  "                       that it can be taken back\n"                            \
  "      --undo=FILE      take back the upgrades the journal FILE tells of,\n"     \
  "                       newest first (with -n: tell what it would do)\n"
#define HELP_OPTIONS_END                                                           \
  "  -V, --version        show the version and exit\n"                             \
  "  --                   end of options: every later argument is a pattern\n"     \
  "\n"
#define HELP_EXIT_STATUS                                                       \
  "Exit status:\n"                                                            \
  "  0  every matched file was handled, or nothing matched\n"                 \
  "  1  a file or directory could not be opened, read or written, a Screen\n" \
  "     Object was damaged, a last-write time could not be restored, a name\n" \
  "     typed without wildcards named no file, or\n"                          \
  "     standard output could not be written; with --check, also a file\n"     \
  "     that would be converted\n"                                             \
  "  2  the command line was wrong\n"

#ifdef _WIN32
const char HELP[] =
    "Usage:  HALDRIX <drv:><path><filename>\n"
    "        haldrix [OPTION]... PATTERN...\n"
    "\n"
    HELP_PURPOSE
    "A PATTERN is an optional drive (\"c:\"), a directory part in which \"\\\" and\n"
    "\"/\" both separate folders, and a file name in which \"*\" stands for any\n"
    "run of characters and \"?\" for one, matched without regard to case.\n"
    "Hidden and system files are never matched; read-only files are matched\n"
    "and refused. With -r, hidden and system folders, junctions and symbolic\n"
    "links are not entered.\n"
    "\n"
    HELP_OPTIONS
    "  -h, --help, /?       show this help and exit\n"
    HELP_OPTIONS_END
    HELP_EXIT_STATUS
    "\n"
    "Every report message is explained in README.md and haldrix.txt.\n";
#else
const char HELP[] =
    "Usage: haldrix [OPTION]... PATTERN...\n"
    "\n"
    HELP_PURPOSE
    "A PATTERN is a directory part and a file name in which \"*\" stands for\n"
    "any run of characters and \"?\" for one; the name is matched without\n"
    "regard to case, and \"NAME.*\" also matches NAME without an extension.\n"
    "A name without wildcards names one file: that name, or else the first\n"
    "name that differs from it only in case. Only ordinary files are handled,\n"
    "never hidden ones (names beginning with \".\"). Quote a pattern to let\n"
    "haldrix expand it itself. Symbolic links to ordinary files are followed,\n"
    "except with -r, which follows no symbolic links, to files or folders,\n"
    "and enters no hidden folder, so that it never leaves the tree.\n"
    "\n"
    HELP_OPTIONS
    "  -h, --help           show this help and exit\n"
    HELP_OPTIONS_END
    HELP_EXIT_STATUS
    "\n"
    "Every report message is explained in haldrix(1).\n";
#endif

const char VERSION[] = "haldrix 1.0.0\n";

// Ends the process once everything written has reached standard output.
[[noreturn]] void finish(int status) {
  if (!haldrix::flush_output()) {
    std::fprintf(stderr, "haldrix: cannot write to standard output: %s\n", haldrix::output_error().c_str());
    std::exit(1);
  }
  std::exit(status);
}

[[noreturn]] void show_usage() {
  haldrix::write_output(USAGE);
  finish(0);
}

[[noreturn]] void command_line_error(const std::string& argument) {
  std::fprintf(stderr,
               "haldrix: unknown option '%s'; see 'haldrix --help', and put '--' before a file name "
               "that begins with '-'\n",
               haldrix::printable(argument).c_str());
  std::exit(2);
}

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "haldrix: %s; see 'haldrix --help'\n", text.c_str());
  std::exit(2);
}

struct CommandLine {
  haldrix::RunOptions run;
  haldrix::ReportStyle style;
  bool check = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> patterns;
  bool has_list = false;
  std::string list;  // --files-from: where the names come from, "-" for standard input
  bool nul_separated = false;
  std::string journal;  // --journal: where each upgrade is written down
  std::string undo;     // --undo: the journal whose upgrades are taken back
};

// The value of an option given as "--name=VALUE" or "--name VALUE"; false if `arg` is not that option.
bool option_value(const std::vector<std::string>& args, std::size_t* at, const std::string& name, std::string* value) {
  const std::string& arg = args[*at];
  if (arg.rfind(name + "=", 0) == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  if (arg != name) return false;
  if (*at + 1 == args.size()) usage_error(name + " needs a FILE");
  *value = args[++*at];
  return true;
}

// Options may stand anywhere before "--"; everything else is a pattern.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  bool options_ended = false;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
#ifdef _WIN32
    if (!options_ended && arg == "/?") {  // the usual help switch on Windows
      line.help = true;
      continue;
    }
#endif
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      line.patterns.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--dry-run") {
      line.run.mode = haldrix::WalkMode::dry_run;
    } else if (arg == "--recursive") {
      line.run.recursive = true;
    } else if (arg == "--check") {
      line.check = true;
      line.run.mode = haldrix::WalkMode::dry_run;
    } else if (arg == "--quiet") {
      line.style.quiet = true;
    } else if (arg == "--summary") {
      line.style.summary = true;
    } else if (arg == "--json") {
      line.style.json = true;
    } else if (arg == "--null") {
      line.nul_separated = true;
    } else if (option_value(args, &at, "--files-from", &line.list)) {
      line.has_list = true;
    } else if (option_value(args, &at, "--journal", &line.journal)) {
      if (line.journal.empty()) usage_error("--journal needs a FILE");
    } else if (option_value(args, &at, "--undo", &line.undo)) {
      if (line.undo.empty()) usage_error("--undo needs a FILE");
    } else if (arg == "--help") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg[1] == '-') {
      command_line_error(arg);
    } else {
      for (std::size_t i = 1; i < arg.size(); ++i) {
        switch (arg[i]) {
          case 'n': line.run.mode = haldrix::WalkMode::dry_run; break;
          case 'r': line.run.recursive = true; break;
          case 'q': line.style.quiet = true; break;
          case 'h': line.help = true; break;
          case 'V': line.version = true; break;
          default: command_line_error(arg);
        }
      }
    }
  }
  if (line.has_list && line.run.recursive) {
    usage_error("--files-from names files, not patterns to search: it does not go with --recursive");
  }
  if (line.nul_separated && !line.has_list) usage_error("--null is for --files-from");
  if (!line.journal.empty() && line.run.mode == haldrix::WalkMode::dry_run) {
    usage_error("--journal writes down upgrades: it does not go with a dry run");
  }
  if (!line.undo.empty() && (!line.patterns.empty() || line.has_list || line.run.recursive || !line.journal.empty())) {
    usage_error("--undo takes the files from the journal: it goes with no pattern, --files-from, -r or --journal");
  }
  return line;
}

// Opens the list of names: standard input for "-". Ends the run with
// status 2, before any file is touched, if it cannot be read.
std::FILE* open_list(const std::string& list) {
  if (list == "-") return stdin;
  std::FILE* in = std::fopen(list.c_str(), "rb");
  if (in == nullptr) {
    usage_error("cannot read the list '" + haldrix::printable(list) + "': " + std::strerror(errno));
  }
  return in;
}

// Reads the journal of --undo. Ends the run with status 2, before any file
// is touched, if it is no journal or cannot be read.
haldrix::JournalContents read_undo_journal(const std::string& path) {
  haldrix::JournalContents journal;
  std::string error;
  switch (haldrix::read_journal(path, &journal, &error)) {
    case haldrix::JournalRead::ok: break;
    case haldrix::JournalRead::not_a_journal:
      usage_error("'" + haldrix::printable(path) + "' is not a haldrix journal");
    case haldrix::JournalRead::unreadable:
      usage_error("cannot read the journal '" + haldrix::printable(path) + "': " + error);
  }
  return journal;
}

// Takes back the upgrades of a journal, newest first. Damaged entries are
// said and skipped; one cut short at the end is left out with a note.
void undo_run(const haldrix::JournalContents& journal, haldrix::WalkMode mode, haldrix::Report& report, bool* failed) {
  for (std::size_t number : journal.damaged_lines) {
    std::fprintf(stderr, "haldrix: line %zu of the journal is damaged; it is skipped\n", number);
    *failed = true;
  }
  if (journal.last_cut_short) {
    std::fputs("haldrix: note: the journal's last entry was cut short while it was written; it is left out\n", stderr);
  }
  for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
    if (haldrix::interrupted() || report.output_failed()) break;
    report.file(haldrix::shown_path(entry->path), haldrix::undo_upgrade(*entry, mode));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = haldrix::command_line_arguments(argc, argv);
  CommandLine line = parse_command_line(args);
  haldrix::buffer_output();
  haldrix::report_broken_pipes();

  if (line.help) {
    haldrix::write_output(BANNER);
    haldrix::write_output(HELP);
    finish(0);
  }
  if (line.version) {
    haldrix::write_output(VERSION);
    finish(0);
  }
  if (line.patterns.empty() && !line.has_list && line.undo.empty()) {
    haldrix::write_output(BANNER);
    show_usage();
  }
  std::FILE* list = line.has_list ? open_list(line.list) : nullptr;
  haldrix::JournalContents undo;
  if (!line.undo.empty()) undo = read_undo_journal(line.undo);
  haldrix::JournalWriter journal;
  if (!line.journal.empty()) {
    switch (journal.open(line.journal)) {
      case haldrix::JournalWriter::Opened::ok: break;
      case haldrix::JournalWriter::Opened::not_a_journal:
        usage_error("'" + haldrix::printable(line.journal) + "' is there and is not a haldrix journal");
      case haldrix::JournalWriter::Opened::failed:
        usage_error("cannot write the journal '" + haldrix::printable(line.journal) + "': " + journal.error());
    }
    line.run.journal = &journal;
  }
  if (!line.style.quiet && !line.style.json) haldrix::write_output(BANNER);

  haldrix::defer_interrupts();
  haldrix::Report report(haldrix::write_output, haldrix::flush_output, line.style);
  bool failed = false;
  if (!line.undo.empty()) undo_run(undo, line.run.mode, report, &failed);
  for (const std::string& pattern : line.patterns) {
    if (haldrix::run_must_stop(line.run, report)) break;
    haldrix::process_pattern(pattern, line.run, report);
  }
  if (list != nullptr) {
    haldrix::NameList names(list, line.nul_separated);
    for (std::string name; !haldrix::run_must_stop(line.run, report) && names.next(&name);) {
      haldrix::process_name(name, line.run, report);
    }
    if (names.failed()) {
      std::fprintf(stderr, "haldrix: cannot read the list '%s': %s\n", haldrix::printable(line.list).c_str(),
                   std::strerror(errno));
      failed = true;
    }
  }
  if (journal.failed()) {
    std::fprintf(stderr, "haldrix: cannot write the journal '%s': %s; no further file was touched\n",
                 haldrix::printable(line.journal).c_str(), journal.error().c_str());
    failed = true;
  }
  if (!line.journal.empty() && !journal.sync()) {
    std::fprintf(stderr, "haldrix: cannot flush the journal '%s' to the disk: %s\n",
                 haldrix::printable(line.journal).c_str(), journal.error().c_str());
    failed = true;
  }
  if (haldrix::interrupted()) {
    // Every line of the files handled, and the summary of them, reaches the
    // output before the process ends by the signal.
    report.finish();
    if (!haldrix::flush_output()) finish(1);
    std::fputs("haldrix: interrupted; the file in hand was finished, no further file was touched\n", stderr);
    haldrix::end_as_interrupted();
  }
  report.finish();
  failed |= report.any_failure();
  if (line.check) failed |= report.count(haldrix::FileOutcome::would_convert) > 0;
  finish(failed ? 1 : 0);
}

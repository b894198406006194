// The command line: its options, and the help text that explains them.
#ifndef HALDRIX_CLI_FLAGS_H_
#define HALDRIX_CLI_FLAGS_H_

#include <string>
#include <vector>

#include "cli/run_options.h"
#include "cli/report.h"

namespace haldrix {

/// The banner every report starts with.
extern const char BANNER[];
/// The usage line a bare `haldrix` shows.
extern const char USAGE[];
/// What --help shows: the usage line first, with no banner above it.
extern const char HELP[];
/// What --version shows.
extern const char VERSION[];

/// Whether a long run shows its progress on standard error.
enum class ShowProgress : unsigned char { on_a_terminal, always, never };

/// How the report is written.
struct ReportStyle {
  /// Only files that are or would be converted, and failures: no banner, nothing else.
  bool quiet = false;
  /// JSON Lines in place of the report lines.
  bool json = false;
  /// A line with the number of files of each outcome, after the report.
  bool summary = false;
  /// Paths as typed and as found, not upper-cased.
  bool keep_case = false;
  /// The system's reason for each failure, on standard error.
  bool verbose = false;
  /// The progress line: by default where standard error is a terminal and the run takes a while.
  ShowProgress progress = ShowProgress::on_a_terminal;
};

/// What the command line asks for.
struct CommandLine {
  RunOptions run;
  ReportStyle style;
  bool check = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> patterns;
  bool literal = false;  // --literal: every pattern is a name taken literally, wildcards and all
  std::vector<std::string> lists;  // --files-from, in the order given: where names come from, "-" for standard input
  bool nul_separated = false;
  std::string journal;  // --journal: where each upgrade is written down
  std::string undo;     // --undo: the journal whose upgrades are taken back
};

/// Reads the arguments after the program name. Options may stand anywhere
/// before "--"; everything else is a pattern. False for a wrong command
/// line, with `*error` saying what is wrong.
bool parse_command_line(const std::vector<std::string>& args, CommandLine* line, std::string* error);

}  // namespace haldrix

#endif  // HALDRIX_CLI_FLAGS_H_

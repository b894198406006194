// The parts of --help that differ between systems: the usage lines, what a
// pattern is, the help option's spellings and where the messages are
// explained. flags.cc puts them into the one help text.
#ifndef HALDRIX_CLI_HELP_TEXT_H_
#define HALDRIX_CLI_HELP_TEXT_H_

#ifdef _WIN32
// Both branches must define the same four names. Each is made of string literals alone, which the
// compiler joins to the literals beside them, so every line of text carries its own line end.
#define HELP_USAGE \
  "Usage:  HALDRIX <drv:><path><filename>\n" \
  "        haldrix [OPTION]... PATTERN...\n"
// The blank line at the end is part of the text and parts it from what follows.
#define HELP_PATTERNS \
  "A PATTERN is an optional drive (\"c:\"), a directory part in which \"\\\" and\n" \
  "\"/\" both separate folders, and a file name in which \"*\" stands for any\n" \
  "run of characters and \"?\" for one, matched without regard to case.\n" \
  "Hidden and system files are never matched; read-only files are matched\n" \
  "and refused. With -r, hidden and system folders, junctions and symbolic\n" \
  "links are not entered.\n" \
  "\n"
// The blanks before the description keep it in the same column as in the other branch.
#define HELP_OPTION "  -h, --help, /?, -?   show this help and exit\n"
#define HELP_MANUAL "Every report message is explained in haldrix.txt; README.txt tells how to start.\n"
#else
#define HELP_USAGE "Usage: haldrix [OPTION]... PATTERN...\n"
// Quotes inside the text are escaped; the backslash that ends a source line only continues the
// macro, so nothing may follow it, not even a blank.
#define HELP_PATTERNS \
  "A PATTERN is a directory part and a file name in which \"*\" stands for\n" \
  "any run of characters and \"?\" for one; the name is matched without\n" \
  "regard to case, and \"NAME.*\" also matches NAME without an extension.\n" \
  "A name without wildcards names one file: that name, or else the first\n" \
  "name that differs from it only in case. Only ordinary files are handled,\n" \
  "never hidden ones (names beginning with \".\"). Quote a pattern to let\n" \
  "haldrix expand it itself. Symbolic links to ordinary files are followed,\n" \
  "except with -r, which follows no symbolic links, to files or folders,\n" \
  "and enters no hidden folder, so that it never leaves the tree.\n" \
  "\n"
// With fewer spellings than on Windows, more blanks are needed to reach the same column.
#define HELP_OPTION "  -h, --help           show this help and exit\n"
#define HELP_MANUAL "Every report message is explained in haldrix(1).\n"
#endif

#endif  // HALDRIX_CLI_HELP_TEXT_H_

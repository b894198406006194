// How the command was asked to run: what the search, the upgrade of each
// file and the threads take from the command line.
#ifndef HALDRIX_CLI_RUN_OPTIONS_H_
#define HALDRIX_CLI_RUN_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "screen_object/screen_object.h"

namespace haldrix {

class JournalWriter;

/// How the command was asked to run.
struct RunOptions {
  WalkMode mode = WalkMode::upgrade;
  bool recursive = false;
  /// Files are opened for reading alone (--check): what could not be written is read all the same.
  bool read_only = false;
  /// Name patterns (--exclude) of the files, and with `recursive` the folders, left out.
  std::vector<std::string> excludes;
  /// Where every upgrade is written down before it reaches its file; none when null.
  JournalWriter* journal = nullptr;
  /// How many files may be in hand at once (-j): 1 handles them one after another.
  std::size_t jobs = 1;
  /// With several in hand, files are handled on the run's own thread until
  /// they have taken this many microseconds together, or one after the
  /// first has taken a tenth of it: threads pay where files are slow (a
  /// network file system) or many, and cost more than they save on a few fast ones.
  std::int64_t serial_microseconds = 1000;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_RUN_OPTIONS_H_

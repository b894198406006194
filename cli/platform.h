// What the process entry needs of the system it runs on.
#ifndef HALDRIX_CLI_PLATFORM_H_
#define HALDRIX_CLI_PLATFORM_H_

#include <string>
#include <vector>

namespace haldrix {

/// The arguments after the program name, as bytes (UTF-8 on Windows).
std::vector<std::string> command_line_arguments(int argc, char** argv);

/// Sets standard output up for report lines: written in blocks when it is
/// not a terminal, and a closed pipe an error to report, not a signal that kills.
void prepare_output();

/// Lets a recursive search hold a directory open for every level of a deep tree.
void allow_deep_trees();

}  // namespace haldrix

#endif  // HALDRIX_CLI_PLATFORM_H_

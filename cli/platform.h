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

/// Makes an interrupt (Ctrl-C, a termination request, a hang-up) stop the
/// run between two files instead of inside one, where it could leave a
/// file upgraded without its old last-write time. The calls it interrupts
/// carry on, so that no report line is lost to it.
void defer_interrupts();

/// True once an interrupt has come.
bool interrupted();

/// Ends the process as the interrupt would have ended it.
[[noreturn]] void end_as_interrupted();

}  // namespace haldrix

#endif  // HALDRIX_CLI_PLATFORM_H_

// What the process entry and the report need of the system they run on.
#ifndef HALDRIX_CLI_PLATFORM_H_
#define HALDRIX_CLI_PLATFORM_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace haldrix {

/// The arguments after the program name, as bytes (on Windows UTF-8, or
/// WTF-8 where an argument is not valid UTF-16).
std::vector<std::string> command_line_arguments(int argc, char** argv);

/// A path as kept in a journal, made fit for the report: as it is, or on
/// Windows with a lone surrogate shown as U+FFFD.
std::string shown_path(const std::string& path);

/// Opens a file to read as bytes, by its name as typed (on Windows WTF-8,
/// opened by its wide name, so that any name can be read); nullptr with
/// errno set if it cannot be.
std::FILE* open_for_reading(const std::string& path);

/// Writes standard output in blocks when it is not a terminal, so that a
/// run over many files costs few writes.
void buffer_output();

/// Makes a closed pipe on standard output, and a file grown to the size
/// limit (ulimit -f: the report's file, the journal), errors to report,
/// not signals that kill the run between two files.
void report_write_failures();

/// Writes text to standard output: to a Windows console as wide characters,
/// so that every name shows as it is and the console is left as it was;
/// elsewhere through the output's buffer. False once writing has failed.
bool write_output(std::string_view text);

/// Hands what is buffered to standard output; false if that or any earlier write failed.
bool flush_output();

/// How many bytes of the text a failed write_output() was given reached
/// standard output all the same, where that is known (0 where not).
std::size_t output_reached();

/// True if standard output is a terminal (on Windows a console).
bool output_is_terminal();

/// True if standard error is a terminal that a line can be written over
/// in place ("\r" and erase-line): on Windows a console that takes
/// terminal sequences, which it is asked to.
bool error_is_terminal();

/// Why standard output could not be written, in words.
std::string output_error();

/// Makes an interrupt (Ctrl-C, a termination request, a hang-up) stop the
/// run between two files instead of inside one, where it could leave a
/// file upgraded without its old last-write time. The calls it interrupts
/// carry on, so that no report line is lost to it.
void defer_interrupts();

/// True once an interrupt has come.
bool interrupted();

/// Ends the process as the interrupt would have ended it.
[[noreturn]] void end_as_interrupted();

/// Makes sure a standard stream the process was started without stays
/// closed in effect: its place is taken by one that every read or write
/// fails on, so that no file the run opens (the journal) takes its place
/// and receives what was meant for it.
void keep_standard_streams();

/// How many files the process may have open at once.
std::size_t open_file_limit();

/// Makes room in the process's table of open files for `count` of them,
/// while it has one thread: a table grown once threads share it waits for
/// every thread to pass a quiet point (on Linux some 10 ms), which a
/// search holding a deep tree's folders open would pay at each doubling.
void reserve_open_files(std::size_t count);

/// What read_list() found.
enum class ListRead : unsigned char { some, end, interrupted, failed };

/// Reads into `data` what has arrived of a list of names, at most `size`
/// bytes, waiting only until something has: a name that comes through a
/// pipe is handled as soon as its line ends, while the writer goes on. An
/// interrupt ends the wait at once (on Windows as far as the system lets
/// it). `*got` tells how many bytes came, `*reason` why the read failed.
ListRead read_list(std::FILE* list, char* data, std::size_t size, std::size_t* got, std::string* reason);

}  // namespace haldrix

#endif  // HALDRIX_CLI_PLATFORM_H_

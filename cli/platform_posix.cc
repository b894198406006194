#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "cli/platform.h"

namespace haldrix {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

std::string shown_path(const std::string& path) { return path; }

void buffer_output() {
  if (::isatty(STDOUT_FILENO)) return;  // a person watching sees each line as it comes
  static char buffer[64 * 1024];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void report_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool write_output(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && !std::ferror(stdout);
}

bool flush_output() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

std::string output_error() { return std::strerror(errno); }

namespace {

volatile std::sig_atomic_t interrupting_signal = 0;

extern "C" void note_interrupt(int signal_number) { interrupting_signal = signal_number; }

}  // namespace

void defer_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

bool interrupted() { return interrupting_signal != 0; }

void end_as_interrupted() {
  int signal_number = interrupting_signal;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace haldrix

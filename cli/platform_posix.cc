#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include "cli/platform.h"

namespace haldrix {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

void prepare_output() {
  std::signal(SIGPIPE, SIG_IGN);
  if (::isatty(STDOUT_FILENO)) return;  // a person watching sees each line as it comes
  static char buffer[64 * 1024];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void allow_deep_trees() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace haldrix

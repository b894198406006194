#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include "cli/platform.h"

namespace haldrix {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

std::string shown_path(const std::string& path) { return path; }

std::FILE* open_for_reading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

void buffer_output() {
  if (::isatty(STDOUT_FILENO)) return;  // a person watching sees each line as it comes
  static char buffer[64 * 1024];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void report_write_failures() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // the write past the limit fails with EFBIG instead
}

namespace {

int last_output_error = 0;     // errno of the write to standard output that failed first
bool direct_write_failed = false;
std::size_t reached_before_failure = 0;  // of the text whose write failed, the bytes out all the same

// Texts from this size on (the report's blocks of lines) go to standard
// output's descriptor as they are, not copied into the buffer first.
constexpr std::size_t DIRECT_WRITE = 4096;

// Writes all of `text` to standard output's descriptor.
bool write_directly(std::string_view text) {
  std::size_t out = 0;
  while (out < text.size()) {
    ssize_t wrote = ::write(STDOUT_FILENO, text.data() + out, text.size() - out);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      reached_before_failure = out;
      return false;
    }
    out += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

bool write_output(std::string_view text) {
  reached_before_failure = 0;  // unless a direct write tells more
  bool ok;
  if (text.size() >= DIRECT_WRITE) {
    // What the buffer holds (the banner) goes out first.
    ok = !direct_write_failed && std::fflush(stdout) == 0 && !std::ferror(stdout) && write_directly(text);
    if (!ok) direct_write_failed = true;
  } else {
    ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && !std::ferror(stdout);
  }
  if (!ok && last_output_error == 0) last_output_error = errno;
  return ok;
}

bool flush_output() {
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout) && !direct_write_failed;
  if (!ok && last_output_error == 0) last_output_error = errno;
  return ok;
}

std::size_t output_reached() { return reached_before_failure; }

std::string output_error() { return std::strerror(last_output_error != 0 ? last_output_error : errno); }

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// Written by the signal handler, on whichever thread the signal lands, and
// read by every thread: a lock-free atomic, which a handler may store to.
std::atomic<int> interrupting_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The signals that interrupt a run.
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_interrupt(int signal_number) {
  int saved = errno;  // the call it interrupts may still look at errno
  interrupting_signal.store(signal_number);
  errno = saved;
}

}  // namespace

void defer_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : INTERRUPTS) ::sigaction(signal_number, &action, nullptr);
}

bool interrupted() { return interrupting_signal.load() != 0; }

std::size_t open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20)) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void keep_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened the other way round, so that using it fails as a closed one does (EBADF).
    int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

void reserve_open_files(std::size_t count) {
  if (count < 2) return;
  // A descriptor taken at the last place grows the table to hold it; the table never shrinks.
  for (int fd : {STDERR_FILENO, STDIN_FILENO, STDOUT_FILENO}) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (high < 0) continue;
    ::close(high);
    return;
  }
}

namespace {

// Waits until `fd` has something to read (or a failure to tell), or an
// interrupt comes: the interrupts are held off from the look at
// interrupted() until ppoll() lets them in again, so that none comes
// unseen in between, and ppoll() is never restarted, whatever SA_RESTART
// says. False for an interrupt.
bool wait_for_input(int fd) {
  sigset_t held, before;
  sigemptyset(&held);
  for (int signal_number : INTERRUPTS) sigaddset(&held, signal_number);
  for (;;) {
    ::sigprocmask(SIG_BLOCK, &held, &before);
    struct pollfd input {};
    input.fd = fd;
    input.events = POLLIN;
    int ready = interrupted() ? 0 : ::ppoll(&input, 1, nullptr, &before);
    bool waited_in_vain = ready < 0 && errno == EINTR;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (interrupted()) return false;
    if (!waited_in_vain) return true;  // read() tells what is there, or why it failed
  }
}

}  // namespace

ListRead read_list(std::FILE* list, char* data, std::size_t size, std::size_t* got, std::string* reason) {
  int fd = ::fileno(list);
  for (;;) {
    if (!wait_for_input(fd)) return ListRead::interrupted;
    ssize_t count = ::read(fd, data, size);
    if (count > 0) {
      *got = static_cast<std::size_t>(count);
      return ListRead::some;
    }
    if (count == 0) return ListRead::end;
    if (errno == EINTR || errno == EAGAIN) continue;
    *reason = std::strerror(errno);
    return ListRead::failed;
  }
}

void end_as_interrupted() {
  int signal_number = interrupting_signal.load();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace haldrix

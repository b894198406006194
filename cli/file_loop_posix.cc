// The file loop on POSIX systems: directories read with readdir, files
// opened relative to their directory, the time stamp kept with futimens.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/file_loop.h"
#include "cli/name_match.h"
#include "screen_object/file_stream.h"

namespace haldrix {

PatternParts split_pattern(const std::string& pattern) {
  std::size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return {"", pattern};
  return {pattern.substr(0, slash + 1), pattern.substr(slash + 1)};
}

namespace {

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// An open directory; closes itself.
class Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Opens a directory by its path, a component at a time when the path is
// too long for the system to take whole. Returns -1 with errno set.
int open_directory(const std::string& path) {
  if (path.empty()) return ::open(".", DIRECTORY_FLAGS);
  int fd = ::open(path.c_str(), DIRECTORY_FLAGS);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;

  int at = path[0] == '/' ? ::open("/", DIRECTORY_FLAGS) : ::open(".", DIRECTORY_FLAGS);
  std::size_t start = 0;
  while (at >= 0 && start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    int next = ::openat(at, component.c_str(), DIRECTORY_FLAGS);
    int saved = errno;
    ::close(at);
    errno = saved;
    at = next;
  }
  return at;
}

// What opening a name found when the name was typed, not searched for.
enum class Found { file, nothing, missing };

struct FileResult {
  Found found = Found::file;
  WalkResult walk;
};

FileResult failed(Outcome outcome) { return {Found::file, WalkResult{outcome, 0, 0}}; }

// Opens one file of `dir`, walks it and, after an upgrade, sets its
// last-write time back. The open neither creates, truncates nor blocks, and
// the file opened is checked to be an ordinary file, so one swapped for a
// FIFO or a directory since the search is refused. A name the user typed
// that turns out to be no ordinary file is no match at all.
FileResult handle_file(int dir, const char* name, WalkMode mode, bool typed) {
  int access = mode == WalkMode::dry_run ? O_RDONLY : O_RDWR;
  int fd = ::openat(dir, name, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (typed && errno == ENOENT) return {Found::missing, {}};
    if (typed && (errno == ENOTDIR || errno == EISDIR || errno == ELOOP || errno == ENXIO)) {
      return {Found::nothing, {}};
    }
    return failed(Outcome::open_error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return failed(Outcome::open_error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return typed ? FileResult{Found::nothing, {}} : failed(Outcome::open_error);
  }
  // A read-only file stays untouched even for root, whom the open lets through.
  if (mode == WalkMode::upgrade && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    ::close(fd);
    return failed(Outcome::open_error);
  }

  FileStream stream(fd, st.st_size);
  WalkResult result = upgrade_screen_object(stream, mode);
  if (result.outcome != Outcome::converted) {
    ::close(fd);  // nothing was written, so nothing can be lost here
    return {Found::file, result};
  }
  // The header has reached the file; now its old time is set back.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
#ifdef __APPLE__
  times[1] = st.st_mtimespec;
#else
  times[1] = st.st_mtim;
#endif
  if (::futimens(fd, times) != 0) result.outcome = Outcome::stamp_not_restored;
  if (::close(fd) != 0) result.outcome = Outcome::write_error;
  return {Found::file, result};
}

// The entries of one directory that the search cares about.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

// Whether an entry is an ordinary file (through a link too) and whether
// it is a directory of its own (never through a link).
void classify(int dir, const struct dirent& entry, bool* file, bool* directory) {
  unsigned char type = entry.d_type;
  struct stat st;
  if (type == DT_UNKNOWN && ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) type = DT_REG;
    if (S_ISDIR(st.st_mode)) type = DT_DIR;
    if (S_ISLNK(st.st_mode)) type = DT_LNK;
  }
  *directory = type == DT_DIR;
  *file = type == DT_REG ||
          (type == DT_LNK && ::fstatat(dir, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode));
}

// Reads a directory; false if it could not be read to its end.
bool list_directory(int fd, const std::string& name_pattern, bool want_directories,
                    Listing* listing) {
  int own = ::dup(fd);
  if (own < 0) return false;
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    ::close(own);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string name = entry->d_name;
    if (is_hidden(name)) continue;
    bool file = false;
    bool directory = false;
    if (!want_directories && !name_matches(name_pattern, name)) continue;
    classify(fd, *entry, &file, &directory);
    if (file && name_matches(name_pattern, name)) listing->files.push_back(std::move(name));
    else if (directory && want_directories) listing->directories.push_back(std::move(name));
  }
  ::closedir(stream);
  std::sort(listing->files.begin(), listing->files.end());
  std::sort(listing->directories.begin(), listing->directories.end());
  return ok;
}

// Opens a pattern's directory, or reports why it cannot be searched.
int open_pattern_directory(const std::string& directory, Report& report) {
  int fd = open_directory(directory);
  if (fd < 0) {
    bool missing = errno == ENOENT || errno == ENOTDIR;
    report.directory(directory, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
  }
  return fd;
}

// Handles the matches in one directory, then, when recursive, each
// subdirectory in turn. `shown` is the directory as reported. Returns false
// once no further file is to be touched (see Report::keep_going).
bool search_directory(int fd, const std::string& shown, const std::string& name_pattern,
                      const RunOptions& options, Report& report) {
  Listing listing;
  if (!list_directory(fd, name_pattern, options.recursive, &listing)) {
    report.directory(shown, DirectoryProblem::unreadable);
    return report.keep_going();
  }
  for (const std::string& name : listing.files) {
    report.file(shown + name, handle_file(fd, name.c_str(), options.mode, false).walk);
    if (!report.keep_going()) return false;
  }
  for (const std::string& name : listing.directories) {
    std::string below = shown + name + "/";
    Directory sub(::openat(fd, name.c_str(), DIRECTORY_FLAGS | O_NOFOLLOW));
    if (sub.fd() < 0) {
      // Replaced by a link or gone since it was listed: not part of the tree any more.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
      report.directory(below, DirectoryProblem::unreadable);
      if (!report.keep_going()) return false;
      continue;
    }
    if (!search_directory(sub.fd(), below, name_pattern, options, report)) return false;
  }
  return true;
}

// A name typed without wildcards: the file of that name or, failing that,
// the first whose name differs only in case.
void process_typed_name(const PatternParts& parts, const std::string& pattern,
                        const RunOptions& options, Report& report) {
  FileResult result = handle_file(AT_FDCWD, pattern.c_str(), options.mode, true);
  if (result.found == Found::file) {
    report.file(pattern, result.walk);
    return;
  }
  if (result.found == Found::nothing) return;

  Directory dir(open_pattern_directory(parts.directory, report));
  Listing listing;
  if (dir.fd() < 0) return;
  if (!list_directory(dir.fd(), parts.name, false, &listing)) {
    report.directory(parts.directory, DirectoryProblem::unreadable);
    return;
  }
  if (listing.files.empty()) return;
  const std::string& name = listing.files.front();
  result = handle_file(dir.fd(), name.c_str(), options.mode, true);
  if (result.found == Found::file) report.file(parts.directory + name, result.walk);
}

}  // namespace

void process_pattern(const std::string& pattern, const RunOptions& options, Report& report) {
  PatternParts parts = split_pattern(pattern);
  if (parts.name.empty() || is_hidden(parts.name)) return;
  // A name without wildcards is opened straight away: a shell's expansion of
  // thousands of names costs no directory read per name.
  if (!options.recursive && !has_wildcards(parts.name) && pattern.size() < PATH_MAX) {
    process_typed_name(parts, pattern, options, report);
    return;
  }
  Directory dir(open_pattern_directory(parts.directory, report));
  if (dir.fd() >= 0) search_directory(dir.fd(), parts.directory, parts.name, options, report);
}

}  // namespace haldrix

// The file loop on POSIX systems: directories read with readdir, files
// opened relative to their directory, the time stamp kept with futimens.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/file_loop.h"
#include "cli/name_match.h"
#include "cli/platform.h"
#include "screen_object/file_stream.h"

namespace haldrix {

PatternParts split_pattern(const std::string& pattern) {
  std::size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return {"", pattern};
  return {pattern.substr(0, slash + 1), pattern.substr(slash + 1)};
}

namespace {

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// An open file descriptor; closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes it now; false if the close failed.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  // Gives the descriptor up to whoever will close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Opens a directory by its path, a component at a time when the path is
// too long for the system to take whole. Fails with errno set.
Descriptor open_directory(const std::string& path) {
  if (path.empty()) return Descriptor(::open(".", DIRECTORY_FLAGS));
  Descriptor whole(::open(path.c_str(), DIRECTORY_FLAGS));
  if (whole.ok() || errno != ENAMETOOLONG) return whole;

  Descriptor at(::open(path[0] == '/' ? "/" : ".", DIRECTORY_FLAGS));
  for (std::size_t start = 0; at.ok() && start < path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string component = path.substr(start, end - start);
    start = end + 1;
    if (!component.empty()) at = Descriptor(::openat(at.get(), component.c_str(), DIRECTORY_FLAGS));
  }
  return at;
}

// Opens a pattern's directory, or reports why it cannot be searched.
Descriptor open_pattern_directory(const std::string& directory, Report& report) {
  Descriptor dir = open_directory(directory);
  if (!dir.ok()) {
    bool missing = errno == ENOENT || errno == ENOTDIR;
    report.directory(directory, missing ? DirectoryProblem::not_found : DirectoryProblem::unreadable);
  }
  return dir;
}

// Lets a recursive search hold a directory open for every level of a deep
// tree, as far as the hard limit allows.
void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Opens an ordinary file of `dir` for update: it is never created,
// truncated, taken as a terminal or waited on. The file opened is checked
// to be an ordinary file, since something else may have taken its place
// since it was found, and a read-only file is refused even to root, whom
// the system lets through. A dry run asks the system whether the real
// run's open would be granted, and then opens the file for reading only.
// `*refusal` tells why a file that did open was refused; else errno tells.
Descriptor open_for_update(int dir, const char* name, const RunOptions& options, struct stat* st,
                           const char** refusal) {
  // Within a recursive search links are not followed, so the search never leaves the tree.
  bool follow = !options.recursive;
  int access = O_RDWR;
  if (options.mode == WalkMode::dry_run) {
    if (::faccessat(dir, name, W_OK, AT_EACCESS | (follow ? 0 : AT_SYMLINK_NOFOLLOW)) != 0) return Descriptor();
    access = O_RDONLY;
  }
  Descriptor fd(::openat(dir, name, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.ok() || ::fstat(fd.get(), st) != 0) return Descriptor();
  if (!S_ISREG(st->st_mode)) *refusal = "not an ordinary file";
  else if ((st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) *refusal = "read-only file";
  return *refusal ? Descriptor() : std::move(fd);
}

struct timespec last_write_time(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// A result with the system's words for `error`, when it failed and one is given.
FileResult with_reason(FileResult result, int error) {
  if (has_system_reason(outcome_of(result)) && error != 0) result.reason = std::strerror(error);
  return result;
}

// The read buffer of every file stream in the run: one block, never cleared.
std::uint8_t read_buffer[FileStream::BLOCK_SIZE];

// An absolute path for `path`: the current directory in front of a relative one.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  static const std::string here = [] {
    std::string dir(256, '\0');
    while (::getcwd(dir.data(), dir.size()) == nullptr && errno == ERANGE) dir.resize(dir.size() * 2);
    dir.resize(std::strlen(dir.c_str()));
    return dir;
  }();
  return here + (here == "/" ? "" : "/") + path;
}

// The file as found, for its journal entry.
JournalEntry as_found(const std::string& path, const struct stat& st) {
  JournalEntry entry;
  entry.path = absolute_path(path);
  entry.size = st.st_size;
  struct timespec time = last_write_time(st);
  entry.mtime_seconds = time.tv_sec;
  entry.mtime_nanoseconds = static_cast<std::uint32_t>(time.tv_nsec);
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
  return entry;
}

// Walks an open file and upgrades it. A file that was written to, whether
// the write succeeded or not, gets its old last-write time back; one that
// was not written is not touched at all. Closes the file.
FileResult upgrade_file(Descriptor fd, const struct stat& st, const std::string& path, const RunOptions& options) {
  FileStream stream(fd.get(), st.st_size, read_buffer);
  WalkMode mode = options.mode;
  std::optional<JournalGuard> journal;
  if (options.journal && mode == WalkMode::upgrade) journal.emplace(*options.journal, as_found(path, st));
  WalkResult walk = upgrade_screen_object(stream, mode, journal ? &*journal : nullptr);
  if (!wrote_to_file(walk.outcome)) return with_reason(FileResult{walk}, stream.error());
  struct timespec times[2] = {{0, UTIME_OMIT}, last_write_time(st)};
  bool stamped = ::futimens(fd.get(), times) == 0;
  int stamp_error = stamped ? 0 : errno;
  bool closed = fd.close();
  int error = !closed ? errno : stream.error() ? stream.error() : stamp_error;
  return with_reason(after_writing(walk, stamped, closed), error);
}

// Opens one file of `dir`, reported as `path`, for update, then walks and upgrades it.
FileResult handle_file(int dir, const char* name, const std::string& path, const RunOptions& options) {
  struct stat st;
  const char* refusal = nullptr;
  Descriptor fd = open_for_update(dir, name, options, &st, &refusal);
  if (!fd.ok()) return FileResult{{}, FileStep::not_opened, refusal ? refusal : std::strerror(errno)};
  return upgrade_file(std::move(fd), st, path, options);
}

// What a file-name pattern picks out of a directory.
struct NamePattern {
  std::string text;
  // No wildcards: it names one file, the one of that name or else the
  // first of its case variants in report order.
  bool typed = false;
};

// The entries of one directory that the search cares about, in report order.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

// Whether an entry is an ordinary file and whether it is a directory of
// its own. Links are followed to ordinary files only, and only when
// `follow` is set.
void classify(int dir, const struct dirent& entry, bool follow, bool* file, bool* directory) {
  unsigned char type = entry.d_type;
  struct stat st;
  if (type == DT_UNKNOWN && ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) type = DT_REG;
    if (S_ISDIR(st.st_mode)) type = DT_DIR;
    if (S_ISLNK(st.st_mode)) type = DT_LNK;
  }
  *directory = type == DT_DIR;
  *file = type == DT_REG ||
          (follow && type == DT_LNK && ::fstatat(dir, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode));
}

// Reads a directory: the ordinary files that `pattern` picks and, when
// recursive, every directory that is not hidden. False if it could not be
// read to its end.
bool list_directory(int fd, const NamePattern& pattern, bool recursive, Listing* listing) {
  Descriptor own(::dup(fd));  // closedir() closes it; `fd` stays open for the files
  DIR* stream = own.ok() ? ::fdopendir(own.get()) : nullptr;
  if (stream == nullptr) return false;
  own.release();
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
    bool wanted = pattern.typed ? same_name_but_case<char>(pattern.text, name) : name_matches(pattern.text, name);
    if (!wanted && !recursive) continue;
    bool file = false;
    bool directory = false;
    classify(fd, *entry, !recursive, &file, &directory);
    if (file && wanted) listing->files.push_back(std::move(name));
    else if (directory && recursive) listing->directories.push_back(std::move(name));
  }
  ::closedir(stream);
  auto name = [](const std::string& found) -> const std::string& { return found; };
  sort_in_report_order(&listing->files, name);
  sort_in_report_order(&listing->directories, name);
  if (pattern.typed) {
    keep_named_one(&listing->files, [&](const std::string& name) { return name == pattern.text; });
  }
  return ok;
}

// Searches the directory `top`, shown in the report as `shown`, and, when
// recursive, every directory below it, depth first: a directory's own
// matches, then its subdirectories. The directories on the way down are
// held open, each with the names of its subdirectories still to enter, so
// memory grows with the depth and the call stack does not. Returns how
// many files it handled.
std::size_t search_tree(Descriptor top, std::string shown, const NamePattern& pattern,
                        const RunOptions& options, Report& report) {
  struct Level {
    Descriptor dir;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
    std::size_t shown_length = 0;
  };
  std::vector<Level> levels;
  std::size_t handled = 0;
  Descriptor dir = std::move(top);
  for (;;) {
    Listing listing;
    if (!list_directory(dir.get(), pattern, options.recursive, &listing)) {
      report.directory(shown, DirectoryProblem::unreadable);
    } else {
      std::size_t length = shown.size();
      for (const std::string& name : listing.files) {
        if (run_must_stop(options, report)) return handled;
        shown += name;
        report.file(shown, handle_file(dir.get(), name.c_str(), shown, options));
        shown.resize(length);
        ++handled;
      }
      if (!listing.directories.empty()) {
        levels.push_back(Level{std::move(dir), std::move(listing.directories), 0, length});
      }
    }

    // The next directory to enter.
    dir = Descriptor();
    while (!dir.ok()) {
      if (levels.empty() || run_must_stop(options, report)) return handled;
      Level& level = levels.back();
      if (level.next == level.subdirectories.size()) {
        levels.pop_back();
        continue;
      }
      std::string name = std::move(level.subdirectories[level.next++]);
      shown.resize(level.shown_length);
      shown += name;
      shown += '/';
      dir = Descriptor(::openat(level.dir.get(), name.c_str(), DIRECTORY_FLAGS | O_NOFOLLOW));
      // One that became a link or went since it was listed is no part of the tree now.
      if (!dir.ok() && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        report.directory(shown, DirectoryProblem::unreadable);
      }
    }
  }
}

// A name typed without wildcards, outside a recursive search. It is looked
// up by name first, so that nothing but an ordinary file is ever opened;
// a name that is not there may stand for a case variant in its directory.
void process_typed_name(const PatternParts& parts, const std::string& pattern, const RunOptions& options,
                        Report& report) {
  // A path too long for the system to take whole is reached through its directory.
  Descriptor dir;
  int at = AT_FDCWD;
  const char* name = pattern.c_str();
  if (pattern.size() >= PATH_MAX) {
    dir = open_pattern_directory(parts.directory, report);
    if (!dir.ok()) return;
    at = dir.get();
    name = parts.name.c_str();
  }
  if (interrupted()) return;
  struct stat st;
  if (::fstatat(at, name, &st, 0) == 0) {
    if (!S_ISREG(st.st_mode)) return report.no_file(pattern, NameProblem::not_ordinary);
    return report.file(pattern, handle_file(at, name, pattern, options));
  }
  if (errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return report.no_file(pattern, NameProblem::no_such_file);
  if (errno != ENOENT) return report.file(pattern, FileResult{{}, FileStep::not_opened, std::strerror(errno)});

  if (!dir.ok()) dir = open_pattern_directory(parts.directory, report);
  if (!dir.ok()) return;
  Listing listing;
  if (!list_directory(dir.get(), NamePattern{parts.name, true}, false, &listing)) {
    return report.directory(parts.directory, DirectoryProblem::unreadable);
  }
  if (listing.files.empty()) return report.no_file(pattern, NameProblem::no_such_file);
  if (interrupted()) return;
  std::string path = parts.directory + listing.files.front();
  report.file(path, handle_file(dir.get(), listing.files.front().c_str(), path, options));
}

}  // namespace

void process(const std::string& pattern, bool typed, const RunOptions& options, Report& report) {
  PatternParts parts = split_pattern(pattern);
  NamePattern names{parts.name, typed};
  if (names.typed && parts.name.empty()) {
    // Nothing after the last "/": a directory, if anything.
    struct stat st;
    bool exists = !pattern.empty() && ::stat(pattern.c_str(), &st) == 0;
    return report.no_file(pattern, exists ? NameProblem::not_ordinary : NameProblem::no_such_file);
  }
  if (is_hidden(parts.name)) {
    // Hidden files are never handled; a wildcard pattern for them just matches nothing.
    if (names.typed) report.no_file(pattern, NameProblem::hidden);
    return;
  }
  // A typed name is looked up straight away: a shell's expansion of
  // thousands of names costs no directory read per name.
  if (names.typed && !options.recursive) return process_typed_name(parts, pattern, options, report);

  if (options.recursive) raise_open_file_limit();
  Descriptor dir = open_pattern_directory(parts.directory, report);
  if (!dir.ok()) return;
  std::size_t handled = search_tree(std::move(dir), parts.directory, names, options, report);
  if (names.typed && handled == 0 && !run_must_stop(options, report)) {
    report.no_file(pattern, NameProblem::no_such_file);
  }
}


FileResult undo_upgrade(const JournalEntry& entry, WalkMode mode) {
  // Through its directory, so that a path of any length can be reached.
  std::size_t slash = entry.path.rfind('/');
  std::string directory = entry.path.substr(0, slash + 1);
  std::string name = entry.path.substr(slash + 1);
  Descriptor dir = open_directory(directory);
  struct stat st;
  if (!dir.ok() || ::fstatat(dir.get(), name.c_str(), &st, 0) != 0) {
    return FileResult{{}, FileStep::not_opened, std::strerror(errno)};
  }
  if (!S_ISREG(st.st_mode)) return FileResult{{}, FileStep::not_opened, "not an ordinary file"};
  const char* refusal = nullptr;
  Descriptor fd = open_for_update(dir.get(), name.c_str(), RunOptions{mode}, &st, &refusal);
  if (!fd.ok()) return FileResult{{}, FileStep::not_opened, refusal ? refusal : std::strerror(errno)};

  FileStream stream(fd.get(), st.st_size, read_buffer);
  TakenBack taken = take_back(stream, st.st_size, entry, mode);
  if (!taken.wrote) return with_reason(taken.result, stream.error());
  // The time before the upgrade once the old bytes are back; else the time the file had.
  struct timespec times[2] = {{0, UTIME_OMIT}, last_write_time(st)};
  if (taken.result.step == FileStep::restored) {
    times[1].tv_sec = static_cast<time_t>(entry.mtime_seconds);
    times[1].tv_nsec = static_cast<long>(entry.mtime_nanoseconds);
  }
  bool stamped = ::futimens(fd.get(), times) == 0;
  int stamp_error = stamped ? 0 : errno;
  bool closed = fd.close();
  int error = !closed ? errno : stream.error() ? stream.error() : stamp_error;
  return with_reason(after_taking_back(taken.result, stamped, closed), error);
}

}  // namespace haldrix

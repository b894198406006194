#include "cli/file_upgrade.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/journal_writer.h"
#include "cli/rest_digest.h"

namespace haldrix {

namespace {

// How long an upgrade waits for another run's upgrade of the same file: long
// enough for a run to write out a batch over a slow share, short enough that
// two runs each waiting on a file in the other's batch (they went in other
// orders) come apart.
constexpr std::chrono::seconds LOCK_WAIT{30};

// Takes the file's upgrade lock, waiting while another run holds it, for
// LOCK_WAIT at most.
FileLock wait_for_lock(FileSystem& fs, Handle file, SystemError* error) {
  auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
  for (auto pause = std::chrono::microseconds(100);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
    FileLock lock = fs.lock_for_update(file, error);
    if (lock != FileLock::busy || std::chrono::steady_clock::now() >= until) return lock;
    std::this_thread::sleep_for(pause);
  }
}

// Sets `*result` whole to what the walk `walk` found or did, with the
// file's `reason` where its outcome has one.
void set_walked(FileResult* result, const WalkResult& walk, const std::string& reason) {
  result->outcome = outcome_of(walk.outcome);
  result->walk = walk;
  result->reason.clear();
  add_reason(result, reason);
}

}  // namespace

FileResult with_reason(FileResult result, const std::string& reason) {
  add_reason(&result, reason);
  return result;
}

Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused, ErrorKind* kind, std::optional<FileLock>* lock,
                          SystemError* lock_error) {
  SystemError error;
  Handle handle = lock ? fs.open_file_to_update(dir, name, follow, info, lock, lock_error, &error)
                       : fs.open_file(dir, name, access, follow, info, &error);
  if (kind) *kind = error.kind;
  if (handle == NO_HANDLE) {
    *refused = FileResult{FileOutcome::open_error, {}, error.reason};
    return NO_HANDLE;
  }
  // Something else may have taken the file's place since it was found; and
  // a read-only file is refused even to root, whom the system lets through.
  const char* refusal = info->kind != EntryKind::file                    ? "not an ordinary file"
                        : info->read_only && access != Access::read ? "read-only file"
                                                                     : nullptr;
  if (refusal == nullptr) return handle;
  fs.close_file(handle, &error);
  *refused = FileResult{FileOutcome::open_error, {}, refusal};
  return NO_HANDLE;
}

FileWork handle_file(FileSystem& fs, Handle dir, const std::string& name, const RunOptions& options,
                     std::span<std::uint8_t> buffer, FileTurn* turn, bool wait) {
  // A dry run refuses what the real run would refuse; --check asks only what the files hold.
  Access access = options.read_only                  ? Access::read
                  : options.mode == WalkMode::dry_run ? Access::probe
                                                      : Access::update;
  FileWork work;
  ErrorKind failure = ErrorKind::none;
  // An update takes the file's lock as it opens it, where its disk can.
  std::optional<FileLock> lock_at_open;
  SystemError lock_error;
  Handle handle = open_ordinary_file(fs, dir, name, access, !options.recursive, &work.planned.info, &work.result,
                                     &failure, access == Access::update ? &lock_at_open : nullptr, &lock_error);
  // The journal matched among the files: known by what it is, whatever its name (a system that
  // will not open it again may still tell its identity).
  const FileInfo& opened = work.planned.info;
  if (options.journal && options.journal->is_journal(opened.device, opened.inode)) {
    OpenFile closed_here(fs, handle);  // closed at once, if it was opened
    work.state = FileWork::State::passed;
    return work;
  }
  if (handle == NO_HANDLE) {
    // Held open by another handle that lets no writer in: perhaps this run's own, on the same file named twice.
    if (failure == ErrorKind::busy) work.state = FileWork::State::again;
    // A recursive search passes over links without a word. The listing
    // tells most; what it took for a file (Wine lists a Unix symbolic link
    // as one, and a file may become a link after it is listed) only the
    // open tells.
    if (failure == ErrorKind::link && options.recursive) work.state = FileWork::State::passed;
    return work;
  }
  OpenFile file(fs, handle);
  const FileInfo& info = work.planned.info;
  work.device = info.device;
  work.inode = info.inode;
  if (turn && !turn->take(info)) {
    work.state = FileWork::State::again;
    return work;
  }
  if (access == Access::update) {
    // One upgrade of a file at a time: another run's ends before this one
    // reads the file, which it then finds as that run left it, time and
    // all. Only a handling that holds no other file locked waits (two runs
    // waiting on each other's files would wait their time out).
    SystemError error;
    FileLock lock;
    bool told_under_lock = false;
    if (lock_at_open && (*lock_at_open != FileLock::busy || !wait)) {
      // Taken as the file was opened: the file was told under it.
      lock = *lock_at_open;
      error = lock_error;
      told_under_lock = lock == FileLock::held;
    } else {
      lock = wait ? wait_for_lock(fs, handle, &error) : fs.lock_for_update(handle, &error);
    }
    if (lock == FileLock::busy) {
      work.result = FileResult{FileOutcome::open_error, {}, error.reason};
      work.state = FileWork::State::again;
      work.locked_out = true;
      return work;
    }
    // What the open told may be from before another upgrade ended (its
    // write's time, say): told again under the lock (a client answers from
    // what the open returned, without a round trip).
    if (lock == FileLock::held && !told_under_lock && !fs.describe_file(handle, &work.planned.info, &error)) {
      work.result = FileResult{FileOutcome::open_error, {}, error.reason};
      return work;
    }
  }
  FileStream stream(file, info.size, buffer);
  WalkResult walk = find_screen_header(stream, &work.planned.bytes);
  if (walk.outcome != Outcome::would_convert || options.mode == WalkMode::dry_run) {
    set_walked(&work.result, walk, file.reason());
    return work;
  }
  work.planned.walk = walk;
  if (options.journal) {
    // What tells an undo the file as this run left it, where its time
    // cannot: read through `stream`, which reads `file`, before the file
    // goes to the plan.
    work.planned.has_rest = info.size <= MOST_DIGESTED_SIZE &&
                            rest_digest(stream, info.size, work.planned.bytes.offset, &work.planned.rest);
    work.planned.file = std::move(file);
    work.state = FileWork::State::planned;
    return work;
  }
  work.planned.file = std::move(file);
  finish_upgrade(work.planned, buffer, &work.result);
  return work;
}

FileResult finish_upgrade(PlannedUpgrade& planned, std::span<std::uint8_t> buffer) {
  FileResult result;
  finish_upgrade(planned, buffer, &result);
  return result;
}

void finish_upgrade(PlannedUpgrade& planned, std::span<std::uint8_t> buffer, FileResult* result) {
  OpenFile& file = planned.file;
  FileStream stream(file, planned.info.size, buffer);
  WalkResult walk = planned.walk;
  walk.outcome = write_upgrade(stream, planned.bytes);
  set_walked(result, walk, file.reason());
  SystemError stamp_error, close_error;
  bool stamped = file.stamp(planned.info.last_write, &stamp_error);
  bool closed = file.close(&close_error);
  // A close that fails may have lost what was written; a failed write is told as it is.
  if (result->outcome == FileOutcome::converted && !closed) {
    result->outcome = FileOutcome::write_error;
    result->reason = close_error.reason;
  } else if (result->outcome == FileOutcome::converted && !stamped) {
    result->outcome = FileOutcome::stamp_not_restored;
    result->reason = stamp_error.reason;
  }
}

}  // namespace haldrix

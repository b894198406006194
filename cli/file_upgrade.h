// The upgrade of one file: opened as an ordinary file, its records walked
// to the header record, the upgrade planned, then written, its old
// last-write time set back and the file closed. The run and undo share it;
// it runs on any thread, touching nothing but the file and its arguments.
#ifndef HALDRIX_CLI_FILE_UPGRADE_H_
#define HALDRIX_CLI_FILE_UPGRADE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "cli/file_system.h"
#include "cli/outcome.h"
#include "cli/run_options.h"
#include "screen_object/file_stream.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// An open file of a file system, read and written through it; closes
/// itself, unchecked, unless closed before. The reason of its last failed
/// read or write is kept.
class OpenFile final : public PositionalFile {
 public:
  OpenFile() = default;
  OpenFile(FileSystem& fs, Handle handle) : fs_(&fs), handle_(handle) {}
  OpenFile(OpenFile&& other) noexcept
      : fs_(other.fs_), handle_(std::exchange(other.handle_, NO_HANDLE)), error_(std::move(other.error_)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fs_, other.fs_);
    std::swap(handle_, other.handle_);
    std::swap(error_, other.error_);
    return *this;
  }
  ~OpenFile() { let_go(); }
  std::int64_t read_at(std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return fs_->read_at(handle_, data, size, offset, &error_);
  }
  bool write_at(const std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return fs_->write_at(handle_, data, size, offset, &error_);
  }
  /// Sets the last-write time; `*error` tells why it could not be.
  bool stamp(const FileTime& time, SystemError* error) { return fs_->set_last_write(handle_, time, error); }
  /// Closes the file now; `*error` tells why that failed.
  bool close(SystemError* error) { return fs_->close_file(std::exchange(handle_, NO_HANDLE), error); }
  /// Closes the file, unchecked, if it is open.
  void let_go() {
    if (handle_ != NO_HANDLE) fs_->close_file(std::exchange(handle_, NO_HANDLE), &error_);
  }
  /// The file as its file system knows it.
  Handle handle() const { return handle_; }
  /// Why the last read or write failed.
  const std::string& reason() const { return error_.reason; }

 private:
  FileSystem* fs_ = nullptr;
  Handle handle_ = NO_HANDLE;
  SystemError error_;
};

/// `result` with `reason` where its outcome is one the system's reason explains.
FileResult with_reason(FileResult result, const std::string& reason);
/// Gives `*result` the `reason` where its outcome is one the system's reason explains.
inline void add_reason(FileResult* result, const std::string& reason) {
  if (outcome_row(result->outcome).system_reason) result->reason = reason;
}

/// Opens `name` in `dir` as the run would handle it: an ordinary file, not
/// read-only unless it is opened for reading alone. Else NO_HANDLE, with
/// `*refused` telling why and `*kind` (if given) the open's own failure.
/// With `lock` (for an update), the disk may take the upgrade lock as it
/// opens the file (FileSystem::open_file_to_update()).
Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused, ErrorKind* kind = nullptr,
                          std::optional<FileLock>* lock = nullptr, SystemError* lock_error = nullptr);

/// An upgrade found and not yet written: its file open, what it holds, the bytes to write.
struct PlannedUpgrade {
  OpenFile file;
  FileInfo info;
  RecordBytes bytes;
  WalkResult walk;
  /// With a journal: the digest of the bytes the upgrade leaves as they are
  /// (rest_digest), where they could all be read.
  bool has_rest = false;
  std::uint64_t rest = 0;
};

/// Decides, once a file is open, whether this handling may go on with it:
/// another handling of the same file may come first.
class FileTurn {
 public:
  /// True to go on with the file `info` tells of; false to let it go untouched, to be handled again.
  virtual bool take(const FileInfo& info) = 0;

 protected:
  ~FileTurn() = default;
};

/// What became of the handling of one file.
struct FileWork {
  enum class State : std::uint8_t {
    done,     // `result` says what became of it
    planned,  // `planned` waits to be written (a run with a journal)
    again,    // let go untouched: held elsewhere (`result` says why, should it stay so)
    passed,   // the run's own journal, or a link a recursive search found, passed over: no line tells of it
  };
  State state = State::done;
  FileResult result = {};
  PlannedUpgrade planned = {};
  /// The identity of the file opened (0 and 0 where none was).
  std::uint64_t device = 0, inode = 0;
  /// Let go `again` as another run was upgrading it: to be handled again, waiting for that run.
  bool locked_out = false;
};

/// Handles `name` in `dir` as `options` ask: opens it (the run's own journal
/// comes back `passed`, as does a link in a recursive search, a file the system says is busy `again`),
/// asks `turn` (if any) whether to go on,
/// takes its upgrade lock (one that another run holds comes back `again`
/// and `locked_out`, unless `wait`, when it waits a bounded time for it),
/// walks it and, for an upgrade, writes it at once or, with a journal,
/// takes the digest of its other bytes and leaves it planned. A file that is not written is not touched at all.
FileWork handle_file(FileSystem& fs, Handle dir, const std::string& name, const RunOptions& options,
                     std::span<std::uint8_t> buffer, FileTurn* turn, bool wait = false);

/// Writes a planned upgrade, sets the old last-write time back and closes
/// the file; a file written to, whether the write succeeded or not, gets its time back.
FileResult finish_upgrade(PlannedUpgrade& planned, std::span<std::uint8_t> buffer);
/// The same, into `*result`, which it sets whole.
void finish_upgrade(PlannedUpgrade& planned, std::span<std::uint8_t> buffer, FileResult* result);

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_UPGRADE_H_

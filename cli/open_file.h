// One file opened as the tool handles it, for a run or an undo: an
// ordinary file, read and written through a file system, closed by itself.
#ifndef HALDRIX_CLI_OPEN_FILE_H_
#define HALDRIX_CLI_OPEN_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "cli/file_system.h"
#include "cli/outcome.h"
#include "screen_object/file_stream.h"

namespace haldrix {

/// An open file of a file system, read and written through it; closes
/// itself, unchecked, unless closed before. The reason of its last failed
/// read or write is kept.
class OpenFile final : public PositionalFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) : fs_(&fs), handle_(handle) {}
  OpenFile(OpenFile&& other) noexcept
      : fs_(other.fs_), handle_(std::exchange(other.handle_, NO_HANDLE)), error_(std::move(other.error_)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fs_, other.fs_);
    std::swap(handle_, other.handle_);
    std::swap(error_, other.error_);
    return *this;
  }
  ~OpenFile() {
    if (handle_ != NO_HANDLE) fs_->close_file(handle_, &error_);
  }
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
  /// Why the last read or write failed.
  const std::string& reason() const { return error_.reason; }
  /// The file as the file system knows it.
  Handle handle() const { return handle_; }

 private:
  FileSystem* fs_;
  Handle handle_;
  SystemError error_;
};

/// `result` with `reason` where its outcome is one the system's reason explains.
FileResult with_reason(FileResult result, const std::string& reason);

/// Opens `name` in `dir` as the run would handle it: an ordinary file, not
/// read-only unless it is opened for reading alone. Else NO_HANDLE, with
/// `*refused` telling why.
Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused, ErrorKind* kind = nullptr);

}  // namespace haldrix

#endif  // HALDRIX_CLI_OPEN_FILE_H_

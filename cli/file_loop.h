// The search for the files a pattern matches, and the upgrade of each one,
// over any file system: written once for every system.
#ifndef HALDRIX_CLI_FILE_LOOP_H_
#define HALDRIX_CLI_FILE_LOOP_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/file_system.h"
#include "cli/journal.h"
#include "cli/path_rules.h"
#include "cli/report.h"
#include "screen_object/file_stream.h"
#include "screen_object/screen_object.h"

namespace haldrix {

/// How the command was asked to run.
struct RunOptions {
  WalkMode mode = WalkMode::upgrade;
  bool recursive = false;
  /// Files are opened for reading alone (--check): what could not be written is read all the same.
  bool read_only = false;
  /// Name patterns (--exclude) of the files, and with `recursive` the folders, left out.
  std::vector<std::string> excludes;
  /// Where every upgrade is written down before it reaches its file; none when null.
  JournalWriter* journal = nullptr;
};

/// An open file of a file system, read and written through it; closes
/// itself, unchecked, unless closed before. The reason of its last failed
/// read or write is kept.
class OpenFile final : public PositionalFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) : fs_(fs), handle_(handle) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (handle_ != NO_HANDLE) fs_.close_file(handle_, &error_);
  }
  std::int64_t read_at(std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return fs_.read_at(handle_, data, size, offset, &error_);
  }
  bool write_at(const std::uint8_t* data, std::size_t size, std::int64_t offset) override {
    return fs_.write_at(handle_, data, size, offset, &error_);
  }
  /// Sets the last-write time; `*error` tells why it could not be.
  bool stamp(const FileTime& time, SystemError* error) { return fs_.set_last_write(handle_, time, error); }
  /// Closes the file now; `*error` tells why that failed.
  bool close(SystemError* error) { return fs_.close_file(std::exchange(handle_, NO_HANDLE), error); }
  /// Why the last read or write failed.
  const std::string& reason() const { return error_.reason; }

 private:
  FileSystem& fs_;
  Handle handle_;
  SystemError error_;
};

/// `result` with `reason` where its outcome is one the system's reason explains.
FileResult with_reason(FileResult result, const std::string& reason);

/// Opens `name` in `dir` as the run would handle it: an ordinary file, not
/// read-only unless it is opened for reading alone. Else NO_HANDLE, with
/// `*refused` telling why.
Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused);

/// Of the files a typed name found in one directory, its case variants in
/// report order, keeps the one it names: the exact name, or else the first.
void keep_named_one(std::vector<std::string>* found, const std::string& name);

/// Searches for the files the patterns and names of a run stand for and
/// upgrades each, reporting each on the report.
class FileLoop {
 public:
  FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style = NATIVE_STYLE);

  /// A pattern from the command line: a name without wildcards names one file.
  void process_pattern(const std::string& pattern) {
    process(pattern, !has_wildcards(split_pattern(pattern, style_).name));
  }
  /// A name taken literally, as from a list of names a script hands over.
  void process_name(const std::string& name) { process(name, true); }
  /// True once no further file is to be touched: after an interrupt, once
  /// the report's output has failed (nobody would learn what became of
  /// further files), or once the journal could not be written.
  bool must_stop() const;

 private:
  // What a file-name pattern picks out of a directory.
  struct NamePattern {
    std::string text;
    bool typed = false;  // no wildcards: it names one file
  };
  // The entries of one directory that the search cares about, in report order.
  struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> directories;
  };

  void process(const std::string& pattern, bool typed);
  void process_typed_name(const PatternParts& parts, const std::string& pattern);
  Handle open_pattern_directory(const std::string& directory);
  bool list_directory(Handle dir, const NamePattern& pattern, Listing* listing, SystemError* error);
  std::size_t search_tree(Handle top, std::string shown, const NamePattern& pattern);
  FileResult handle_file(Handle dir, const std::string& name, const std::string& path);
  FileResult upgrade_file(OpenFile& file, const FileInfo& info, const std::string& path);
  bool write_down(const FileInfo& info, const std::string& path, const RecordBytes& bytes);

  FileSystem& fs_;
  RunOptions options_;
  Report& report_;
  PathStyle style_;
  // The read buffer of every file stream of the loop: one block, never cleared.
  std::vector<std::uint8_t> buffer_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_LOOP_H_

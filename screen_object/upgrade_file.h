// The upgrade of one Screen Object on disk, named by its path, in one call:
// open, walk, write, keep the last-write time, close.
#ifndef HALDRIX_SCREEN_OBJECT_UPGRADE_FILE_H_
#define HALDRIX_SCREEN_OBJECT_UPGRADE_FILE_H_

#include "screen_object.h"

namespace haldrix {

/// What upgrade_file() came to for one file.
struct FileUpgradeResult {
  /// False if the file could not be opened (missing, read-only for an
  /// upgrade, not an ordinary file): nothing was read or written, and
  /// `walk` holds nothing.
  bool opened = false;
  /// The walk's result: `converted`, `would_convert`, `already_converted`,
  /// ..., `read_error`, `write_error` (the file holds its old bytes or the
  /// new ones, whole), `half_written`.
  WalkResult walk;
  /// False if the upgrade reached the file but its last-write time could
  /// not be set back; true wherever nothing was written.
  bool time_kept = true;
  /// The system's code for what failed (errno, or GetLastError() on
  /// Windows); 0 where nothing did, and for a file that is not an ordinary one.
  int system_error = 0;
};

/// Upgrades the Screen Object at `path` in place, as the haldrix tool does:
/// opens the existing file (never creating or truncating it, never
/// following a symbolic link at its end on POSIX), walks its records to the
/// header record, rewrites a pre-1.02 header with its new checksum byte and
/// nothing else, and sets the file's last-write time back to what it was,
/// so that make and rsync see no change of content time. With
/// `WalkMode::dry_run` the file is opened for reading only and never
/// written. `path` is UTF-8 on Windows, bytes as the system takes them on
/// POSIX. Nothing is thrown; what failed is in the result.
FileUpgradeResult upgrade_file(const char* path, WalkMode mode = WalkMode::upgrade);

}  // namespace haldrix

#endif  // HALDRIX_SCREEN_OBJECT_UPGRADE_FILE_H_

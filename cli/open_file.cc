#include "cli/open_file.h"

namespace haldrix {

FileResult with_reason(FileResult result, const std::string& reason) {
  if (outcome_row(result.outcome).system_reason) result.reason = reason;
  return result;
}

Handle open_ordinary_file(FileSystem& fs, Handle dir, const std::string& name, Access access, bool follow,
                          FileInfo* info, FileResult* refused, ErrorKind* kind) {
  SystemError error;
  Handle handle = fs.open_file(dir, name, access, follow, info, &error);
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

}  // namespace haldrix

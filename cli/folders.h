// The folders a search opened, each closed as soon as the search is done
// with it and no file of it is in hand: what a run keeps open grows with
// the files in hand, never with the folders searched.
#ifndef HALDRIX_CLI_FOLDERS_H_
#define HALDRIX_CLI_FOLDERS_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "cli/file_system.h"

namespace haldrix {

/// The folders of files in hand, by the number of the last job handed over from each.
class Folders {
 public:
  explicit Folders(FileSystem& fs) : fs_(fs) {}
  /// The search opened a folder.
  void opened() { ++open_; }
  /// A file of `dir` was handed over as job `sequence`.
  void used(Handle dir, std::size_t sequence);
  /// The search is done with `dir`; jobs before `taken_back` are taken back:
  /// closed now if none of its files is in hand, else once they are.
  void release(Handle dir, std::size_t taken_back);
  /// Closes the folders released whose jobs are all before `taken_back`.
  void close_done(std::size_t taken_back);
  /// How many folders are open: the search's own, and those that wait to be closed.
  std::size_t open() const { return open_; }

 private:
  void close(Handle dir);
  FileSystem& fs_;
  std::vector<std::pair<Handle, std::size_t>> in_use_;   // the search's folders, with their last job + 1
  std::vector<std::pair<std::size_t, Handle>> closing_;  // a heap, the smallest last job + 1 on top
  std::size_t open_ = 0;  // opened and not yet closed
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_FOLDERS_H_

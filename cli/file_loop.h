// The run over every file that patterns and names stand for: the search
// finds them, each is upgraded (here, or on the runner's threads), and the
// report gets their lines in the order the search found them.
#ifndef HALDRIX_CLI_FILE_LOOP_H_
#define HALDRIX_CLI_FILE_LOOP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/file_system.h"
#include "cli/file_upgrade.h"
#include "cli/folders.h"
#include "cli/journal_batch.h"
#include "cli/path_rules.h"
#include "cli/report.h"
#include "cli/report_order.h"
#include "cli/run_options.h"
#include "cli/search.h"
#include "cli/thread_policy.h"
#include "cli/undo.h"

namespace haldrix {

class Threads;

/// Searches for the files the patterns and names of a run stand for and
/// upgrades each, reporting each on the report.
class FileLoop final : public EntryTaker, private SearchSink, private FileTurn {
 public:
  FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style = NATIVE_STYLE);
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;
  /// Waits for the files still in hand.
  ~FileLoop();

  /// A pattern from the command line: a name without wildcards names one file.
  void process_pattern(const std::string& pattern) {
    search_.find(pattern, !has_wildcards(split_pattern(pattern, style_).name));
  }
  /// A name taken literally, as from a list of names a script hands over.
  void process_name(const std::string& name) { search_.find(name, true); }
  /// True once no further file is to be touched: after an interrupt, once
  /// the report's output has failed (nobody would learn what became of
  /// further files), or once the journal could not be written.
  bool must_stop() const override;
  /// Finishes every file in hand, writes the upgrades that wait for their
  /// journal entries, and reports them: at the end of the run.
  void finish() override;
  /// Reports every file in hand, before the run may wait for a list's next
  /// name; the upgrades waiting for their journal entries stay in their
  /// batch, so that batches are cut where the names fall, however the list arrives.
  void hand_on();
  /// Takes back the upgrade a journal entry tells of, here or on a thread, as files are handled.
  void take_back(const JournalItem& item) override;

 private:
  friend class Threads;
  // What the search finds.
  void file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode) override;
  void unopened(const std::string& path, const FileResult& result) override;
  void directory(const std::string& path, DirectoryProblem problem) override;
  void no_file(const std::string& name, NameProblem problem) override;
  void opening_folder() override;
  void opened_folder() override { folders_.opened(); }
  void release(Handle dir) override;
  bool stop_search() override { return must_stop(); }
  // A file opened on this thread: an upgrade of it in the batch goes out first.
  bool take(const FileInfo& info) override;

  // Handles a file on this thread, unless the run is stopping and not `even_stopping`.
  void handle_here(Handle dir, const std::string& name, const std::string& path, bool even_stopping = false);
  // Takes back a journal entry's upgrade on this thread.
  void take_back_here(const JournalItem& item);
  // Reports what became of a file, or puts its upgrade in the batch; `tag` is for Threads::let_go.
  void deliver(const std::string& path, FileWork&& work, std::size_t tag);
  // A line of the report in its order: behind the files in hand, or behind the batch.
  void say(ReportLine line);
  // True once what is in hand is let go rather than delivered: nobody would learn of it, or no journal takes it.
  bool dropping() const;
  // What the workers see of must_stop(): they read nothing the run's thread writes but this.
  bool stopping() const;

  FileSystem& fs_;
  RunOptions options_;
  Report& report_;
  PathStyle style_;
  HandLimits limits_;
  // The read buffer of every file stream of this thread: one block, never cleared.
  std::vector<std::uint8_t> buffer_;
  JournalBatch batch_;
  Folders folders_;
  Search search_;
  std::unique_ptr<Threads> threads_;  // files on several threads: once they prove slow or many
  // Set once the run must stop, for the workers to see.
  mutable std::atomic<bool> stop_{false};
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_LOOP_H_

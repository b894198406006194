// The run over every file that patterns and names stand for, top to
// bottom: the search finds each file, the dispatcher says where it is
// handled (here, or on the runner's threads) and hands back finished work
// in order, the sequencer keeps every line in the order the search found
// it, the batch holds the upgrades that wait for their journal entries,
// and the report gets each line once nothing before it waits.
#ifndef HALDRIX_CLI_FILE_LOOP_H_
#define HALDRIX_CLI_FILE_LOOP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/file_system.h"
#include "cli/file_upgrade.h"
#include "cli/journal_batch.h"
#include "cli/path_rules.h"
#include "cli/platform.h"
#include "cli/report.h"
#include "cli/run_options.h"
#include "cli/search.h"
#include "cli/sequencer.h"
#include "cli/thread_policy.h"
#include "cli/undo.h"

namespace haldrix {

/// Searches for the files the patterns and names of a run stand for and
/// upgrades each, reporting each on the report.
class FileLoop final : public EntryTaker, private SearchSink, private FileTurn {
 public:
  /// A run in a process that may open `open_files` files at once.
  FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style = NATIVE_STYLE,
           std::size_t open_files = open_file_limit());
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;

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
  void hand_on() { collect_all(); }
  /// Takes back the upgrade a journal entry tells of, here or on a thread, as files are handled.
  void take_back(const JournalItem& item) override;

 private:
  // What the search finds.
  void file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode,
            std::size_t scout) override;
  std::size_t scout(Handle dir, const std::string& name, std::size_t before) override {
    return dispatcher_.scout(dir, name, before);
  }
  void listing_failed() override { dispatcher_.forget_scouts(); }
  void unopened(const std::string& path, const FileResult& result) override;
  void directory(const std::string& path, DirectoryProblem problem, const std::string& reason) override;
  void no_file(const std::string& name, NameProblem problem) override;
  void opening_folder() override;
  void opened_folder() override { dispatcher_.opened_folder(); }
  void release(Handle dir) override { dispatcher_.release(dir); }
  bool stop_search() override { return must_stop(); }
  // A file opened on this thread: an upgrade of it in the batch goes out first.
  bool take(const FileInfo& info) override;

  // Does what the dispatcher answered to an offer; false once the file is handled or handed over.
  bool follow(const Dispatcher::Offer& offer);
  // Collects every job in hand, in order; `one`: the first alone.
  void collect_all(bool one = false);
  // Collects the jobs in hand that are done, in order, up to the first that is not.
  void collect_done();
  // Finishes a job collected: its line in its place, or its upgrade in the batch, or handled here again.
  void finish_job(Dispatcher::Collected& job);
  // Handles a file on this thread, unless the run is stopping and not
  // `even_stopping`; `job`: its line takes the place of the first job's.
  void handle_here(Handle dir, const std::string& name, const std::string& path, bool even_stopping, bool job);
  // Takes back a journal entry's upgrade on this thread.
  void take_back_here(const JournalItem& item, bool job);
  // What became of a file: its line, or its upgrade into the batch; `tag` is for the dispatcher's let_go().
  // `located`: its path for the journal, where a worker found it already.
  void deliver(const std::string& path, FileWork&& work, std::size_t tag, bool job, EntryPath* located = nullptr);
  // A line in its order: the first job's, or behind every line held.
  void say(ReportLine line, bool job);
  // Writes the batch's upgrades, and lets their files go.
  void commit();
  // Cuts the batch once it is full or too many lines wait behind it.
  void cut_if_due();
  // True once what is in hand is let go rather than delivered: nobody would learn of it, or no journal takes it.
  bool dropping() const;

  FileSystem& fs_;
  RunOptions options_;
  Report& report_;
  PathStyle style_;
  HandLimits limits_;
  // The read buffer of every file stream of this thread: one block, never cleared.
  std::vector<std::uint8_t> buffer_;
  // Set once the run must stop, for the workers to see.
  mutable std::atomic<bool> stop_{false};
  Sequencer sequencer_;
  JournalBatch batch_;
  Dispatcher dispatcher_;  // after what its jobs use; its workers are joined first
  Search search_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_FILE_LOOP_H_

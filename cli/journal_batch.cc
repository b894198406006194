/*
 * Collects planned upgrades with their journal lines and carries them out together. add() builds
 * the entry and keeps the open file; commit() first has the journal write all the lines, and only
 * if that succeeds finishes the upgrades, on this thread or through a Runner. Results keep the
 * order of add(), whichever way they were written. After commit() the batch is empty and can be
 * filled again.
 */
#include "cli/journal_batch.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace haldrix {

// One upgrade's write, stamp and close, on a thread.
class JournalBatch::Write final : public Runner::Job {
 public:
  void run(std::span<std::uint8_t> buffer, Runner&, std::size_t) override { result = finish_upgrade(*planned, buffer); }
  PlannedUpgrade* planned = nullptr;
  FileResult result;
};

// At least one upgrade must fit, or full() would be true of an empty batch.
JournalBatch::JournalBatch(FileSystem& fs, JournalWriter* journal, std::size_t most, std::span<std::uint8_t> buffer,
                           std::size_t jobs)
    : fs_(fs), journal_(journal), most_(std::max<std::size_t>(most, 1)), buffer_(buffer), jobs_(jobs) {}

JournalBatch::~JournalBatch() = default;

std::size_t JournalBatch::add(PlannedUpgrade planned, const std::string& path, std::size_t tag, FileResult* refused,
                              EntryPath* located) {
  EntryPath here;
  if (located == nullptr || !located->told) {
    // `here` is declared outside the block because `located` goes on pointing to it below.
    located = &here;
    here.find(fs_, planned.file.handle(), planned.info, path);
  }
  if (!located->found) {
    *refused = with_reason(FileResult{FileOutcome::no_absolute_path, planned.walk}, located->error.reason);
    return NOT_ADDED;  // the file is closed as `planned` goes
  }
  JournalEntry entry;
  // This empties the caller's path when `located` was passed in, so it is not to be used after
  // add().
  entry.path = std::move(located->path);
  const FileInfo& info = planned.info;
  entry.size = info.size;
  entry.mtime_seconds = info.last_write.seconds;
  entry.mtime_nanoseconds = info.last_write.nanoseconds;
  entry.device = info.device;
  entry.inode = info.inode;
  entry.offset = planned.bytes.offset;
  std::memcpy(entry.old_bytes, planned.bytes.old_bytes, HEADER_RECORD_LENGTH);
  std::memcpy(entry.new_bytes, planned.bytes.new_bytes, HEADER_RECORD_LENGTH);
  entry.has_rest = planned.has_rest;
  entry.rest = planned.rest;
  entry.identity_lasts = identity_lasts(planned.file.handle(), info.device);
  std::string line = format_entry(entry);
  // Tested before entries_ or upgrades_ change, so that a refused upgrade leaves no line behind
  // and the two stay in step.
  if (line.size() > MOST_JOURNAL_LINE) {
    *refused = FileResult{FileOutcome::not_journaled, planned.walk};
    return NOT_ADDED;
  }
  entries_ += line;
  // The entry is kept beside the upgrade because commit() may need its fields for a stamp-lost
  // line.
  upgrades_.push_back(Waiting{std::move(planned), std::move(entry), tag});
  return upgrades_.size() - 1;
}

// Answers are kept for the life of this object, across batches, so a later file on the same device
// costs no further question to the file system.
bool JournalBatch::identity_lasts(Handle file, std::uint64_t device) {
  auto known = identity_lasts_.find(device);
  if (known != identity_lasts_.end()) return known->second;
  bool lasts = fs_.identity_lasts(file);
  identity_lasts_.emplace(device, lasts);
  return lasts;
}

bool JournalBatch::may_hold(std::uint64_t device, std::uint64_t inode) const {
  return std::any_of(upgrades_.begin(), upgrades_.end(), [&](const Waiting& waiting) {
    return waiting.planned.info.inode == inode && waiting.planned.info.device == device;
  });
}

bool JournalBatch::may_hold_inode(std::uint64_t inode) const {
  return std::any_of(upgrades_.begin(), upgrades_.end(),
                     [&](const Waiting& waiting) { return waiting.planned.info.inode == inode; });
}

void JournalBatch::write_on_threads(bool slow, std::vector<FileResult>* results) {
  // The slots are made once, at full size, so they stay where they are while the runner holds
  // pointers to them.
  if (!runner_) {
    runner_ = std::make_unique<Runner>(jobs_, FileStream::BLOCK_SIZE, most_);
    writes_.resize(most_);
  }
  if (slow) runner_->expect_slow();
  // Every upgrade has a place of its own in the ring: the batch holds no more than `most_`.
  for (std::size_t at = 0; at < upgrades_.size(); ++at) {
    Write& write = writes_[at];
    // This points into upgrades_, which must not grow or be cleared before wait_all() returns.
    write.planned = &upgrades_[at].planned;
    runner_->submit(&write);
  }
  runner_->wait_all(buffer_);
  for (std::size_t at = 0; at < upgrades_.size(); ++at) {
    runner_->take_back(runner_->taken_back());
    results->push_back(std::move(writes_[at].result));
  }
}

std::vector<JournalBatch::Finished> JournalBatch::commit(bool on_threads, bool slow) {
  std::vector<Finished> finished;
  if (upgrades_.empty()) return finished;
  finished.reserve(upgrades_.size());
  std::string name;
  // The lines must be in the journal before any file changes: an upgrade written without its entry
  // could not be undone.
  bool journaled = journal_->commit_batch(entries_, &name);
  std::vector<FileResult> written;
  // If the threads are not used, `written` stays empty, and the loop below then finishes each
  // upgrade itself. A single upgrade gains nothing from a thread.
  if (journaled && on_threads && jobs_ > 1 && upgrades_.size() > 1) write_on_threads(slow, &written);
  std::string notes;
  for (std::size_t at = 0; at < upgrades_.size(); ++at) {
    Waiting& waiting = upgrades_[at];
    // Without a journaled entry the file is left unwritten and reported as not_journaled.
    FileResult result = !journaled           ? FileResult{FileOutcome::not_journaled, waiting.planned.walk}
                        : at < written.size() ? std::move(written[at])
                                              : finish_upgrade(waiting.planned, buffer_);
    // A file whose time could not be set back is one an undo must take back whatever its time.
    if (result.outcome == FileOutcome::stamp_not_restored) notes += format_stamp_lost(waiting.entry);
    waiting.planned.file.let_go();  // closes it, if the write did not
    finished.push_back(Finished{std::move(result), waiting.planned.info, waiting.tag});
  }
  // These lines go in before the batch-done line, since that line ends the doubt about the batch's
  // file times.
  if (!notes.empty()) journal_->commit(notes);
  // Every upgrade of the batch written and stamped: an undo need not take a later time for the run's own.
  if (journaled) journal_->batch_done(name);
  // The runner and its slots are kept for the next batch; each slot gets a new pointer before it
  // is submitted again.
  upgrades_.clear();
  entries_.clear();
  return finished;
}

}  // namespace haldrix

#include "cli/journal_batch.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace haldrix {

JournalBatch::JournalBatch(FileSystem& fs, JournalWriter* journal, Report& report, std::size_t most,
                           std::span<std::uint8_t> buffer, LetGo let_go)
    : fs_(fs), journal_(journal), report_(report), most_(std::max<std::size_t>(most, 1)), buffer_(buffer),
      let_go_(std::move(let_go)) {}

void JournalBatch::say(ReportLine line) {
  if (lines_.empty()) return line.say(report_);
  lines_.push(std::move(line));
  if (lines_.size() >= WAITING_LINES) commit();
}

void JournalBatch::add(PlannedUpgrade planned, const std::string& path, std::size_t tag) {
  // Refused before the batch, the file is closed here, and out of hand.
  auto refuse = [&](FileResult result) {
    planned.file.let_go();
    let_go_(tag, planned.info);
    say(ReportLine{ReportLine::Kind::file, path, std::move(result)});
  };
  JournalEntry entry;
  SystemError error;
  if (!journal_path(fs_, planned.file.handle(), path, &entry.path, &error)) {
    return refuse(with_reason(FileResult{FileOutcome::no_absolute_path, planned.walk}, error.reason));
  }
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
  if (line.size() > MOST_JOURNAL_LINE) return refuse(FileResult{FileOutcome::not_journaled, planned.walk});
  entries_ += line;
  lines_.push(ReportLine{ReportLine::Kind::file, path}, upgrades_.size());
  upgrades_.push_back(Waiting{std::move(planned), std::move(entry), {}, tag});
  if (upgrades_.size() >= most_) commit();
}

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

void JournalBatch::commit() {
  if (!upgrades_.empty()) {
    std::string name;
    bool journaled = journal_->commit_batch(entries_, &name);
    std::string notes;
    for (Waiting& waiting : upgrades_) {
      if (journaled) waiting.result = finish_upgrade(waiting.planned, buffer_);
      else waiting.result = FileResult{FileOutcome::not_journaled, waiting.planned.walk};
      // A file whose time could not be set back is one an undo must take back whatever its time.
      if (waiting.result.outcome == FileOutcome::stamp_not_restored) notes += format_stamp_lost(waiting.entry);
      waiting.planned.file.let_go();  // closes it, if the write did not
      let_go_(waiting.tag, waiting.planned.info);
    }
    if (!notes.empty()) journal_->commit(notes);
    // Every upgrade of the batch written and stamped: an undo need not take a later time for the run's own.
    if (journaled) journal_->batch_done(name);
  }
  for (LineQueue::Entry& waiting : lines_.entries()) {
    if (waiting.ticket != LineQueue::NO_TICKET) waiting.line.result = upgrades_[waiting.ticket].result;
    waiting.line.say(report_);
  }
  lines_ = LineQueue();
  upgrades_.clear();
  entries_.clear();
}

}  // namespace haldrix

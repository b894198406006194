#include "cli/file_loop.h"

#include <chrono>
#include <utility>

namespace haldrix {

namespace {

std::int64_t microseconds_since(std::chrono::steady_clock::time_point start) {
  auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::microseconds>(took).count();
}

}  // namespace

FileLoop::FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style, std::size_t open_files)
    : fs_(fs), options_(options), report_(report), style_(style),
      limits_(hand_limits(open_files, options.journal != nullptr)), buffer_(FileStream::BLOCK_SIZE),
      sequencer_(report), batch_(fs, options_.journal, limits_.batch_files, buffer_, options_.jobs),
      dispatcher_(fs, options_, buffer_, limits_, open_files, stop_), search_(fs, options_, *this, style) {}

bool FileLoop::must_stop() const {
  bool stop = interrupted() || report_.output_failed() || (options_.journal && options_.journal->failed());
  if (stop) stop_.store(true);
  return stop;
}

bool FileLoop::dropping() const {
  return report_.output_failed() || (options_.journal && options_.journal->failed());
}

void FileLoop::finish() {
  collect_all();
  commit();
}

// ---- Found: each file, entry and line the search or the journal gives.

void FileLoop::file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode,
                    std::size_t scout) {
  // One file at a time: nothing to offer the dispatcher, nor to look for in the batch.
  if (scout == NO_SCOUT && dispatcher_.all_here()) return handle_here(dir, name, path, false, false);
  while (scout != NO_SCOUT) {
    Dispatcher::Offer offer = dispatcher_.offer_scouted(scout);
    if (follow(offer)) continue;
    if (offer.answer != Dispatcher::Answer::known) break;  // offered as any other
    if (interrupted() || stop_.load()) return;
    return deliver(path, dispatcher_.take_known(), Dispatcher::NO_TAG, false);
  }
  for (;;) {
    Dispatcher::Offer offer =
        dispatcher_.offer_file(dir, name, path, inode, inode != 0 && batch_.may_hold_inode(inode));
    if (follow(offer)) continue;
    if (offer.answer != Dispatcher::Answer::here) return;
    if (!offer.timed) return handle_here(dir, name, path, false, false);
    auto start = std::chrono::steady_clock::now();
    handle_here(dir, name, path, false, false);
    dispatcher_.handled_here(microseconds_since(start));
    return;
  }
}

void FileLoop::take_back(const JournalItem& item) {
  std::uint64_t inode = item.entry.inode;
  for (;;) {
    Dispatcher::Offer offer = dispatcher_.offer_entry(item, inode != 0 && batch_.may_hold_inode(inode));
    if (follow(offer)) continue;
    if (offer.answer != Dispatcher::Answer::here) return;
    if (!offer.timed) return take_back_here(item, false);
    auto start = std::chrono::steady_clock::now();
    take_back_here(item, false);
    dispatcher_.handled_here(microseconds_since(start));
    return;
  }
}

void FileLoop::unopened(const std::string& path, const FileResult& result) {
  say(ReportLine{ReportLine::Kind::file, path, result}, false);
}

void FileLoop::directory(const std::string& path, DirectoryProblem problem, const std::string& reason) {
  FileResult said;
  said.reason = reason;
  say(ReportLine{ReportLine::Kind::directory, path, std::move(said), problem}, false);
}

void FileLoop::no_file(const std::string& name, NameProblem problem) {
  say(ReportLine{ReportLine::Kind::name, name, {}, {}, problem}, false);
}

void FileLoop::opening_folder() {
  if (dispatcher_.wants_room_for_folder()) collect_all();
}

// ---- Dispatched and collected.

bool FileLoop::follow(const Dispatcher::Offer& offer) {
  switch (offer.answer) {
    case Dispatcher::Answer::collect_one: collect_all(true); return true;
    case Dispatcher::Answer::collect_all: collect_all(); return true;
    case Dispatcher::Answer::handed:
      sequencer_.expect_job(offer.ticket);
      collect_done();  // what is done is handed on at once
      return false;
    case Dispatcher::Answer::here:
    case Dispatcher::Answer::known: return false;
  }
  return false;
}

void FileLoop::collect_all(bool one) {
  while (Dispatcher::Collected* job = dispatcher_.collect(true)) {
    finish_job(*job);
    if (one) return;
  }
}

void FileLoop::collect_done() {
  while (Dispatcher::Collected* job = dispatcher_.collect(false)) finish_job(*job);
}

void FileLoop::finish_job(Dispatcher::Collected& job) {
  FileWork& work = job.work;
  if (job.skipped) {
    if (job.later_ran && !dropping() && job.undoing) take_back_here(job.item, true);
    else if (job.later_ran && !dropping()) handle_here(job.dir, job.name, job.path, true, true);
    else sequencer_.job_passed();
  } else if (dropping()) {
    // Nobody would learn of it, or no journal takes it: let go unwritten, as a file not yet started would be.
    if (work.state == FileWork::State::planned) {
      work.planned.file.let_go();
      if (job.tag != Dispatcher::NO_TAG) dispatcher_.let_go(job.tag, work.planned.info);
    }
    if (work.state == FileWork::State::done && report_.output_failed()) {
      say(ReportLine{ReportLine::Kind::file, job.path, std::move(work.result)}, true);
    } else {
      sequencer_.job_passed();
    }
  } else if (job.again || (job.opened() && batch_.may_hold(work.device, work.inode))) {
    // Held elsewhere, in the batch, or another file than listed: handled here
    // again once every job in hand is done, finished even as the run stops.
    dispatcher_.again(job);
    handle_here(job.dir, job.name, job.path, true, true);
  } else {
    deliver(job.path, std::move(work), job.tag, true, &job.located);
  }
  dispatcher_.taken_back();
}

// ---- Handled here.

bool FileLoop::take(const FileInfo& info) {
  if (batch_.may_hold(info.device, info.inode)) commit();
  return true;
}

void FileLoop::handle_here(Handle dir, const std::string& name, const std::string& path, bool even_stopping,
                           bool job) {
  if ((interrupted() || stop_.load()) && !even_stopping) {
    if (job) sequencer_.job_passed();
    return;
  }
  FileWork work = handle_file(fs_, dir, name, options_, buffer_, this);
  if (work.state == FileWork::State::again && (!batch_.empty() || work.locked_out)) {
    // Held open by the batch, perhaps (Windows lets no writer in), or
    // locked by another run's upgrade: the batch goes out, so that this run
    // holds no file that run may wait for, and the file is opened again,
    // waiting for that upgrade to end.
    commit();
    work = handle_file(fs_, dir, name, options_, buffer_, this, true);
  }
  if (work.state == FileWork::State::again) work.state = FileWork::State::done;
  deliver(path, std::move(work), Dispatcher::NO_TAG, job);
}

void FileLoop::take_back_here(const JournalItem& item, bool job) {
  FileResult result = undo_upgrade(fs_, item.entry, item.stamp, options_.mode, buffer_);
  say(ReportLine{ReportLine::Kind::file, shown_path(item.entry.path), std::move(result)}, job);
}

// ---- Sequenced, batched, reported.

void FileLoop::deliver(const std::string& path, FileWork&& work, std::size_t tag, bool job, EntryPath* located) {
  if (work.state == FileWork::State::passed) {
    if (job) sequencer_.job_passed();
    return;
  }
  if (work.state != FileWork::State::planned) {
    // Nothing held before it: written at once, with no line put together to wait.
    if (!job && !sequencer_.holds_lines()) return report_.file(path, work.result);
    if (job && sequencer_.first_job_leads()) {
      report_.file(path, work.result);
      return sequencer_.job_passed();
    }
    return say(ReportLine{ReportLine::Kind::file, path, std::move(work.result)}, job);
  }
  if (dropping()) {
    work.planned.file.let_go();
    dispatcher_.let_go(tag, work.planned.info);
    if (job) sequencer_.job_passed();
    return;
  }
  FileInfo info = work.planned.info;
  FileResult refused;
  std::size_t place = batch_.add(std::move(work.planned), path, tag, &refused, located);
  if (place == JournalBatch::NOT_ADDED) {
    // Refused before the batch: its file is closed, and out of hand.
    dispatcher_.let_go(tag, info);
    return say(ReportLine{ReportLine::Kind::file, path, std::move(refused)}, job);
  }
  sequencer_.wait_for_upgrade(path, place, job);
  cut_if_due();
}

void FileLoop::say(ReportLine line, bool job) {
  if (job) sequencer_.job_said(std::move(line));
  else sequencer_.say(std::move(line));
  cut_if_due();
}

void FileLoop::cut_if_due() {
  if (!batch_.empty() && (batch_.full() || sequencer_.behind_batch() >= LINES_BEHIND_BATCH)) commit();
}

void FileLoop::commit() {
  // Once files have proved slow or many, the batch's writes go to threads too.
  std::vector<JournalBatch::Finished> finished = batch_.commit(dispatcher_.started(), dispatcher_.slow());
  std::vector<FileResult> results;
  results.reserve(finished.size());
  for (JournalBatch::Finished& upgrade : finished) {
    dispatcher_.let_go(upgrade.tag, upgrade.info);
    results.push_back(std::move(upgrade.result));
  }
  sequencer_.upgrades_said(results);
}

}  // namespace haldrix

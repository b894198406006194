#include "cli/file_loop.h"

#include "cli/loop_threads.h"
#include "cli/platform.h"

namespace haldrix {

FileLoop::FileLoop(FileSystem& fs, const RunOptions& options, Report& report, PathStyle style)
    : fs_(fs), options_(options), report_(report), style_(style),
      limits_(hand_limits(open_file_limit(), options.journal != nullptr)), buffer_(FileStream::BLOCK_SIZE),
      batch_(fs, options_.journal, report, limits_.batch_files, buffer_,
             [this](std::size_t tag, const FileInfo& info) {
               if (threads_) threads_->let_go(tag, info);
             }),
      folders_(fs), search_(fs, options_, *this, style) {
  if (options_.jobs > 1) threads_ = std::make_unique<Threads>(*this, options_.jobs);
}

FileLoop::~FileLoop() = default;

bool FileLoop::must_stop() const {
  bool stop = interrupted() || report_.output_failed() || (options_.journal && options_.journal->failed());
  if (stop) stop_.store(true);
  return stop;
}

bool FileLoop::stopping() const { return interrupted() || stop_.load(); }

bool FileLoop::dropping() const {
  return report_.output_failed() || (options_.journal && options_.journal->failed());
}

void FileLoop::finish() {
  if (threads_) threads_->take_back_all();
  batch_.commit();
}

void FileLoop::hand_on() {
  if (threads_) threads_->take_back_all();
}

void FileLoop::file(Handle dir, const std::string& name, const std::string& path, std::uint64_t inode) {
  if (threads_) return threads_->file(dir, name, path, inode);
  handle_here(dir, name, path);
}

void FileLoop::unopened(const std::string& path, const FileResult& result) {
  say(ReportLine{ReportLine::Kind::file, path, result});
}

void FileLoop::directory(const std::string& path, DirectoryProblem problem) {
  say(ReportLine{ReportLine::Kind::directory, path, {}, problem});
}

void FileLoop::no_file(const std::string& name, NameProblem problem) {
  say(ReportLine{ReportLine::Kind::name, name, {}, {}, problem});
}

void FileLoop::opening_folder() {
  if (threads_) threads_->opening_folder();
}

void FileLoop::release(Handle dir) { folders_.release(dir, threads_ ? threads_->taken_back() : 0); }

void FileLoop::say(ReportLine line) {
  if (threads_ && threads_->holds_lines()) return threads_->say(std::move(line));
  batch_.say(std::move(line));
}

bool FileLoop::take(const FileInfo& info) {
  if (batch_.may_hold(info.device, info.inode)) batch_.commit();
  return true;
}

void FileLoop::take_back(const JournalItem& item) {
  if (threads_) return threads_->take_back(item);
  take_back_here(item);
}

void FileLoop::take_back_here(const JournalItem& item) {
  FileResult result = undo_upgrade(fs_, item.entry, item.stamp, options_.mode, buffer_);
  batch_.say(ReportLine{ReportLine::Kind::file, shown_path(item.entry.path), std::move(result)});
}

void FileLoop::handle_here(Handle dir, const std::string& name, const std::string& path, bool even_stopping) {
  if (stopping() && !even_stopping) return;
  FileWork work = handle_file(fs_, dir, name, options_, buffer_, this);
  if (work.state == FileWork::State::again && !batch_.empty()) {
    // Held open by the batch, perhaps (Windows lets no writer in): it goes out, and the file is opened again.
    batch_.commit();
    work = handle_file(fs_, dir, name, options_, buffer_, this);
  }
  if (work.state == FileWork::State::again) work.state = FileWork::State::done;
  deliver(path, std::move(work), NO_TAG);
}

void FileLoop::deliver(const std::string& path, FileWork&& work, std::size_t tag) {
  if (work.state == FileWork::State::passed) return;
  // Delivered in report order: only the batch may still hold lines before it.
  if (work.state != FileWork::State::planned) return batch_.say_file(path, work.result);
  if (dropping()) {
    work.planned.file.let_go();
    if (threads_) threads_->let_go(tag, work.planned.info);
    return;
  }
  batch_.add(std::move(work.planned), path, tag);
}

}  // namespace haldrix

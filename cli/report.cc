#include "cli/report.h"

#include <cstdio>

#include "cli/path_rules.h"
#include "cli/progress_line.h"
#include "cli/shown_name.h"

namespace haldrix {

void Report::write_line(bool changed) {
  if (line_.size() == block_bytes_) return;
  if (progress_) progress_->before_output();
  // A line that would make the block larger than BLOCK starts the next one.
  if (block_bytes_ > 0 && line_.size() > BLOCK) write_block();
  if (output_failed_) {
    unreported_ += changed;
    line_.clear();
    return;
  }
  block_bytes_ = line_.size();
  block_changed_ += changed;
  if (changed && reached_) changed_ends_.push_back(block_bytes_);
  if (each_line_) write_block();
}

bool Report::write_block(bool always) {
  if (output_failed_) return false;
  // Lines go out in one write a block, not one a line: the output is a
  // shared stream, each write of which takes its lock.
  bool written = block_bytes_ == 0 || write_(std::string_view(line_.data(), block_bytes_));
  if (!written || ((block_bytes_ > 0 || always) && !flush_())) {
    output_failed_ = true;
    // A write that got part of the block out: its lines out whole are in the report.
    std::size_t reached = !written && reached_ ? reached_() : 0;
    std::size_t out_whole = 0;
    while (out_whole < changed_ends_.size() && changed_ends_[out_whole] <= reached) ++out_whole;
    unreported_ += block_changed_ - out_whole;
  }
  line_.erase(0, block_bytes_);
  block_bytes_ = 0;
  block_changed_ = 0;
  changed_ends_.clear();
  return !output_failed_;
}

bool Report::flush() {
  return write_block(true);  // whatever else went to the output goes out too
}

void Report::file(const std::string& path, const FileResult& result) {
  ++counts_.files[static_cast<std::size_t>(result.outcome)];
  const OutcomeRow& row = outcome_row(result.outcome);
  if (row.failure) any_failure_ = true;
  if (!quiet_ || row.shown_when_quiet) {
    printer_.file(path, result, &line_);
    write_line(row.changed);
  }
  if (verbose_ && row.failure && !result.reason.empty()) say_on_error_output(path, printable(result.reason));
  if (progress_) progress_->update(counts_);
}

std::size_t Report::files() const {
  std::size_t files = 0;
  for (std::size_t count : counts_.files) files += count;
  return files;
}

void Report::directory(const std::string& path, DirectoryProblem problem, const std::string& reason) {
  ++counts_.directories[static_cast<std::size_t>(problem)];
  if (problem == DirectoryProblem::not_found && has_wildcards(path)) missing_folders_.push_back(path);
  any_failure_ = true;
  printer_.directory(path, problem, reason, &line_);
  write_line();
  if (verbose_ && !reason.empty()) say_on_error_output(path.empty() ? "." : path, printable(reason));
}

void Report::no_file(const std::string& name, NameProblem problem) {
  ++counts_.names[static_cast<std::size_t>(problem)];
  any_failure_ = true;
  printer_.no_file(name, problem, &line_);
  write_line();
  std::string said = problem_row(problem).message;
  if (problem == NameProblem::is_directory && recursive_) {
    said += "; to upgrade the files in it and in the folders below, give a pattern such as '" +
            printable(pattern_for_files_in(name)) + "'";
  } else if (problem == NameProblem::is_directory) {
    said += "; to upgrade the files in it, give a pattern such as '" + printable(pattern_for_files_in(name)) +
            "' (with -r for the folders below)";
  }
  say_on_error_output(name, said);
}

void Report::say_on_error_output(const std::string& name, const std::string& said) {
  // The report lines so far come first where both streams go to one place.
  flush();
  if (progress_) progress_->clear();
  std::fprintf(stderr, "haldrix: '%s': %s\n", printable(name).c_str(), said.c_str());
}

void Report::finish() {
  if (progress_) progress_->clear();
  printer_.summary(counts_, &line_);
  write_line();
  flush();
}

}  // namespace haldrix

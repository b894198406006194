#include "cli/sequencer.h"

#include <cassert>

namespace haldrix {

void ReportLine::say(Report& report) const {
  switch (kind) {
    case Kind::file: return report.file(path, result);
    case Kind::directory: return report.directory(path, directory, result.reason);
    case Kind::name: return report.no_file(path, name);
  }
}

void Sequencer::say(ReportLine line) {
  if (lines_.empty()) return line.say(report_);
  lines_.push_back(Entry{std::move(line)});
  advance();
}

void Sequencer::expect_job(std::size_t job) {
  Entry& waiting = lines_.emplace_back();  // made in place: a line of a job is one of every file handed over
  waiting.wait = Wait::job;
  waiting.ticket = job;
}

bool Sequencer::first_job_leads() const {
  if (collected_ != 0 || lines_.empty()) return false;
  assert(lines_.front().wait == Wait::job);  // the first line held waits for something, and no upgrade is before it
  return true;
}

bool Sequencer::first_job(std::size_t* job) const {
  if (collected_ == lines_.size()) return false;
  assert(lines_[collected_].wait == Wait::job);
  *job = lines_[collected_].ticket;
  return true;
}

void Sequencer::job_said(ReportLine line) {
  assert(collected_ < lines_.size() && lines_[collected_].wait == Wait::job);
  lines_[collected_] = Entry{std::move(line)};
  advance();
  flush();
}

void Sequencer::job_passed() {
  assert(collected_ < lines_.size() && lines_[collected_].wait == Wait::job);
  // Mostly the first line held, which the deque lets go of most cheaply.
  if (collected_ == 0) lines_.pop_front();
  else lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(collected_));
  advance();
}

void Sequencer::wait_for_upgrade(const std::string& path, std::size_t place, bool job) {
  Entry waiting{ReportLine{ReportLine::Kind::file, path}, Wait::upgrade, place};
  if (job) {
    assert(collected_ < lines_.size() && lines_[collected_].wait == Wait::job);
    lines_[collected_] = std::move(waiting);
  } else {
    lines_.push_back(std::move(waiting));
  }
  advance();
}

void Sequencer::upgrades_said(const std::vector<FileResult>& results) {
  for (std::size_t at = 0; at < collected_; ++at) {
    Entry& entry = lines_[at];
    if (entry.wait != Wait::upgrade) continue;
    assert(entry.ticket < results.size());
    entry.line.result = results[entry.ticket];
    entry.wait = Wait::none;
  }
  flush();
}

void Sequencer::flush() {
  while (collected_ > 0 && lines_.front().wait == Wait::none) {
    lines_.front().line.say(report_);
    lines_.pop_front();
    --collected_;
  }
  // What is held starts with a line that waits.
  assert(lines_.empty() || lines_.front().wait != Wait::none);
}

void Sequencer::advance() {
  while (collected_ < lines_.size() && lines_[collected_].wait != Wait::job) ++collected_;
  flush();
}

}  // namespace haldrix

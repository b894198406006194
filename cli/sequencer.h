// The report's lines in the order of the search, held back while what comes
// before them is not yet known: a file still in hand (a job's number), or
// an upgrade that waits in the journal's batch (its place there). One
// sequencer, the file loop's, holds every line that waits.
#ifndef HALDRIX_CLI_SEQUENCER_H_
#define HALDRIX_CLI_SEQUENCER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "cli/outcome.h"
#include "cli/report.h"

namespace haldrix {

/// One line of the report, held back.
struct ReportLine {
  enum class Kind : std::uint8_t { file, directory, name };
  Kind kind = Kind::file;
  std::string path;
  FileResult result = {};
  DirectoryProblem directory = {};
  NameProblem name = {};

  /// Writes the line to `report`.
  void say(Report& report) const;
};

/// Lines in report order, each known, or waiting for a job in hand, or for
/// an upgrade in the batch. Those from the first one on are held; known
/// lines go to the report as soon as nothing before them waits.
///
/// Invariants: every line waiting for a job lies at or after `collected_`,
/// the first of them at `collected_` (jobs are collected in the order
/// handed over); every line before `collected_` is known or waits for an
/// upgrade; and while any line is held, the first one waits for something.
class Sequencer {
 public:
  explicit Sequencer(Report& report) : report_(report) {}

  /// A line known now: written at once if nothing before it waits.
  void say(ReportLine line);
  /// The line of job `job`, handed over now: held until the job is collected.
  void expect_job(std::size_t job);
  /// True if a line waits for a job; `*job` is the first such job.
  bool first_job(std::size_t* job) const;
  /// True if the first job's line is the first line held: nothing before
  /// it waits, so it may be written at once, then passed (job_passed()).
  bool first_job_leads() const;
  /// The first job's line (first_job()) is `line`, known now.
  void job_said(ReportLine line);
  /// The first job's line tells nothing: it goes.
  void job_passed();
  /// A line reported as `path` waits for the upgrade at `place` in the
  /// batch: the first job's line where `job`, else a new one behind every line.
  void wait_for_upgrade(const std::string& path, std::size_t place, bool job);
  /// Every line that waits for an upgrade gets the result at its place, and
  /// what nothing holds back any longer is written.
  void upgrades_said(const std::vector<FileResult>& results);
  /// Writes the lines from the first one on that nothing holds back any longer.
  void flush();
  /// How many lines are held and no longer wait for a job: those behind the batch's first upgrade.
  std::size_t behind_batch() const { return collected_; }
  /// True while any line is held.
  bool holds_lines() const { return !lines_.empty(); }

 private:
  enum class Wait : std::uint8_t { none, job, upgrade };
  struct Entry {
    ReportLine line;
    Wait wait = Wait::none;
    std::size_t ticket = 0;  // the job's number, or the upgrade's place
  };
  // Moves `collected_` past the lines that wait for no job.
  void advance();

  Report& report_;
  std::deque<Entry> lines_;
  std::size_t collected_ = 0;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_SEQUENCER_H_

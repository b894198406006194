// Report lines kept in the order of the search while what comes before
// them is not yet known: lines behind files still in hand, and lines behind
// upgrades that wait for their journal entries to reach the disk.
#ifndef HALDRIX_CLI_REPORT_ORDER_H_
#define HALDRIX_CLI_REPORT_ORDER_H_

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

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
  void say(Report& report) const {
    switch (kind) {
      case Kind::file: return report.file(path, result);
      case Kind::directory: return report.directory(path, directory, result.reason);
      case Kind::name: return report.no_file(path, name);
    }
  }
};

/// Lines in report order, each either known or waiting for a piece of work
/// numbered `ticket` (a job in hand, an upgrade in a batch).
class LineQueue {
 public:
  static constexpr std::size_t NO_TICKET = static_cast<std::size_t>(-1);
  /// A line that waits, or one that is known where `ticket` is NO_TICKET.
  struct Entry {
    ReportLine line;
    std::size_t ticket = NO_TICKET;
  };
  /// Keeps a line behind those kept.
  void push(ReportLine line, std::size_t ticket = NO_TICKET) { entries_.push_back(Entry{std::move(line), ticket}); }
  /// True if no line is kept.
  bool empty() const { return entries_.empty(); }
  /// How many lines are kept.
  std::size_t size() const { return entries_.size(); }
  /// The first line kept.
  Entry& front() { return entries_.front(); }
  /// Lets go of the first line kept.
  void pop() { entries_.pop_front(); }
  /// The lines kept, first to last.
  std::deque<Entry>& entries() { return entries_; }

 private:
  std::deque<Entry> entries_;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_REPORT_ORDER_H_

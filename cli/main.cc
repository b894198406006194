// haldrix: upgrades QUORVEL Screen Objects of versions before 1.02 to 1.02, in place.
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/file_loop.h"
#include "cli/file_system.h"
#include "cli/flags.h"
#include "cli/journal_reader.h"
#include "cli/journal_writer.h"
#include "cli/name_list.h"
#include "cli/path_rules.h"
#include "cli/platform.h"
#include "cli/progress_line.h"
#include "cli/shown_name.h"
#include "cli/report_json.h"
#include "cli/report_text.h"
#include "cli/undo.h"

namespace {

using namespace haldrix;

// Memory the system will not give, on any thread: said, and the run ends
// there, as a kill would end it (what was written stands, and a journal
// tells an undo what it needs), not with an abort and a core dump.
[[noreturn]] void out_of_memory() {
  std::fputs("haldrix: out of memory: the run stops here, and its report may lack files it handled\n", stderr);
  std::_Exit(1);
}

// Ends the process once everything written has reached standard output.
[[noreturn]] void finish(int status) {
  if (!flush_output()) {
    std::fprintf(stderr, "haldrix: cannot write to standard output: %s\n", output_error().c_str());
    std::exit(1);
  }
  std::exit(status);
}

// `count` with a comma between each group of three digits.
std::string grouped(std::size_t count) {
  char digits[32];
  int length = std::snprintf(digits, sizeof digits, "%zu", count);
  std::string out;
  for (int i = 0; i < length; ++i) {
    if (i > 0 && (length - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Ends the process once standard output has failed, saying how many
// converted (or restored) files its report lacks, and where they are written down.
[[noreturn]] void output_failed(const Report& report, const CommandLine& line) {
  std::fprintf(stderr, "haldrix: cannot write to standard output: %s", output_error().c_str());
  if (std::size_t lost = report.changed_unreported(); lost > 0) {
    // An undo restores files; any other run converts them.
    const char* one = line.undo.empty() ? "converted file is" : "restored file is";
    const char* many = line.undo.empty() ? "converted files are" : "restored files are";
    const char* what = lost == 1 ? one : many;
    std::fprintf(stderr, "; %s %s missing from the report", grouped(lost).c_str(), what);
    if (!line.journal.empty()) std::fprintf(stderr, "; the journal '%s' names them", printable(line.journal).c_str());
  }
  std::fputc('\n', stderr);
  std::exit(1);
}

// Ends the process for a wrong command line, before any file is touched.
[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "haldrix: %s\n", text.c_str());
  std::exit(2);
}

// Opens the list of names: standard input for "-".
std::FILE* open_list(const std::string& list) {
  if (list == "-") return stdin;
  std::FILE* in = open_for_reading(list);
  if (in == nullptr) usage_error("cannot read the list '" + printable(list) + "': " + std::strerror(errno));
  return in;
}

// Opens the journal of --undo and checks it through once.
void open_undo_journal(const std::string& path, JournalReader* journal) {
  std::string error;
  switch (journal->open(path, &error)) {
    case JournalRead::ok: break;
    case JournalRead::not_a_journal: usage_error("'" + printable(path) + "' is not a haldrix journal; see 'haldrix --help'");
    case JournalRead::unreadable:
      // A file that could not be read (status 1), not a wrong command line.
      std::fprintf(stderr, "haldrix: cannot read the journal '%s': %s\n", printable(path).c_str(), error.c_str());
      finish(1);
  }
}

// Opens the journal of --journal.
void open_journal(const std::string& path, JournalWriter* journal) {
  switch (journal->open(path)) {
    case JournalWriter::Opened::ok:
      // Said once, before any file: its entries and this run's stand side by side, each undone on its own system.
      if (journal->written_on_other_system()) {
        std::fprintf(stderr,
                     "haldrix: note: the journal '%s' was written on %s; this run's entries follow its own, and "
                     "each system's --undo takes back only its own entries\n",
                     printable(path).c_str(), NATIVE_STYLE == PathStyle::posix ? "Windows" : "a POSIX system");
      }
      return;
    case JournalWriter::Opened::not_a_journal:
      usage_error("'" + printable(path) + "' is there and is not a haldrix journal; see 'haldrix --help'");
    case JournalWriter::Opened::failed:
      usage_error("cannot write the journal '" + printable(path) + "': " + journal->error());
  }
}

// Handles every name of the list `list`, open as `in`; false if it could not be read to its end.
bool process_list(std::FILE* in, const std::string& list, bool nul_separated, FileLoop& loop, Report& report,
                  Progress& progress) {
  NameList names(in, nul_separated);
  // What the names so far came to is out before the list may keep the run
  // waiting, but for the upgrades of a batch not yet full.
  names.before_each_read([&loop, &report] {
    loop.hand_on();
    report.flush();
  });
  for (std::string name; !loop.must_stop() && names.next(&name);) loop.process_name(name);
  if (!names.failed() && !names.holds_nul() && !names.utf16_lines()) return true;
  report.flush();  // the report lines so far come first where both streams go to one place
  progress.clear();
  if (names.utf16_lines()) {
    std::fprintf(stderr, "haldrix: the list '%s' is UTF-16 text, one name a line: read it without --null\n",
                 printable(list).c_str());
  } else if (names.holds_nul()) {
    std::fprintf(stderr, "haldrix: the list '%s' holds NUL bytes: read it with --null\n", printable(list).c_str());
  } else {
    std::fprintf(stderr, "haldrix: cannot read the list '%s': %s\n", printable(list).c_str(), names.reason().c_str());
  }
  return false;
}

// For each pattern whose folder part holds a wildcard and was not found
// ("src/*/*.obj", "src/**/*.obj", as a shell would take them), says that
// wildcards match file names only, and proposes -r from the folder before
// the wildcards.
void say_wildcard_folders(const std::vector<std::string>& patterns, Report& report, Progress& progress) {
  for (const std::string& pattern : patterns) {
    PatternParts parts = split_pattern(pattern);
    if (!has_wildcards(parts.directory) || !report.folder_not_found(parts.directory)) continue;
    report.flush();  // the report lines so far come first where both streams go to one place
    progress.clear();
    std::string top = folder_before_wildcards(parts.directory);
    std::string where = "this one";
    if (!top.empty()) where.assign(1, '\'').append(printable(top)).append(1, '\'');
    std::fprintf(stderr,
                 "haldrix: '%s': wildcards match file names only, not folders; to search the folders below %s, "
                 "give -r '%s'\n",
                 printable(pattern).c_str(), where.c_str(), printable(top + parts.name).c_str());
  }
}

// Says what became of the journal; false if it failed.
bool close_journal(const CommandLine& line, JournalWriter& journal, Progress& progress) {
  if (line.journal.empty() || !journal.failed()) return true;
  progress.clear();
  std::fprintf(stderr, "haldrix: cannot write the journal '%s': %s; no further file was touched\n",
               printable(line.journal).c_str(), journal.error().c_str());
  return false;
}

// Writes the progress line to standard error, which is unbuffered: it shows at once.
void write_progress(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The progress line the command line asks for: after a second where
// standard error is a terminal, at once with --progress, never with
// --no-progress or elsewhere.
Progress progress_line(const CommandLine& line) {
  ShowProgress when = line.style.progress;
  if (when == ShowProgress::never || (when == ShowProgress::on_a_terminal && !error_is_terminal())) return Progress();
  bool dry = line.run.mode == WalkMode::dry_run;
  const char* done = line.undo.empty() ? (dry ? "would be converted" : "converted")
                                       : (dry ? "would be restored" : "restored");
  auto delay = when == ShowProgress::always ? Progress::Clock::duration::zero() : std::chrono::seconds(1);
  return Progress(write_progress, done, delay, output_is_terminal());
}

// HALDRIX_SERIAL_US, where set to a number: how long files are handled on
// the run's own thread before threads start (0: from the second file on).
std::int64_t serial_budget(std::int64_t otherwise) {
  const char* value = std::getenv("HALDRIX_SERIAL_US");
  if (value == nullptr || *value < '0' || *value > '9') return otherwise;
  char* end = nullptr;
  errno = 0;
  long long budget = std::strtoll(value, &end, 10);
  return *end == '\0' && errno == 0 ? budget : otherwise;
}

// The report's printer that the command line asks for.
std::unique_ptr<Printer> make_printer(const ReportStyle& style) {
  if (style.json) return std::make_unique<JsonPrinter>(style.keep_case);
  return std::make_unique<TextPrinter>(style.summary, style.keep_case);
}

// Handles what the command line names, in its order: the journal to undo,
// the patterns, the lists; false if the journal or a list could not be read.
bool run_over(const CommandLine& line, JournalReader& undo, const std::vector<std::FILE*>& lists, FileLoop& loop,
              Report& report, Progress& progress) {
  bool failed = false;
  if (!line.undo.empty()) undo_run(undo, loop, &failed);
  if (undo.failed()) {
    // Read as far as it could be: the entries before stay as they are.
    std::fprintf(stderr, "haldrix: cannot read the journal '%s': %s\n", printable(line.undo).c_str(),
                 undo.error().c_str());
    failed = true;
  }
  for (const std::string& pattern : line.patterns) {
    if (loop.must_stop()) break;
    if (line.literal) loop.process_name(pattern);
    else loop.process_pattern(pattern);
  }
  for (std::size_t i = 0; i < lists.size() && !loop.must_stop(); ++i) {
    if (!process_list(lists[i], line.lists[i], line.nul_separated, loop, report, progress)) failed = true;
  }
  return !failed;
}

// Ends the process once the report is out: by the signal after an
// interrupt, else with the run's status (`failed`: something already failed).
[[noreturn]] void end_run(const CommandLine& line, Report& report, bool failed) {
  report.finish();
  if (report.output_failed()) output_failed(report, line);
  if (interrupted()) {
    // Every line of the files handled, and the summary of them, reaches the
    // output before the process ends by the signal.
    if (!flush_output()) finish(1);
    std::fputs("haldrix: interrupted; every file in hand was finished, no further file was touched\n", stderr);
    end_as_interrupted();
  }
  // A check that matched nothing passes without having checked anything: a mistyped pattern, likely.
  if (line.check && report.files() == 0) std::fputs("haldrix: no file matched: nothing was checked\n", stderr);
  failed |= report.any_failure();
  if (line.check) failed |= report.count(FileOutcome::would_convert) + report.count(FileOutcome::would_restore) > 0;
  finish(failed ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_streams();
  CommandLine line;
  std::string error;
  if (!parse_command_line(command_line_arguments(argc, argv), &line, &error)) usage_error(error);
  buffer_output();
  report_write_failures();
  std::set_new_handler(out_of_memory);
  if (line.help) write_output(HELP), finish(0);  // the usage first, as GNU tools have it
  if (line.version) write_output(VERSION), finish(0);
  if (line.patterns.empty() && line.lists.empty() && line.undo.empty()) {
    write_output(BANNER), write_output(USAGE), finish(0);
  }

  // Everything that can make the command line wrong is found before any file is touched.
  FileSystem& disk = system_file_system();
  std::vector<std::FILE*> lists;
  for (const std::string& list : line.lists) lists.push_back(open_list(list));
  JournalReader undo(disk);
  if (!line.undo.empty()) open_undo_journal(line.undo, &undo);
  JournalWriter journal(disk);
  if (!line.journal.empty()) open_journal(line.journal, &journal), line.run.journal = &journal;
  if (!line.style.quiet && !line.style.json) write_output(BANNER);

  defer_interrupts();
  std::unique_ptr<Printer> printer = make_printer(line.style);
  Report report(write_output, flush_output, *printer, line.style.quiet, line.style.verbose, output_reached);
  report.searching_below(line.run.recursive);
  Progress progress = progress_line(line);
  report.show_progress(&progress);
  report.write_each_line(output_is_terminal());
  line.run.serial_microseconds = serial_budget(line.run.serial_microseconds);
  bool failed = false;
  {
    FileLoop loop(disk, line.run, report);
    failed = !run_over(line, undo, lists, loop, report, progress);
    loop.finish();
  }
  if (!line.literal) say_wildcard_folders(line.patterns, report, progress);
  if (!close_journal(line, journal, progress)) failed = true;
  end_run(line, report, failed);
}

// When a run's files go to threads, and how much it keeps in hand at once:
// pure functions of what the run has seen and what the system allows.
#ifndef HALDRIX_CLI_THREAD_POLICY_H_
#define HALDRIX_CLI_THREAD_POLICY_H_

#include <cstddef>
#include <cstdint>

namespace haldrix {

/// True once the files handled on the run's own thread show that threads
/// pay: they have taken `budget` microseconds together (`spent`), or one
/// after the first took a tenth of it (`last`, the `handled`th file). The
/// first file's time says little on its own: it pays for what is cold
/// (caches, the buffer's pages). Threads pay where files are slow (a
/// network file system) or many, and cost more than they save on a few fast ones.
bool threads_pay(std::int64_t spent, std::int64_t last, std::size_t handled, std::int64_t budget);

/// How many worker threads a run of `asked` files in hand (-j) runs on a
/// machine of `cpus` processors: where files are fast, no more than the
/// processors beside the run's own thread (a thread beyond them only takes
/// turns with the others), and no more than FAST_WORKERS (past them, the
/// threads of one process wait on each other for its table of open files);
/// all it asked for once files prove slow (`slow`: they wait on a disk or a
/// network, and a thread waiting takes no processor).
std::size_t workers_allowed(std::size_t asked, std::size_t cpus, bool slow);

/// How many files a folder's listing finds before threads read them as it
/// goes on, in a run that writes nothing: as many as would take `budget`
/// microseconds (threads_pay()) at a few microseconds each, a local disk's
/// file; with no budget, from the first file on.
std::size_t scouts_after(std::int64_t budget);

/// True once `slow` of the first `jobs` jobs each took SLOW_JOB_MICROSECONDS
/// or more: enough of them, and often enough, that files wait on their
/// disk, not on a busy machine's pauses.
bool jobs_prove_slow(std::size_t slow, std::size_t jobs);

/// Workers at most where files are fast.
inline constexpr std::size_t FAST_WORKERS = 8;

/// A job that takes this long waits on its disk more than it works.
inline constexpr std::int64_t SLOW_JOB_MICROSECONDS = 100;

/// What a run keeps in hand at once.
struct HandLimits {
  /// Upgrades a journal's batch holds at most, each with its file open.
  std::size_t batch_files;
  /// Files handed to threads and not yet reported, at most.
  std::size_t window;
  /// Handles the run may hold for files and folders in hand, beyond the few it always holds.
  std::size_t room;
};

/// Upgrades a batch holds at most: fewer where the process may open few files.
inline constexpr std::size_t BATCH_FILES = 256;
/// Files in hand at most, however many the system lets a process open.
inline constexpr std::size_t MOST_IN_HAND = 4096;

/// Files handled on the run's own thread after one named again while in
/// hand, before files go to threads again: a name repeated many times is
/// spared a hand-over each.
inline constexpr std::size_t SERIAL_STRETCH = 64;

/// Lines wait behind a journal's batch up to this many, then the batch goes out.
inline constexpr std::size_t LINES_BEHIND_BATCH = 4096;

/// The places of the runner's ring for a run of `jobs` threads that may
/// keep `window` files in hand: a power of two, up to 512 a thread, enough
/// that a worker the system keeps waiting holds up no other for long, and
/// not so many that the files run far ahead of their report.
std::size_t ring_places(std::size_t window, std::size_t jobs);

/// How many open files the process's table is made to hold before threads
/// start (grown while threads share it, it makes them wait), for a process
/// that may open `open_file_limit`: at most 4096.
std::size_t files_to_reserve(std::size_t open_file_limit);

/// The limits for a process that may open `open_file_limit` files, with a
/// journal or without. They depend on nothing else, so that batches are cut
/// at the same places whatever -j says. With a journal each file in hand and
/// each upgrade in the batch may keep its file open; every file in hand may
/// keep its folder open; what else the run holds (the journal, the folders
/// on the way down, the lists) has the rest.
HandLimits hand_limits(std::size_t open_file_limit, bool journal);

}  // namespace haldrix

#endif  // HALDRIX_CLI_THREAD_POLICY_H_

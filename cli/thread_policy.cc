/*
 * Integer arithmetic turns elapsed times, job counts and the open-file limit into decisions and
 * sizes, with floors that keep scout, ring and window counts above zero.
 */
#include "cli/thread_policy.h"

#include <algorithm>
#include <bit>

namespace haldrix {

bool threads_pay(std::int64_t spent, std::int64_t last, std::size_t handled, std::int64_t budget) {
  bool slow = handled > 1 && last * 10 >= budget;
  return slow || spent >= budget;
}

std::size_t scouts_after(std::int64_t budget) {
  constexpr std::int64_t LOCAL_FILE_MICROSECONDS = 4;
  return static_cast<std::size_t>(std::max<std::int64_t>(budget / LOCAL_FILE_MICROSECONDS, 1));
}

// Multiplying avoids a division's rounding: 8 slow of 64 jobs pass, 8 of 65 do not.
bool jobs_prove_slow(std::size_t slow, std::size_t jobs) { return slow >= 8 && slow * 8 >= jobs; }

std::size_t workers_allowed(std::size_t asked, std::size_t cpus, bool slow) {
  if (slow) return asked;
  // Raising `cpus` to 2 first keeps the unsigned subtraction from wrapping at 0.
  return std::min({asked, std::max<std::size_t>(cpus, 2) - 1, FAST_WORKERS});
}

std::size_t ring_places(std::size_t window, std::size_t jobs) {
  constexpr std::size_t WINDOW_PER_JOB = 512;
  // Rounding down keeps the ring within a window of 2 or more: 352 files and 4 jobs give 256.
  return std::max<std::size_t>(std::bit_floor(std::min(window, WINDOW_PER_JOB * std::max<std::size_t>(jobs, 1))), 2);
}

std::size_t files_to_reserve(std::size_t open_file_limit) {
  constexpr std::size_t MOST_RESERVED_FILES = 4096;
  return std::min(open_file_limit, MOST_RESERVED_FILES);
}

HandLimits hand_limits(std::size_t open_file_limit, bool journal) {
  std::size_t room = open_file_limit > 128 ? open_file_limit - 64 : open_file_limit / 2;
  std::size_t batch = journal ? std::clamp<std::size_t>(room / 2, 1, BATCH_FILES) : 0;
  std::size_t rest = room > batch ? room - batch : 0;
  // Without a journal a file in hand holds its folder, and its own file only while a thread works on it.
  std::size_t per_file = journal ? 2 : 1;
  // With a journal, a limit of 1024 leaves room 960, batch 256, rest 704, so window 352.
  std::size_t window = std::clamp<std::size_t>(rest / per_file, 1, MOST_IN_HAND);
  return HandLimits{batch, window, rest};
}

}  // namespace haldrix

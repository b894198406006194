/*
 * Holds each folder open until the last job taken from it is back. A folder sits in in_use_ while
 * it is searched; release() closes it or moves it to the heap closing_, which close_done() empties
 * from the smallest number up.
 */
#include "cli/folders.h"

#include <algorithm>
#include <cassert>
#include <functional>

namespace haldrix {

void Folders::used(Handle dir, std::size_t sequence) {
  auto found = std::find_if(in_use_.rbegin(), in_use_.rend(), [&](const auto& open) { return open.first == dir; });
  if (found != in_use_.rend()) found->second = sequence + 1;
  else in_use_.emplace_back(dir, sequence + 1);
}

void Folders::release(Handle dir, std::size_t taken_back) {
  auto found = std::find_if(in_use_.rbegin(), in_use_.rend(), [&](const auto& open) { return open.first == dir; });
  std::size_t last = 0;
  // A folder that handed over no file has no element here, so last stays 0 and it closes at once.
  if (found != in_use_.rend()) {
    last = found->second;
    // base() of the next reverse iterator points at the very element found.
    in_use_.erase(std::next(found).base());
  }
  // If the last job was 4, last is 5: with taken_back at 5, jobs 0 to 4 are back and the folder
  // closes now.
  if (last <= taken_back) return close(dir);
  closing_.emplace_back(last, dir);
  std::push_heap(closing_.begin(), closing_.end(), std::greater<>());
}

void Folders::close_done(std::size_t taken_back) {
  while (!closing_.empty() && closing_.front().first <= taken_back) {
    close(closing_.front().second);
    std::pop_heap(closing_.begin(), closing_.end(), std::greater<>());
    closing_.pop_back();
  }
}

void Folders::close(Handle dir) {
  assert(open_ > 0);
  --open_;
  fs_.close_directory(dir);
}

}  // namespace haldrix

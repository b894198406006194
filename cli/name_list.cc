#include "cli/name_list.h"

#include <cerrno>
#include <cstring>

namespace haldrix {

bool NameList::next(std::string* name) {
  name->clear();
  for (;;) {
    if (at_ == held_) {
      if (ended_) break;
      held_ = std::fread(block_, 1, sizeof block_, in_);
      at_ = 0;
      if (held_ < sizeof block_) {
        ended_ = true;
        failed_ = std::ferror(in_) != 0;
        if (failed_) reason_ = std::strerror(errno);
      }
      if (held_ == 0) break;
    }
    const char* start = block_ + at_;
    const void* end = std::memchr(start, separator_, held_ - at_);
    std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - start) : held_ - at_;
    name->append(start, length);
    at_ += length;
    if (!end) continue;
    ++at_;  // past the separator
    if (separator_ == '\n' && !name->empty() && name->back() == '\r') name->pop_back();
    if (!name->empty()) return true;
  }
  // The last name may lack its separator.
  if (separator_ == '\n' && !name->empty() && name->back() == '\r') name->pop_back();
  return !name->empty() && !failed_;
}

}  // namespace haldrix

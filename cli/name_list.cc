#include "cli/name_list.h"

#include <cstring>

#include "cli/platform.h"

namespace haldrix {

bool NameList::fill() {
  at_ = held_ = 0;
  if (ended_) return false;
  switch (read_list(in_, block_.data(), block_.size(), &held_, &reason_)) {
    case ListRead::some: return true;
    case ListRead::end: break;
    case ListRead::interrupted: interrupted_ = true; break;
    case ListRead::failed: failed_ = true; break;
  }
  ended_ = true;
  return false;
}

bool NameList::next(std::string* name) {
  name->clear();
  for (;;) {
    if (at_ == held_ && !fill()) break;
    const char* start = block_.data() + at_;
    const void* end = std::memchr(start, separator_, held_ - at_);
    std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - start) : held_ - at_;
    if (separator_ == '\n' && std::memchr(start, '\0', length) != nullptr) {
      holds_nul_ = ended_ = true;
      at_ = held_ = 0;
      return false;
    }
    name->append(start, length);
    at_ += length;
    if (!end) continue;
    ++at_;  // past the separator
    if (separator_ == '\n' && !name->empty() && name->back() == '\r') name->pop_back();
    if (!name->empty()) return true;
  }
  // The last name may lack its separator; one cut short by a failure or an interrupt is no name.
  if (separator_ == '\n' && !name->empty() && name->back() == '\r') name->pop_back();
  return !name->empty() && !failed_ && !interrupted_;
}

}  // namespace haldrix

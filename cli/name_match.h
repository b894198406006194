// Matching file names against a file-name pattern, the same on every system.
#ifndef HALDRIX_CLI_NAME_MATCH_H_
#define HALDRIX_CLI_NAME_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace haldrix {

namespace name_match_detail {

template <typename Char>
Char fold(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// Eight bytes at once, each of a to z upper-cased, without a test per byte.
inline std::uint64_t fold_eight(std::uint64_t bytes) {
  constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH = 0x8080808080808080u;
  std::uint64_t from_a = (bytes | HIGH) - ONES * 'a';        // high bit: the low seven bits are 'a' or above
  std::uint64_t past_z = (bytes | HIGH) - ONES * ('z' + 1);  // high bit: they are above 'z'
  std::uint64_t lower = from_a & ~past_z & ~bytes & HIGH;    // high bit: a to z
  return bytes ^ (lower >> 2);                               // 0x20 off each of them
}

// "*" and "?" against a whole name, the case of a to z ignored. One "*" at a
// time is taken back to match one character more, which is enough: a later
// "*" can absorb whatever an earlier one could.
template <typename Char>
bool wildcard_match(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name) {
  constexpr std::size_t none = std::basic_string_view<Char>::npos;
  // The commonest pattern, "*" and a plain ending ("*.obj"), asks only how
  // the name ends: a comparison, without taking the "*" back at each place.
  if (!pattern.empty() && pattern[0] == Char('*')) {
    std::basic_string_view<Char> ending = pattern.substr(1);
    bool plain = true;
    for (Char c : ending) plain = plain && c != Char('*') && c != Char('?');
    if (plain) {
      if (ending.size() > name.size()) return false;
      std::basic_string_view<Char> end = name.substr(name.size() - ending.size());
      for (std::size_t i = 0; i < ending.size(); ++i) {
        if (fold(ending[i]) != fold(end[i])) return false;
      }
      return true;
    }
  }
  std::size_t p = 0, n = 0, star = none, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == Char('*')) {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == Char('?') || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != none) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == Char('*')) ++p;
  return p == pattern.size();
}

}  // namespace name_match_detail

/// True if `name` matches `pattern`, ignoring the case of a to z: "*" stands
/// for any run of characters, "?" for exactly one, every other character for
/// itself; a pattern ending in ".*" also matches names without a dot, so
/// "*.*" matches all, as under DOS. The same rule on every system, so that a
/// name matches for what it is, never through a short alias the system keeps.
template <typename Char>
bool name_matches(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name) {
  using name_match_detail::wildcard_match;
  if (wildcard_match(pattern, name)) return true;
  std::size_t size = pattern.size();
  bool any_extension = size >= 2 && pattern[size - 2] == Char('.') && pattern[size - 1] == Char('*');
  return any_extension && name.find(Char('.')) == std::basic_string_view<Char>::npos &&
         wildcard_match(pattern.substr(0, size - 2), name);
}

/// True if `a` and `b` are the same name but for the case of a to z.
template <typename Char>
bool same_name_but_case(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (name_match_detail::fold(a[i]) != name_match_detail::fold(b[i])) return false;
  }
  return true;
}

/// name_matches() for byte strings.
inline bool name_matches(std::string_view pattern, std::string_view name) {
  return name_matches<char>(pattern, name);
}

/// name_matches() for one pattern against the many names of a listing:
/// the commonest pattern, "*" and a plain ending ("*.obj"), is analysed once
/// into its upper-cased ending, which each name's end is compared with.
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view pattern) : pattern_(pattern) {
    ending_only_ = !pattern.empty() && pattern[0] == '*' && pattern.find_first_of("*?", 1) == std::string_view::npos;
    if (!ending_only_) return;
    for (char c : pattern.substr(1)) ending_ += name_match_detail::fold(c);
    if (ending_.size() <= 8) {
      // The ending as the last bytes of eight, and which of them it takes.
      unsigned char word[8] = {}, mask[8] = {};
      std::memcpy(word + 8 - ending_.size(), ending_.data(), ending_.size());
      std::memset(mask + 8 - ending_.size(), 0xff, ending_.size());
      std::memcpy(&ending_word_, word, 8);
      std::memcpy(&ending_mask_, mask, 8);
    }
  }

  bool matches(std::string_view name) const {
    if (!ending_only_) return name_matches(pattern_, name);
    if (name.size() < ending_.size()) return false;
    if (name.size() >= 8 && ending_.size() <= 8) {
      // A name's last eight bytes compared at once: far cheaper than a byte at a time.
      std::uint64_t last;
      std::memcpy(&last, name.data() + name.size() - 8, 8);
      return (name_match_detail::fold_eight(last) & ending_mask_) == ending_word_;
    }
    const char* end = name.data() + (name.size() - ending_.size());
    for (std::size_t i = 0; i < ending_.size(); ++i) {
      if (name_match_detail::fold(end[i]) != ending_[i]) return false;
    }
    return true;
  }

 private:
  std::string_view pattern_;
  bool ending_only_ = false;
  std::string ending_;  // upper-cased, where `ending_only_`
  std::uint64_t ending_word_ = 0, ending_mask_ = 0;  // an ending of up to eight bytes, as the last of eight
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_NAME_MATCH_H_

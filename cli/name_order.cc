#include "cli/name_order.h"

#include <array>
#include <cstring>
#include <utility>

#include "cli/name_match.h"

namespace haldrix {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool report_order(std::string_view a, std::string_view b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;  // the same byte is the same upper-cased
    unsigned char x = static_cast<unsigned char>(upper(a[i]));
    unsigned char y = static_cast<unsigned char>(upper(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::uint64_t report_order_key(std::string_view name) {
  // Eight bytes taken at once and upper-cased together, a to z alone,
  // without a test per byte: every name's key is made once per listing.
  unsigned char bytes[8] = {};
  if (name.size() >= 8) {
    std::memcpy(bytes, name.data(), 8);
  } else {
    for (std::size_t i = 0; i < name.size(); ++i) bytes[i] = static_cast<unsigned char>(name[i]);
  }
  std::uint64_t key = std::uint64_t{bytes[0]} << 56 | std::uint64_t{bytes[1]} << 48 | std::uint64_t{bytes[2]} << 40 |
                      std::uint64_t{bytes[3]} << 32 | std::uint64_t{bytes[4]} << 24 | std::uint64_t{bytes[5]} << 16 |
                      std::uint64_t{bytes[6]} << 8 | std::uint64_t{bytes[7]};
  return name_match_detail::fold_eight(key);
}

namespace name_order_detail {

void sort_by_key(std::vector<Keyed>* keyed) {
  // Least significant byte first, each pass keeping the order of the last
  // among equal bytes; a byte every key shares needs no pass.
  std::size_t count = keyed->size();
  if (count < 2) return;
  std::array<std::array<std::size_t, 256>, 8> tallies{};
  for (const Keyed& one : *keyed) {
    for (std::size_t byte = 0; byte < 8; ++byte) ++tallies[byte][(one.key >> (8 * byte)) & 0xff];
  }
  std::vector<Keyed> other(count);
  for (std::size_t byte = 0; byte < 8; ++byte) {
    std::array<std::size_t, 256>& tally = tallies[byte];
    if (tally[(keyed->front().key >> (8 * byte)) & 0xff] == count) continue;
    std::size_t place = 0;
    for (std::size_t& at : tally) place += std::exchange(at, place);
    for (const Keyed& one : *keyed) other[tally[(one.key >> (8 * byte)) & 0xff]++] = one;
    keyed->swap(other);
  }
}

}  // namespace name_order_detail

}  // namespace haldrix

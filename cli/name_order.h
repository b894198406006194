// The order names are reported in: by their upper-cased forms, then by bytes.
#ifndef HALDRIX_CLI_NAME_ORDER_H_
#define HALDRIX_CLI_NAME_ORDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace haldrix {

/// True if the name `a` is reported before `b`: by their upper-cased
/// forms, and in byte order where those are the same.
bool report_order(std::string_view a, std::string_view b);

/// The first eight bytes of a name upper-cased, as a number that sorts as
/// they do: names whose keys differ are in report order by their keys.
std::uint64_t report_order_key(std::string_view name);

namespace name_order_detail {

// An item's report-order key and its place among the items.
struct Keyed {
  std::uint64_t key;
  std::size_t at;
};

// From this many items on, keys are sorted a byte at a time (sort_by_key()),
// which costs a few steps an item for each byte where keys differ, where
// comparisons cost some for each of the many an item takes.
inline constexpr std::size_t MANY = 256;

// Sorts by key, keeping items with equal keys in their order.
void sort_by_key(std::vector<Keyed>* keyed);

}  // namespace name_order_detail

/// Sorts items into the report order of the names `shown` gives them. Most
/// names differ in their first eight bytes, so most are put in order by one
/// number each; what is sorted is keys and places, and each item is moved
/// once, to its place.
template <typename T, typename Shown>
void sort_in_report_order(std::vector<T>* items, Shown shown) {
  using name_order_detail::Keyed;
  // A few (a small folder's files, its subfolders) are sorted in place:
  // keys and places would cost more than they save.
  constexpr std::size_t FEW = 16;
  if (items->size() <= FEW) {
    std::sort(items->begin(), items->end(), [&](const T& a, const T& b) { return report_order(shown(a), shown(b)); });
    return;
  }
  std::vector<Keyed> keyed;
  keyed.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) keyed.push_back({report_order_key(shown((*items)[i])), i});
  auto by_name = [&](const Keyed& a, const Keyed& b) { return report_order(shown((*items)[a.at]), shown((*items)[b.at])); };
  if (keyed.size() < name_order_detail::MANY) {
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
      return a.key != b.key ? a.key < b.key : by_name(a, b);
    });
  } else {
    name_order_detail::sort_by_key(&keyed);
    // Names that share their first eight bytes, upper-cased, by the whole name.
    for (auto first = keyed.begin(); first != keyed.end();) {
      auto last = first + 1;
      while (last != keyed.end() && last->key == first->key) ++last;
      if (last - first > 1) std::sort(first, last, by_name);
      first = last;
    }
  }
  std::vector<T> sorted;
  sorted.reserve(items->size());
  for (const Keyed& one : keyed) sorted.push_back(std::move((*items)[one.at]));
  *items = std::move(sorted);
}

}  // namespace haldrix

#endif  // HALDRIX_CLI_NAME_ORDER_H_

// The order names are reported in.
#include "cli/name_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace haldrix {
namespace {

TEST(ReportOrder, ByTheUpperCasedNameThenByBytes) {
  std::vector<std::string> names = {"Zeta.obj", "alpha.obj", "Beta.obj", "beta.obj", "BETA.obj", "a.obj", "_x.obj", "Z"};
  std::sort(names.begin(), names.end(), report_order);
  EXPECT_EQ(names, (std::vector<std::string>{"a.obj", "alpha.obj", "BETA.obj", "Beta.obj", "beta.obj", "Z", "Zeta.obj",
                                             "_x.obj"}));
}

TEST(ReportOrder, ListsOfEverySizeAreSortedAsByReportOrder) {
  // A few are sorted in place, many by keys of their first eight bytes:
  // names that share those bytes, differ only in case, or end within them.
  std::vector<std::string> all = {"Zeta.obj", "alpha.obj", "Beta.obj", "beta.obj", "BETA.obj", "a.obj", "_x.obj", "Z",
                                  "s0000001.obj", "S0000001.obj", "s0000001", "s00000010.obj", "s0000000.obj", "",
                                  "abcdefgh", "ABCDEFGHI", "abcdefghi", "abcdefg", "\xff.obj", "\x01.obj"};
  for (int i = 0; i < 40; ++i) {
    std::string name(1, 'n');
    name += std::to_string((i * 37) % 41);
    name += i % 2 ? ".OBJ" : ".obj";
    all.push_back(name);
  }
  // Many, sorted a byte of their keys at a time: keys shared by several
  // names, names shorter than a key, every byte value at some place.
  for (int i = 0; i < 1300; ++i) {
    std::string name;
    name += static_cast<char>(i % 3 == 0 ? 'a' + i % 26 : 'A' + i % 26);
    name += static_cast<char>((i * 131) % 256);
    name += "00" + std::to_string((i * 7919) % 613);
    if (i % 5 == 0) name.resize(i % 7);
    name += i % 4 ? ".obj" : ".OBJ";
    all.push_back(name);
  }
  for (std::size_t count : {0u, 1u, 2u, 7u, 16u, 17u, 40u, 60u, 255u, 256u, 700u, 1360u}) {
    std::vector<std::string> items(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<std::string> expected = items;
    std::sort(expected.begin(), expected.end(), report_order);
    sort_in_report_order(&items, [](const std::string& name) -> const std::string& { return name; });
    EXPECT_EQ(items, expected) << count;
  }
}

TEST(ReportOrder, KeysThatDifferAreInReportOrder) {
  // Every byte at the first and the last place of a key, beside names
  // shorter than a key and letters on either side of a to z.
  std::vector<std::string> names = {"", "a", "A", "ab", "aB", "abcdefg", "ABCDEFG", "abcdefgh", "abcdefgH", "@", "[",
                                    "`", "{", "s000001.obj", "S000001.OBJ", "s000002.obj"};
  for (int byte = 0; byte < 256; ++byte) {
    names.push_back(std::string(1, static_cast<char>(byte)) + "bcdefgh.obj");
    names.push_back("abcdefg" + std::string(1, static_cast<char>(byte)) + ".obj");
    names.push_back("ab" + std::string(1, static_cast<char>(byte)));
  }
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      if (report_order_key(a) < report_order_key(b)) {
        EXPECT_TRUE(report_order(a, b)) << a << " / " << b;
      }
    }
  }
}

}  // namespace
}  // namespace haldrix

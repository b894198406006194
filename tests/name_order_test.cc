// The order names are reported in.
#include "cli/name_order.h"

#include <gtest/gtest.h>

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


}  // namespace
}  // namespace haldrix

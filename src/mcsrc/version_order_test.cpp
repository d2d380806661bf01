#include "mcsrc/version_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::mcsrc {
namespace {

TEST(VersionOrderTest, OrdersByLeadingNumbersThenSuffix) {
  struct C {
    std::string a, b;
    bool less;
  };
  for (const C& c : std::vector<C>{
           {"1.20.9", "1.20.10", true},
           {"1.20.10", "1.20.9", false},
           {"1.20", "1.20.0", false},
           {"1.20.0", "1.20", false},
           {"1.20.1-pre1", "1.20.1", true},
           {"1.20.1", "1.20.1-pre1", false},
           {"", "1.0", true},
           {"1.9", "1.10", true},
           {"1.21.4", "26.1", true},
           {"47.2.0", "47.3.0", true},
           {"1.21-rc1", "1.21-rc2", true},
           {"1.2.", "1.2", true},          // "." without a digit stays in the rest
           {"1.1234567890", "1.5", true},  // an over-long run is rest, not a number
           {"1234567890", "1", true},      // no numbers at all: [] vs [1]
       }) {
    EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
  SplitVersion s = SplitVer("1.20.1-pre1");
  EXPECT_EQ(s.nums, (std::vector<std::uint32_t>{1, 20, 1}));
  EXPECT_EQ(s.rest, "-pre1");
  EXPECT_EQ(SplitVer("1.1234567890").rest, "1234567890");
}

}  // namespace
}  // namespace qv::mcsrc

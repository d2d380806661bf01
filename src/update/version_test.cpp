/*
 * Checks the ordering and parsing of version texts, from plain releases to odd tags such as
 * "nightly", without any network or files.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

TEST(VersionTest, CompareOrdersReleaseTags) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-rc.2", "1.2.3-rc.10", -1},
      {"1.2.3-alpha", "1.2.3-1", 1},
      {"1.2.3-rc", "1.2.3-rc.1", -1},
      {"1.10.0", "1.9.9", 1},
      {"01.2.3", "1.2.3", 0},
      {"1.2.3+build5", "1.2.3", 0},
      {"1.2.3-RC.1", "1.2.3-rc.1", 0},
      {"1.2", "1.2.0", 0},
      {" V3.3.0-beta.1 ", "3.2.2", 1},
      {"3.2.2", "3.2.2-", 1},  // a bare "-" still makes a pre-release
      {"1.2.3-rc.007", "1.2.3-rc.7", 0},
      {"99999999999999999999.0.0", "9.0.0", 1},  // no overflow: compared as digit strings
      {"nightly", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so one row tests both directions, and a row that
    // wants 0 must give 0 both ways.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// One text with many oddities: the "v" and "+x" go, "02" becomes "2", ".4" after the third part is
// dropped, "Beta" is lower-cased and the gap between the two dots stays as an empty identifier.
TEST(VersionTest, ParseKeepsTheThirdPartsDotsAndPreReleaseList) {
  Version v = ParseVer("v1.02.3.4-Beta..2+x");
  EXPECT_EQ(v.num[0], "1");
  EXPECT_EQ(v.num[1], "2");
  EXPECT_EQ(v.num[2], "3");
  ASSERT_TRUE(v.pre);
  EXPECT_EQ(*v.pre, (std::vector<std::string>{"beta", "", "2"}));
  EXPECT_FALSE(ParseVer("1.2.3").pre);
  EXPECT_TRUE(IsPre("3.3.0-beta.1"));
  EXPECT_FALSE(IsPre("v3.2.5"));
}

}  // namespace
}  // namespace qv::update

#include "base/brackets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// A reason with brackets of its own is still one bracketed aside of the sentence around it.
TEST(Bracketed, AReasonWithItsOwnAsideIsBracketedOnce) {
  struct Case {
    std::string why, want;
  };
  for (const Case& c : std::vector<Case>{
           {"内容没写完就结束了（可能被截断了）", "（内容没写完就结束了，可能被截断了）"},
           {"没有读写权限（可能属于别的用户，或被设成了只读）",
            "（没有读写权限，可能属于别的用户，或被设成了只读）"},
           {"不是合法的 JSON（第 3 个字节附近写错了）：后面",
            "（不是合法的 JSON，第 3 个字节附近写错了：后面）"},
           {"甲（乙）丙", "（甲，乙，丙）"},
           {"甲（乙（丙））", "（甲，乙，丙）"},
           {"甲，（乙）", "（甲，乙）"},
           {"（乙）", "（乙）"},
           {"没有括号的理由", "（没有括号的理由）"},
           {"", "（）"},
       }) {
    EXPECT_EQ(Bracketed(c.why), c.want) << c.why;
  }
}

}  // namespace
}  // namespace qv

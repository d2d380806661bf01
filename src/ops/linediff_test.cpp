/*
 * Compares LineDiff with exact expected texts for small edits, then checks the fallback for
 * changes too large to tabulate and the cut at a line limit. The larger inputs are generated, so
 * the expected numbers follow from the loops that build them.
 */
#include "ops/linediff.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qv::ops {
namespace {

// Builds n lines, each ended by a line feed. The line numbered `changed` becomes `with`, or is
// left out when `with` is null; the default 0 matches no line because counting starts at 1.
std::string Numbered(int n, int changed = 0, const char* with = nullptr) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i == changed && !with) continue;
    out += i == changed ? std::string(with) : fmt::format("line{}", i);
    out += '\n';
  }
  return out;
}

TEST(LineDiff, Examples) {
  struct Case {
    std::string name, old_text, new_text;
    int context, max;
    std::string want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", 3, 0, ""},
      {"line endings only", "a\r\nb\r\n", "a\nb", 3, 0, ""},
      {"replace middle", "a\nb\nc\n", "a\nx\nc\n", 3, 0,
       "@@ 第 1 行 @@\n  a\n- b\n+ x\n  c"},
      {"replace line 50 of 100", Numbered(100), Numbered(100, 50, "changed"), 3, 0,
       "@@ 第 47 行 @@\n  line47\n  line48\n  line49\n- line50\n+ changed\n  line51\n  line52\n"
       "  line53"},
      {"delete line 50 of 100", Numbered(100), Numbered(100, 50), 3, 0,
       "@@ 第 47 行 @@\n  line47\n  line48\n  line49\n- line50\n  line51\n  line52\n  line53"},
      {"two hunks", Numbered(20), [] {
         std::string s = Numbered(20);
         // The lengths 6 and 7 take in the line feed.
         s.replace(s.find("line2\n"), 6, "X\n");
         s.replace(s.find("line18\n"), 7, "Y\n");
         return s;
       }(), 1, 0,
       "@@ 第 1 行 @@\n  line1\n- line2\n+ X\n  line3\n@@ 第 17 行 @@\n  line17\n- line18\n+ Y\n"
       "  line19"},
      {"append", "a\nb\n", "a\nb\nc\n", 1, 0, "@@ 第 2 行 @@\n  b\n+ c"},
      {"from empty", "", "a\n", 3, 0, "@@ 第 1 行 @@\n+ a"},
      {"final empty line", "a\n", "a\n\n", 3, 0, "@@ 第 1 行 @@\n  a\n+ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineDiff(c.old_text, c.new_text, c.context, c.max), c.want) << c.name;
  }
}

// The differing middle is 2500 by 2500 lines, 6.25 million cells against a bound of 4 million.
// With context 0 the head and tail are not shown, so the output is one header, 2500 removals and
// 2500 additions: 5001 lines joined by 5000 line feeds.
TEST(LineDiff, LargeChangeFallsBackToBlockReplacement) {
  std::string old_text = "head\n", new_text = "head\n";
  for (int i = 0; i < 2500; ++i) {
    old_text += fmt::format("old{}\n", i);
    new_text += fmt::format("new{}\n", i);
  }
  old_text += "tail\n";
  new_text += "tail\n";
  std::string d = LineDiff(old_text, new_text, 0, 0);
  size_t last_minus = d.rfind("\n- "), first_plus = d.find("\n+ ");
  ASSERT_NE(first_plus, std::string::npos);
  EXPECT_LT(last_minus, first_plus);  // every removal before every addition
  EXPECT_TRUE(d.starts_with("@@ 第 2 行 @@\n- old0\n- old1"));
  // each added line stands before old line 2502 (the tail)
  std::string added = d.substr(first_plus + 1);
  EXPECT_EQ(added.find("@@"), std::string::npos);
  EXPECT_TRUE(added.starts_with("+ new0\n+ new1"));
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 5000);
}

TEST(LineDiff, CutsOffLongOutput) {
  // 350 output lines: one header, 349 entries
  std::string old_text, new_text;
  for (int i = 0; i < 349; ++i) new_text += fmt::format("n{}\n", i);
  std::string d = LineDiff(old_text, new_text, 3, 300);
  auto lines = std::count(d.begin(), d.end(), '\n') + 1;
  EXPECT_EQ(lines, 301);
  EXPECT_TRUE(d.ends_with("\n……（还有 50 行没有显示）"));
}

}  // namespace
}  // namespace qv::ops

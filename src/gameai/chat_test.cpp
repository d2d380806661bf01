/*
 * Checks the chat helpers on fixed inputs: the tellraw line must stay printable ASCII and parse
 * back to the cleaned text, and the Markdown, packing and line-fitting steps must cut where
 * expected. Lengths are compared in code points, because the samples mix ASCII with three-byte
 * Chinese characters.
 */
#include "gameai/chat.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/nlohmann.h"

namespace qv::gameai {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Skips UTF-8 continuation bytes (10xxxxxx), so "你好", six bytes long, counts as 2.
std::size_t Chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(GameAiChat, TellrawIsOneAsciiLineThatDecodesBack) {
  EXPECT_EQ(
      Tellraw("@a", "[AI] ", "你好", "gray"),
      R"(tellraw @a {"text":"[AI] ","color":"aqua","extra":[{"text":"\u4f60\u597d","color":"gray"}]})");
  // Hostile texts: line breaks, quotes, backslashes, format codes, separators, a closing bracket.
  const std::string hostile[] = {"a\nop Steve",
                                 "say \"hi\"\\",
                                 "§a红§",
                                 "x\u2028y\u2029z",
                                 "\"}]} \nstop",
                                 "emoji 😀 tab\tend",
                                 std::string("bad\xff\xfe") + "utf8"};
  for (const auto& t : hostile) {
    std::string line = Tellraw("Steve", "[Bob→Steve] ", t, "white");
    for (unsigned char c : line) {
      ASSERT_TRUE(c >= 32 && c < 127) << t;
    }
    // What follows the target name must parse as JSON by itself, so the fixed prefix is cut off
    // first.
    auto json = qv::ParseJsonOrDiscarded(line.substr(std::string("tellraw Steve ").size()));
    EXPECT_EQ(json["extra"][0]["text"], CleanText(t)) << t;
    EXPECT_EQ(json["text"], "[Bob→Steve] ");
  }
  EXPECT_EQ(CleanText("§a红§"), "红");
  EXPECT_EQ(JsonText("😀"), "\\ud83d\\ude00");
  EXPECT_EQ(JsonText("a\tb"), "a b");
}

TEST(GameAiChat, MarkdownPackAndFit) {
  EXPECT_EQ(MdLine("## **标题**"), "标题");
  EXPECT_EQ(MdLine("- 一项"), "· 一项");
  EXPECT_EQ(MdLine("1. 第一"), "1. 第一");
  EXPECT_EQ(Flat("a\r\n\n b §c\n"), "a b");

  auto [none, cut0] = Pack("  \n ", 180, 3);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(cut0);
  auto [one, cut1] = Pack("甲\n乙\n丙", 180, 3);
  EXPECT_EQ(one, std::vector<std::string>{"甲  乙  丙"});
  EXPECT_FALSE(cut1);
  auto [three, cut3] = Pack(Repeat("字", 1000), 180, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(cut3);
  EXPECT_EQ(Chars(three[0]), 180u);
  // The notice is 24 characters long, so 156 + 24 fills the width of 180 exactly.
  EXPECT_EQ(three[2], Repeat("字", 156) + "……（完整回答请在 Quarvane 面板查看）");
  // A line that fits a message alone closes the one before it.
  auto [two, c2] = Pack(Repeat("a", 120) + "\n" + Repeat("b", 100), 180, 3);
  // Joined by two spaces the lines would take 120 + 2 + 100 = 222 characters, over 180.
  EXPECT_EQ(two.size(), 2u);
  // A long line after a short message fills it up to a break.
  auto [fill, c3] =
      Pack(Repeat("a", 60) + "\n" + Repeat("b", 100) + "。" + Repeat("c", 199), 180, 3);
  EXPECT_EQ(fill[0], Repeat("a", 60) + "  " + Repeat("b", 100) + "。");

  auto [h1, r1] = BreakAt(Repeat("字", 149) + "。" + Repeat("字", 100), 170);
  // A full stop at character 150 of 170 is taken as the break; one at 100 is too early, so the
  // next case cuts at the full 170.
  EXPECT_EQ(Chars(h1), 150u);
  auto [h2, r2] = BreakAt(Repeat("字", 99) + "。" + Repeat("字", 150), 170);
  EXPECT_EQ(Chars(h2), 170u);

  auto lines = Fit(Repeat("很长的一句话，", 200), "[AI] ");
  // The input is 1400 characters, enough to reach the cap of 16 lines and get the ellipsis.
  EXPECT_EQ(lines.size(), 16u);
  EXPECT_TRUE(lines.back().ends_with("……"));
  // A comma outside brackets beats one inside.
  auto [fh, fr] =
      FitLine("前面的话说得比较长，后面（括号里，还有更多的内容没有说完的很多很多的字", 200);
  EXPECT_EQ(fh, "前面的话说得比较长，");
}

}  // namespace
}  // namespace qv::gameai

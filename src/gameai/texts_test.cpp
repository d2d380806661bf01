/*
 * Pins the exact wording of the in-game texts under the default settings, in one test that covers
 * help, quota, hints, waits and name spacing. The expected numbers follow from the defaults, 60
 * questions for a player and 300 for the server, so changing a default changes these strings too.
 */
#include "gameai/texts.h"

#include <gtest/gtest.h>

namespace qv::gameai {
namespace {

TEST(GameAiTexts, HelpQuotaHintsWaits) {
  Settings s = Settings::Defaults();
  EXPECT_EQ(
      HelpText(s, true, "", "", true),
      "用法：@AI 你的问题，比如 @AI "
      "今晚怎么打末影龙。\n问题前可加：/私（只回你，但你的提问别人照样看得到）、/"
      "问（只回答、不执行命令）、/额度（看今天还能问几次）、/帮助。\n想问命令怎么用，可以说 @AI "
      "/tp 怎么用。\n你能让 AI "
      "帮你：改时间、改天气、把你传送到别人身边或某个坐标、给你加或清除状态效果、把你的出生点设在你"
      "现在的位置、找最近的结构和生物群系、看谁在线。AI 执行的命令，效果大家都看得到。");
  EXPECT_EQ(HelpText(s, false, "", "", true),
            "用法：@AI 你的问题，比如 @AI "
            "今晚怎么打末影龙。\n问题前可加：/私（只回你，但你的提问别人照样看得到）、/"
            "额度（看今天还能问几次）、/帮助。\n想问命令怎么用，可以说 @AI /tp 怎么用。");
  EXPECT_TRUE(HelpText(s, false, "Bob", "", true).starts_with("我是伙伴「Bob」。用法："));
  EXPECT_TRUE(
      HelpText(s, false, "", "", false).ends_with("\nQuarvane 还没配置 AI，现在问不了问题。"));

  QuotaFacts f;
  f.mine = 3;
  f.total = 250;
  f.left = std::chrono::duration<double>(5.2);
  EXPECT_EQ(QuotaText(s, f),
            "你今天还能问 57 次（每天 60 次）。还要等 6 秒才能再问。\n全服今天只剩 50 次了。");
  // Resetting the facts keeps the cooldown and counts of the last case out of the next.
  f = {};
  f.mine = 70;
  // One question makes the difference: 239 used leaves 61, just over a fifth of 300, and 240
  // leaves 60, which brings the warning.
  f.total = 239;
  EXPECT_EQ(QuotaText(s, f), "你今天还能问 0 次（每天 60 次）。");
  f.total = 240;
  EXPECT_EQ(QuotaText(s, f), "你今天还能问 0 次（每天 60 次）。\n全服今天只剩 60 次了。");
  f = {};
  f.tokens = 400000;
  EXPECT_EQ(QuotaText(s, f),
            "你今天还能问 60 次（每天 60 次）。\n全服今天的 AI 额度已经用了 80%。");
  Settings free = s;
  free.limits.per_player = 0;
  f = {};
  f.mine = 3;
  // Without a limit per player there is no remaining number to tell, so the line about companions
  // is missing though they are live.
  f.companions_live = true;
  EXPECT_EQ(QuotaText(free, f), "你今天问了 3 次，没有次数限制。");

  auto hint = [&](const char* text, bool auth) {
    // ParseAsk must yield a request here, so each sample text starts with the @AI prefix.
    return HintText("@AI", *ParseAsk(text, {"@AI"}), auth);
  };
  EXPECT_EQ(hint("@AI /私今晚几点天黑", false),
            "选项和问题之间要空一格，比如 @AI /私 今晚几点天黑");
  EXPECT_EQ(hint("@AI 今晚几点天黑 /私", false), "选项要写在问题前面，比如 @AI /私 今晚几点天黑");
  EXPECT_EQ(
      hint("@AI /xyz 你好", false),
      "不认识 /xyz。可用：/私（只回你）、/额度、/帮助。\n想问命令怎么用，可以说 @AI /xyz 怎么用。");

  EXPECT_EQ(WaitText(std::chrono::duration<double>(5.2)), "6 秒");
  EXPECT_EQ(WaitText(std::chrono::duration<double>(60)), "1 分钟");
  EXPECT_EQ(WaitText(std::chrono::duration<double>(100)), "2 分钟");
  EXPECT_EQ(WaitText(std::chrono::duration<double>(180)), "3 分钟");
  EXPECT_EQ(Spaced("DeepSeek"), " DeepSeek ");
  EXPECT_EQ(Spaced("Kimi（月之暗面）"), " Kimi（月之暗面）");
  EXPECT_EQ(Spaced("通义千问（阿里云百炼）"), "通义千问（阿里云百炼）");
}

}  // namespace
}  // namespace qv::gameai

/*
 * Checks the question grammar with a table of texts run through ParseAsk, then the whole path from
 * console line to trigger through Recognize. The second test keeps one Rules object and changes it
 * as it goes: any_thread is turned on and off again, and the custom pattern set near the end
 * governs the Recognize calls after it, so the order of its steps matters.
 */
#include "gameai/ask.h"

#include <gtest/gtest.h>

namespace qv::gameai {
namespace {

TEST(GameAiAsk, Grammar) {
  // One prefix begins the other once case is folded, so "@ai2 hi" shows that a match ending inside
  // a longer word is passed over.
  const std::vector<std::string> pre = {"@AI", "@ai2"};
  struct Case {
    const char* text;
    bool ask;
    std::string prefix, question, action;
    std::vector<std::string> opts;
    // Cases that leave these out expect empty strings and priv false, so a stray value also fails.
    std::string unknown, example;
    bool priv = false;
  } cases[] = {
      {"@AI", true, "@AI", "", "help", {}},
      {"＠ai 你好", true, "＠ai", "你好", "ask", {}},
      {"@AIxyz", false},
      {"@AI，你好", true, "@AI", "你好", "ask", {}},
      {"@AI：你好", true, "@AI", "你好", "ask", {}},
      {"@AI/私 你好", true, "@AI", "你好", "ask", {"私"}, "", "", true},
      {"@ai2 hi", true, "@ai2", "hi", "ask", {}},
      {"@AI /私 /问 今晚几点天黑", true, "@AI", "今晚几点天黑", "ask", {"私", "问"}, "", "", true},
      {"@AI 、p 今晚几点天黑", true, "@AI", "今晚几点天黑", "ask", {"私"}, "", "", true},
      {"@AI /私今晚几点天黑", true, "@AI", "", "nospace", {}, "私今晚几点天黑", "今晚几点天黑"},
      {"@AI /xyz 你好", true, "@AI", "你好", "unknown", {}, "xyz"},
      {"@AI /tp 怎么用", true, "@AI", "/tp 怎么用", "ask", {}},
      {"@AI ／gamemode creative 是什么", true, "@AI", "/gamemode creative 是什么", "ask", {}},
      {"@AI 今晚几点天黑 /私",
       true,
       "@AI",
       "今晚几点天黑 /私",
       "misplaced",
       {},
       "",
       "今晚几点天黑"},
      {"@AI /帮助 /额度", true, "@AI", "", "help", {"帮助", "额度"}},
      {"@AI /额度", true, "@AI", "", "quota", {"额度"}},
      {"@AI /p", true, "@AI", "", "help", {"私"}, "", "", true},
      {"@AI /abcdefghijklmnopqrst 你好", true, "@AI", "你好", "unknown", {}, "abcdefghijklmnop"},
  };
  for (const auto& c : cases) {
    auto a = ParseAsk(c.text, pre);
    // A wrong presence ends the test here; the next line then skips the cases that expect no
    // question.
    ASSERT_EQ(a.has_value(), c.ask) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->prefix, c.prefix) << c.text;
    EXPECT_EQ(a->question, c.question) << c.text;
    EXPECT_EQ(a->action, c.action) << c.text;
    EXPECT_EQ(a->opts, c.opts) << c.text;
    EXPECT_EQ(a->unknown, c.unknown) << c.text;
    EXPECT_EQ(a->example, c.example) << c.text;
    EXPECT_EQ(a->priv, c.priv) << c.text;
  }
}

TEST(GameAiAsk, Recognition) {
  Rules r;
  r.prefixes = {"@AI", "@bot"};
  Hit h = Recognize("[12:00:00] [Server thread/INFO]: <Steve> @AI 今天天气", r);
  EXPECT_EQ(h.format, "vanilla");
  EXPECT_EQ(h.thread, "Server thread");
  EXPECT_TRUE(h.chat);
  EXPECT_EQ(h.player, "Steve");
  ASSERT_TRUE(h.Trigger());
  EXPECT_EQ(h.ask->question, "今天天气");
  EXPECT_TRUE(
      Recognize("[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> @AI hi", r).Trigger());
  // The Paper form has the level beside the time and no thread to check.
  EXPECT_TRUE(Recognize("[12:00:00 INFO]: <Steve> @AI hi", r).Trigger());

  Hit off = Recognize("[12:00:00] [User Authenticator #1/INFO]: <Steve> @AI hi", r);
  EXPECT_FALSE(off.Trigger());
  EXPECT_NE(off.reason.find("User Authenticator #1"), std::string::npos) << off.reason;
  r.any_thread = true;
  EXPECT_TRUE(Recognize("[12:00:00] [User Authenticator #1/INFO]: <Steve> @AI hi", r).Trigger());
  r.any_thread = false;

  // Chat without a prefix: chat is true, yet there is no ask, and the reason lists the prefixes in
  // their order.
  Hit plain = Recognize("[12:00:00] [Server thread/INFO]: <Steve> hello", r);
  EXPECT_TRUE(plain.chat);
  EXPECT_EQ(plain.reason, "正文不是以触发前缀（@AI、@bot）开头的，或者前缀后面直接跟着别的字");

  // Each of these messages comes from loose mode; strict mode gives one message for every bad
  // name.
  EXPECT_EQ(ValidSender("@Steve", true), "以 @ 开头的名字不认（写进命令会变成目标选择器）");
  EXPECT_EQ(ValidSender("史蒂夫", true),
            "名字里有中文、空格或其他非 ASCII 字符：没法安全地写进命令，不认");
  EXPECT_EQ(ValidSender("a\"b", true), "含 \" 或 \\ 的名字不认（会破坏命令）");
  EXPECT_EQ(ValidSender("Steve_1", false), "");

  auto pat = CompilePattern("^<(?P<name>\\w+)> (?P<msg>.*)$");
  ASSERT_TRUE(pat);
  r.pattern = *pat;
  // This line has no log header, so it is the pattern that makes it chat; the prefixes set at the
  // top still decide the trigger.
  Hit custom = Recognize("<Alex> @AI hi", r);
  EXPECT_EQ(custom.format, "custom");
  EXPECT_EQ(custom.thread, "");
  EXPECT_EQ(custom.player, "Alex");
  EXPECT_TRUE(custom.Trigger());
  // The program's own lines never trigger, even when the pattern would match them.
  EXPECT_FALSE(Recognize("[Quarvane] <Alex> @AI hi", r).Trigger());
  EXPECT_FALSE(Recognize("> <Alex> @AI hi", r).Trigger());
  EXPECT_EQ(CompilePattern("(?P<name>x)").error().message,
            "自定义正则要有两个命名分组：(?P<name>…) 是名字，(?P<msg>…) 是聊天内容");
  EXPECT_TRUE(CompilePattern("(").error().message.starts_with("自定义正则写错了："));
  // The star unwraps the Result, so this tests the pointer inside: blank text succeeds with no
  // pattern.
  EXPECT_FALSE(*CompilePattern("  "));
}

}  // namespace
}  // namespace qv::gameai

/*
 * Pins down the exact bytes, JSON text and Chinese sentences that the wire and text functions
 * give, with many inputs just inside or outside a limit. The tests share no state and can run in
 * any order. Expected strings are compared in full, so a change to a wording, a key order or a
 * rounding rule has to be made here as well.
 */
#include "companion/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "companion/texts.h"

namespace qv::companion {
namespace {

TEST(Wire, FramesAndHello) {
  // The largest payload plus four header bytes makes 65539. Its length is ff ff, which also shows
  // that the length bytes are read as unsigned.
  auto big = EncodeFrame(kEvent, std::string(65535, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 65539u);
  EXPECT_EQ(PayloadLength(*big), 65535u);
  auto too = EncodeFrame(kEvent, std::string(65536, 'x'));
  ASSERT_FALSE(too);
  EXPECT_EQ(too.error().message, "帧太长：65536 字节，最多 65535");
  auto empty = EncodeFrame(kEnd, "");
  // The explicit length 4 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(*empty, std::string("\x40\x00\x00\x00", 4));

  // Too short, too long, a space and DEL. The last two are 17 characters long, so only the
  // character check can refuse them.
  for (std::string bad : {std::string(15, 'a'), std::string(256, 'a'), std::string(16, 'a') + " ",
                          std::string(16, 'a') + "\x7f"}) {
    auto h = HelloPayload(1, bad, "Quarvane 3.2.2");
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().message, "令牌要是 16–255 个可见的 ASCII 字符");
  }
  auto h = HelloPayload(1, "0123456789abcdef", "Quarvane 3.2.2");
  // 0x10 is the token length, 16.
  EXPECT_EQ(*h, std::string("\x01\x00\x10", 3) + "0123456789abcdef" + "Quarvane 3.2.2");

  auto w1 = ParseWelcome("x");
  EXPECT_EQ(w1.error().message, "WELCOME 太短：1 字节");
  auto w = WelcomeFrom(R"({"session":"s","ops":["give"],"companions":[{"id":2,"name":"Ann"}]})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->protocol, 1);
  EXPECT_EQ(w->companions.at(0).name, "Ann");

  auto e = ParseError("\x01");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(ModError(e.code, e.msg).message, "伙伴模组拒绝了连接：错误码 0（未知错误）");
  EXPECT_EQ(ModError(1, "wrong").message, "伙伴模组拒绝了连接：错误码 1（令牌不对）：wrong");
  EXPECT_EQ(EndError("").message, "伙伴模组结束了连接");
}

TEST(Wire, RecordsAndReplies) {
  Response r;
  r.code = "limit";
  // Blanks alone must count as no error text, so the sentence for the code is used.
  r.error = "   ";
  EXPECT_EQ(OpErrorText(r), "伙伴数量到上限了");
  r.code = "weird";
  r.error = "";
  EXPECT_EQ(OpErrorText(r), "伙伴模组拒绝了这条指令（weird）");

  auto t = TaskRefFrom(qv::ParseJsonOrDiscarded(" 42 "));
  EXPECT_EQ(t->id, 42);
  auto t2 = TaskRefFrom(qv::ParseJsonOrDiscarded(
      R"({"id":7,"companion":2,"op":"collect","args":{"item":"x"},"timeout":60})"));
  EXPECT_EQ(t2->op, "collect");
  OJson out = *t2;
  // startedAt was not sent but is written as 0, while the empty command is left out.
  EXPECT_EQ(
      out.dump(),
      R"({"id":7,"companion":2,"op":"collect","args":{"item":"x"},"timeout":60,"startedAt":0})");

  auto texts = TextsFrom(qv::ParseJsonOrDiscarded(R"(["a",{"error":"b"},{"x":1},7])"));
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "b", R"({"x":1})", "7"}));
  EXPECT_TRUE(TextsFrom(nullptr)->empty());
  EXPECT_FALSE(TextsFrom("one"));

  // The arguments bring their own op and id to show that both are replaced, and that the keys come
  // out sorted.
  auto p = RequestPayload(5, "give",
                          nlohmann::json{{"op", "x"}, {"id", 9}, {"count", 3}, {"companion", 1}});
  EXPECT_EQ(*p, R"({"companion":1,"count":3,"id":5,"op":"give"})");

  EXPECT_FALSE(ResponseFrom(R"({"id":"1","ok":true})"));
  EXPECT_FALSE(ResponseFrom("nope"));
}

TEST(Texts, TitlesAndResults) {
  EXPECT_EQ(FmtNum(3.0), "3");
  EXPECT_EQ(FmtNum(-0.5), "-0.5");
  // 2.25 is exact in binary and so a true tie between 2.2 and 2.3; the even digit is expected.
  EXPECT_EQ(FmtNum(2.25), "2.2");
  using J = nlohmann::json;
  EXPECT_EQ(
      ActionTitle("give", J{{"item", "minecraft:diamond"}, {"count", 3.0}, {"player", "Bob"}}),
      "交出 diamond ×3 给 Bob");
  EXPECT_EQ(ActionTitle("give", J{{"item", "minecraft:diamond"}}), "交出 diamond");
  EXPECT_EQ(ActionTitle("goto", J{{"x", 1}, {"z", 2.5}}), "去 (1, 2.5)");
  EXPECT_EQ(ActionTitle("follow", J{{"player", ""}}), "跟着主人");
  EXPECT_EQ(ActionTitle("spawn", J::object()), "spawn");
  Task bad;
  bad.op = "collect";
  // Valid JSON but not an object: the title is still built, with nothing after the verb and its
  // space.
  bad.args = "[1]";
  EXPECT_EQ(TaskTitle(&bad), "采集 ");
  EXPECT_EQ(PosText("minecraft:overworld", 12, 64, -3.5), "overworld 12, 64, -3.5");
  EXPECT_EQ(StateText(KnownState("")), "忙");

  Event e;
  e.event = "task_finished";
  Task t;
  t.op = "collect";
  t.args = R"({"item":"minecraft:oak_log","count":10})";
  e.task = t;
  e.result = "done";
  e.gained = 10;
  e.want = 10;
  e.have = 12;
  e.seconds = 41.6;
  EXPECT_EQ(ResultText(e),
            "采集 oak_log ×10 做完了：这次拿到 10 个（要 10 个），背包里共 12 个，用时 42 秒。");
  Event o;
  // No task and an unknown result: the sentence falls back to a general word for the task and
  // reports a failure.
  o.result = "oops";
  // 0.4 rounds to 0 seconds and the time is dropped; 0.5 below rounds up to 1 and is shown.
  o.seconds = 0.4;
  EXPECT_EQ(ResultText(o), "任务 失败了。");
  o.seconds = 0.5;
  EXPECT_EQ(ResultText(o), "任务 失败了：用时 1 秒。");
}

TEST(Texts, VersionRanges) {
  EXPECT_EQ(CompareVersion("1.21.1-1.4.0", "1.21.1-1.5"), -1);
  EXPECT_EQ(CompareVersion("21.1.265", "21.1"), 1);
  // A missing part ranks below a present one, even a zero, so these two are not equal. In the next
  // line a suffix ranks above the bare version.
  EXPECT_EQ(CompareVersion("1.0", "1.0.0"), -1);
  EXPECT_EQ(CompareVersion("1.0-beta", "1.0"), 1);
  // A square bracket includes its bound and a round one excludes it; an empty upper bound means no
  // limit. A bare 2.0 is a minimum, and 10.1 passes because parts compare as numbers. Several
  // ranges are alternatives: 1.5 passes through [1.4,), while 1.3 falls in the gap. A single
  // version matches itself only in square brackets.
  struct Case {
    const char *v, *range;
    bool in;
  } cases[] = {
      {"13.0.11", "[13.0.8,)", true},
      {"13.0.7", "[13.0.8,)", false},
      {"1.21.1-1.4.2", "[1.21.1-1.4.0,1.21.1-1.5)", true},
      {"1.21.1-1.5", "[1.21.1-1.4.0,1.21.1-1.5)", false},
      {"1.21.1-1.4.0", "[1.21.1-1.4.0,1.21.1-1.5)", true},
      {"21.0.167", "[21.1,)", false},
      {"47.4.28", "[47,)", true},
      {"2.0", "2.0", true},
      {"10.1", "2.0", true},
      {"1.9", "2.0", false},
      {"1.5", "[1.0,1.2),[1.4,)", true},
      {"1.3", "[1.0,1.2),[1.4,)", false},
      {"1.2", "[1.2]", true},
      {"1.2.1", "[1.2]", false},
      {"1.2", "(1.2)", false},
      {"", "", true},
      {"", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(InRange(c.v, c.range), c.in) << c.v << " in " << c.range;
}

}  // namespace
}  // namespace qv::companion

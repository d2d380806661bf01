/*
 * Checks argument schemas from outside: what a violated rule says, how bounds are printed, and
 * what JSON a schema turns into. Most of the work is in one table of schema, JSON arguments and
 * expected sentence, run through a helper that compiles the schema, parses the text and validates,
 * in that order. An empty expected sentence means the arguments are accepted. The sentences are
 * compared whole, so changing a word of a message means changing the table too.
 */
#include "ops/schema.h"

#include <gtest/gtest.h>

namespace qv::ops {
namespace {

// The schema is taken by value because Compile stores the compiled patterns in it, while the table
// reuses one schema for several rows. The prefixes keep a broken pattern or bad JSON in a row from
// passing as a validation message.
std::string Check(Schema s, const std::string& json) {
  if (auto st = s.Compile(); !st) return "compile: " + st.error().message;
  auto v = ParseJson(json);
  if (!v) return "parse: " + v.error().message;
  auto st = s.Validate("", *v);
  return st ? "" : st.error().message;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The rows also fix which violation wins: a missing required member is reported before another
// member's wrong type, and members are checked in name order, so {"b":"x","a":"y"} complains about
// a. Lengths count characters, not bytes: 100 three-byte characters pass a limit of 100. An empty
// enum value is accepted but left out of the sentence.
TEST(Schema, Messages) {
  Schema port = Object({{"port", Integer("端口").Range(1, 65535)}});
  Schema inst = Object({{"inst", String().Len(1, 100)}}, {"inst"});
  Schema heap = Object({{"mb", Integer().Range(1024, 4096).Refuse("内存要填 1024 到 4096 之间的整数")}});
  struct Case {
    Schema schema;
    std::string args;
    std::string want;
  } cases[] = {
      {port, R"({"port":0})", "参数 port 应在 1 到 65535 之间"},
      {port, R"({"port":65536})", "参数 port 应在 1 到 65535 之间"},
      {port, R"({"port":8080})", ""},
      {port, R"({"port":80.5})", "参数 port 应为整数"},
      {port, R"({"port":"8080"})", "参数 port 应为整数"},
      {port, R"({"port":2.0})", "参数 port 应为整数"},
      {port, R"({"port":1e3})", "参数 port 应为整数"},
      {port, R"({"port":99999999999999999999})", "参数 port 应为整数"},
      {port, R"({"port":null})", ""},
      {port, R"([])", "参数应为对象"},
      {Object({{"port", Integer().Max(65535)}}), R"({"port":65536})", "参数 port 不能大于 65535"},
      {Object({{"n", Number().Min(0.5)}}), R"({"n":0.25})", "参数 n 不能小于 0.5"},
      {Object({{"n", Number().Range(0, 10000000)}}), R"({"n":1e8})",
       "参数 n 应在 0 到 10000000 之间"},
      {Object({{"n", Number()}}), R"({"n":1e999})", "参数 n 应为数字"},
      {inst, R"({"inst":""})", "参数 inst 应为 1 到 100 个字"},
      {inst, R"({"inst":null})", "缺少参数 inst"},
      {inst, R"({})", "缺少参数 inst"},
      {Object({{"inst", String().Len(0, 100)}}), "{\"inst\":\"" + Repeat("字", 101) + "\"}",
       "参数 inst 最多 100 个字"},
      {Object({{"inst", String().Len(0, 100)}}), "{\"inst\":\"" + Repeat("字", 100) + "\"}", ""},
      {[] { Schema s = String(); s.min_length = 3; return Object({{"s", s}}); }(),
       R"({"s":"ab"})", "参数 s 至少 3 个字"},
      {Object({{"inst", String()}, {"port", Integer()}}, {"inst"}), R"({"port":"x"})",
       "缺少参数 inst"},
      {Object({{"a", Integer()}, {"b", Integer()}}), R"({"b":"x","a":"y"})", "参数 a 应为整数"},
      {Object({{"effort", String().OneOf({"low", "high"})}}), R"({"effort":"mid"})",
       "参数 effort 只能是 low、high 之一"},
      {Object({{"mode", String().OneOf({"", "edit", "replace"})}}), R"({"mode":"x"})",
       "参数 mode 只能是 edit、replace 之一"},
      {Object({{"mode", String().OneOf({"", "edit"})}}), R"({"mode":""})", ""},
      {Object({{"h", String().Match("[0-9a-f]{4}")}}), R"({"h":"abcde"})", "参数 h 格式不对"},
      {Object({{"h", String().Match("[0-9a-f]{4}")}}), R"({"h":"abcd"})", ""},
      {Object({{"on", Boolean()}}), R"({"on":"true"})", "参数 on 应为布尔值"},
      {Object({{"prices", Array(Number()).MaxLen(100)}}),
       "{\"prices\":[" + Repeat("1,", 100) + "1]}", "参数 prices 最多 100 项"},
      {Object({{"prices", Array(Number())}}), R"({"prices":[null]})",
       "参数 prices[0] 不能为 null"},
      {Object({{"pairs", Array(Object({{"key", String()}}, {"key"}))}}),
       R"({"pairs":[{"key":"a"},{}]})", "缺少参数 pairs[1].key"},
      {Object({{"o", Object({{"x", Integer()}})}}), R"({"o":{"x":true}})", "参数 o.x 应为整数"},
      // A value with words of its own is refused in them, however it is wrong.
      {heap, R"({"mb":0})", "内存要填 1024 到 4096 之间的整数"},
      {heap, R"({"mb":"2048"})", "内存要填 1024 到 4096 之间的整数"},
      {heap, R"({"mb":2048.5})", "内存要填 1024 到 4096 之间的整数"},
      {heap, R"({"mb":2048})", ""},
      {Object({{"l", Array(Integer().Min(1).Refuse("要正整数"))}}), R"({"l":[1,0]})", "要正整数"},
  };
  // The arguments are printed on a mismatch, since the loop gives no other hint of which row
  // failed.
  for (auto& c : cases) EXPECT_EQ(Check(c.schema, c.args), c.want) << c.args;
}

// Both 1e21 and 0.0000001 would get an exponent in common number formatting, so they show that the
// zeros are written out.
TEST(Schema, PlainDecimal) {
  EXPECT_EQ(PlainDecimal(0), "0");
  EXPECT_EQ(PlainDecimal(0.5), "0.5");
  EXPECT_EQ(PlainDecimal(65535), "65535");
  EXPECT_EQ(PlainDecimal(10000000), "10000000");
  EXPECT_EQ(PlainDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainDecimal(-0.1), "-0.1");
  EXPECT_EQ(PlainDecimal(0.0000001), "0.0000001");
}

TEST(Schema, JsonFormKeepsFieldOrder) {
  Schema s = Object({{"port", Integer("端口").Range(1, 65535)},
                     {"name", String().Len(0, 16).Match("[a-z]+")},
                     {"tags", Array(String().OneOf({"a", "b"})).MaxLen(3)}},
                    {"port"});
  // Properties come out by name (name, port, tags) although port is declared first, because they
  // live in a std::map. A minLength of 0 is written since it was set, while an empty description
  // is left out.
  EXPECT_EQ(s.ToJson(),
            R"({"type":"object","properties":{"name":{"type":"string","minLength":0,)"
            R"("maxLength":16,"pattern":"[a-z]+"},"port":{"type":"integer","description":"端口",)"
            R"("minimum":1,"maximum":65535},"tags":{"type":"array","items":{"type":"string",)"
            R"("enum":["a","b"]},"maxItems":3}},"required":["port"]})");
  // The JSON form may use exponents, unlike PlainDecimal, which serves the sentences.
  Schema tiny = Number().Range(1e-7, 1e21);
  EXPECT_EQ(tiny.ToJson(), R"({"type":"number","minimum":1e-7,"maximum":1e+21})");
}

// The bad pattern sits in a member, so this also shows that Compile on the outer object reaches
// nested schemas.
TEST(Schema, InvalidPatternFailsToCompile) {
  Schema s = Object({{"x", String().Match("(")}});
  EXPECT_FALSE(s.Compile());
}

}  // namespace
}  // namespace qv::ops

/*
 * Runs texts through ParseJson and Encode and compares the result byte for byte with the canonical
 * form, or expects no value at all for malformed ones. A further test hands the encoder a string
 * that never went through the parser.
 */
#include "ops/json.h"

#include <gtest/gtest.h>

namespace qv::ops {
namespace {

// Numbers keep the spelling they came in with, and of a repeated member the last value stays.
TEST(Json, CanonicalKeepsNumbersAndSortsKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1.50,"a":"<&"})", R"({"a":"<&","b":1.50})"},
      {R"( { "z" : [1e3, -0, 0.000] , "y": {"d":true,"c":null} } )",
       R"({"y":{"c":null,"d":true},"z":[1e3,-0,0.000]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("\u00e9\ud83d\ude00\n\u0001")", "\"é😀\\n\\u0001\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},  // lone surrogate
      {"\"\xff\"", "\"\xEF\xBF\xBD\""},           // invalid UTF-8 is read as U+FFFD
      {R"("a\/b")", R"("a/b")"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(Encode(*v), c.out) << c.in;
  }
}

TEST(Json, EncodesTextsFromElsewhereAsValidJson) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and b is one.
  EXPECT_EQ(Encode(Value::String("a\xff" "b\u2028<>&\x7f")), "\"a\\ufffdb\\u2028<>&\x7f\"");
}

TEST(Json, RejectsBadInput) {
  for (const char* in : {"", "{", "[1,]", "01", "1.", "-", "{\"a\" 1}", "tru", "\"a\nb\"",
                         "{\"a\":1}x", "\"\\x\"", "[1 2]"}) {
    bool trailing = false;
    auto v = ParseJson(in, &trailing);
    EXPECT_FALSE(v) << in;
    // a value that read well followed by more: "01" is 0 and then 1
    EXPECT_EQ(trailing, std::string(in) == "{\"a\":1}x" || std::string(in) == "01") << in;
  }
  // Nesting this deep must end in an error, not in an exhausted stack.
  std::string deep(5000, '[');
  EXPECT_FALSE(ParseJson(deep));
}

}  // namespace
}  // namespace qv::ops

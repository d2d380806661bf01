#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(AppendJsonQuoted, WritesWhatTheLibraryWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::string> same = {
      "",
      "plain",
      controls,
      "q\"b\\s/\x7f",
      "你好😀ü",
      std::string("nul\0in", 6),
      std::string(70000, 'x') + "\n",
  };
  for (const std::string& s : same) {
    std::string out = "pre";
    ASSERT_TRUE(AppendJsonQuoted(out, s));
    EXPECT_EQ(out, "pre" + nlohmann::json(s).dump());
  }
  // Not UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence.
  for (std::string bad : {"a\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xbd"}) {
    std::string out = "pre";
    EXPECT_FALSE(AppendJsonQuoted(out, bad));
    EXPECT_EQ(out, "pre");
  }
}

}  // namespace
}  // namespace qv

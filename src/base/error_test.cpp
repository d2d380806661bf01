/*
 * Exercises three small building blocks in turn: the error value with its chain of causes, the
 * command line parser, and the context that carries cancellation and a deadline. The tests share
 * no state, and each group sits after the include of the header it covers.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  // Wrap takes its cause by value, so `inner` is copied and can be wrapped again below.
  Error inner = Error(507, "磁盘空间不足").WithCode(code::kNoSpace);
  Error outer = Wrap("下载失败: ", inner);
  EXPECT_EQ(outer.message, "下载失败: 磁盘空间不足");
  EXPECT_EQ(outer.status, 507);
  // Wrap leaves the outer error's own code empty; Is finds the code by walking on to the cause.
  EXPECT_TRUE(outer.Is(code::kNoSpace));
  EXPECT_FALSE(outer.Is(code::kCanceled));
  ASSERT_NE(outer.Find(code::kNoSpace), nullptr);
  // Find returns the wrapped error itself, so its message lacks the prefix.
  EXPECT_EQ(outer.Find(code::kNoSpace)->message, "磁盘空间不足");
  EXPECT_EQ(Wrap("x: ", inner, 502).status, 502);
}

}  // namespace
}  // namespace qv

#include "base/cmdline.h"

namespace qv {
namespace {

TEST(CommandLine, OneOrTwoHyphens) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    bool nogui, minimized, mcp;
    int port;
  } cases[] = {
      {{"q"}, true, false, false, false, 27333},
      {{"q", "-nogui", "-port", "8080"}, true, true, false, false, 8080},
      {{"q", "--minimized", "--port=9000"}, true, false, true, false, 9000},
      {{"q", "-mcp"}, true, false, false, true, 27333},
      {{"q", "-nogui=false"}, true, false, false, false, 27333},
      {{"q", "-port", "70000"}, false, false, false, false, 0},
      {{"q", "-port"}, false, false, false, false, 0},
      {{"q", "-bogus"}, false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(static_cast<int>(c.args.size()), c.args.data());
    ASSERT_EQ(r.has_value(), c.ok) << c.args.back();
    // A refused row holds no value to read, so its remaining columns are only filler.
    if (!c.ok) continue;
    EXPECT_EQ(r->nogui, c.nogui);
    EXPECT_EQ(r->minimized, c.minimized);
    EXPECT_EQ(r->mcp, c.mcp);
    EXPECT_EQ(r->port, c.port);
  }
}

}  // namespace
}  // namespace qv

#include "base/context.h"

namespace qv {
namespace {

TEST(Context, CancelAndDeadline) {
  std::stop_source src;
  Context ctx(src.get_token());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().has_value());
  auto short_ctx = ctx.WithTimeout(std::chrono::milliseconds(20));
  // The 20 ms deadline ends the 5 s sleep early, which the false result reports.
  EXPECT_FALSE(short_ctx.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(short_ctx.Err().error().Is(code::kDeadline));
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().error().Is(code::kCanceled));
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(5)));  // returns at once
}

}  // namespace
}  // namespace qv

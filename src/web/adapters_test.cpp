/*
 * Runs the three adapters against a real registry, console and disk guard, and checks what the web
 * layer sees of them. The registry test sends a LAN and a local caller through the same adapter
 * and compares the answers. The console test follows one subscription from lookup to cancel. The
 * disk test passes a refused lease on to the upload error mapping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/adapters.h"
#include "web/uploads.h"

namespace qv::web {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The op stores the caller it was given in `seen`, so the test can compare it with the one that
// went into the adapter.
TEST(RegistryOps, CallerReachesTheRegistryAndLocalOnlyRefusesLan) {
  ops::Registry reg(nullptr);
  ops::Caller seen;
  ops::Op info;
  info.name = "app.info";
  info.title = "程序信息";
  info.level = ops::Level::R;
  info.run = [&](const Context&, const ops::Caller& c, const ops::Args& a) -> Result<ops::Json> {
    seen = c;
    return ops::Json{{"args", a}};
  };
  reg.Register(info);
  ops::Op pick;
  pick.name = "host.pickdir";
  pick.title = "选择文件夹";
  pick.level = ops::Level::H;
  pick.local_only = true;
  pick.run = [](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    return ops::Json("picked");
  };
  reg.Register(pick);

  RegistryOps ops(reg);
  Caller lan{"lan", "192.168.1.5", "", false};
  Caller host{"ui", "本机", "", true};
  auto r = ops.Do(Context(), "app.info", R"({"b":1.50,"a":"<&>"})", lan);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen.src, "lan");
  EXPECT_EQ(seen.actor, "192.168.1.5");
  EXPECT_FALSE(seen.local);
  // The argument text arrives normalized: keys are sorted, while 1.50 keeps its last zero and
  // "<&>" is not escaped.
  EXPECT_EQ((*r)["args"], R"({"a":"<&>","b":1.50})");

  // Both callers ask for the same op, so only the local flag can account for the 403. An unknown
  // name gives 404 even to the local caller.
  auto refused = ops.Check(lan, "host.pickdir");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_TRUE(ops.Check(host, "host.pickdir"));
  auto unknown = ops.Check(host, "no.such");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
}

TEST(ConsoleLookupOf, BacklogThenLiveLinesAndCancel) {
  auto console = procutil::NewConsole();
  console->Append("old");
  auto lookup = ConsoleLookupOf([&](const std::string& n) {
    return n == "A" ? console : std::shared_ptr<procutil::Console>();
  });
  auto missing = lookup("B");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "服务器「B」不存在");

  auto sub = lookup("A");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->backlog, std::vector<std::string>{"old"});
  console->Append("new1");
  console->Append("new2");
  // Both lines were appended before the read, so a single call returns them together, in order and
  // without the backlog line "old".
  auto lines = sub->next(1s, {});
  EXPECT_EQ(lines, (std::vector<std::string>{"new1", "new2"}));
  EXPECT_EQ(console->Subscribers(), 1u);
  sub->cancel();
  EXPECT_EQ(console->Subscribers(), 0u);
}

TEST(DiskGuardLeaser, ShortageMapsTo507) {
  auto leaser = DiskGuardLeaser();
  // 1 << 60 bytes is one EiB, more than a temp folder can be expected to have free, so the lease
  // is refused.
  auto lease = leaser(std::filesystem::temp_directory_path(), 1ull << 60);
  ASSERT_FALSE(lease);
  // The error goes in wrapped with 500 and comes out as 507, so the shortage is still recognized
  // through the wrapping.
  Error e = UploadError(nullptr, Wrap("", lease.error(), 500), "太大");
  EXPECT_EQ(e.status, 507);
  EXPECT_THAT(e.message, HasSubstr("接收上传文件的磁盘空间不足，请先腾出空间："));
  auto ok = leaser(std::filesystem::temp_directory_path(), 1);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE((*ok)->Recheck());
}

}  // namespace
}  // namespace qv::web

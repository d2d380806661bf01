// Player lists and actions through the operations: list files of a stopped server, console
// commands of a running one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/json.h"
#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog {
namespace {

using testing::Eventually;
using testing::Mcp;
using testing::ReadFile;

// The game's offline UUID, made here independently: MD5 of "OfflinePlayer:" + name, version 3.
std::string OfflineUUID(const std::string& name) {
  // The prefix and name are hashed as raw bytes with no separator or terminator: "Steve" gives
  // "OfflinePlayer:Steve".
  std::string in = "OfflinePlayer:" + name;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
  // Keeps the low four bits and sets the high four to the version: 0xab becomes 0x3b.
  md[6] = (md[6] & 0x0f) | 0x30;
  // Keeps the low six bits and sets the top two to binary 10, the RFC variant: 0xff becomes 0xbf.
  md[8] = (md[8] & 0x3f) | 0x80;
  std::string hex;
  for (unsigned i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 groups of hex
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", md[i]);
  }
  return hex;
}

class PlayerOps : public testing::InstOpsTest {};

TEST_F(PlayerOps, StoppedServerEditsListFiles) {
  auto dir = MakeServer("p");
  auto empty = Do("instance.players.get", R"({"inst":"p"})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->data["online"].empty());
  EXPECT_TRUE(empty->data["ops"].empty());

  auto op = Do("instance.players.op", R"({"inst":"p","player":"Steve"})");
  ASSERT_TRUE(op) << op.error().message;
  EXPECT_EQ(op->data, "ok");
  // Read straight from disk, so the check does not depend on the operation that lists players.
  auto ops_json = qv::ParseJsonOrDiscarded(ReadFile(dir / "ops.json"));
  ASSERT_EQ(ops_json.size(), 1u);
  EXPECT_EQ(ops_json[0]["name"], "Steve");
  EXPECT_EQ(ops_json[0]["uuid"], OfflineUUID("Steve"));
  EXPECT_EQ(ops_json[0]["level"], 4);
  EXPECT_EQ(ops_json[0]["bypassesPlayerLimit"], false);

  ASSERT_TRUE(Do("instance.whitelist.add", R"({"inst":"p","player":"Alex"})"));
  auto lists = Do("instance.players.get", R"({"inst":"p"})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->data["ops"][0]["uuid"], OfflineUUID("Steve"));
  EXPECT_EQ(lists->data["whitelist"][0]["name"], "Alex");

  auto kick = Do("instance.players.kick", R"({"inst":"p","player":"Steve"})");
  ASSERT_FALSE(kick);
  EXPECT_EQ(kick.error().message, "踢出玩家需要服务器运行中");

  // In order: an empty name, 17 letters (one over the limit), a hyphen, and letters outside ASCII.
  // The doubled braces in the format string come out as single JSON braces.
  for (const char* bad : {"", "ABCDEFGHIJKLMNOPQ", "a-b", "名字"}) {
    auto r = Do("instance.players.ban", fmt::format(R"({{"inst":"p","player":"{}"}})", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "玩家名不合法（1~16 位字母数字下划线）") << bad;
  }
  // The four refused bans must leave no file behind, not even an empty list.
  EXPECT_FALSE(std::filesystem::exists(dir / "banned-players.json"));

  // For the Mcp() caller the ban comes back as a proposal with its plan, which lets the test look
  // at what the preview built.
  auto prop = Do("instance.players.ban", R"({"inst":"p","player":"Steve"})", Mcp());
  ASSERT_TRUE(prop && prop->proposal);
  EXPECT_EQ(prop->proposal->plan->summary, "封禁 Steve（「p」）");
  EXPECT_EQ(prop->proposal->plan->pre.at("服务器状态"), "stopped");
  // The preview asks for the server's status, so an unknown server fails there with 404 and no
  // proposal is made.
  auto unknown = Do("instance.players.ban", R"({"inst":"x","player":"Steve"})", Mcp());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
}

TEST_F(PlayerOps, RunningServerGetsConsoleCommands) {
  MakeServer("r");
  StartRunning("r");
  ASSERT_TRUE(Do("instance.command", R"({"inst":"r","cmd":"fake:join Steve"})"));
  // The join shows up some time after the command returns, hence the polling. The list and the
  // stop warning checked below both depend on this count being 1.
  ASSERT_TRUE(Eventually([&] { return Inst("r")->OnlineCount() == 1; }));
  auto lists = Do("instance.players.get", R"({"inst":"r"})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->data["online"][0], "Steve");

  auto stop_prop = Do("instance.stop", R"({"inst":"r"})", Mcp());
  ASSERT_TRUE(stop_prop && stop_prop->proposal);
  EXPECT_EQ(stop_prop->proposal->plan->warning, "停服：在线的 1 人会掉线");

  auto kick = Do("instance.players.kick", R"({"inst":"r","player":"Steve"})");
  ASSERT_TRUE(kick) << kick.error().message;
  // Shows that the kick went through the console and not through a list file.
  EXPECT_TRUE(ConsoleHas("r", "> kick Steve"));
  EXPECT_TRUE(Eventually([&] { return Inst("r")->OnlineCount() == 0; }));
  StopAll();
}

TEST(PlayerActionMap, NamesEveryAction) {
  const auto& m = PlayerActionOps();
  // Two rows with the same `action` would collapse into one map entry and make this count fall
  // short.
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m.at("whitelist-add"), "instance.whitelist.add");
  EXPECT_EQ(m.at("pardon"), "instance.players.pardon");
}

}  // namespace
}  // namespace qv::catalog

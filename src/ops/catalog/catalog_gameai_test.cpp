// The in-game chat AI's operations over a real instance manager: their place in the fixed order,
// who may call them, game.info's facts from the server folder, and the whitelist of a stopped
// server written into its files.
#include <fmt/format.h>

#include "base/json.h"
#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog::testing {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class GameAIOps : public InstOpsTest {};

TEST_F(GameAIOps, OrderCallersAndGameInfo) {
  // Server A is written before the manager exists, so the manager has to find it under its root
  // folder. B is made afterwards and goes through MakeServer's own registration.
  auto dir = MakeServer("A");
  Mgr();
  MakeServer("B");
  std::vector<std::string> names;
  for (const auto* op : Cat().reg->List()) names.push_back(op->name);
  // After the port and music operations, before the companion operations.
  auto at = std::find(names.begin(), names.end(), "game.info");
  ASSERT_NE(at, names.end());
  ASSERT_NE(at, names.begin());
  const std::string& before = *(at - 1);
  EXPECT_TRUE(before == "port.suggest" || before.rfind("music.", 0) == 0) << before;
  // The end is clamped with std::min, so a list that is too short fails in the comparison below
  // instead of being read past its end.
  std::vector<std::string> next(at, std::min(at + 7, names.end()));
  EXPECT_EQ(next, (std::vector<std::string>{"game.info", "gameai.get", "gameai.set", "gameai.test",
                                            "gameai.log", "gameai.whitelist", "companion.status"}));

  auto lan = Do("gameai.set", R"({"inst":"A","enabled":true})", Lan());
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().status, 403);
  EXPECT_EQ(lan.error().message,
            "游戏内 AI 的设置仅支持在本机修改（含能让 AI 执行命令的玩家和命令模板）");
  EXPECT_FALSE(fs::exists(dir / "gameai.json"));
  auto mcp = Do("gameai.get", R"({"inst":"A"})", Mcp());
  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error().status, 403);
  // The same in-game caller is refused gameai.log here and is let through to game.info further
  // down.
  ops::Caller game{"gamechat", "Steve", "", false};
  auto in_game = Do("gameai.log", R"({"inst":"A"})", game);
  ASSERT_FALSE(in_game);
  EXPECT_EQ(in_game.error().message, "游戏内不能调用「查看游戏内 AI 最近的问答」");
  EXPECT_EQ(Do("gameai.get", R"({"inst":"nope"})").error().status, 404);

  // Two things are pinned at once: the spaces around 50 must be trimmed, and the first of two
  // max-players lines must win, so 50 is expected and not 7.
  std::ofstream(dir / "server.properties", std::ios::trunc) << "max-players= 50 \nmax-players=7\n";
  // Of the five entries only a.jar and B.JAR count as mods. The extension is matched without
  // regard to case, while a folder named like a jar, a disabled jar and a text file are left out.
  fs::create_directories(dir / "mods" / "dir.jar");
  for (auto f : {"a.jar", "B.JAR", "c.jar.disabled", "readme.txt"}) std::ofstream(dir / "mods" / f) << "x";
  auto info = Do("game.info", R"({"inst":"A"})", game);
  ASSERT_TRUE(info) << info.error().message;
  const auto& d = info->data;
  EXPECT_EQ(d["maxPlayers"], 50);
  EXPECT_EQ(d["mods"], 2);
  EXPECT_FALSE(d.contains("plugins"));
  EXPECT_FALSE(d.contains("loader"));
  EXPECT_EQ(d["online"], ops::Json::array());
  EXPECT_EQ(d["status"], "stopped");
  EXPECT_EQ(d["mc"], "1.20.1");
  // A value that is no number must give 20 and not an error.
  std::ofstream(dir / "server.properties", std::ios::trunc) << "max-players=abc\n";
  EXPECT_EQ(Do("game.info", R"({"inst":"A"})")->data["maxPlayers"], 20);
}

TEST_F(GameAIOps, WhitelistOfAStoppedServerEditsItsFiles) {
  auto dir = MakeServer("A");
  Mgr();
  MakeServer("A2");
  // The comment and the online-mode line are there to prove that the edit changes one value and
  // leaves the rest of the file byte for byte.
  std::ofstream(dir / "server.properties", std::ios::trunc)
      << "# keep me\nonline-mode=false\nwhite-list=false\n";
  std::ofstream(dir / "whitelist.json", std::ios::trunc)
      << R"([{"uuid":"00000000-0000-0000-0000-000000000001","name":"steve"}])";
  auto bad = Do("gameai.whitelist", R"({"inst":"A","players":["Alex","no way"]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().message, "「no way」加不进白名单：玩家名只能是 1–16 位字母、数字、下划线");
  // Names are compared without regard to case: Steve matches the steve on file and alex repeats
  // Alex, so three names add one entry and the list ends at two, with the first spelling, Alex,
  // kept.
  auto ok = Do("gameai.whitelist", R"({"inst":"A","players":["Alex","Steve","alex"]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->data["whitelistOn"], true);
  auto list = qv::ParseJsonOrDiscarded(ReadFile(dir / "whitelist.json"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "Alex");
  EXPECT_EQ(ReadFile(dir / "server.properties"), "# keep me\nonline-mode=false\nwhite-list=true\n");
}

}  // namespace
}  // namespace qv::catalog::testing

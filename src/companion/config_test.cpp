/*
 * Runs the settings code on real files in temporary folders, with lambdas in place of the port
 * tests so that results do not depend on which ports are free. The tests cover making a file
 * usable, lenient reading of a damaged one and strict partial updates, and they compare file text
 * where untouched or exactly placed lines matter.
 */
#include "companion/config.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace qv::companion {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(Config, EnsureCreatesAndKeeps) {
  TempDir d;
  auto none = [](int) { return false; };
  auto r = EnsureConfig(d.path(), none, [](int) { return true; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  std::string text = ReadFile(ConfigPath(d.path()));
  EXPECT_EQ(text.rfind("# Quarvane AI 伙伴模组（quarvane_companion）的配置", 0), 0u);
  // A new file has CRLF line ends and holds the keys in the order EnsureConfig sets them; 24480 is
  // the first candidate and free here.
  EXPECT_NE(text.find("\r\nenabled=true\r\nport=24480\r\ntoken="), std::string::npos) << text;
  EXPECT_EQ(r->config.token.size(), 32u);
  EXPECT_TRUE(r->config.Problem().empty());
  auto again = EnsureConfig(d.path(), none, [](int) { return true; });
  EXPECT_FALSE(again->changed);

  // Capitals still count as on; a claimed port moves to the next free candidate.
  std::string t2 = text;
  t2.replace(t2.find("enabled=true"), 12, "enabled=TRUE");
  WriteFile(ConfigPath(d.path()), t2);
  EXPECT_FALSE(EnsureConfig(d.path(), none, [](int) { return true; })->changed);
  auto moved = EnsureConfig(
      d.path(), [](int p) { return p == 24480; }, [](int) { return true; });
  EXPECT_TRUE(moved->changed);
  EXPECT_EQ(moved->config.port, 24481);
}

TEST(Config, ReadingTable) {
  TempDir d;
  WriteFile(ConfigPath(d.path()),
            "enabled=yes\nport=abc\nmax_companions=0\n"
            "attack_deny=zombie, minecraft:zombie\xEF\xBC\x8Czombie Creeper\n"
            "nodig.a=minecraft:overworld 1 2 3 4 5 6\nnodig.b=minecraft:overworld 1 2 3 4 5\n"
            "nodig.c=overworld 1 2 3 4 5 6\nnodig.d=minecraft:overworld 1 2049 3 4 5 6\n"
            "nodig.e=minecraft:overworld 1 x 3 4 5 6");
  auto c = ReadConfig(d.path());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->port, -1);
  EXPECT_EQ(c->max_companions, 4);
  EXPECT_EQ(c->attack_deny, (std::vector<std::string>{"minecraft:zombie"}));
  ASSERT_EQ(c->zones.size(), 1u);
  EXPECT_EQ(c->zones[0].name, "a");
  // The six are the limit 0, Creeper with its capital, b one number short, c without a namespace,
  // d with y 2049 and e with a letter for a number. The bad port adds none.
  EXPECT_EQ(c->problems.size(), 6u) << nlohmann::json(c->problems).dump();
  // enabled is judged before the port, so the -1 does not show here.
  EXPECT_EQ(c->Problem(), "配置里 enabled 不是 true");

  TempDir e;
  auto none = ReadConfig(e.path());
  EXPECT_FALSE(none->exists);
  EXPECT_TRUE(none->deny_default);
  EXPECT_EQ(none->attack_deny, DefaultDeny());
  // An empty value is an empty list, not the default.
  WriteFile(ConfigPath(e.path()), "attack_deny=\n");
  EXPECT_TRUE(ReadConfig(e.path())->attack_deny.empty());
  EXPECT_FALSE(ReadConfig(e.path())->deny_default);
}

TEST(Config, UpdatePatchesAndClashes) {
  TempDir d;
  WriteFile(ConfigPath(d.path()),
            "# mine\nenabled=true\nnodig.Home=minecraft:overworld 0 0 0 1 1 1");
  Patch clash;
  // home differs from Home by case alone, which is enough for a clash.
  clash.add_zones.push_back({"home", "minecraft:overworld", {1, 2, 3}, {4, 5, 6}});
  auto before = ReadFile(ConfigPath(d.path()));
  auto r = Update(d.path(), clash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(ReadFile(ConfigPath(d.path())), before);

  Patch ok = clash;
  // Removal ignores case too and runs first, so the name that clashed above can now be added.
  ok.remove_zones = {"HOME"};
  ok.max_companions = 6;
  ok.attack_deny = std::vector<std::string>{"zombie"};
  auto u = Update(d.path(), ok);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->max_companions, 6);
  EXPECT_EQ(u->zones.at(0).name, "home");
  EXPECT_EQ(ReadFile(ConfigPath(d.path())),
            "# mine\nenabled=true\nmax_companions=6\nattack_deny=minecraft:zombie\n"
            "nodig.home=minecraft:overworld 1 2 3 4 5 6\n");

  Patch bad;
  bad.max_companions = 17;
  EXPECT_EQ(Update(d.path(), bad).error().message, "伙伴上限要在 1 到 16 之间");
  EXPECT_TRUE(*Disable(d.path()));
  EXPECT_NE(ReadFile(ConfigPath(d.path())).find("enabled=false\n"), std::string::npos);
  // Without a file there is nothing to switch off, and Disable must not create one.
  TempDir none;
  EXPECT_FALSE(*Disable(none.path()));
  EXPECT_FALSE(std::filesystem::exists(ConfigPath(none.path())));
}

}  // namespace
}  // namespace qv::companion

/*
 * Pins the exact behaviour of the command checker and of the helpers around it. The first test
 * feeds typed commands through CheckCommand as the player Steve, with Steve and Alex online, and
 * compares the rewritten line or the refusal text character by character. The second looks at the
 * tool description built from the switched-on templates, at which commands count as slow, and at
 * how console lines are reduced to a command's output. Wording changes in the commands module
 * therefore show up here as failures.
 */
#include "gameai/commands.h"

#include <gtest/gtest.h>

namespace qv::gameai {
namespace {

TEST(GameAiCommands, CheckTable) {
  std::map<std::string, bool> on;
  for (const auto& t : CommandTemplates()) on[t.id] = true;
  // Holds the switches as they stand before an owner changes anything, while the map above turns
  // on each template that exists.
  std::map<std::string, bool> defaults;
  for (const auto& t : CommandTemplates()) defaults[t.id] = t.on_by_default;
  // These spellings matter: "tp alex" has to come back as "tp Steve Alex", taking the capital from
  // this list.
  const std::vector<std::string> online = {"Steve", "Alex"};
  struct Case {
    std::string cmd;
    std::string want;  // the line, or "!" + the refusal
    // False runs the case with the default switches. The difficulty case needs it, because with
    // everything on the command would not be refused for being switched off.
    bool all = true;
  } cases[] = {
      {"/", "!命令是空的"},
      {"   ", "!命令是空的"},
      {"/ time query day", "time query day"},
      {"/Time Set Day", "time set day"},
      {"time set 1000",
       "!time 只能是 time set day|night|noon|midnight 或 time query daytime|gametime|day"},
      {"minecraft:tp 10 64 -5", "tp Steve 10 64 -5"},
      {"tp alex", "tp Steve Alex"},
      {"teleport 0 64 0", "teleport Steve 0 64 0"},
      {"tp Steve Steve", "!不能把 Steve 传送到自己身边"},
      {"tp ^ ^1 5",
       "!tp 只能把提问的人（Steve）传送到某个在线玩家身边或某个坐标：tp Steve <在线玩家> 或 tp "
       "Steve x y z"},
      {"tp Alex Steve", "!只能传送提问的人自己（Steve），不能传送 Alex"},
      {"tp @s 0 64 0",
       "!不能用目标选择器（@s）。要指定玩家就直接写名字。「自己」写提问的人的名字。", false},
      {"effect give speed 30 1", "effect give Steve speed 30 1"},
      {"effect give Steve speed 600 4 true", "effect give Steve speed 600 4 true"},
      {"effect give Steve speed 30 5", "!等级最多 4（5）"},
      {"effect give Steve speed 601", "!持续时间（秒）要在 1 到 600 之间（601）"},
      {"effect give Alex speed", "!状态效果只能对提问的人自己（Steve）用，不能对 Alex 用"},
      {"effect give Bob speed", "!持续时间（秒）要写成整数（speed）"},
      {"effect Steve clear", "effect Steve clear"},
      {"effect clear minecraft:speed", "effect clear Steve minecraft:speed"},
      {"weather clear 0", "!持续时间（秒）要在 1 到 6000 之间（0）"},
      {"weather clear 6001", "!持续时间（秒）要在 1 到 6000 之间（6001）"},
      {"weather clear 0060", "weather clear 60"},
      {"give Minecraft:Diamond 5", "give Steve minecraft:diamond 5"},
      {"give diamond{display:{}}",
       "!物品的 ID 写得不对（diamond{display:{}}），只能是 minecraft:diamond 这样的 ID，不能带 NBT "
       "或组件"},
      {"give diamond 65", "!数量要在 1 到 64 之间（65）"},
      {"gamemode CREATIVE", "gamemode creative Steve"},
      {"locate structure Minecraft:Village_Plains", "locate structure Minecraft:Village_Plains"},
      {"locate poi", "!locate 只能是 locate structure <ID> 或 locate biome <ID>"},
      {"locate poi minecraft:bed", "!locate 只能是 locate structure <ID> 或 locate biome <ID>"},
      {"locatebiome #minecraft:is_forest", "locatebiome #minecraft:is_forest"},
      {"list uuids", "list uuids"},
      {"list 5", "!list 只能是 list 或 list uuids"},
      {"Kill", "!kill 命令永远不允许游戏内 AI 执行"},
      {"minecraft:kill", "!kill 命令永远不允许游戏内 AI 执行"},
      {"execute as Steve run tp 0 0 0", "!execute 命令永远不允许游戏内 AI 执行"},
      {"op Steve", "!op 命令永远不允许游戏内 AI 执行"},
      {"difficulty hard", "!服主没有打开「改难度」（difficulty）这类命令", false},
      {"time set day§a", "!命令里不能有 § 格式码"},
      {"time\tset day", "!命令里不能有控制字符（看不见的符号）。"},
      {"time set day\nop Steve", "!命令里不能有换行。一次只能执行一条。"},
      {"time set 白天", "!命令里只能有英文字母、数字和半角符号（不能有中文和全角字符）"},
      {"say hi", "!say 命令永远不允许游戏内 AI 执行"},
      {"foo", "!foo 不在允许执行的命令里"},
      {"seed x", "!seed 不带参数"},
  };
  for (const auto& c : cases) {
    auto got = CheckCommand(c.cmd, "Steve", online, c.all ? on : defaults);
    // Folds both outcomes into one string, so a case that is wrongly accepted or wrongly refused
    // fails the same comparison and prints the text it got.
    std::string s = got ? *got : "!" + got.error().message;
    EXPECT_EQ(s, c.want) << c.cmd;
  }
  // Length is tested before the characters.
  std::string long_cmd = "time set day " + std::string(188, 'a');
  // "time set day " is 13 characters, and 13 + 188 = 201, one above the limit of 200.
  EXPECT_EQ(long_cmd.size(), 201u);
  EXPECT_EQ(CheckCommand(long_cmd, "Steve", online, on).error().message,
            "命令太长了（最多 200 个字符）");
  // Dropping the first character leaves exactly 200. The line is still refused, since "ime" is no
  // command, but the reason must not be the length.
  EXPECT_EQ(CheckCommand(long_cmd.substr(1), "Steve", online, on).error().message.find("命令太长"),
            std::string::npos);
  // Adding or removing a never-run command has to be matched by a change to this number.
  EXPECT_EQ(NeverRun().size(), 80u);
  // Compares serialized text, so the key order and the position of the time template at the front
  // of the list are part of the check.
  EXPECT_EQ(
      CommandTemplates()[0].ToJson().dump(),
      R"({"id":"time","title":"改时间、查时间","usage":"time set day|night|noon|midnight；time query daytime|gametime|day","limit":"只允许这些值","default":true})");
}

}  // namespace
}  // namespace qv::gameai

namespace qv::gameai {
namespace {

TEST(GameAiCommands, ToolAndOutput) {
  // Ids missing from the map count as switched off, which is why the teleport title must not
  // appear in the description below.
  std::map<std::string, bool> on = {{"time", true}, {"weather", true}};
  ToolSpec t = RunCommandTool(on);
  EXPECT_EQ(t.name, "run_command");
  EXPECT_NE(t.description.find("\n- 改时间、查时间：time set day|night|noon|midnight；time query "
                               "daytime|gametime|day（只允许这些值）"),
            std::string::npos);
  EXPECT_NE(t.description.find("\n- 改天气："), std::string::npos);
  EXPECT_EQ(t.description.find("传送自己"), std::string::npos);
  EXPECT_TRUE(SlowCmd("locate structure x"));
  EXPECT_TRUE(SlowCmd("locatebiome x"));
  EXPECT_FALSE(SlowCmd("list"));
  // Of five lines two survive: the log header is stripped from the first, chat, bracketed own
  // lines and blanks are dropped, and the rest is joined with a newline.
  EXPECT_EQ(OutputOf({"[12:00:00] [Server thread/INFO]: Set the time to 1000",
                      "[12:00:01] [Server thread/INFO]: <Steve> chat is not output",
                      "[Quarvane] our own line", "  ", "plain line"}),
            "Set the time to 1000\nplain line");
  // An oversized first line leaves just the ellipsis, and the short line after it is not added
  // either.
  EXPECT_EQ(OutputOf({std::string(2000, 'x'), "more"}), "……");
}

}  // namespace
}  // namespace qv::gameai

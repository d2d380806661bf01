// Player lists and actions on real server folders; running servers are the fake server in a
// real JVM, online-mode look-ups go to a loopback fake of the profile service.
#include "base/json.h"
#include "inst/players.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures/fakeserver/fakeserver.h"
#include "support/mojang.h"
#include "support/servers.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;
using qv::testsupport::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Gives each test its own server root and a manager that is built on first use.
class PlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. SetUp still clears the folder first,
    // since a crashed run with the same id could have left one behind.
    root_ = fs::temp_directory_path() /
            ("qv-inst-players-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "servers");
  }
  void TearDown() override {
    // The manager goes before its folders are deleted, so that it is not still working in them.
    mgr_.reset();
    fs::remove_all(root_);
  }

  fs::path MakeServer(const std::string& name, std::map<std::string, std::string> props = {}) {
    testsupport::FakeServerOptions o{.xmx_mb = 256};
    o.dir.properties = std::move(props);
    return testsupport::MakeFakeServer(root_ / "servers", name, o);
  }

  // Created on the first call, which lets a test prepare its server folder beforehand. Later calls
  // return the same manager and therefore the same server state.
  Manager& Mgr() {
    if (!mgr_) {
      ManagerOptions o;
      o.roots = std::vector<std::string>{(root_ / "servers").string()};
      o.instance_dirs = std::vector<std::string>{};
      o.data_dir = root_ / "data";
      o.bus = &bus_;
      o.stop_tick = 50ms;
      mgr_ = std::make_unique<Manager>(o);
    }
    return *mgr_;
  }
  // Dereferences the result without a check, so the server must have been made first.
  std::shared_ptr<Instance> Inst(const std::string& name) { return *Mgr().Get(name); }
  bool ConsoleHas(Instance& i, std::string_view needle) {
    for (auto& l : i.Console().Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  // Declared before mgr_, which keeps a pointer to it: members are destroyed in reverse order, so
  // the bus outlives the manager.
  events::Bus bus_;
  std::unique_ptr<Manager> mgr_;
};

TEST(OfflineUUIDTest, MatchesTheGamesNameBasedUUID) {
  // Known offline UUIDs as the game computes them.
  EXPECT_EQ(OfflineUUID("Notch"), "b50ad385-829d-3141-a216-7e7d7539ba7f");
  // Index 14 is the version digit: 8 digits, a dash, 4 digits and another dash come before it.
  EXPECT_EQ(OfflineUUID("Vidoz").substr(14, 1), "3");
  EXPECT_NE(OfflineUUID("vidoz"), OfflineUUID("Vidoz"));
}

TEST_F(PlayersTest, StoppedOfflineServerEditsTheListFiles) {
  fs::path dir = MakeServer("s");
  // No profile service: an offline server must never ask one.
  PlayerOptions o;
  // Nothing is expected to answer on this port, so a look-up would fail the action and the
  // assertions below would show it.
  o.profile_url = "http://127.0.0.1:1";
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "whitelist-add", "Vidoz", o));
  std::string uuid = OfflineUUID("Vidoz");
  // Compared as exact bytes, which pins the two-space indentation, the key order and the absence
  // of a final line end.
  EXPECT_EQ(ReadFile(dir / "whitelist.json"),
            "[\n  {\n    \"name\": \"Vidoz\",\n    \"uuid\": \"" + uuid + "\"\n  }\n]");

  // An entry already there (in another case) is left as it is, file untouched.
  WriteFile(dir / "ops.json", R"([{"uuid":"x","name":"steve","level":2,"extra":[1]}])");
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "op", "Steve", o));
  // The compact form is still there, so the file was not even rewritten with equal content.
  EXPECT_EQ(ReadFile(dir / "ops.json"), R"([{"uuid":"x","name":"steve","level":2,"extra":[1]}])");
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "op", "Alex", o));
  auto ops = qv::ParseJsonOrDiscarded(ReadFile(dir / "ops.json"));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1], json({{"name", "Alex"},
                          {"uuid", OfflineUUID("Alex")},
                          {"level", 4},
                          {"bypassesPlayerLimit", false}}));
  // Fields this program does not know must survive when another player is added.
  EXPECT_EQ(ops[0]["extra"], json::array({1}));

  // Removing the last player of a list leaves an empty array; "pardon" of nobody rewrites.
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "whitelist-remove", "VIDOZ", o));
  EXPECT_EQ(ReadFile(dir / "whitelist.json"), "[]");
  auto at = system_clock::now();
  // The injected clock returns one fixed moment. The stamp depends on the time zone of the
  // machine, so only its shape is checked below.
  o.now = [at] { return at; };
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "ban", "Griefer", o));
  auto bans = qv::ParseJsonOrDiscarded(ReadFile(dir / "banned-players.json"));
  EXPECT_EQ(bans[0]["source"], "Quarvane");
  EXPECT_EQ(bans[0]["expires"], "forever");
  EXPECT_EQ(bans[0]["reason"], "Banned by an operator.");
  EXPECT_TRUE(RE2::FullMatch(bans[0]["created"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})"));
  WriteFile(dir / "banned-players.json", R"([{"name":"B","uuid":"u","a":1}])");
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "pardon", "Nobody", o));
  // Nobody matched, yet the file changed from one compact line to indented text with "a" ahead of
  // "name", which shows the rewrite.
  EXPECT_EQ(ReadFile(dir / "banned-players.json"),
            "[\n  {\n    \"a\": 1,\n    \"name\": \"B\",\n    \"uuid\": \"u\"\n  }\n]");

  auto lists = GetPlayers(Mgr(), "s");
  ASSERT_TRUE(lists);
  auto j = ToJson(*lists);
  // The expected text is parsed and dumped again to settle the spacing. The ordered type keeps the
  // keys as written, so their order is tested too.
  EXPECT_EQ(j.dump(), qv::ParseJsonOrDiscarded<nlohmann::ordered_json>(
                          R"({"online":[],"whitelist":[],"ops":[{"name":"steve","uuid":"x"},)"
                          R"({"name":"Alex","uuid":")" +
                          OfflineUUID("Alex") +
                          R"("}],"banned":[{"name":"B","uuid":"u"}],"whitelistOn":false})")
                          .dump());
}

TEST_F(PlayersTest, RefusalsComeBeforeAnythingIsTouched) {
  fs::path dir = MakeServer("s");
  // The second name has 17 characters, one over the limit. The pair "nope" and "-" is wrong in
  // both parts and must give the name message, which fixes the order of the checks.
  struct Case {
    std::string action, player, message;
  } cases[] = {
      {"op", "", "玩家名不合法（1~16 位字母数字下划线）"},
      {"op", "abcdefghijklmnopq", "玩家名不合法（1~16 位字母数字下划线）"},
      {"op", "a-b", "玩家名不合法（1~16 位字母数字下划线）"},
      {"nope", "-", "玩家名不合法（1~16 位字母数字下划线）"},
      {"nope", "Steve", "未知操作: nope"},
      {"kick", "Steve", "踢出玩家需要服务器运行中"},
  };
  for (auto& c : cases) {
    auto st = PlayerAction(Mgr(), "s", c.action, c.player);
    ASSERT_FALSE(st) << c.action << " " << c.player;
    EXPECT_EQ(st.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(dir / "ops.json"));
  // A valid action and name still fail when the server does not exist.
  EXPECT_FALSE(PlayerAction(Mgr(), "nobody", "op", "Steve"));
}

// A list file that does not parse is never replaced: an add or a remove would otherwise turn a
// hand-edited list with one typo into "[]".
TEST_F(PlayersTest, DamagedListFileIsLeftByteForByte) {
  fs::path dir = MakeServer("s");
  // In turn: an array cut off after a comma, an object where a list belongs, a list whose elements
  // are not objects, and a byte order mark followed by text that is not JSON.
  const std::string damaged[] = {"[{\"name\":\"Steve\",\"uuid\":\"x\"},", "{\"name\":\"x\"}",
                                 "[1,2]", "\xEF\xBB\xBFnot json"};
  for (auto& text : damaged) {
    // Both directions are tried, because adding and removing each read the file before writing it.
    for (auto action : {"op", "deop"}) {
      WriteFile(dir / "ops.json", text);
      auto st = PlayerAction(Mgr(), "s", action, "Steve");
      ASSERT_FALSE(st) << action << " " << text;
      EXPECT_NE(st.error().message.find("「ops.json」"), std::string::npos) << st.error().message;
      EXPECT_EQ(ReadFile(dir / "ops.json"), text);
    }
  }
  // The file still holds the last damaged text. This reader drops the error and returns an empty
  // list, unlike ReadPlayerRaw.
  EXPECT_TRUE(ReadPlayerFile(dir / "ops.json").empty());
  // A file of white space only holds nothing to lose.
  WriteFile(dir / "whitelist.json", "  \n");
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "whitelist-add", "Steve"));
  EXPECT_EQ(ReadPlayerFile(dir / "whitelist.json").size(), 1u);
}

TEST_F(PlayersTest, ListsThatCannotBeReadAreSaidNotToBeEmpty) {
  fs::path dir = MakeServer("s");
  // Lies beside the "servers" folder, hence outside the server's own. Its content is valid, so
  // only the link can be the reason for a refusal.
  fs::path outside = WriteFile(root_ / "elsewhere.json", R"([{"name":"Steve","uuid":"x"}])");
  fs::create_symlink(outside, dir / "ops.json");
  fs::create_symlink(outside, dir / "whitelist.json");
  WriteFile(dir / "banned-players.json", "[{\"name\":");
  auto lists = GetPlayers(Mgr(), "s");
  ASSERT_TRUE(lists) << lists.error().message;
  // Steve is in the link's target, so an empty list shows that it was not followed.
  EXPECT_TRUE(lists->ops.empty());
  auto j = ToJson(*lists);
  ASSERT_TRUE(j.contains("unread")) << j.dump();
  // Equality rather than a search: the folder's sentence must arrive without any words put in
  // front of it.
  EXPECT_EQ(j["unread"]["ops"], "「ops.json」是指向服务器文件夹外面的链接，没有经过它读取");
  EXPECT_EQ(j["unread"]["whitelist"],
            "「whitelist.json」是指向服务器文件夹外面的链接，没有经过它读取");
  EXPECT_NE(j["unread"]["banned"].get<std::string>().find("「banned-players.json」的内容坏了"),
            std::string::npos)
      << j.dump();
}

TEST_F(PlayersTest, OnlineModeAsksTheProfileService) {
  fs::path dir = MakeServer("s", {{"online-mode", "true"}});
  // Must stay alive for the whole test, since it stands in for the service at the public address
  // used below.
  testsupport::RoutedMojang net;
  net.mojang.AddProfile("Vidoz", "0123456789abcdefABCDEF0123456789");

  PlayerOptions o;
  o.profile_url = "https://api.mojang.com";
  // The profile is registered as "Vidoz" but asked for in lower case. The entry keeps the name as
  // typed and takes the UUID from the service, with dashes added and its mixed letter case kept.
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "whitelist-add", "vidoz", o));
  auto wl = ReadPlayerFile(dir / "whitelist.json");
  ASSERT_EQ(wl.size(), 1u);
  EXPECT_EQ(wl[0], (PlayerEntry{"vidoz", "01234567-89ab-cdef-ABCD-EF0123456789"}));

  auto st = PlayerAction(Mgr(), "s", "op", "Unknown", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "查不到这个玩家的正版 UUID。等服务器开着时再试，会改用游戏里的命令查。");
  // The failed look-up ended the action before the file was created.
  EXPECT_FALSE(fs::exists(dir / "ops.json"));
}

TEST_F(PlayersTest, RunningServerGetsConsoleCommandsAndTransitionsAreRefused) {
  fs::path dir = MakeServer("s");
  auto inst = Inst("s");
  // While starting the game is about to read (and later rewrite) the lists.
  {
    // The state is set by hand under the mutex that guards it, because a real start may pass
    // through this phase too quickly to be caught.
    std::lock_guard l(inst->proc_mu);
    inst->state = "starting";
  }
  auto starting = PlayerAction(Mgr(), "s", "op", "Steve");
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().message,
            "服务器正在启动，现在改名单文件会被服务器覆盖。等它运行起来再试");
  // Kick has no list file and is refused for that before the starting state is considered, so it
  // gets the message for a server that is not running.
  auto kick = PlayerAction(Mgr(), "s", "kick", "Steve");
  ASSERT_FALSE(kick);
  EXPECT_EQ(kick.error().message, "踢出玩家需要服务器运行中");
  EXPECT_FALSE(fs::exists(dir / "ops.json"));
  {
    std::lock_guard l(inst->proc_mu);
    // Put back so that the real start below begins from a stopped server.
    inst->state = "stopped";
  }
  ASSERT_TRUE(Mgr().Start("s"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "running"; }));
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "op", "Steve"));
  // The echoed line shows that the command was sent, and the reply after it shows that the server
  // carried it out.
  EXPECT_TRUE(Eventually([&] { return ConsoleHas(*inst, "> op Steve"); }));
  EXPECT_TRUE(Eventually([&] { return ConsoleHas(*inst, "Made Steve a server operator"); }))
      << testing::PrintToString(inst->Console().Lines());
  // A command of the fake server that brings a player online, so that the kick has someone to
  // remove.
  ASSERT_TRUE(Mgr().Command("s", "fake:join Alex"));
  ASSERT_TRUE(Eventually([&] { return inst->OnlinePlayers().size() == 1; }));
  ASSERT_TRUE(PlayerAction(Mgr(), "s", "kick", "Alex"));
  EXPECT_TRUE(Eventually([&] { return inst->OnlinePlayers().empty(); }));

  // A stopping server is refused the same way, and the file is not touched.
  {
    std::lock_guard l(inst->proc_mu);
    // Only the recorded state changes here; the process goes on running.
    inst->state = "stopping";
  }
  auto st = PlayerAction(Mgr(), "s", "deop", "Steve");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "服务器正在停止，现在改名单文件会被服务器覆盖。等它完全停下再试");
  {
    std::lock_guard l(inst->proc_mu);
    // Restored so that Stop acts on a server recorded as running, as it really is.
    inst->state = "running";
  }
  ASSERT_TRUE(Mgr().Stop("s"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
  // The game wrote its own list when it stopped.
  auto ops = ReadPlayerFile(dir / "ops.json");
  // No action in this test edited the file, so Steve's entry comes from the server and also shows
  // that the refused "deop" had no effect.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].name, "Steve");
}

}  // namespace
}  // namespace qv::inst

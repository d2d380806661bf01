// The in-game chat AI through the built program: the fake server in the JVM gives the chat
// (fake:join, fake:chat) and records every console input line in console-input.log, the model is
// a scripted provider on the DeepSeek host name (TLS through the connect-to seam), and the tab's
// routes change the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/nlohmann.h"
#include "fixtures/fakecompanion/fakecompanion.h"
#include "fixtures/fakes/ai_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "gameai/chat.h"
#include "support/files.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::testsupport::Eventually;
using qv::testsupport::ReadFile;

// Starts the program against a scripted model and one fake server folder, and gives the tests
// helpers that act through the routes and look at what reached the server's console. Members are
// destroyed in reverse order, so p_ stands last: the program goes before the model fake and the
// data folder it uses. ca_ comes before ai_ because the fake's certificate is issued from it.
class GameAIE2E : public ::testing::Test {
 protected:
  GameAIE2E() : ai_(ca_.Issue({"api.deepseek.com"})) {}

  void SetUp() override {
    qv::testsupport::FakeServerOptions fo;
    // The server folder is made here, before the test body runs, so the kind of server is picked
    // by the test's name. Renaming that test without changing this string would give it the
    // default server.
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
        "CompanionsFromChat") {
      fo.core = "neoforge";
      fo.mc = "1.21.1";
    }
    dir_ = qv::testsupport::MakeFakeServer(data_.path() / "servers", "A", fo);
    {
      // The added line is looked for again after the whitelist has changed server.properties. The
      // block closes the stream, so the line is on disk before the program starts.
      std::ofstream p(dir_ / "server.properties", std::ios::app);
      p << "# kept comment\n";
    }
    ai_.Start();
    p_ = std::make_unique<qv::testsupport::Program>(
        data_.path(),
        std::map<std::string, std::string>{
            {"QUARVANE_CONNECT_TO", ai_.ConnectTo({"api.deepseek.com"})},
            {"QUARVANE_CA_FILE", ca_.CaPem().string()},
            {"XDG_CONFIG_HOME", (data_.path() / "config").string()}});
    ASSERT_TRUE(p_->Up());
  }

  // The log is read afresh on each call. A file that does not exist yet gives an empty list, so
  // checks that a line is absent pass then as well.
  std::vector<std::string> Input() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "console-input.log", std::ios::binary);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  std::size_t CountLine(const std::string& want) {
    auto in = Input();
    return static_cast<std::size_t>(std::count(in.begin(), in.end(), want));
  }
  bool HasLine(const std::string& want) { return CountLine(want) > 0; }
  // A matching line from earlier in the test satisfies this at once. Where the same answer is
  // expected again, its occurrences have to be counted with CountLine.
  bool WaitLine(const std::string& want, std::chrono::milliseconds limit = 30s) {
    return Eventually([&] { return HasLine(want); }, limit, 50ms);
  }
  // Looks through the test's own fake: commands too, since they are console input like the rest. A
  // part that must be absent may therefore not occur in the chat texts sent.
  bool HasPart(const std::string& part) {
    for (const auto& l : Input())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but carries on.
  void Console(const std::string& cmd) {
    auto r = p_->Call("POST", "/api/instances/A/command", json{{"cmd", cmd}}.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  json Log() { return p_->Call("GET", "/api/instances/A/gameai/log").body["data"]; }
  json OpsLog(const std::string& op) {
    return p_->Call("GET", "/api/ops/log?op=" + op + "&limit=50").body["data"];
  }
  // Expected lines are built with the program's own function, so such checks cover recipient,
  // label, text and colour. The escaping itself is checked by the comparisons with literal tellraw
  // lines.
  static std::string Private(const std::string& to, const std::string& label,
                             const std::string& text, const std::string& color) {
    return qv::gameai::Tellraw(to, label, text, color);
  }

  qv::testsupport::TempDir data_;
  fs::path dir_;
  qv::fakes::TestCa ca_;
  qv::fakes::AIFake ai_;
  std::unique_ptr<qv::testsupport::Program> p_;
};

TEST_F(GameAIE2E, ChatQuestionsCommandsLimitsAndSettings) {
  const std::string base = "/api/instances/A/gameai";
  // Settings are checked before anything is written.
  EXPECT_EQ(p_->Call("PUT", base, R"({"cooldown":3601})").status, 400);
  auto kill = p_->Call("PUT", base, R"({"templates":{"kill":true}})");
  EXPECT_EQ(kill.status, 400);
  EXPECT_EQ(kill.body["error"], "没有这个命令模板：kill");
  // Neither refused call may have created the settings file.
  EXPECT_FALSE(fs::exists(dir_ / "gameai.json"));

  ASSERT_EQ(p_->Call("POST", "/api/instances/A/start").status, 200);
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(dir_ / "logs" / "latest.log").find("Done (") != std::string::npos; },
      120s));
  // With the AI off, joins are only noted in memory.
  Console("fake:join Steve");
  Console("fake:chat Steve @AI /帮助");
  ASSERT_TRUE(WaitLine("fake:chat Steve @AI /帮助"));
  // That nothing happens cannot be waited for, so once the chat line has reached the server the
  // program gets half a second in which it could have reacted.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir_ / "gameai-state.json"));
  EXPECT_FALSE(fs::exists(dir_ / "gameai-state.json.tmp"));
  EXPECT_FALSE(HasPart("tellraw"));

  auto on = p_->Call("PUT", base, R"({"enabled":true,"cooldown":8})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  json file = json::parse(ReadFile(dir_ / "gameai.json"));
  EXPECT_EQ(file["v"], 2);
  // Only the cooldown is listed as custom, although enabled was sent in the same call.
  EXPECT_EQ(file["custom"], json({"cooldown"}));
  // Without a cooldown the questions below can follow one another directly. Being on the allowed
  // list is what lets Steve's questions run commands later. He joined while the AI was off and
  // does not join again, so that join must have been remembered.
  ASSERT_EQ(p_->Call("PUT", base, R"({"cooldown":0,"addAllowed":["Steve"]})").status, 200);

  // A player who is not online gets nothing at all; help answers privately in grey.
  Console("fake:chat Bob @AI /帮助");
  // Bob's question goes first, so Steve's answer shows that the program has got past it before
  // Bob's silence is checked.
  Console("fake:chat Steve @AI /帮助");
  ASSERT_TRUE(Eventually([&] { return HasPart("tellraw Steve "); }, 20s));
  EXPECT_FALSE(HasPart("tellraw Bob"));
  EXPECT_TRUE(HasPart(R"(tellraw Steve {"text":"[AI] ","color":"aqua","extra":[{"text":")"));
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }, 10s));
  EXPECT_EQ(Log()[0]["kind"], "help");
  EXPECT_EQ(Log()[0]["player"], "Steve");

  // Without AI set up questions get one sentence; help still answers. The help ends with the
  // same sentence, so the question's answer is the second one: the AI must not be set up before
  // the question has been answered, or it would be answered by the AI.
  const std::string unset = Private("Steve", "[AI] ", "Quarvane 还没配置 AI，现在问不了问题。", "gray");
  ASSERT_TRUE(Eventually([&] { return CountLine(unset) == 1; }, 20s, 50ms));
  Console("fake:chat Steve @AI 你好吗");
  ASSERT_TRUE(Eventually([&] { return CountLine(unset) == 2; }, 30s, 50ms));

  auto set = p_->Call("PUT", "/api/ai/provider", R"({"preset":"deepseek","key":"sk-test-gameai-1"})");
  ASSERT_EQ(set.status, 200) << set.body.dump();
  ASSERT_EQ(set.body["data"]["enabled"], true);

  // An answer to everybody, labelled with the asker.
  ai_.Push(qv::fakes::OpenAIStream({"你", "好"}));
  Console("fake:chat Steve @AI 你好");
  ASSERT_TRUE(WaitLine(
      R"(tellraw @a {"text":"[AI\u2192Steve] ","color":"aqua","extra":[{"text":"\u4f60\u597d","color":"white"}]})"));
  EXPECT_TRUE(HasPart(R"(tellraw @a {"text":"[AI] ","color":"aqua","extra":[{"text":"\u63d0\u793a)"));
  ASSERT_TRUE(Eventually([&] { return !OpsLog("gameai.ask").empty(); }, 10s));
  EXPECT_EQ(OpsLog("gameai.ask")[0]["actor"], "Steve");

  ai_.Push(qv::fakes::OpenAIStream({"悄悄话"}));
  // /私 sends the answer to the asker alone, under the plain label but in white, unlike the grey of
  // help and notices.
  Console("fake:chat Steve @AI /私 说句悄悄话");
  ASSERT_TRUE(WaitLine(Private("Steve", "[AI] ", "悄悄话", "white"))) << Log().dump() << ReadFile(dir_ / "console-input.log");

  // Commands for an allowed asker: rewritten, refused, fed back.
  ai_.Push(qv::fakes::OpenAIToolStream(
      {}, {{"c1", "run_command", R"({"command":"minecraft:tp 10 64 -5"})"},
           {"c2", "run_command", R"({"command":"execute as Steve run say hi"})"},
           {"c3", "run_command", R"({"command":"tp @s 0 64 0"})"},
           {"c4", "run_command", R"({"command":"time set day"})"}}));
  // Of the first four calls c1 and c4 run, while c2 and c3 are refused and do not use up the limit
  // of three. So c5 still runs as the third command, and c6 is the one over the limit.
  ai_.Push(qv::fakes::OpenAIToolStream(
      {}, {{"c5", "run_command", R"({"command":"weather clear"})"},
           {"c6", "run_command", R"({"command":"list"})"}}));
  ai_.Push(qv::fakes::OpenAIStream({"办好了"}));
  // Taken before the question, so the requests it causes can be addressed by offset: before is the
  // question itself, before + 1 carries the results of c1 to c4, and before + 2 those of c5 and
  // c6.
  std::size_t before = ai_.Chats().size();
  Console("fake:chat Steve @AI 把我传送过去，顺便改成白天");
  ASSERT_TRUE(WaitLine(qv::gameai::Tellraw("@a", "[AI→Steve] ", "办好了", "white"), 60s));
  // The minecraft: prefix is gone, and the asker has been put in as the target the model left out.
  EXPECT_TRUE(HasLine("tp Steve 10 64 -5"));
  EXPECT_TRUE(HasLine("time set day"));
  EXPECT_TRUE(HasLine("weather clear"));
  EXPECT_FALSE(HasPart("execute"));
  EXPECT_FALSE(HasLine("list"));
  auto chats = ai_.Chats();
  ASSERT_EQ(chats.size(), before + 3);
  const std::string& second = chats[before + 1].body;
  // The server's own output goes back to the model, set between data markers, and a refused
  // command comes back with its reason.
  EXPECT_NE(second.find("Set the time to 1000"), std::string::npos);
  EXPECT_NE(second.find("【数据开始"), std::string::npos);
  EXPECT_NE(second.find("execute 命令永远不允许游戏内 AI 执行"), std::string::npos);
  EXPECT_NE(second.find("不能用目标选择器（@s）"), std::string::npos);
  const std::string& third = chats[before + 2].body;
  EXPECT_NE(third.find("一个问题最多执行 3 条命令"), std::string::npos);
  // Refused commands are recorded as well: two refusals, three runs and one over the limit.
  EXPECT_EQ(OpsLog("gameai.command").size(), 6u);

  ai_.Push(qv::fakes::OpenAIToolStream({}, {{"g1", "run_command", R"({"command":"give diamond 5"})"}}));
  ai_.Push(qv::fakes::OpenAIStream({"服主没开"}));
  Console("fake:chat Steve @AI 给我五个钻石");
  ASSERT_TRUE(WaitLine(qv::gameai::Tellraw("@a", "[AI→Steve] ", "服主没开", "white")))
      << Log().dump() << ReadFile(dir_ / "console-input.log");
  EXPECT_NE(ai_.Chats().back().body.find("服主没有打开「给自己物品」（give）这类命令"),
            std::string::npos);
  EXPECT_FALSE(HasPart("give "));

  // Six counted requests within a minute silence the player for three minutes.
  Console("fake:join Alex");
  // No model answer is queued for these: /额度 is answered without the model, yet it counts towards
  // the six. Alex has to have joined first, as players who are not online get no answer.
  for (int i = 0; i < 6; i++) Console("fake:chat Alex @AI /额度");
  ASSERT_TRUE(WaitLine(Private("Alex", "[AI] ", "你问得太快了，3 分钟后再问。", "gray")));
  ASSERT_TRUE(Eventually(
      [&] {
        // The entry is polled for because the message to the player may show up before it.
        for (const auto& r : OpsLog("gameai.limit")) {
          if (r["actor"] == "Alex" && r["args"]["result"] == "silenced" &&
              r["args"]["minutes"] == 3)
            return true;
        }
        return false;
      },
      10s));
  auto state = json::parse(ReadFile(dir_ / "gameai-state.json"));
  // The four are 你好, the private question, the one with commands and the one about diamonds. Help
  // and the question asked before the AI was set up do not count, and a question that took three
  // model requests counts once. The key is the name in lower case.
  EXPECT_EQ(state["counters"]["players"]["steve"], 4);

  // The whitelist for the allowed players, on the running server.
  auto bad = p_->Call("POST", base + "/whitelist", R"({"players":["Alex","bad name"]})");
  EXPECT_EQ(bad.status, 400);
  // One invalid name refuses the whole list, so the valid Alex is not added either.
  EXPECT_FALSE(HasLine("whitelist add Alex"));
  auto wl = p_->Call("POST", base + "/whitelist", R"({"players":["Alex"]})");
  ASSERT_EQ(wl.status, 200) << wl.body.dump();
  ASSERT_TRUE(WaitLine("whitelist on"));
  auto in = Input();
  auto add = std::find(in.begin(), in.end(), "whitelist add Alex");
  auto turn = std::find(in.begin(), in.end(), "whitelist on");
  // Players are added before the whitelist is turned on. If the add line were missing, find would
  // return the end, which is not before turn, so that fails too.
  EXPECT_TRUE(add < turn);
  std::string props = ReadFile(dir_ / "server.properties");
  EXPECT_NE(props.find("white-list=true"), std::string::npos);
  EXPECT_NE(props.find("# kept comment"), std::string::npos);
  EXPECT_EQ(wl.body["data"]["whitelistOn"], true);

  // Every line the program wrote is one printable ASCII line.
  for (const auto& l : Input()) {
    // The test's own chat lines contain Chinese and are passed over. In the program's lines any
    // byte of an unescaped UTF-8 character is 128 or more and fails the check.
    if (l.rfind("fake:", 0) == 0) continue;
    for (unsigned char c : l) ASSERT_TRUE(c >= 32 && c < 127) << l;
  }
  ASSERT_EQ(p_->Call("POST", "/api/instances/A/stop").status, 200);
}

// A question addressed to a live companion of the companion mod (the fake mod beside the fake
// server): the model is offered exactly the companion tools the mod offers, the answer speaks as
// the companion, and the task's end reaches the asker privately.
TEST_F(GameAIE2E, CompanionsFromChat) {
  int port = qv::fakeserver::FreeTcpPort();
  fs::create_directories(dir_ / "config" / "quarvane");
  // Written by hand instead of through the settings route, while the program is already running.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // fake mod and the server start.
  std::ofstream(dir_ / "config" / "quarvane" / "companion.properties")
      << "enabled=true\nport=" << port << "\ntoken=0123456789abcdef0123456789abcdef\n";
  qv::fakecompanion::Script script;
  // The tools offered to the model must match this list, but in another order: follow, say,
  // status. "collect" is left out so that its absence can be checked.
  script.ops = {"status", "say", "follow"};
  script.companions = {json{{"id", 1}, {"name", "Bob"}, {"owner", "Steve"}, {"state", "idle"},
                            {"dim", "minecraft:overworld"}, {"health", 20}, {"maxHealth", 20}}};
  qv::fakecompanion::Peer peer(dir_, script);
  ASSERT_EQ(p_->Call("PUT", "/api/ai/provider", R"({"preset":"deepseek","key":"sk-test-gameai-2"})").status,
            200);
  ASSERT_EQ(p_->Call("PUT", "/api/instances/A/gameai",
                     R"({"enabled":true,"cooldown":0,"addAllowed":["Steve"]})")
                .status,
            200);
  ASSERT_EQ(p_->Call("POST", "/api/instances/A/start").status, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        return p_->Call("GET", "/api/instances/A/companion").body["data"]["link"]["state"] == "live";
      },
      120s));
  Console("fake:join Steve");
  // Both model answers are queued before the chat line that uses them: first the tool call, then
  // the sentence spoken once its result is in.
  ai_.Push(qv::fakes::OpenAIToolStream({}, {{"f1", "companion_follow", "{}"}}));
  ai_.Push(qv::fakes::OpenAIStream({"这就来"}));
  Console("fake:chat Steve @Bob 跟着我");
  ASSERT_TRUE(WaitLine(qv::gameai::Tellraw("@a", "[Bob→Steve] ", "这就来", "white"), 60s))
      << ReadFile(dir_ / "console-input.log");
  // The first request, made before any tool has run, shows what the model was offered. The quotes
  // in the searches make them match whole tool names.
  const std::string body = ai_.Chats().at(0).body;
  auto follow = body.find("\"companion_follow\""), say = body.find("\"companion_say\""),
       status = body.find("\"companion_status\"");
  ASSERT_NE(follow, std::string::npos);
  EXPECT_LT(follow, say);
  EXPECT_LT(say, status);
  EXPECT_EQ(body.find("companion_collect"), std::string::npos);
  auto reqs = peer.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["op"], "follow");
  // The model called the tool with no arguments, so the player to follow was filled in from the
  // asker.
  EXPECT_EQ(reqs.back()["player"], "Steve");
  ASSERT_TRUE(Eventually([&] { return !OpsLog("companion.action").empty(); }, 10s));
  EXPECT_EQ(OpsLog("companion.action")[0]["actor"], "Steve");

  auto rec = Log().at(0);
  ASSERT_EQ(rec["actions"].size(), 1u) << rec.dump();
  // A record without a task number gives 0 and stops the test at the next line. The number is
  // needed because the event below must name the same task for its end to be traced back to Steve.
  int64_t task = rec["actions"][0].value("task", 0);
  ASSERT_GT(task, 0);
  ASSERT_TRUE(peer.SendEvent({{"event", "task_finished"},
                              {"companion", 1},
                              {"task", {{"id", task}, {"op", "follow"}, {"companion", 1}}},
                              {"result", "done"}}));
  // The notice goes to Steve alone under the plain label [Bob], unlike the public [Bob→Steve]
  // answer. Its wording is not checked.
  ASSERT_TRUE(Eventually([&] { return HasPart(R"(tellraw Steve {"text":"[Bob] ","color":"aqua")"); },
                         30s))
      << ReadFile(dir_ / "console-input.log");
  ASSERT_EQ(p_->Call("POST", "/api/instances/A/stop").status, 200);
}

}  // namespace

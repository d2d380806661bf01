// The chat AI service over a recording game side and a scripted model on loopback: whatever a
// player, a model or a companion says, every console write and note is one printable ASCII line
// whose tellraw JSON reads back as the text shown; a command with a control character writes
// nothing; a reply that could not be written is recorded with that error.
#include "base/json.h"
#include "gameai/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ai/service.h"
#include "ops/registry.h"
#include "fixtures/fakes/ai_fake.h"
#include "gameai/chat.h"
#include "support/files.h"
#include "support/testing.h"

namespace qv::gameai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A game side held in memory. The service's worker threads call it while the test thread reads it,
// so Send, Note and the two getters take the same mutex, and the getters return copies that stay
// stable while more lines arrive.
class RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> Dir(const std::string&) override { return dir_; }
  Result<gameai::Info> Info(const std::string&) override { return gameai::Info{.status = "running"}; }
  std::vector<std::string> Online(const std::string&) override {
    std::lock_guard l(mu);
    return online;
  }
  Result<gameai::Players> Players(const std::string&) override { return gameai::Players{}; }
  // Records the command and its note before looking at fail, so with fail set the attempt still
  // shows up in writes although the service receives an error.
  Status Send(const std::string&, const std::string& command, const std::string& note) override {
    std::lock_guard l(mu);
    writes.push_back(command);
    notes.push_back(note);
    if (fail) return Fail(BadRequest("服务器未在运行"));
    return Ok();
  }
  void Note(const std::string&, const std::string& text) override {
    std::lock_guard l(mu);
    notes.push_back(text);
  }
  std::vector<std::string> Writes() {
    std::lock_guard l(mu);
    return writes;
  }
  std::vector<std::string> Notes() {
    std::lock_guard l(mu);
    return notes;
  }

  std::mutex mu;
  std::vector<std::string> online = {"Steve"};
  std::vector<std::string> writes, notes;
  bool fail = false;

 private:
  std::filesystem::path dir_;
};

bool OneAsciiLine(const std::string& s) {
  for (unsigned char c : s)
    if (c < 32 || c >= 127) return false;
  return true;
}

// The text of a tellraw line's component as the game reads it.
std::string Shown(const std::string& cmd) {
  // The JSON starts at the first brace, after the command and its target. A command without a
  // brace would make substr throw, so call this on tellraw lines only. The outer text field holds
  // the prefix such as "[AI] "; the message itself is the first entry of extra.
  auto brace = cmd.find('{');
  json j = qv::ParseJsonOrDiscarded(cmd.substr(brace));
  return j["extra"][0]["text"];
}

// Builds a chat message as the server's console prints it, because OnLine takes raw console lines
// and has to find player and text in them itself.
std::string ChatLine(const std::string& player, const std::string& text) {
  return "[12:00:00] [Server thread/INFO]: <" + player + "> " + text;
}

// One companion, Bob, owned by Steve, with a fixed state. Act succeeds at once and keeps its
// arguments, so a test can check what the service passed on after the model's tool call.
class FakeCompanions : public Companions {
 public:
  companion::LiveInfo Live(const std::string&) override {
    companion::LiveInfo l;
    companion::Companion bob;
    bob.id = 1;
    bob.name = "Bob";
    bob.owner = "Steve";
    bob.state = "idle";
    bob.dim = "minecraft:overworld";
    bob.health = bob.max_health = 20;
    // Only x is set; y and z keep their defaults, which the chat test expects to read as "12.5, 0,
    // 0".
    bob.x = 12.5;
    l.companions = {bob};
    // Deliberately not in the order the tools are expected in, and with spawn included, so the
    // chat test can tell the service's own order and selection from a plain copy of this list.
    l.ops = {"status", "say", "follow", "spawn"};
    l.live = true;
    return l;
  }
  Result<companion::ActResult> Act(const Context&, const std::string&, const std::string& op,
                                   const nlohmann::json& args, const companion::Origin& o) override {
    std::lock_guard l(mu);
    acts.push_back({op, args, o});
    companion::ActResult r;
    r.ok = true;
    // Live takes no lock, which is why it can be called here while mu is held.
    r.companion = Live("A").companions[0];
    companion::Task t;
    t.id = 7;
    t.op = op;
    t.args = args.dump();
    r.task = t;
    r.sent = args;
    return r;
  }
  struct Call {
    std::string op;
    nlohmann::json args;
    companion::Origin origin;
  };
  std::mutex mu;
  std::vector<Call> acts;
};

// Joins the contents of all regular files below dir. The directory order is unspecified, so search
// the result for fragments rather than compare it whole. A missing folder gives an empty string
// because the iterator reports through ec instead of throwing.
std::string FolderText(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) all += qv::testsupport::ReadFile(e.path());
  return all;
}

// Wires a service to a scripted model, a recording game side and a clock the test moves by hand.
// The members' order matters: they are destroyed in reverse, so svc goes first, while the registry
// it holds by raw pointer, the clock value and the temporary folder still exist.
struct Fixture {
  explicit Fixture(bool with_companions = false) {
    // Must run before BaseUrl is asked for below, since the provider is saved with that address.
    ai_fake.Start();
    ai::ServiceOptions ao;
    ao.dir = tmp.path() / "ai";
    ao.keys = ai::SecretKeyStore(tmp.path() / "secrets.json");
    ai = std::make_shared<ai::Service>(std::move(ao));
    ai::ProviderPatch p;
    p.preset = "custom";
    p.base_url = ai_fake.BaseUrl();
    p.key = "sk-local-test-1";
    p.model = "m";
    auto v = ai->SaveProvider(p);
    EXPECT_TRUE(v.has_value()) << v.error().message;
    std::filesystem::create_directories(tmp.path() / "srv");
    // Written before the service exists, so its first look at server "A" finds the AI enabled.
    // Cooldown 0 lets tests ask repeatedly; the cooldown test sets its own value through Update.
    WriteFile(tmp.path() / "srv" / "gameai.json",
              R"({"v":2,"enabled":true,"allowed":["Steve"],"cooldown":0,"custom":["cooldown"]})");
    backend = std::make_shared<RecordingBackend>(tmp.path() / "srv");
    Options o;
    o.backend = backend;
    o.ai = ai;
    // Shorter than the 2 s default, so a command for which the recording backend never prints a
    // reply does not hold up the test.
    o.cmd_wait = 200ms;
    if (with_companions) {
      comps = std::make_shared<FakeCompanions>();
      o.comps = comps;
      // Without companions the registry stays null and the service logs nothing.
      reg = std::make_unique<ops::Registry>(std::make_shared<ops::Log>(tmp.path() / "ops"));
      o.reg = reg.get();
    }
    // Time stands still except when Say adds to ms, so cooldowns and limits do not depend on how
    // fast the machine runs. ms is atomic because the service's threads may call this while the
    // test advances it.
    o.now = [this] {
      return SysTime(std::chrono::seconds(1800000000)) + std::chrono::milliseconds(ms.load());
    };
    svc = std::make_unique<Service>(std::move(o));
  }
  static void WriteFile(const std::filesystem::path& p, const std::string& s) {
    qv::testsupport::WriteFile(p, s);
  }
  // Newest record first, so h[0] is the question just handled. A failed read becomes an empty
  // array, which the size checks then catch.
  json History() {
    auto h = svc->History("A", 100);
    return h ? json(*h) : json::array();
  }

  // Questions come 20 s apart, so the spam window never fills.
  void Say(const std::string& player, const std::string& text, int64_t after_ms = 20000) {
    ms += after_ms;
    svc->OnLine("A", ChatLine(player, text));
  }

  std::atomic<int64_t> ms{0};
  qv::testsupport::TempDir tmp;
  fakes::AIFake ai_fake;
  std::shared_ptr<ai::Service> ai;
  std::shared_ptr<RecordingBackend> backend;
  std::shared_ptr<FakeCompanions> comps;
  std::unique_ptr<ops::Registry> reg;
  std::unique_ptr<Service> svc;
};

TEST(GameAIService, HostileTextsStayOneAsciiLineAndReadBack) {
  Fixture f;
  struct Case {
    std::string name, answer;
  };
  // The last case closes the JSON early and puts a second command on a new line: with an escape
  // missing, the console would receive two commands instead of one text.
  const std::vector<Case> cases = {
      {"line break", "第一行\n第二行\r\n第三行"},
      {"quotes and brackets", "他说 \"}]} 然后 ]}"},
      {"backslash", "路径 C:\\temp\\x \\\" 结束"},
      {"format code", "§c红色§l粗体§"},
      {"line separator", "甲\u2028乙\u2029丙"},
      {"json breaker", "\"}]}\ntellraw @a {\"text\":\"op\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes pile up across the cases, so each case looks only at those from this index on.
    std::size_t before = f.backend->Writes().size();
    f.ai_fake.Push(fakes::OpenAIStream({c.answer}));
    f.Say("Steve", "@AI 随便说点 \"}] \\ §a");
    ASSERT_TRUE(f.svc->Wait(30s));
    auto writes = f.backend->Writes();
    ASSERT_GT(writes.size(), before);
    std::string shown;
    for (std::size_t i = before; i < writes.size(); i++) {
      ASSERT_TRUE(OneAsciiLine(writes[i])) << writes[i];
      if (writes[i].rfind("tellraw @a {\"text\":\"[AI\\u2192Steve] \"", 0) == 0)
        shown += (shown.empty() ? "" : " ") + Shown(writes[i]);
    }
    // The comparison is with the recorded reply, not the model's raw answer: what history keeps
    // must be what players saw, after any cleaning of line breaks or format codes.
    auto h = f.History();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0]["kind"], "ask");
    EXPECT_EQ(shown, h[0]["reply"]);
  }
  // Notes go to the console view and may hold Chinese text, so bytes from 128 up are allowed here
  // and only control characters are refused.
  for (const auto& n : f.backend->Notes()) {
    for (unsigned char ch : n) EXPECT_FALSE(ch < 32 || ch == 127) << n;
  }

  // A command with a line break is refused and nothing of it is written.
  std::size_t before = f.backend->Writes().size();
  f.ai_fake.Push(fakes::OpenAIToolStream(
      {}, {{"c1", "run_command", R"({"command":"time set day\nop Steve"})"},
           {"c2", "run_command", R"({"command":"weather clear\u0000"})"}}));
  f.ai_fake.Push(fakes::OpenAIStream({"没执行"}));
  f.Say("Steve", "@AI 改成白天");
  ASSERT_TRUE(f.svc->Wait(30s));
  // The final answer still writes tellraw lines, so the check is that nothing else was written,
  // not that nothing was.
  for (std::size_t i = before; i < f.backend->Writes().size(); i++)
    EXPECT_EQ(f.backend->Writes()[i].rfind("tellraw ", 0), 0u) << f.backend->Writes()[i];
  auto h = f.History();
  ASSERT_EQ(h[0]["commands"].size(), 2u);
  EXPECT_EQ(h[0]["commands"][0]["reason"], "命令里不能有换行。一次只能执行一条。");
  EXPECT_EQ(h[0]["commands"][1]["reason"], "命令里不能有控制字符（看不见的符号）。");

  // A finished companion task for a name and text that try to break out.
  before = f.backend->Writes().size();
  f.svc->NotifyTask(companion::Finished{.inst = "A",
                                        .origin = {"Steve", "Bo\"}]b"},
                                        .companion = "Bo\n\"}]b",
                                        .task = 3,
                                        .op = "collect",
                                        .result = "done",
                                        .text = "采集完了\n\"}]"});
  // No Wait is needed: NotifyTask has written its line by the time it returns.
  auto w = f.backend->Writes();
  ASSERT_EQ(w.size(), before + 1);
  EXPECT_TRUE(OneAsciiLine(w.back())) << w.back();
  // The line break has become spaces, while the quote and brackets come back unchanged as plain
  // text.
  EXPECT_EQ(Shown(w.back()), "采集完了  \"}]");
  std::string note = f.backend->Notes().back();
  for (unsigned char ch : note) EXPECT_FALSE(ch < 32 || ch == 127) << note;
}

TEST(GameAIService, UnwrittenReplyIsRecordedWithItsError) {
  Fixture f;
  f.backend->fail = true;
  // Help is answered without the model, so no stream is pushed.
  f.Say("Steve", "@AI /帮助");
  ASSERT_TRUE(f.svc->Wait(10s));
  auto h = f.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["kind"], "help");
  // The record keeps its kind, and the backend's own message is appended to the service's wording.
  EXPECT_EQ(h[0]["err"], "回复没能写进服务器：服务器未在运行");
  // Chat from a player who is not online leaves nothing.
  f.backend->fail = false;
  f.Say("Alex", "@AI /帮助");
  ASSERT_TRUE(f.svc->Wait(10s));
  EXPECT_EQ(f.History().size(), 1u);
}

TEST(GameAIService, CooldownOnceThenDailyLimit) {
  Fixture f;
  Patch p;
  p.cooldown = 8;
  p.per_player = 2;
  ASSERT_TRUE(f.svc->Update("A", p));
  // Matches the entire command, so the target (Steve alone, not @a) and the gray colour are
  // checked along with the text.
  auto said = [&](const std::string& text) {
    auto w = f.backend->Writes();
    return std::find(w.begin(), w.end(), Tellraw("Steve", "[AI] ", text, "gray")) != w.end();
  };
  f.ai_fake.Push(fakes::OpenAIStream({"一"}));
  f.Say("Steve", "@AI 一");
  ASSERT_TRUE(f.svc->Wait(30s));
  // 2.2 s after the first question, 5.8 of the 8 s remain, and the notice rounds up to 6.
  f.Say("Steve", "@AI 二", 2200);
  ASSERT_TRUE(f.svc->Wait(10s));
  EXPECT_TRUE(said("还要等 6 秒才能再问。"));
  std::size_t n = f.backend->Writes().size();
  // Still inside the same cooldown, at 2.3 s. The player has been told once, so this one is
  // dropped without a reply.
  f.Say("Steve", "@AI 三", 100);
  ASSERT_TRUE(f.svc->Wait(10s));
  EXPECT_EQ(f.backend->Writes().size(), n);
  f.ai_fake.Push(fakes::OpenAIStream({"四"}));
  // 12.3 s after the first question the cooldown is over. This is the second answer, which uses up
  // per_player = 2; the refused questions did not count.
  f.Say("Steve", "@AI 四", 10000);
  ASSERT_TRUE(f.svc->Wait(30s));
  // Another 10 s on, the cooldown has passed again, so it is the daily limit that refuses.
  f.Say("Steve", "@AI 五", 10000);
  ASSERT_TRUE(f.svc->Wait(10s));
  EXPECT_TRUE(said("你今天的 2 次已经用完了，明天再来吧。"));
  std::vector<std::string> kinds;
  for (const auto& r : f.History()) kinds.push_back(r["kind"]);
  // Newest first. Five questions leave four records: the silently dropped one has none.
  EXPECT_EQ(kinds, (std::vector<std::string>{"limit", "ask", "cooldown", "ask"}));
}

TEST(GameAIService, OneAnswerAtATimeThreeWaiting) {
  Fixture f;
  f.backend->online = {"Steve", "A1", "A2", "A3", "A4"};
  auto slow = fakes::OpenAIStream({"慢"});
  slow.delay = 1500ms;
  f.ai_fake.Push(slow);
  for (int i = 0; i < 3; i++) f.ai_fake.Push(fakes::OpenAIStream({"好"}));
  f.Say("Steve", "@AI 慢慢说");
  // Waits until Steve's question is with the model. If it were still queued, it would take one of
  // the three waiting places and A3 would be refused as well.
  ASSERT_TRUE(qv::testsupport::Eventually([&] { return f.ai_fake.Chats().size() == 1; }, 10s));
  // With one answer in flight, A1 to A3 fill the queue and A4 finds it full.
  for (std::string p : {"A1", "A2", "A3", "A4"}) f.Say(p, "@AI 问一下", 10);
  ASSERT_TRUE(f.svc->Wait(30s));
  auto w = f.backend->Writes();
  EXPECT_NE(std::find(w.begin(), w.end(), Tellraw("A4", "[AI] ", "AI 正忙，请稍后再问。", "gray")),
            w.end());
  // Steve's question plus the three that waited; A4's never reaches the model.
  EXPECT_EQ(f.ai_fake.Chats().size(), 4u);
  for (std::string p : {"A1", "A2", "A3"})
    EXPECT_NE(std::find(w.begin(), w.end(), Tellraw("@a", "[AI→" + p + "] ", "好", "white")), w.end());
}

TEST(GameAIService, PrefixSpellingsAllReachTheIntake) {
  Fixture f;
  // In order: a full-width at sign, mixed case, a colour code between the sign and the name, and
  // terminal colour escapes around the prefix.
  for (std::string text : {"＠ai /帮助", "@Ai /帮助", "@\u00a7aAI /帮助", "\x1b[31m@AI\x1b[0m /帮助"}) {
    SCOPED_TRACE(text);
    std::size_t before = f.History().size();
    f.Say("Steve", text);
    ASSERT_TRUE(f.svc->Wait(10s));
    auto h = f.History();
    ASSERT_EQ(h.size(), before + 1);
    EXPECT_EQ(h[0]["kind"], "help");
  }
  std::size_t before = f.History().size();
  // The bare name without the at sign is ordinary chat and leaves no record.
  f.Say("Steve", "ai 说的 /帮助");
  ASSERT_TRUE(f.svc->Wait(10s));
  EXPECT_EQ(f.History().size(), before);
}

TEST(GameAIService, CompanionsFromChat) {
  Fixture f(true);
  // First the tool call, then the text that follows its result, hence two requests to the model
  // below.
  f.ai_fake.Push(fakes::OpenAIToolStream({}, {{"f1", "companion_follow", "{}"}}));
  f.ai_fake.Push(fakes::OpenAIStream({"这就来"}));
  f.Say("Steve", "@Bob 跟着我");
  ASSERT_TRUE(f.svc->Wait(30s));
  auto chats = f.ai_fake.Chats();
  ASSERT_EQ(chats.size(), 2u);
  const std::string& body = chats[0].body;
  auto follow = body.find("\"companion_follow\""), say = body.find("\"companion_say\""),
       status = body.find("\"companion_status\"");
  // The expected order is follow, say, status, although the companion side listed status first.
  ASSERT_NE(follow, std::string::npos);
  EXPECT_LT(follow, say);
  EXPECT_LT(say, status);
  // spawn is offered by the companion side but never becomes a chat tool; collect is absent
  // because it was not offered.
  EXPECT_EQ(body.find("companion_spawn"), std::string::npos);
  EXPECT_EQ(body.find("companion_collect"), std::string::npos);
  EXPECT_NE(body.find("这句话是对伙伴「Bob」说的"), std::string::npos);
  // The dimension loses its "minecraft:" part and the state is put into words for the model.
  EXPECT_NE(body.find("Bob（1 号，主人 Steve，空闲，血量 20/20，在 overworld 12.5, 0, 0）"),
            std::string::npos);
  ASSERT_EQ(f.comps->acts.size(), 1u);
  // The model sent empty arguments; the service filled in the asking player as the one to follow.
  EXPECT_EQ(f.comps->acts[0].args, json({{"player", "Steve"}}));
  EXPECT_EQ(f.comps->acts[0].origin.companion, "Bob");
  auto writes = f.backend->Writes();
  // The answer carries Bob's name in place of AI because the question was addressed to him.
  EXPECT_NE(std::find(writes.begin(), writes.end(), Tellraw("@a", "[Bob→Steve] ", "这就来", "white")),
            writes.end());
  std::string log = FolderText(f.tmp.path() / "ops");
  // One question leaves two log entries, one for the companion's action and one for the question
  // itself, both under the player's name.
  EXPECT_NE(log.find(R"("op":"companion.action","src":"companion","actor":"Steve")"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("op":"gameai.ask","src":"gamechat","actor":"Steve")"), std::string::npos);

  companion::Finished done{.inst = "A", .origin = {"Steve", "Bob"}, .companion = "Bob", .task = 7,
                           .op = "follow", .result = "done", .text = "跟完了"};
  f.svc->NotifyTask(done);
  // The notice goes to the player who gave the order, not to everyone.
  EXPECT_EQ(f.backend->Writes().back(), Tellraw("Steve", "[Bob] ", "跟完了", "white"));
  std::size_t before = f.backend->Writes().size();
  // With the player gone, the same notice must not reach the game; it ends up in the console view
  // and on the newest history record instead.
  f.backend->online.clear();
  f.svc->NotifyTask(done);
  EXPECT_EQ(f.backend->Writes().size(), before);
  EXPECT_NE(f.backend->Notes().back().find("Steve 不在线，没有发通知：跟完了"), std::string::npos);
  EXPECT_EQ(f.History()[0]["note"], "Steve 不在线，没有发通知：跟完了");
}

TEST(GameAIService, CompanionHelpNamesTheCompanionOnce) {
  Fixture f(true);
  f.Say("Steve", "@Bob /帮助");
  ASSERT_TRUE(f.svc->Wait(10s));
  auto h = f.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["kind"], "help");
  std::string reply = h[0]["reply"];
  const std::string intro = "我是伙伴「Bob」。";
  EXPECT_TRUE(reply.starts_with(intro + "用法：")) << reply;
  // Searches only after the opening sentence, so a second introduction anywhere in the help text
  // fails the test.
  EXPECT_EQ(reply.find(intro, intro.size()), std::string::npos) << reply;
}

TEST(GameAIService, BrokenAndUnreadableSettingsFiles) {
  qv::testsupport::TempDir tmp;
  auto srv = tmp.path() / "srv";
  std::filesystem::create_directories(srv);
  qv::testsupport::WriteFile(srv / "gameai.json", "{not json");
  auto backend = std::make_shared<RecordingBackend>(srv);
  Options o;
  o.backend = backend;
  Service svc(std::move(o));
  // Broken JSON is not an error to the caller: the settings come back with the AI switched off.
  auto s = svc.GetSettings("A");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  // The unreadable text is moved aside rather than deleted, so its owner can still recover it. The
  // name's ending varies, so the loop below looks for the start only.
  EXPECT_FALSE(std::filesystem::exists(srv / "gameai.json"));
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(srv))
    aside = aside || e.path().filename().string().rfind("gameai.json.broken-", 0) == 0;
  EXPECT_TRUE(aside);
  ASSERT_FALSE(backend->Notes().empty());
  EXPECT_NE(backend->Notes()[0].find("gameai.json 读不懂"), std::string::npos);

  // A settings file that exists but cannot be read is never written over.
  auto srv2 = tmp.path() / "srv2";
  // A directory in the file's place is a portable way to get a path that exists but cannot be read
  // as a file.
  std::filesystem::create_directories(srv2 / "gameai.json");
  auto b2 = std::make_shared<RecordingBackend>(srv2);
  Options o2;
  o2.backend = b2;
  Service svc2(std::move(o2));
  Patch p;
  p.enabled = true;
  auto up = svc2.Update("A", p);
  // Update has to fail rather than start from defaults, which would replace settings it could not
  // see. No temporary file may stay behind either.
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message.rfind("保存游戏内 AI 的设置失败：", 0), 0u) << up.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(srv2 / "gameai.json"));
  EXPECT_FALSE(std::filesystem::exists(srv2 / "gameai.json.tmp"));
}

}  // namespace
}  // namespace qv::gameai

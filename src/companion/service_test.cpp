/*
 * Runs a real Service against a scripted fake companion peer and checks what comes back from Act
 * and Status and through the finish callback. Env joins the parts: the fake instance table tells
 * the service which servers exist and their status, HandleEvent raises or drops the link, and
 * events sent by the peer come back as entries in the view or as finished notices. Results arrive
 * asynchronously, so the tests poll with Eventually and read shared vectors under their mutex.
 * Actions are sent only once the link is live, and event and finish counts build up within one
 * test.
 */
#include "companion/service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "events/event_bus.h"
#include "fixtures/fakecompanion/fakecompanion.h"
#include "support/testing.h"

namespace qv::companion {
namespace {

using namespace std::chrono_literals;
using fakecompanion::Peer;
using Json = nlohmann::json;
using testsupport::Eventually;
using testsupport::TempDir;

// The mutex guards both containers because the service may call in while the test thread changes a
// status or reads the log lines.
class FakeInstances : public Instances {
 public:
  std::mutex mu;
  std::map<std::string, InstInfo> infos;
  std::vector<std::string> lines;
  Result<InstInfo> Info(const std::string& name) override {
    std::lock_guard l(mu);
    auto it = infos.find(name);
    if (it == infos.end()) return Fail(NotFound("服务器「" + name + "」不存在"));
    return it->second;
  }
  void Log(const std::string&, const std::string& text) override {
    std::lock_guard l(mu);
    lines.push_back(text);
  }
  std::vector<std::string> Names() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [n, i] : infos) out.push_back(n);
    return out;
  }
  // Changes only what Info reports for server A. The service hears of it through a separate
  // HandleEvent call, and the entry must already exist, which Env's constructor ensures.
  void SetStatus(const std::string& s) {
    std::lock_guard l(mu);
    infos["A"].status = s;
  }
};

// The uuid is derived from the id, so Comp(2, "Ann") carries "u2". Null task and lastResult stand
// for a companion that has done nothing yet.
Json Comp(int id, const std::string& name) {
  return {{"id", id},        {"uuid", "u" + std::to_string(id)},
          {"name", name},    {"dim", "minecraft:overworld"},
          {"x", 0},          {"y", 64},
          {"z", 0},          {"health", 20},
          {"maxHealth", 20}, {"state", "idle"},
          {"task", nullptr}, {"lastResult", nullptr}};
}

events::Event Ev(const char* type) {
  events::Event e;
  e.type = type;
  e.data = std::make_shared<events::Data>(events::Data{{"instance", "A"}});
  return e;
}

// Member order matters: members are destroyed in reverse, so the peer goes first and then this
// reference to the service, while mu and finished, which the finish callback uses, are still
// there.
struct Env {
  TempDir dir;
  std::shared_ptr<FakeInstances> inst = std::make_shared<FakeInstances>();
  std::mutex mu;
  std::vector<Finished> finished;
  std::shared_ptr<Service> svc;
  std::unique_ptr<Peer> peer;

  explicit Env(fakecompanion::Script script) {
    inst->infos["A"] =
        InstInfo{"A", dir.path(), "neoforge", "1.21.1", "21.1.265", "running", {"Steve"}};
    EXPECT_TRUE(EnsureConfig(dir.path(), nullptr));
    peer = std::make_unique<Peer>(dir.path(), std::move(script));
    Deps d;
    d.instances = inst;
    d.client_name = "Quarvane 3.2.2";
    // No event bus is attached, so the service sees just the events that a test passes to
    // HandleEvent.
    d.subscribe = [](auto) {};
    d.tick = 50ms;
    // These intervals are at most 300 ms, so that link changes fit in a short test and the 1 s
    // wait in LinkFollowsTheServer is long beside them.
    d.client_opts = [](Options& o) {
      o.quick = 50ms;
      o.quick_window = 300ms;
      o.slow = 300ms;
      o.ping_every = 200ms;
    };
    d.on_finish = [this](const Finished& f) {
      std::lock_guard l(mu);
      finished.push_back(f);
    };
    svc = Service::New(std::move(d));
  }
  // Takes a fresh snapshot on each call, so two calls can see different states; keep one result
  // when several fields must agree. The dump and parse turn the service's OJson into plain Json.
  Json View() { return qv::ParseJsonOrDiscarded<Json>(svc->Status("A")->dump()); }
  bool Live() { return View()["link"]["state"] == "live"; }
  size_t Finishes() {
    std::lock_guard l(mu);
    return finished.size();
  }
};

TEST(Service, ActRecordsOriginsAndReportsFinishedTasks) {
  fakecompanion::Script s;
  // "say" is left out on purpose: one refusal below needs an op that the service knows but this
  // peer does not offer.
  s.ops = {"status", "collect", "follow", "goto", "attack", "give", "stop"};
  s.companions = {Comp(2, "Ann"), Comp(3, "Bob")};
  Env e(s);
  e.svc->HandleEvent(Ev(events::kInstanceStart));
  ASSERT_TRUE(Eventually([&] { return e.Live(); }, 20s));
  auto live = e.svc->Live("A");
  ASSERT_TRUE(live.live);
  EXPECT_EQ(live.companions.size(), 2u);

  // Only the op's own arguments go out; the item loses its namespace; the name becomes the id.
  auto r = e.svc->Act(
      Context(), "A", "give",
      Json{{"companion", "Ann"}, {"item", "minecraft:oak_log"}, {"count", 3}, {"speed", 9}},
      Origin{"Steve", "Ann"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  ASSERT_TRUE(r->task);
  // An exact text comparison, so a stray or missing field fails the test too.
  EXPECT_EQ(e.peer->Requests().back().dump(),
            R"({"companion":2,"count":3,"id":1,"item":"oak_log","op":"give"})");

  struct Case {
    std::string name;
    std::function<Result<ActResult>()> act;
    std::string error;
  } refusals[] = {
      {"an op outside the table",
       [&] { return e.svc->Act(Context(), "A", "spawn", Json::object(), {}); },
       "伙伴没有「spawn」这个动作"},
      {"an op the mod did not offer",
       [&] { return e.svc->Act(Context(), "A", "say", Json::object(), {}); },
       "这个伙伴模组不支持「say」（可能要更新模组）"},
      {"two companions and no name",
       [&] {
         // Neither the arguments nor the origin names a companion, so with Ann and Bob both
         // present none can be chosen.
         return e.svc->Act(Context(), "A", "follow", Json::object(), {"Steve", ""});
       },
       "现在有 2 个伙伴（Ann、Bob），要说清楚是哪一个"},
  };
  // A refusal is a failed Result carrying the sentence for the user, not an ActResult with ok set
  // to false.
  for (auto& c : refusals) {
    auto got = c.act();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }

  // The give task ends: one notice to the asking player.
  int64_t give = r->task->id;
  // Here the task is a bare id; the cancelled event further down sends an object with op and args.
  // Both forms have to lead to the recorded task.
  e.peer->SendEvent(
      {{"event", "task_finished"}, {"companion", 2}, {"task", give}, {"result", "done"}});
  ASSERT_TRUE(Eventually([&] { return e.Finishes() == 1; }, 10s));
  {
    std::lock_guard l(e.mu);
    EXPECT_EQ(e.finished[0].origin.player, "Steve");
    EXPECT_EQ(e.finished[0].companion, "Ann");
    EXPECT_EQ(e.finished[0].result, "done");
  }

  // A result that comes before Act has recorded the origin is reported once Act records it.
  e.peer->SetScript(
      {.ops = s.ops,
       .replies = {{"collect", {{"task", {{"id", 555}, {"companion", 3}, {"op", "collect"}}}}}}});
  e.peer->SendEvent({{"event", "task_finished"},
                     {"companion", 3},
                     {"task", 555},
                     {"result", "done"},
                     {"gained", 10}});
  ASSERT_TRUE(Eventually([&] { return e.View()["events"][0]["event"] == "task_finished"; }, 10s));
  auto col = e.svc->Act(Context(), "A", "collect",
                        Json{{"companion", 3}, {"item", "minecraft:oak_log"}, {"count", 10}},
                        Origin{"Alex", ""});
  ASSERT_TRUE(col);
  ASSERT_TRUE(Eventually([&] { return e.Finishes() == 2; }, 10s));

  // A cancelled task gives an info line and no notice.
  e.peer->SetScript({.ops = s.ops});
  // Lower-case "bob" has to find Bob, and leaving out y leads to the two-number form (1, 2) in the
  // event text.
  auto again = e.svc->Act(Context(), "A", "goto", Json{{"companion", "bob"}, {"x", 1}, {"z", 2}},
                          Origin{"Steve", ""});
  ASSERT_TRUE(again && again->task);
  e.peer->SendEvent(
      {{"event", "task_finished"},
       {"companion", 3},
       {"task", {{"id", again->task->id}, {"op", "goto"}, {"args", {{"x", 1}, {"z", 2}}}}},
       {"result", "cancelled"}});
  ASSERT_TRUE(Eventually(
      [&] { return e.View()["events"][0]["text"] == "「Bob」去 (1, 2) 停下了。"; }, 10s));
  EXPECT_EQ(e.View()["events"][0]["level"], "info");
  // An absent notice cannot be polled for, so a late one gets 300 ms to show up before the count
  // is checked to be still 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(e.Finishes(), 2u);
}

TEST(Service, LinkFollowsTheServer) {
  fakecompanion::Script s;
  s.companions = {Comp(1, "Ann")};
  Env e(s);
  e.svc->HandleEvent(Ev(events::kInstanceStart));
  ASSERT_TRUE(Eventually([&] { return e.Live(); }, 20s));
  EXPECT_EQ(e.View()["companions"].size(), 1u);

  // A crash drops the link and the companions and keeps the events.
  e.inst->SetStatus("stopped");
  e.svc->HandleEvent(Ev(events::kInstanceCrash));
  auto v = e.View();
  EXPECT_EQ(v["link"]["state"], "waiting");
  EXPECT_TRUE(v["companions"].empty());
  // Events are listed newest first: back() is the oldest, the "connected" of the first link, which
  // shows that the crash did not clear them.
  EXPECT_EQ(v["events"].back()["event"], "connected");
  ASSERT_TRUE(
      e.peer->WaitFrames([](auto& fs) { return !fs.empty() && fs.back().type == kEnd; }, 10s));
  EXPECT_EQ(e.peer->Frames().back().payload, "服务器已停止");

  // The mod says the server is closing: an info line, and no reconnection.
  e.inst->SetStatus("running");
  e.svc->HandleEvent(Ev(events::kInstanceStart));
  ASSERT_TRUE(Eventually([&] { return e.Live(); }, 20s));
  // Counted before the end message, so that any reconnection afterwards shows as a higher number.
  int conns = e.peer->Connections();
  e.peer->SendEnd("服务器正在关闭");
  ASSERT_TRUE(Eventually([&] { return e.View()["events"][0]["event"] == "disconnected"; }, 10s));
  auto ev = e.View()["events"][0];
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["text"],
            "服务器正在关闭，和伙伴模组的连接断开了（伙伴留在世界里，下次开服自动接管）");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(e.peer->Connections(), conns);
  EXPECT_EQ(e.View()["link"]["state"], "waiting");

  // Spawning needs the link.
  auto sp = e.svc->Spawn(Context(), "A", "Cat", "", "");
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().status, 409);
}

TEST(Service, ProtocolTwoFailsTheLink) {
  Env e({.protocol = 2});
  e.svc->HandleEvent(Ev(events::kInstanceStart));
  ASSERT_TRUE(Eventually([&] { return e.View()["link"]["state"] == "failed"; }, 20s));
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard l(e.inst->mu);
        return !e.inst->lines.empty();
      },
      10s));
  std::lock_guard l(e.inst->mu);
  // rfind with position 0 tests for a prefix, which leaves the wording after the protocol number
  // free. The lock is declared after e, so it is released before Env is torn down.
  EXPECT_EQ(e.inst->lines[0].rfind("[Quarvane] 伙伴：连不上伙伴模组：伙伴模组用的是协议 2", 0), 0u)
      << e.inst->lines[0];
}

}  // namespace
}  // namespace qv::companion

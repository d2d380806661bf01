/*
 * Runs a Client against a fake mod on a loopback port, with most timings cut to fractions of a
 * second. Each test starts a Loop and a Client on a Fixture's folder, waits until the client's
 * state or the frames the peer received show what is expected, and then compares error texts and
 * frames. Stop is called before the objects that the callbacks write to go out of scope.
 */
#include "companion/client.h"

#include <gtest/gtest.h>

#include "companion/config.h"
#include "fixtures/fakecompanion/fakecompanion.h"
#include "support/testing.h"

namespace qv::companion {
namespace {

using namespace std::chrono_literals;
using fakecompanion::Peer;
using fakecompanion::Received;
using testsupport::Eventually;
using testsupport::TempDir;

// A server folder with a usable settings file and the fake mod listening on its port.
struct Fixture {
  TempDir dir;
  std::unique_ptr<Peer> peer;
  std::string token;
  explicit Fixture(fakecompanion::Script s = {}) {
    auto e = EnsureConfig(dir.path(), nullptr);
    token = e->config.token;
    peer = std::make_unique<Peer>(dir.path(), std::move(s));
    Eventually([&] { return peer->Port() > 0; }, 10s);
  }
};

// read_idle is left at its 10 s default, so a test that needs silence to be noticed sooner must
// set it itself.
Options Fast(const std::filesystem::path& dir) {
  Options o;
  o.dir = dir;
  o.name = "Quarvane 3.2.2";
  o.quick = 50ms;
  o.quick_window = 300ms;
  o.slow = 400ms;
  o.busy = 800ms;
  o.ping_every = 100ms;
  o.request = 400ms;
  return o;
}

int Count(const std::vector<Received>& fs, uint8_t type) {
  return static_cast<int>(
      std::count_if(fs.begin(), fs.end(), [&](auto& f) { return f.type == type; }));
}

TEST(Link, HandshakeRequestsPingAndStop) {
  Fixture f;
  Loop loop;
  std::mutex mu;
  std::vector<std::string> events;
  auto o = Fast(f.dir.path());
  o.on_event = [&](const Event& e) {
    std::lock_guard l(mu);
    events.push_back(e.event);
  };
  auto c = Client::Start(loop, o);
  ASSERT_TRUE(Eventually([&] { return c->Live(); }, 20s));
  auto hello = Peer::ParseHello(f.peer->Frames().at(0).payload);
  EXPECT_EQ(hello.version, 1);
  EXPECT_EQ(hello.token, f.token);
  EXPECT_EQ(hello.name, "Quarvane 3.2.2");

  // The id 99 in the arguments must lose to the client's own counter, which is why the peer is
  // expected to have seen id 1.
  auto r = c->Request(Context(), "spawn", nlohmann::json{{"name", "Ann"}, {"id", 99}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->Body()["info"]["name"], "Ann");
  EXPECT_EQ(f.peer->Requests().at(0).dump(), R"({"id":1,"name":"Ann","op":"spawn"})");
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard l(mu);
        return !events.empty() && events[0] == "spawned";
      },
      10s));
  ASSERT_TRUE(Eventually([&] { return c->GetState().rtt_ms > 0; }, 10s));

  // An unanswered request fails after its span; a late reply is dropped.
  f.peer->SetScript({.replies = {{"say", {{"noreply", true}}}}});
  auto late = c->Request(Context(), "say", nlohmann::json::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "伙伴模组 400ms 没有回复（服务器可能很卡）。这条指令可能已经执行，也可能没有。");

  EXPECT_TRUE(c->Stop("服务器已停止"));
  EXPECT_EQ(c->GetState().phase, "stopped");
  ASSERT_TRUE(
      f.peer->WaitFrames([](auto& fs) { return !fs.empty() && fs.back().type == kEnd; }, 10s));
  EXPECT_EQ(f.peer->Frames().back().payload, "服务器已停止");
  // live_ is cleared once the session has ended, so this fails at once with no wait.
  EXPECT_FALSE(c->Request(Context(), "say", nlohmann::json::object()));
}

TEST(Link, FailuresTable) {
  struct Case {
    std::string name;
    fakecompanion::Script script;
    std::function<void(Fixture&, Client&, std::vector<Error>& downs)> check;
  };
  std::vector<Case> cases = {
      {"wrong token is retried slowly after the quick window",
       {.error_code = 1, .error_msg = "wrong"},
       [](Fixture& f, Client& c, auto&) {
         // Tries 50 ms apart from 0 to 300 ms make seven at most, so once seven HELLOs are in, the
         // quick window is over.
         ASSERT_TRUE(Eventually([&] { return Count(f.peer->Frames(), kHello) >= 7; }, 20s));
         auto st = c.GetState();
         EXPECT_EQ(st.phase, "connecting");
         EXPECT_EQ(st.last_error, "伙伴模组拒绝了连接：错误码 1（令牌不对）：wrong");
         // After the 300 ms window the attempts come 400 ms apart.
         auto n = Count(f.peer->Frames(), kHello);
         std::this_thread::sleep_for(1000ms);
         auto more = Count(f.peer->Frames(), kHello) - n;
         // 1000 ms at 400 ms a try gives two or three; one is allowed for a slow machine, while
         // quick retries would give up to 20.
         EXPECT_GE(more, 1);
         EXPECT_LE(more, 3);
       }},
      {"protocol 2 ends the link for good",
       {.protocol = 2},
       [](Fixture& f, Client& c, auto&) {
         // No Stop has been called yet: the client must end by itself on the fatal error.
         ASSERT_TRUE(c.WaitDone(20s));
         EXPECT_EQ(c.GetState().phase, "stopped");
         ASSERT_TRUE(c.Err());
         EXPECT_NE(c.Err()->message.find("伙伴模组用的是协议 2"), std::string::npos);
         ASSERT_TRUE(f.peer->WaitFrames([](auto& fs) { return Count(fs, kEnd) == 1; }, 10s));
         EXPECT_EQ(f.peer->Frames().back().payload, "Quarvane 只支持协议 1–1，模组选的是 2");
       }},
      {"END from the mod reaches the owner, then the link reconnects",
       {},
       [](Fixture& f, Client& c, auto& downs) {
         ASSERT_TRUE(Eventually([&] { return c.Live(); }, 20s));
         ASSERT_TRUE(f.peer->SendEnd("服务器正在关闭"));
         ASSERT_TRUE(Eventually([&] { return c.GetState().connects == 2; }, 20s));
         // on_down runs before the reconnect starts, so with two connects counted the error is
         // already in the list.
         ASSERT_FALSE(downs.empty());
         EXPECT_EQ(downs[0].message, "伙伴模组结束了连接：服务器正在关闭");
         ASSERT_TRUE(FindEnd(downs[0]));
       }},
      {"silence ends a live session",
       {.silent = true},
       [](Fixture& f, Client& c, auto& downs) {
         ASSERT_TRUE(Eventually([&] { return !downs.empty(); }, 20s));
         EXPECT_EQ(downs[0].message, "心跳超时：1s 没收到伙伴模组的数据");
         (void)f;
         (void)c;
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f(k.script);
    Loop loop;
    std::mutex mu;
    std::vector<Error> downs;
    auto o = Fast(f.dir.path());
    o.read_idle = 1000ms;
    o.on_down = [&](const Error& e) {
      std::lock_guard l(mu);
      downs.push_back(e);
    };
    auto c = Client::Start(loop, o);
    // A failed ASSERT inside check leaves only that function, so Stop below still runs before
    // downs and mu go out of scope.
    k.check(f, *c, downs);
    c->Stop("bye");
  }
}

TEST(Link, ReconnectKeepsRequestIdsAndFailsWaiters) {
  fakecompanion::Script s;
  s.replies["goto"] = {{"noreply", true}};
  Fixture f(s);
  Loop loop;
  auto o = Fast(f.dir.path());
  // Long enough that the request fails through the lost session and not by its own time-out, which
  // Fast sets to 400 ms.
  o.request = 5000ms;
  auto c = Client::Start(loop, o);
  ASSERT_TRUE(Eventually([&] { return c->Live(); }, 20s));
  ASSERT_TRUE(c->Request(Context(), "status", nlohmann::json::object()));
  // Request blocks this thread, so the link has to be dropped from another one, once the second
  // REQUEST has arrived.
  std::thread drop([&] {
    f.peer->WaitFrames([](auto& fs) { return Count(fs, kRequest) == 2; }, 10s);
    f.peer->Drop();
  });
  auto lost = c->Request(Context(), "goto", nlohmann::json::object());
  // Joined before the ASSERT, which returns from the test on failure; destroying a joinable
  // std::thread ends the program.
  drop.join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message.rfind("还没收到回复，和伙伴模组的连接就断了（", 0), 0u)
      << lost.error().message;
  ASSERT_TRUE(Eventually([&] { return c->GetState().connects == 2; }, 20s));
  EXPECT_EQ(c->GetState().phase, "live");
  ASSERT_TRUE(c->Request(Context(), "status", nlohmann::json::object()));
  auto reqs = f.peer->Requests();
  // The first status was 1 and the lost goto 2, so 3 shows that the counter survives the
  // reconnect.
  EXPECT_EQ(reqs.back()["id"], 3);
  c->Stop("bye");
}

}  // namespace
}  // namespace qv::companion

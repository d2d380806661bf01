/*
 * Runs the webhook's delivery against a real HTTP server on loopback, with faked time. The sleep
 * hook adds each requested wait to the receiver's now_s instead of sleeping, and the request
 * handler stamps every request with that value, so the retry schedule can be compared exactly. The
 * handler runs on the server's threads, so the tests hold mu_ while they read what it recorded.
 */
#include "webhook/webhook.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace qv::webhook {
namespace {

// A loopback receiver that answers with scripted statuses and notes when (on the test's fake
// clock) each request came and what it carried.
class Receiver {
 public:
  // Statuses are served in order and the last one repeats, so {404} answers 404 to all three
  // tries. The list must hold at least one entry.
  explicit Receiver(std::vector<int> statuses, size_t answer_bytes = 0)
      : statuses_(std::move(statuses)) {
    // A client that hangs up before a large answer is written would otherwise raise SIGPIPE, whose
    // default action ends the test process.
    std::signal(SIGPIPE, SIG_IGN);  // as in the program
    // One request per connection, so no idle kept-alive connection is left over when the server is
    // stopped.
    server_.set_keep_alive_max_count(1);
    server_.Post("/hook", [this, answer_bytes](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard lock(mu_);
      times.push_back(now_s);
      bodies.push_back(r.body);
      agents.push_back(r.get_header_value("User-Agent"));
      types.push_back(r.get_header_value("Content-Type"));
      int i = static_cast<int>(times.size()) - 1;
      res.status = statuses_[std::min<size_t>(i, statuses_.size() - 1)];
      if (answer_bytes) res.set_content(std::string(answer_bytes, 'x'), "text/plain");
    });
    // Binding comes before the thread starts, so the port is known to url(); listen_after_bind
    // then blocks that thread until stop().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testsupport::Eventually([this] { return server_.is_running(); },
                                        std::chrono::seconds(10), std::chrono::milliseconds(2)))
        << "the loopback receiver did not start";
  }
  ~Receiver() {
    // stop() makes the listening call return. Joining first would wait forever, and destroying a
    // joinable std::thread terminates the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

  std::atomic<long long> now_s{0};
  std::mutex mu_;
  std::vector<long long> times;
  std::vector<std::string> bodies, agents, types;

 private:
  std::vector<int> statuses_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

events::Event BackupEvent() {
  events::Event ev;
  ev.type = "backup.done";
  ev.time = std::chrono::system_clock::now();
  ev.data = std::make_shared<const events::Data>(
      events::Data{{"instance", "生存服"}, {"file", "2026-12-14_21-00-00.zip"}});
  return ev;
}

// The hook keeps a reference to the receiver, so the receiver must outlive the options and
// whatever they are handed to. Returning true means the wait ran its full length.
Options FakeClock(Receiver& r) {
  Options o;
  o.sleep = [&r](std::chrono::milliseconds d) {
    r.now_s += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return true;
  };
  return o;
}

TEST(Webhook, RetriesAtZeroThreeAndNineSeconds) {
  struct Case {
    std::vector<int> statuses;
    std::vector<long long> times;
  } cases[] = {
      {{500, 500, 204}, {0, 3, 9}},
      {{404}, {0, 3, 9}},
      {{200}, {0}},
  };
  // The waits are 3 s and then 6 s, so the stamps read 0, 3 and 9; a 2xx ends the run at once, as
  // {200} shows with its single stamp.
  for (const auto& c : cases) {
    Receiver r(c.statuses);
    auto url = r.url();
    Deliver(BackupEvent(), [&] { return url; }, FakeClock(r));
    std::lock_guard lock(r.mu_);
    EXPECT_EQ(r.times, c.times) << c.statuses[0];
  }
}

TEST(Webhook, AnyTwoHundredIsDeliveredWhateverTheAnswerCarries) {
  // No body, one byte over 64 KiB, and 4 MiB: in each case the 200 alone must settle the delivery,
  // with no second try.
  for (size_t bytes : {size_t(0), size_t(64 << 10) + 1, size_t(4 << 20)}) {
    Receiver r({200}, bytes);
    auto url = r.url();
    Deliver(BackupEvent(), [&] { return url; }, FakeClock(r));
    std::lock_guard lock(r.mu_);
    EXPECT_EQ(r.times, std::vector<long long>{0}) << bytes;
  }
}

TEST(Webhook, PostsCompactSortedJsonWithTheProductAgent) {
  Receiver r({204});
  auto url = r.url();
  auto ev = BackupEvent();
  Deliver(ev, [&] { return url; }, FakeClock(r));
  std::lock_guard lock(r.mu_);
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_EQ(r.bodies[0], R"({"type":"backup.done","time":")" + events::FormatTime(ev.time) +
                             R"(","data":{"file":"2026-12-14_21-00-00.zip","instance":"生存服"}})");
  EXPECT_EQ(r.agents[0], "Quarvane/1.0 (Minecraft server setup tool; Windows)");
  EXPECT_EQ(r.types[0], "application/json");
}

TEST(Webhook, EmptyAddressOrBadAddressSendsNothing) {
  Receiver r({204});
  Deliver(BackupEvent(), [] { return std::string(); }, FakeClock(r));
  // The clock has not moved, so an empty address returned without asking for any wait.
  EXPECT_EQ(r.now_s.load(), 0);
  // An address that makes no request still runs through its three tries and gives up.
  Deliver(BackupEvent(), [] { return std::string("not an address"); }, FakeClock(r));
  EXPECT_EQ(r.now_s.load(), 9);
  std::lock_guard lock(r.mu_);
  EXPECT_TRUE(r.times.empty());
}

TEST(Webhook, InitDeliversBusEvents) {
  Receiver r({204});
  auto url = r.url();
  {
    events::Bus bus;
    Init(bus, [url] { return url; }, FakeClock(r));
    bus.Publish("instance.start", {{"instance", "a"}});
    // Polls for up to 5 s of real time (500 times 10 ms), because the test does not rely on
    // Publish having delivered the event when it returns. The lock is released before each sleep
    // so that the handler can record.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(r.mu_);
        if (!r.bodies.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lock(r.mu_);
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_NE(r.bodies[0].find(R"("type":"instance.start")"), std::string::npos);
}

}  // namespace
}  // namespace qv::webhook

/*
 * Tests the bus through real delivery threads: return without subscribers, dropping of old events,
 * event contents, survival of a throwing callback, and the time format. Callbacks store what they
 * receive under a mutex, and the test thread waits on a condition variable with a limit of 10
 * seconds, so a lost event fails the test instead of hanging it. Events are told apart by a
 * running number under the key "n".
 */
#include "events/event_bus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace qv::events {
namespace {

using namespace std::chrono_literals;

// Collects what a subscriber received and lets the test wait for a count.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  void Add(const Event& ev) {
    std::lock_guard lock(mu);
    got.push_back(ev.Get("n"));
    cv.notify_all();
  }
  // Returns whether the count was reached in time. More than n events also satisfy it, so tests
  // that need an exact set compare Copy() afterwards.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::vector<std::string> Copy() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Half-open: Range(0, 2) gives "0", "1".
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
  return v;
}

TEST(EventBus, PublishWithoutSubscribersReturns) {
  // Nothing to assert: the test passes if Publish returns and the bus can be destroyed.
  Bus bus;
  bus.Publish(kInstanceStart, {{"instance", "a"}});
}

TEST(EventBus, SlowSubscriberLosesOnlyItsOldestEvents) {
  Bus bus;
  Sink fast, slow;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, released = false;
  auto release = [&] {
    {
      std::lock_guard lock(gate_mu);
      released = true;
    }
    gate_cv.notify_all();
  };
  // Lets the blocked callback go before the bus joins its thread, even when an assertion fails.
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{release};

  bus.Subscribe([&](const Event& ev) { fast.Add(ev); });
  bus.Subscribe([&](const Event& ev) {
    {
      std::unique_lock lock(gate_mu);
      entered = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return released; });
    }
    slow.Add(ev);
  });

  bus.Publish("test.event", {{"n", "0"}});
  {
    std::unique_lock lock(gate_mu);
    // Event 0 must have left the slow queue before the flood starts; otherwise it would be dropped
    // as the oldest and the expected list would be wrong.
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // The slow callback now holds event 0; 999 more overflow its queue of 256. The fast one
  // keeps up (the test waits for it), so it must see every event.
  for (int i = 1; i < 1000; ++i) {
    bus.Publish("test.event", {{"n", std::to_string(i)}});
    // Waiting after each event keeps the fast queue nearly empty, so that subscriber never reaches
    // the capacity.
    ASSERT_TRUE(fast.WaitFor(static_cast<size_t>(i) + 1));
  }
  EXPECT_EQ(fast.Copy(), Range(0, 1000));

  release();
  // One event held by the callback plus 256 from the full queue makes 257.
  ASSERT_TRUE(slow.WaitFor(1 + Bus::kQueueCapacity));
  std::this_thread::sleep_for(50ms);  // nothing more may arrive
  // Of events 1 to 999 the queue keeps the last 256, which are 744 to 999; event 0 goes in front
  // because the callback had already taken it.
  auto want = Range(1000 - static_cast<int>(Bus::kQueueCapacity), 1000);
  want.insert(want.begin(), "0");
  EXPECT_EQ(slow.Copy(), want);
}

TEST(EventBus, EventCarriesTypeTimeAndSortedData) {
  Bus bus;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Event> got;
  bus.Subscribe([&](const Event& ev) {
    std::lock_guard lock(mu);
    // The copy stays valid after the callback returns, because it shares ownership of the data
    // map.
    got = ev;
    cv.notify_all();
  });
  auto before = std::chrono::system_clock::now();
  bus.Publish(kBackupDone, {{"instance", "lobby"}, {"file", "2026-01-02 03-04-05.zip"}});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.has_value(); }));
  EXPECT_EQ(got->type, "backup.done");
  EXPECT_GE(got->time, before);
  // The data was given with "instance" first; "file" comes first here because the map sorts its
  // keys.
  EXPECT_EQ(got->ToJson().dump(),
            R"({"type":"backup.done","time":")" + FormatTime(got->time) +
                R"(","data":{"file":"2026-01-02 03-04-05.zip","instance":"lobby"}})");
}

TEST(EventBus, ThrowingCallbackKeepsReceiving) {
  Bus bus;
  Sink sink;
  bus.Subscribe([&](const Event& ev) {
    sink.Add(ev);
    // Thrown after the event is stored, so receiving "1" as well shows that the delivery thread
    // outlived the exception.
    if (ev.Get("n") == "0") throw std::runtime_error("boom");
  });
  bus.Publish("test.event", {{"n", "0"}});
  bus.Publish("test.event", {{"n", "1"}});
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.Copy(), Range(0, 2));
}

TEST(EventBus, FormatTimeIsRfc3339WithOffset) {
  using namespace std::chrono;
  // 123450 microseconds is .123450 of a second, so the trimmed form ends in .12345.
  auto t = system_clock::time_point(seconds(1765700000)) + microseconds(123450);
  std::string s = FormatTime(t);
  EXPECT_TRUE(RE2::FullMatch(s, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.12345([+-]\d\d:\d\d|Z))")) << s;
  // With whole seconds the fraction disappears together with its point. The patterns take an
  // offset or Z, so the test does not depend on the machine's zone.
  std::string whole = FormatTime(system_clock::time_point(seconds(1765700000)));
  EXPECT_TRUE(RE2::FullMatch(whole, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))")) << whole;
}

}  // namespace
}  // namespace qv::events

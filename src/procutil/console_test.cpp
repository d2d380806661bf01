#include "procutil/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/nlohmann.h"
#include "support/pace.h"

namespace qv::procutil {
namespace {

using namespace std::chrono_literals;

std::string L(int i) { return "line " + std::to_string(i); }

TEST(ConsoleTest, KeepsTheLast3000Lines) {
  Console c;
  for (int i = 1; i <= 3001; ++i) c.Append(L(i));
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.front(), L(2));
  EXPECT_EQ(lines.back(), L(3001));
  for (int i = 3002; i <= 7000; ++i) c.Append(L(i));
  lines = c.Lines();
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.front(), L(4001));
  EXPECT_EQ(lines.back(), L(7000));
}

TEST(ConsoleTest, BacklogThenQueueNeverBoth) {
  Console c;
  for (int i = 1; i <= 10; ++i) c.Append(L(i));
  auto sub = c.Subscribe();
  ASSERT_EQ(sub.backlog.size(), 10u);
  EXPECT_EQ(sub.backlog.back(), L(10));
  EXPECT_TRUE(sub.Drain().empty());
  c.Append(L(11));
  EXPECT_EQ(sub.Next(1s), L(11));
  EXPECT_FALSE(sub.Next(10ms)) << "a line arrives once";
}

TEST(ConsoleTest, EveryLineExactlyOnceWhileAppending) {
  // Subscribing while another thread appends: backlog + queue is a gapless, duplicate-free
  // run of the lines (the appender stays below the queue's capacity per subscription).
  Console c;
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    for (int i = 1; !stop; ++i) {
      c.Append(L(i));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto sub = c.Subscribe();
    std::this_thread::sleep_for(1ms);
    auto seen = sub.backlog;
    for (auto& l : sub.NextBatch(100ms)) seen.push_back(std::move(l));
    for (size_t i = 1; i < seen.size(); ++i) {
      ASSERT_EQ(std::stoi(seen[i].substr(5)), std::stoi(seen[i - 1].substr(5)) + 1)
          << "round " << round << " at " << i;
    }
  }
  stop = true;
}

TEST(ConsoleTest, SilentReaderMissesOnlyAfterItsQueueIsFull) {
  // The queue holds 256 lines, or as many as 256 KiB of text holds when that is more.
  struct Case {
    size_t line_size, lines, queued;
  };
  for (Case tc : {Case{1024, 1000, 256}, Case{2000, 1000, 256}, Case{100, 4000, 2621}}) {
    SCOPED_TRACE(tc.line_size);
    auto text = [&](int i) { return L(i) + std::string(tc.line_size - L(i).size(), '.'); };
    Console c;
    auto silent = c.Subscribe();
    auto reader = c.Subscribe();
    std::vector<std::string> got;
    for (size_t i = 1; i <= tc.lines; ++i) {
      c.Append(text(int(i)));
      for (auto& l : reader.Drain()) got.push_back(std::move(l));
    }
    ASSERT_EQ(got.size(), tc.lines) << "a reader that keeps up sees every line";
    EXPECT_EQ(got.back(), text(int(tc.lines)));

    auto queued = silent.Drain();
    ASSERT_EQ(queued.size(), tc.queued);
    EXPECT_EQ(queued.front(), text(1));
    EXPECT_EQ(queued.back(), text(int(tc.queued)));
    c.Append(L(9999));  // room again after reading
    EXPECT_EQ(silent.Next(1s), L(9999));
  }
}

// A reader that stops reading while lines pour in misses what its queue cannot hold; its events
// then say, at the place of each gap, how many lines were skipped, so the lines it got and the
// counts add up to what was written, in order.
TEST(ConsoleTest, AStalledReaderIsToldWhereAndHowManyLinesItMissed) {
  struct Case {
    const char* what;
    size_t batch;  // lines per append
  };
  for (Case tc : {Case{"one line at a time", 1}, Case{"reads of many lines", 700}}) {
    SCOPED_TRACE(tc.what);
    // Long enough that 256 lines fill a queue.
    auto text = [](int i) { return L(i) + std::string(1024 - L(i).size(), '.'); };
    Console c;
    auto slow = c.Subscribe();
    int next = 1;
    auto write = [&](int n) {
      std::vector<std::string> batch;
      for (int i = 0; i < n; ++i) {
        batch.push_back(text(next++));
        if (batch.size() == tc.batch) c.AppendBatch(std::exchange(batch, {}));
      }
      c.AppendBatch(std::move(batch));
    };
    // Two stalls, each read in parts: the gap of the first must be told before the lines after it.
    std::string events;
    write(5000);
    events += slow.DrainEvents(100);
    write(3000);
    for (std::string got; !(got = slow.DrainEvents(1000)).empty();) events += got;
    write(10);
    events += slow.DrainEvents();

    int expect = 1, lines = 0;
    uint64_t skipped = 0;
    std::vector<std::string> gaps;
    for (size_t at = 0; at < events.size();) {
      size_t end = events.find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << events.substr(at, 80);
      std::string ev = events.substr(at, end - at);
      at = end + 2;
      const std::string skip = "event: skipped\ndata: ";
      if (ev.starts_with(skip)) {
        uint64_t n = std::stoull(ev.substr(skip.size()));
        ASSERT_GT(n, 0u);
        gaps.push_back(std::to_string(expect) + "+" + std::to_string(n));
        expect += static_cast<int>(n);
        skipped += n;
        continue;
      }
      ASSERT_EQ(ev, "data: \"" + text(expect) + "\"") << "after " << lines << " lines and gaps "
                                                     << ::testing::PrintToString(gaps);
      ++expect;
      ++lines;
    }
    EXPECT_EQ(expect, next) << "every line is either received or counted";
    EXPECT_EQ(lines + skipped, 8010u);
    EXPECT_EQ(gaps.size(), 2u) << ::testing::PrintToString(gaps);
    EXPECT_EQ(slow.Skipped(), skipped);
  }
}

// A reader let go while lines wait for it (a viewer that took nothing for too long) is told how
// many lines it will not get: what it took and the counts add up to every line written before,
// and nothing written after reaches it or is counted.
TEST(ConsoleTest, AReaderLetGoIsToldHowManyLinesItWillNotGet) {
  auto text = [](int i) { return L(i) + std::string(1024 - L(i).size(), '.'); };
  Console c;
  auto slow = c.Subscribe();
  for (int i = 1; i <= 600; ++i) c.Append(text(i));
  std::string events = slow.DrainEvents(3000);
  for (int i = 601; i <= 700; ++i) c.Append(text(i));
  const uint64_t untold = slow.Leave();
  EXPECT_EQ(c.Subscribers(), 0u);
  for (int i = 701; i <= 800; ++i) c.Append(text(i));
  EXPECT_EQ(slow.DrainEvents(), "");
  events += SkipEvent(untold);

  uint64_t lines = 0, skipped = 0;
  for (size_t at = 0, end; (end = events.find("\n\n", at)) != std::string::npos; at = end + 2) {
    std::string ev = events.substr(at, end - at);
    if (ev.starts_with("event: skipped\ndata: ")) {
      skipped += std::stoull(ev.substr(21));
    } else {
      ASSERT_EQ(ev, "data: \"" + text(static_cast<int>(lines + skipped + 1)) + "\"");
      ++lines;
    }
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(lines + skipped, 700u);
  EXPECT_EQ(slow.Skipped(), skipped);
  slow.Cancel();
  EXPECT_FALSE(slow.Active());
}

TEST(ConsoleTest, BatchesReachEveryReaderWholeAsEventsEncodedOnce) {
  Console c;
  auto a = c.Subscribe();
  auto b = c.Subscribe();
  // One read of a flooding server: more lines than the 256 of a queue, all of them kept.
  std::vector<std::string> batch;
  for (int i = 1; i <= 600; ++i) batch.push_back(L(i));
  batch.push_back("quote \" backslash \\ 中文");
  batch.push_back("bad utf-8 \xff end");
  batch.push_back("cut \xe4\xb8x end");
  batch.push_back("\x01\x1f\t\r\b\f\x7f 𝄞 é/");
  c.AppendBatch(batch);
  std::string want;
  for (auto& l : batch) {
    want += "data: " + nlohmann::json(l).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  }
  EXPECT_EQ(a.DrainEvents(), want);
  auto texts = b.Drain();
  ASSERT_EQ(texts.size(), batch.size());
  EXPECT_EQ(texts.back(), batch.back());
  EXPECT_EQ(c.Lines().size(), batch.size());
  EXPECT_EQ(a.DrainEvents(), "");
}

TEST(ConsoleTest, CancelStopsDeliveryAndIsRepeatable) {
  Console c;
  auto sub = c.Subscribe();
  EXPECT_EQ(c.Subscribers(), 1u);
  c.Append("a");
  sub.Cancel();
  sub.Cancel();
  EXPECT_EQ(c.Subscribers(), 0u);
  EXPECT_FALSE(sub.Active());
  c.Append("b");
  EXPECT_TRUE(sub.Drain().empty());
  EXPECT_FALSE(sub.Next(1ms));
  {
    auto scoped = c.Subscribe();
    EXPECT_EQ(c.Subscribers(), 1u);
  }
  EXPECT_EQ(c.Subscribers(), 0u) << "destruction unsubscribes";
}

TEST(ConsoleTest, SubscriptionOutlivingItsConsoleIsHarmless) {
  Subscription sub;
  {
    auto c = NewConsole();
    sub = c->Subscribe();
    c->Append("x");
  }
  EXPECT_EQ(sub.Next(1ms), "x");
  sub.Cancel();
}

TEST(ConsoleTest, NextWakesOnLineOrStop) {
  Console c;
  auto sub = c.Subscribe();
  std::jthread appender([&] {
    std::this_thread::sleep_for(20ms);
    c.Append("late");
  });
  EXPECT_EQ(sub.Next(5s), "late");

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // A wait that missed the stop runs to its deadline, far past what a busy machine adds.
  const auto bound = testsupport::PacedBound(5s, 150);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sub.Next(120s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_TRUE(sub.NextBatch(10ms).empty());
}

TEST(ConsoleTest, StoppingBusyReadersNeverHangs) {
  // Readers stopped while lines keep coming: the stop wake-up must not wait for a lock the
  // woken reader still holds.
  Console c;
  std::atomic<bool> done = false;
  std::jthread appender([&] {
    while (!done) c.Append("x");
  });
  for (int round = 0; round < 200; ++round) {
    auto sub = c.Subscribe();
    std::jthread reader([&sub](std::stop_token st) {
      while (!st.stop_requested()) (void)sub.NextBatch(1s, st);
    });
  }
  done = true;
}

}  // namespace
}  // namespace qv::procutil

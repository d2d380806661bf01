// The console buffer of one child process (a Minecraft server or a tunnel client): the
// recent output lines, at most 3000, and live subscribers that each get a bounded queue: 256
// lines, or as many as 256 KiB of text holds when that is more, so that a viewer who keeps up
// loses nothing even when one read of a flooding server brings many short lines at once.
// Appending never waits for a subscriber; a subscriber that falls behind misses lines once its
// queue is full, and a new subscription gets the kept lines back as backlog. What a subscriber
// misses is counted (not kept), and its event-stream form says how many lines were skipped at
// the place they were skipped, so nobody takes a console with holes for the whole output. Lines
// are shared between the kept lines and the queues, so a queue holds references, not copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qv::procutil {

inline constexpr size_t kConsoleLines = 3000;
inline constexpr size_t kSubscriberQueue = 256;
inline constexpr size_t kSubscriberBytes = 256 * 1024;
// The event-stream event that stands where a subscriber missed lines: "event: skipped", its data
// the number of lines missed there.
inline constexpr std::string_view kSkippedEvent = "skipped";
// That event for `count` lines.
std::string SkipEvent(uint64_t count);

namespace detail {
struct ConsoleCore;
struct SubQueue;
}  // namespace detail

// One live subscription: the backlog taken at subscription time and a queue of the lines
// appended afterwards. Every line appears exactly once, in the backlog or in the queue
// (unless the queue was full when it arrived). Move-only; destruction cancels.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // The kept lines at the moment of subscribing, oldest first.
  std::vector<std::string> backlog;

  // Waits for the next line until the timeout passes or `stop` is requested; nullopt then.
  std::optional<std::string> Next(std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Calls `f` (on the appending thread, so it must not block) when lines wait, once until
  // they are taken with Drain; for readers that are woken rather than wait.
  void OnReady(std::function<void()> f);
  // Every queued line without waiting (possibly none), oldest first.
  std::vector<std::string> Drain();
  // The same, handing each line to `f` (outside the queue's lock) instead of copying it.
  void DrainEach(const std::function<void(const std::string&)>& f);
  // Queued lines without waiting, oldest first, as event-stream events ("data: " and the line
  // as one JSON string, then a blank line), concatenated: as many as hold about max_bytes of
  // text (at least one); the rest stay queued. Each line is encoded once, by whichever
  // subscriber takes it first, however many take it. Where lines were missed a skip event
  // (kSkippedEvent) says how many; the other ways of taking lines leave the gaps unsaid.
  std::string DrainEvents(size_t max_bytes = SIZE_MAX);
  // Waits like Next, then takes like DrainEvents; empty on timeout or stop.
  std::string NextEvents(std::chrono::milliseconds timeout, std::stop_token stop = {},
                         size_t max_bytes = SIZE_MAX);
  // Every line this subscription missed so far.
  uint64_t Skipped() const;
  // For a reader that is let go while lines still wait for it (it took nothing for too long):
  // later lines no longer reach the queue, what is queued is dropped, and the count of lines it
  // will not get, those and the ones missed since the last line it took, is returned (and
  // counted as missed). Cancel still ends the subscription.
  uint64_t Leave();
  // Waits like Next, then takes every queued line; empty on timeout or stop.
  std::vector<std::string> NextBatch(std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Removes the queue from the console; later lines no longer reach it. Repeatable.
  void Cancel();
  bool Active() const { return queue_ != nullptr; }

 private:
  friend class Console;
  std::weak_ptr<detail::ConsoleCore> core_;
  std::shared_ptr<detail::SubQueue> queue_;
};

class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Keeps the line (dropping the oldest beyond 3000) and offers it to every subscriber.
  void Append(std::string line);
  // The same for the lines one read of a child's output brought, in one go: one lock of the
  // console and of each subscriber's queue for all of them.
  void AppendBatch(std::vector<std::string> lines);
  // A copy of the kept lines, oldest first.
  std::vector<std::string> Lines() const;
  // The backlog and a queue for every later line; Cancel (or destruction) unsubscribes.
  Subscription Subscribe();
  size_t Subscribers() const;

 private:
  std::shared_ptr<detail::ConsoleCore> core_;
};

std::shared_ptr<Console> NewConsole();

}  // namespace qv::procutil

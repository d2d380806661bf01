#include "procutil/console.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qv::procutil {

namespace detail {

// Lines are shared between the kept lines and every queue, so an append allocates once
// however many viewers there are.
using LinePtr = std::shared_ptr<const std::string>;

struct SubQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::array<LinePtr, kSubscriberQueue> ring;
  size_t head = 0;
  size_t size = 0;
  bool waiting = false;

  void Offer(const LinePtr& line) {
    bool wake;
    {
      std::lock_guard lock(mu);
      if (size == ring.size()) return;  // a full queue misses the line
      ring[(head + size) % ring.size()] = line;
      ++size;
      wake = waiting;
    }
    if (wake) cv.notify_one();
  }

  // Takes up to `max` lines; the caller holds mu.
  void TakeLocked(std::vector<std::string>& out, size_t max) {
    while (size > 0 && max-- > 0) {
      LinePtr l = std::move(ring[head]);
      head = (head + 1) % ring.size();
      --size;
      out.push_back(*l);
    }
  }
};

struct ConsoleCore {
  mutable std::mutex mu;
  std::vector<LinePtr> lines = std::vector<LinePtr>(kConsoleLines);  // ring, oldest at head
  size_t head = 0;
  size_t size = 0;
  std::vector<std::shared_ptr<SubQueue>> subs;

  std::vector<std::string> CopyLocked() const {
    std::vector<std::string> out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) out.push_back(*lines[(head + i) % lines.size()]);
    return out;
  }
};

}  // namespace detail

using detail::LinePtr;

Console::Console() : core_(std::make_shared<detail::ConsoleCore>()) {}
Console::~Console() = default;

void Console::Append(std::string line) {
  auto l = std::make_shared<const std::string>(std::move(line));
  LinePtr dropped;  // freed after the lock is released
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.size < c.lines.size()) {
    c.lines[(c.head + c.size) % c.lines.size()] = l;
    ++c.size;
  } else {
    dropped = std::exchange(c.lines[c.head], l);
    c.head = (c.head + 1) % c.lines.size();
  }
  for (const auto& q : c.subs) q->Offer(l);
}

std::vector<std::string> Console::Lines() const {
  std::lock_guard lock(core_->mu);
  return core_->CopyLocked();
}

Subscription Console::Subscribe() {
  Subscription s;
  s.core_ = core_;
  s.queue_ = std::make_shared<detail::SubQueue>();
  std::lock_guard lock(core_->mu);
  s.backlog = core_->CopyLocked();
  core_->subs.push_back(s.queue_);
  return s;
}

size_t Console::Subscribers() const {
  std::lock_guard lock(core_->mu);
  return core_->subs.size();
}

std::shared_ptr<Console> NewConsole() { return std::make_shared<Console>(); }

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    backlog = std::move(other.backlog);
    core_ = std::move(other.core_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (!queue_) return;
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mu);
    std::erase(core->subs, queue_);
  }
  queue_.reset();
  core_.reset();
}

std::vector<std::string> Subscription::NextBatch(std::chrono::milliseconds timeout,
                                                 std::stop_token stop) {
  std::vector<std::string> out;
  if (!queue_) return out;
  auto& q = *queue_;
  std::unique_lock lock(q.mu);
  if (q.size == 0) {
    q.waiting = true;
    q.cv.wait_for(lock, stop, timeout, [&] { return q.size > 0; });
    q.waiting = false;
  }
  q.TakeLocked(out, q.size);
  return out;
}

std::optional<std::string> Subscription::Next(std::chrono::milliseconds timeout,
                                              std::stop_token stop) {
  if (!queue_) return std::nullopt;
  auto& q = *queue_;
  std::vector<std::string> one;
  std::unique_lock lock(q.mu);
  if (q.size == 0) {
    q.waiting = true;
    q.cv.wait_for(lock, stop, timeout, [&] { return q.size > 0; });
    q.waiting = false;
  }
  q.TakeLocked(one, 1);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

std::vector<std::string> Subscription::Drain() {
  std::vector<std::string> out;
  if (!queue_) return out;
  std::lock_guard lock(queue_->mu);
  queue_->TakeLocked(out, queue_->size);
  return out;
}

}  // namespace qv::procutil

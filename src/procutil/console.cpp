#include "procutil/console.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/nlohmann.h"

namespace qv::procutil {

namespace detail {

// "data: <text as a JSON string>\n\n". Valid UTF-8 is copied with only what JSON must escape;
// anything else goes through the JSON writer, which replaces bytes that are not UTF-8.
std::string EventOf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 12);
  out += "data: ";
  if (!AppendJsonQuoted(out, text)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  }
  out += "\n\n";
  return out;
}

// Lines are shared between the kept lines and every queue, so an append allocates once
// however many viewers there are; so is a line's event-stream form, made when first needed.
// Two viewers that ask at the same moment may both make it; one copy is kept.
struct Line {
  explicit Line(std::string t) : text(std::move(t)) {}
  ~Line() { delete event.load(std::memory_order_relaxed); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  std::string text;
  mutable std::atomic<const std::string*> event{nullptr};
  const std::string& Event() const {
    if (const std::string* e = event.load(std::memory_order_acquire)) return *e;
    auto* made = new std::string(EventOf(text));
    const std::string* had = nullptr;
    if (event.compare_exchange_strong(had, made, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return *made;
    }
    delete made;
    return *had;
  }
};
using LinePtr = std::shared_ptr<const Line>;

// A queued line, and how many lines the reader missed just before it.
struct Queued {
  LinePtr line;
  uint64_t skipped_before = 0;
};

std::string SkipEventOf(uint64_t count) {
  return "event: " + std::string(kSkippedEvent) + "\ndata: " + std::to_string(count) + "\n\n";
}

constexpr auto kGather = std::chrono::milliseconds(2);

struct SubQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> ring;
  size_t size = 0;   // ring.size()
  // Lines missed since the last queued one: only counted, so a reader that stopped costs no
  // more memory however long it stays away. The count goes with the next queued line, or to the
  // reader at once when it has taken everything before.
  uint64_t missed = 0;
  uint64_t missed_total = 0;
  size_t bytes = 0;  // text held by the queued lines
  bool waiting = false;    // the reader sleeps and wants a wake-up
  bool gathering = false;  // ... but only once the queue is three quarters full
  bool busy = false;       // the reader's last take found lines
  // A reader that is told instead of waiting: called once when lines arrive, then not again
  // until the reader has taken them.
  std::shared_ptr<std::function<void()>> ready;
  bool signalled = false;

  bool Full(size_t more) const {
    return size >= kSubscriberQueue && bytes + more > kSubscriberBytes;
  }

  // Queues lines[0..n); a full queue misses what does not fit, and counts it.
  void Offer(const LinePtr* lines, size_t n) {
    bool wake;
    std::shared_ptr<std::function<void()>> tell;
    {
      std::lock_guard lock(mu);
      size_t i = 0;
      for (; i < n && !Full(lines[i]->text.size()); ++i) {
        ring.push_back({lines[i], std::exchange(missed, 0)});
        bytes += lines[i]->text.size();
        ++size;
      }
      missed += n - i;
      missed_total += n - i;
      if (i == 0) return;
      // One wake per sleep: the reader takes everything queued once it runs, so waking it
      // again for each line would only cost the appender a system call per viewer.
      wake = waiting && (!gathering || size >= kSubscriberQueue * 3 / 4 ||
                         bytes >= kSubscriberBytes * 3 / 4);
      if (wake) waiting = false;
      if (ready && !signalled) {
        signalled = true;
        tell = ready;
      }
    }
    if (wake) cv.notify_one();
    if (tell) (*tell)();
  }

  // Wakes a waiting reader when its stop token fires. Made before the queue's lock is taken
  // and so destroyed after it is released: its destructor waits for a running callback,
  // which itself needs the lock.
  std::stop_callback<std::function<void()>> OnStop(const std::stop_token& stop) {
    return std::stop_callback<std::function<void()>>(stop, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
  }

  // Waits, with mu held through `lock`, until a line is queued, the time passes or `stop` is
  // requested. The caller holds an OnStop guard.
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  const std::stop_token& stop) {
    if (size > 0 || stop.stop_requested()) return;
    auto until = std::chrono::steady_clock::now() + timeout;
    if (busy) {
      // While lines stream in, the reader collects them for a moment instead of being woken
      // for each one: a chatty server then costs the appender no system calls, and a viewer
      // sees its lines at most kGather late.
      auto gather_until = std::min(until, std::chrono::steady_clock::now() + kGather);
      waiting = gathering = true;
      while (size == 0 && !stop.stop_requested() &&
             cv.wait_until(lock, gather_until) == std::cv_status::no_timeout) {
        waiting = true;
      }
      waiting = gathering = false;
      if (size > 0 || stop.stop_requested()) return;
      busy = false;
    }
    while (size == 0 && !stop.stop_requested()) {
      waiting = true;
      if (cv.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    waiting = false;
  }

  // Moves up to `max` lines out; the caller holds mu. Only pointers move here, so the
  // appender never waits behind a reader copying text. Returns the lines missed after the last
  // one taken when nothing is left queued (they are the reader's to tell now), else 0.
  uint64_t TakeLocked(std::vector<Queued>& out, size_t max) {
    busy = size > 0;
    signalled = false;
    while (size > 0 && max-- > 0) {
      bytes -= ring.front().line->text.size();
      out.push_back(std::move(ring.front()));
      ring.pop_front();
      --size;
    }
    return size == 0 ? std::exchange(missed, 0) : 0;
  }
};

std::vector<std::string> Texts(std::vector<Queued>&& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back(l.line->text);
  lines.clear();  // dropped outside any lock
  return out;
}

// The taken lines as events, each gap as a skip event where it was.
std::string Events(const std::vector<Queued>& taken, uint64_t tail) {
  std::string out;
  for (const auto& q : taken) {
    if (q.skipped_before > 0) out += SkipEventOf(q.skipped_before);
    out += q.line->Event();
  }
  if (tail > 0) out += SkipEventOf(tail);
  return out;
}

struct ConsoleCore {
  mutable std::mutex mu;
  std::vector<LinePtr> lines = std::vector<LinePtr>(kConsoleLines);  // ring, oldest at head
  size_t head = 0;
  size_t size = 0;
  std::vector<std::shared_ptr<SubQueue>> subs;

  std::vector<std::string> CopyLocked() const {
    std::vector<std::string> out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) out.push_back(lines[(head + i) % lines.size()]->text);
    return out;
  }
};

}  // namespace detail

using detail::LinePtr;

Console::Console() : core_(std::make_shared<detail::ConsoleCore>()) {}
Console::~Console() = default;

void Console::Append(std::string line) {
  std::vector<std::string> one;
  one.push_back(std::move(line));
  AppendBatch(std::move(one));
}

void Console::AppendBatch(std::vector<std::string> lines) {
  if (lines.empty()) return;
  std::vector<LinePtr> made;
  made.reserve(lines.size());
  for (auto& t : lines) made.push_back(std::make_shared<const detail::Line>(std::move(t)));
  std::vector<LinePtr> dropped;  // freed after the lock is released
  dropped.reserve(made.size());
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  for (const LinePtr& l : made) {
    if (c.size < c.lines.size()) {
      c.lines[(c.head + c.size) % c.lines.size()] = l;
      ++c.size;
    } else {
      dropped.push_back(std::exchange(c.lines[c.head], l));
      c.head = (c.head + 1) % c.lines.size();
    }
  }
  for (const auto& q : c.subs) q->Offer(made.data(), made.size());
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
  if (!queue_) return {};
  auto& q = *queue_;
  std::vector<detail::Queued> taken;
  taken.reserve(kSubscriberQueue);
  auto on_stop = q.OnStop(stop);
  {
    std::unique_lock lock(q.mu);
    q.WaitLocked(lock, timeout, stop);
    q.TakeLocked(taken, q.size);
  }
  return detail::Texts(std::move(taken));
}

std::optional<std::string> Subscription::Next(std::chrono::milliseconds timeout,
                                              std::stop_token stop) {
  if (!queue_) return std::nullopt;
  auto& q = *queue_;
  std::vector<detail::Queued> one;
  auto on_stop = q.OnStop(stop);
  {
    std::unique_lock lock(q.mu);
    q.WaitLocked(lock, timeout, stop);
    q.TakeLocked(one, 1);
  }
  if (one.empty()) return std::nullopt;
  return one.front().line->text;
}

void Subscription::OnReady(std::function<void()> f) {
  if (!queue_) return;
  bool now;
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  {
    std::lock_guard lock(queue_->mu);
    queue_->ready = fn;
    queue_->signalled = now = queue_->size > 0;
  }
  if (now) (*fn)();
}

namespace {

// How many of the queued lines hold about max_bytes of text (at least one).
size_t CountFor(const detail::SubQueue& q, size_t max_bytes) {
  size_t n = 0, bytes = 0;
  for (const auto& l : q.ring) {
    if (n > 0 && bytes + l.line->text.size() > max_bytes) break;
    bytes += l.line->text.size();
    ++n;
  }
  return n;
}

}  // namespace

std::string Subscription::DrainEvents(size_t max_bytes) {
  if (!queue_) return {};
  std::vector<detail::Queued> taken;
  uint64_t tail = 0;
  {
    std::lock_guard lock(queue_->mu);
    size_t n = CountFor(*queue_, max_bytes);
    taken.reserve(n);
    tail = queue_->TakeLocked(taken, n);
  }
  return detail::Events(taken, tail);
}

std::string Subscription::NextEvents(std::chrono::milliseconds timeout, std::stop_token stop,
                                     size_t max_bytes) {
  if (!queue_) return {};
  auto& q = *queue_;
  std::vector<detail::Queued> taken;
  uint64_t tail = 0;
  auto on_stop = q.OnStop(stop);
  {
    std::unique_lock lock(q.mu);
    q.WaitLocked(lock, timeout, stop);
    tail = q.TakeLocked(taken, CountFor(q, max_bytes));
  }
  return detail::Events(taken, tail);
}

uint64_t Subscription::Skipped() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->missed_total;
}

uint64_t Subscription::Leave() {
  if (!queue_) return 0;
  // Off the console before counting, so that no line comes after the count.
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mu);
    std::erase(core->subs, queue_);
  }
  core_.reset();
  std::deque<detail::Queued> dropped;  // freed after the lock is released
  std::lock_guard lock(queue_->mu);
  uint64_t untold = std::exchange(queue_->missed, 0);
  for (const auto& q : queue_->ring) untold += 1 + q.skipped_before;
  queue_->missed_total += queue_->size;
  dropped.swap(queue_->ring);
  queue_->size = 0;
  queue_->bytes = 0;
  return untold;
}

std::string SkipEvent(uint64_t count) { return detail::SkipEventOf(count); }

std::vector<std::string> Subscription::Drain() {
  if (!queue_) return {};
  std::vector<detail::Queued> taken;
  {
    std::lock_guard lock(queue_->mu);
    queue_->TakeLocked(taken, queue_->size);
  }
  return detail::Texts(std::move(taken));
}

void Subscription::DrainEach(const std::function<void(const std::string&)>& f) {
  if (!queue_) return;
  std::vector<detail::Queued> taken;
  {
    std::lock_guard lock(queue_->mu);
    queue_->TakeLocked(taken, queue_->size);
  }
  for (const auto& l : taken) f(l.line->text);
}

}  // namespace qv::procutil

// A cancellation context: a stop token plus an optional deadline, handed down long work
// (downloads, installs, backups, tasks). Copies share the token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace qv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // never cancelled, no deadline
  explicit Context(std::stop_token token, Clock::time_point deadline = Clock::time_point::max())
      : token_(std::move(token)), deadline_(deadline) {}

  const std::stop_token& token() const { return token_; }
  Clock::time_point deadline() const { return deadline_; }

  bool Canceled() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_; }
  bool Done() const { return Canceled() || Expired(); }

  // The reason the context ended: a Canceled error (code "canceled") or a deadline error
  // (code "deadline"); success while it still runs.
  Status Err() const {
    if (Canceled()) return Fail(qv::Canceled());
    if (Expired()) return Fail(Error(504, "操作超时").WithCode(code::kDeadline));
    return Ok();
  }

  Context WithDeadline(Clock::time_point d) const {
    return Context(token_, d < deadline_ ? d : deadline_);
  }
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Sleeps for d, waking early when the context ends. Returns false when it ended.
  bool SleepFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    if (until > deadline_) until = deadline_;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token tok = token_;
    cv.wait_until(lock, tok, until, [] { return false; });
    return !Done();
  }

 private:
  std::stop_token token_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace qv

// The connection to one provider endpoint under one protocol, key and model. It makes
// conversations for its protocol and answers Chat: one model reply for a conversation that waits
// for one, streamed to the caller as events on the caller's thread, with a small retry loop for
// passing failures and automatic downgrades when the provider rejects an optional request
// feature. Replies are read under an idle watchdog, a raw byte limit, a per-reply content meter
// and a per-turn budget that travels with the caller's turn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/conversation.h"
#include "ai/types.h"
#include "base/context.h"

namespace qv::dl {
class Client;
}

namespace qv::ai {

inline constexpr int64_t kTurnBudget = int64_t(32) << 20;
inline constexpr int64_t kResponseLimit = int64_t(8) << 20;
inline constexpr int64_t kRawLimit = int64_t(128) << 20;
inline constexpr int64_t kBodyLimit = int64_t(32) << 20;

// A caller's turn: its context and the content budget that every request of the turn draws on.
class TurnContext {
 public:
  Context ctx;
  struct Budget;

 private:
  friend TurnContext ResumeResponseBudget(const Context& ctx, int64_t spent);
  friend TurnContext ResumeResponseBudget(const TurnContext& t, int64_t spent);
  friend int64_t ResponseBytes(const TurnContext& t);
  friend class Meter;
  friend class Client;
  std::shared_ptr<Budget> budget_;
};

TurnContext ResumeResponseBudget(const Context& ctx, int64_t spent);
// A turn that already has a budget keeps it.
TurnContext ResumeResponseBudget(const TurnContext& t, int64_t spent);
inline TurnContext WithResponseBudget(const Context& ctx) { return ResumeResponseBudget(ctx, 0); }
int64_t ResponseBytes(const TurnContext& t);

// The content counter of one reply, charged also to the turn's budget.
class Meter {
 public:
  Meter(int64_t limit, std::shared_ptr<TurnContext::Budget> turn)
      : left_(limit), turn_(std::move(turn)) {}
  bool Take(int64_t n);
  bool Over() const { return left_ < 0; }

 private:
  int64_t left_;
  std::shared_ptr<TurnContext::Budget> turn_;
};

struct Config {
  std::string protocol;
  std::string base_url;
  std::string key;
  std::string model;
  bool stream = false;
  int64_t max_tokens = 0;
  std::string effort;
  bool fallback = false;
  bool eager = false;
  bool official = false;
  std::string auth;  // "", "bearer", "api-key", "both"
  std::string echo;  // "", "off", "on", "auto"
  bool echo_pad_all = false;
  bool tool_result_name = false;
  bool drop_reasoning = false;
  std::function<void()> on_drop_reasoning;
  std::shared_ptr<dl::Client> http;  // none: the default client
  std::chrono::milliseconds retry_delay{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds timeout{0};
};

// The outcome of Chat: a complete result, or an error with a partial result or none.
struct Reply {
  std::optional<Result> result;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// A reply cut short after part of the answer arrived, and one that failed before any did.
inline Reply Partial(Result r, Error e) {
  Reply out;
  out.result = std::move(r);
  out.error = std::move(e);
  return out;
}
inline Reply Failed(Error e) {
  Reply out;
  out.error = std::move(e);
  return out;
}

// The client shared by providers when none is given: proxy from the environment, 15 s to
// connect, no limit on the wait for response headers (the watchdog covers it), and redirects
// only within the configured site.
std::shared_ptr<dl::Client> DefaultHTTPClient();

class Client {
 public:
  static qv::Result<std::shared_ptr<Client>> New(Config cfg);

  const Config& config() const { return cfg_; }
  std::string Model() const { return cfg_.model; }
  std::pair<bool, bool> Features() const;  // eager, fallback
  std::string Endpoint(std::string_view path) const;

  qv::Result<Conversation> NewConversation(std::string system, std::vector<Tool> tools) const;
  Reply Chat(const TurnContext& turn, Conversation& conv, const EventFn& cb);
  Reply Chat(const Context& ctx, Conversation& conv, const EventFn& cb) {
    return Chat(WithResponseBudget(ctx), conv, cb);
  }
  qv::Result<std::vector<ai::Model>> ListModels(const Context& ctx);

  // Test hooks: the limits of one reply.
  int64_t response_limit = kResponseLimit;
  int64_t raw_limit = kRawLimit;

  // One HTTP exchange under the watchdog and the raw limit; the protocol readers use it.
  struct Wire {
    std::optional<Error> err;
    std::string body;      // a non-streamed body
    bool stopped = false;  // the reader ended the reply itself
  };
  using EventSink = std::function<Status(std::string_view name, std::string_view data)>;
  Wire Exchange(const Context& ctx, const std::string& method, const std::string& url,
                std::vector<std::pair<std::string, std::string>> headers, std::string body,
                bool stream, const EventSink& on_event, int64_t raw_limit);
  void ApplyKey(std::vector<std::pair<std::string, std::string>>& h, bool anthropic) const;
  Meter NewMeter(const TurnContext& t) const { return Meter(response_limit, t.budget_); }
  // Under the switches' lock.
  bool NoUsage() const;
  bool DropReasoning() const;
  bool FallbackOn() const;
  bool EagerOn() const;

 private:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  Reply Once(const TurnContext& turn, Conversation& conv, const EventFn& cb);
  bool Downgrade(Conversation& conv, const Error& err);
  std::optional<std::chrono::milliseconds> RetryWait(int n, const Error& err) const;

  Config cfg_;
  mutable std::mutex mu_;
  bool eager_ = false, fallback_ = false, no_usage_ = false, drop_reasoning_ = false;
};

// The protocol exchanges and model lists.
Reply OpenAIOnce(Client& c, const TurnContext& turn, Conversation& conv, const EventFn& cb);
Reply ClaudeOnce(Client& c, const TurnContext& turn, Conversation& conv, const EventFn& cb);
qv::Result<std::vector<Model>> OpenAIModels(Client& c, const Context& ctx);
qv::Result<std::vector<Model>> ClaudeModels(Client& c, const Context& ctx);
std::string OpenAIBody(const Client& c, const Conversation& conv);
std::string ClaudeBody(const Client& c, const Conversation& conv);
// The provider error of a non-2xx answer.
APIError MakeAPIError(int status, const std::string& retry_after, std::string_view body,
                      std::string_view key);

// Incremental reader of server-sent events: Feed bytes as they arrive, End at the end of the
// body. Events go to the sink; an error from the sink or a limit stops the reader.
class SSEReader {
 public:
  using Sink = std::function<Status(std::string_view name, std::string_view data)>;
  explicit SSEReader(Sink sink) : sink_(std::move(sink)) {}
  Status Feed(std::string_view bytes);
  Status End();

  size_t line_limit = size_t(16) << 20;
  size_t event_limit = size_t(4) << 20;
  size_t max_events = 1048576;

 private:
  Status Line(std::string_view line);
  Status Dispatch();
  Sink sink_;
  std::string partial_;
  std::string name_, data_;
  bool pending_ = false, has_data_ = false;
  size_t size_ = 0, events_ = 0;
};

}  // namespace qv::ai

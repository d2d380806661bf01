/*
 * Runs model requests over HTTP and turns streamed bytes into events. Chat gives the turn a
 * budget, checks the conversation, then loops over Once, which hands the attempt to the code for
 * the configured protocol; a failure is offered to Downgrade first and RetryWait second. Exchange
 * carries one request and either feeds the body through SSEReader to a sink or collects it whole.
 * The feature switches sit under mu_, since Downgrade can change them while other threads read
 * them; the turn budget has its own mutex because copies of a TurnContext share it.
 */
#include "ai/client.h"

#include <algorithm>
#include <cmath>

#include "ai/url.h"
#include "base/json.h"
#include "dl/client.h"

namespace qv::ai {

// Shared through a shared_ptr by copies of the turn. left goes below zero when a charge
// overshoots, so readers must treat a negative value as used up.
struct TurnContext::Budget {
  std::mutex mu;
  int64_t left = kTurnBudget;
};

TurnContext ResumeResponseBudget(const Context& ctx, int64_t spent) {
  TurnContext t;
  t.ctx = ctx;
  t.budget_ = std::make_shared<TurnContext::Budget>();
  // Clamping keeps left between 0 and kTurnBudget: a negative spent gives the full budget, and 40
  // MiB spent out of 32 gives 0, which Chat refuses at once.
  t.budget_->left = kTurnBudget - std::clamp<int64_t>(spent, 0, kTurnBudget);
  return t;
}

TurnContext ResumeResponseBudget(const TurnContext& t, int64_t spent) {
  // The existing budget wins and spent is ignored, so work already charged to the turn is not
  // forgotten.
  if (t.budget_) return t;
  return ResumeResponseBudget(t.ctx, spent);
}

int64_t ResponseBytes(const TurnContext& t) {
  if (!t.budget_) return 0;
  std::lock_guard lock(t.budget_->mu);
  // An overdrawn budget counts as exactly kTurnBudget, since left is raised to 0 before the
  // subtraction.
  return kTurnBudget - std::max<int64_t>(t.budget_->left, 0);
}

// Charges n to the reply first and then to the turn; the first refusal sets left_ to -1, so later
// calls fail too. Using up the limit exactly is allowed: with 10 left, Take(10) leaves 0 and
// passes, and a further Take(1) fails. left_ has no lock, so a Meter must stay on one thread.
bool Meter::Take(int64_t n) {
  if (Over()) return false;
  if (n <= 0) return true;
  // Refused by the reply's own limit, before the turn is charged.
  if (n > left_) {
    left_ = -1;
    return false;
  }
  if (turn_) {
    std::lock_guard lock(turn_->mu);
    bool enough = turn_->left >= n;
    // The charge is made even when it does not fit. With 5 left and n = 8 the turn drops to -3, so
    // other replies of the same turn fail as well.
    turn_->left -= n;
    if (!enough) {
      left_ = -1;
      return false;
    }
  }
  left_ -= n;
  return true;
}

// ---- event-stream reader ----

Status SSEReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so partial_ never grows past line_limit while a newline is
      // awaited.
      if (partial_.size() + bytes.size() > line_limit) return Fail(ErrLineTooLong());
      partial_.append(bytes);
      return Ok();
    }
    // The extra 1 counts the newline itself.
    if (partial_.size() + nl + 1 > line_limit) return Fail(ErrLineTooLong());
    std::string_view line;
    // A line that lies whole in this chunk is read in place; only a line split across chunks is
    // joined in partial_.
    if (partial_.empty()) {
      line = bytes.substr(0, nl);
    } else {
      partial_.append(bytes.substr(0, nl));
      line = partial_;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // line may point into partial_, so partial_ is cleared only after Line returns, and before the
    // error check so that End cannot replay a failed line.
    auto st = Line(line);
    partial_.clear();
    if (!st) return st;
    bytes.remove_prefix(nl + 1);
  }
  return Ok();
}

// Handles a body that stops without a final newline or blank line: the leftover text is read as a
// last line, and an event still open is delivered.
Status SSEReader::End() {
  if (!partial_.empty()) {
    std::string rest = std::move(partial_);
    partial_.clear();
    while (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (!rest.empty()) {
      if (auto st = Line(rest); !st) return st;
    }
  }
  if (pending_) return Dispatch();
  return Ok();
}

// Takes one line without its ending. A blank line closes the event; other lines add to it.
Status SSEReader::Line(std::string_view line) {
  if (line.empty()) {
    if (pending_) return Dispatch();
    // A block of only comments or ignored fields makes no event, but its size must be reset or
    // keep-alive comments would add up to event_limit.
    size_ = 0;
    return Ok();
  }
  // Counted before the comment check, so comment lines also use up the event's size.
  size_ += line.size() + 1;
  if (size_ > event_limit) return Fail(ErrTooMuch());
  if (line[0] == ':') return Ok();
  auto colon = line.find(':');
  // Without a colon the whole line is the field name and the value stays empty.
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // One space only is dropped: a value written after two spaces keeps the second.
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // has_data_ is tested rather than data_ being empty, so an empty first data line still counts:
    // an empty line followed by b gives a newline and then b.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    pending_ = true;
  } else if (field == "event") {
    name_ = std::string(value);
    pending_ = true;
  }
  return Ok();
}

Status SSEReader::Dispatch() {
  // events_ is not reset between events; it limits the whole stream.
  if (++events_ > max_events) return Fail(ErrTooMuch());
  // The event is moved out and the state reset before the sink runs, so the reader is ready for
  // the next event whatever the sink returns.
  std::string name = std::move(name_), data = std::move(data_);
  name_.clear();
  data_.clear();
  pending_ = has_data_ = false;
  size_ = 0;
  return sink_(name, data);
}

// ---- HTTP side ----

std::shared_ptr<dl::Client> DefaultHTTPClient() {
  // The static is set up once, even with several threads calling, and its connections are shared
  // by clients that bring no http of their own.
  static std::shared_ptr<dl::Client> shared = [] {
    dl::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(15);
    o.header_timeout = std::chrono::hours(24);
    o.max_idle_age_s = 90;
    o.redirect = KeepKeyOnSite;
    return std::make_shared<dl::Client>(std::move(o));
  }();
  return shared;
}

qv::Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  if (!ValidProtocol(cfg.protocol)) return Fail(BadRequest("未知的协议：" + Quote(cfg.protocol)));
  // Only checks the URL; cfg_ keeps the text as given, and Endpoint trims it on each use.
  if (auto u = ParseBaseURL(cfg.base_url); !u) return Fail(u.error());
  if (!cfg.http) cfg.http = DefaultHTTPClient();
  if (cfg.max_tokens <= 0) cfg.max_tokens = 16000;
  if (cfg.retry_delay.count() <= 0) cfg.retry_delay = std::chrono::seconds(1);
  if (cfg.idle_timeout.count() <= 0) cfg.idle_timeout = std::chrono::seconds(60);
  if (cfg.timeout.count() <= 0) cfg.timeout = std::chrono::seconds(600);
  // The constructor is private, so make_shared cannot reach it.
  auto c = std::shared_ptr<Client>(new Client(std::move(cfg)));
  // Eager input needs streaming. These are starting values; Downgrade may switch them later, while
  // cfg_ stays as it was.
  c->eager_ = c->cfg_.eager && c->cfg_.stream;
  c->fallback_ = c->cfg_.fallback;
  c->drop_reasoning_ = c->cfg_.echo == "auto" && c->cfg_.drop_reasoning;
  return c;
}

// Reads both switches under one lock, so the pair belongs to the same moment.
std::pair<bool, bool> Client::Features() const {
  std::lock_guard lock(mu_);
  return {eager_, fallback_};
}
bool Client::NoUsage() const {
  std::lock_guard lock(mu_);
  return no_usage_;
}
bool Client::DropReasoning() const {
  std::lock_guard lock(mu_);
  return drop_reasoning_;
}
bool Client::FallbackOn() const {
  std::lock_guard lock(mu_);
  return fallback_;
}
bool Client::EagerOn() const {
  std::lock_guard lock(mu_);
  return eager_;
}

// Trims blanks and trailing slashes, then adds the version part for Anthropic if it is not there:
// host/ and host/v1/ both become host/v1 before path is appended.
std::string Client::Endpoint(std::string_view path) const {
  std::string base = cfg_.base_url;
  auto b = base.find_first_not_of(" \t\r\n");
  auto e = base.find_last_not_of(" \t\r\n");
  base = b == std::string::npos ? "" : base.substr(b, e - b + 1);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (cfg_.protocol == kAnthropic && !base.ends_with("/v1")) base += "/v1";
  return base + std::string(path);
}

qv::Result<Conversation> Client::NewConversation(std::string system,
                                                 std::vector<Tool> tools) const {
  // The eager switch is read now and stored in the conversation, so a later change in the client
  // does not reach it by itself.
  return ai::NewConversation(cfg_.protocol, std::move(system), std::move(tools), EagerOn(),
                             cfg_.tool_result_name);
}

void Client::ApplyKey(std::vector<std::pair<std::string, std::string>>& h, bool anthropic) const {
  // No header is added when there is no key or when KeyWouldLeakOverHTTP objects to the base URL;
  // the request then goes out without a key.
  if (cfg_.key.empty() || KeyWouldLeakOverHTTP(cfg_.base_url)) return;
  const std::string& a = cfg_.auth;
  bool known = a.empty() || a == "bearer" || a == "api-key" || a == "both";
  // An unknown auth value is treated like an empty one.
  std::string mode = known ? a : "";
  if (anthropic) {
    if (mode.empty() || mode == "both") h.emplace_back("x-api-key", cfg_.key);
    if (mode == "api-key" || mode == "both") h.emplace_back("api-key", cfg_.key);
    // With no mode set, an unofficial Anthropic endpoint gets the key both as x-api-key and as a
    // bearer token; an official one gets x-api-key alone.
    if (mode == "bearer" || mode == "both" || (mode.empty() && !cfg_.official)) {
      h.emplace_back("Authorization", "Bearer " + cfg_.key);
    }
    return;
  }
  if (mode == "both") {
    h.emplace_back("Authorization", "Bearer " + cfg_.key);
    h.emplace_back("Api-Key", cfg_.key);
  } else if (mode == "api-key") {
    h.emplace_back("Api-Key", cfg_.key);
  } else {
    h.emplace_back("Authorization", "Bearer " + cfg_.key);
  }
}

// Accepts an error object, an error given as a plain string, or a top-level message, and falls
// back to the trimmed body when neither type nor message was found.
APIError MakeAPIError(int status, const std::string& retry_after, std::string_view body,
                      std::string_view key) {
  APIError a;
  a.status = status;
  auto j = ParseJsonOrDiscarded<Json>(body, kJsonReplyMax);
  if (!j.is_discarded() && j.is_object()) {
    auto err = j.find("error");
    if (err != j.end()) {
      if (err->is_object()) {
        a.type = RawText(err->value("type", Json()));
        a.message = RawText(err->value("message", Json()));
        if (a.type.empty() && err->contains("code") && !(*err)["code"].is_null()) {
          // The code stands in for a missing type. It may be a number or a string: 1302 becomes
          // the text 1302, and a string loses its JSON quotes.
          std::string c = MustJSON((*err)["code"]);
          if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
          a.type = c;
        }
      } else if (err->is_string()) {
        a.message = err->get<std::string>();
      }
    }
    if (a.message.empty()) a.message = RawText(j.value("message", Json()));
  }
  if (a.message.empty() && a.type.empty()) {
    std::string_view t = body;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    a.message = std::string(t);
  }
  // Scrub comes before the cut, as a cut through the middle of the key would leave a piece that no
  // longer matches it.
  a.message = CutRunes(Scrub(a.message, key), 500);
  a.type = CutRunes(Scrub(a.type, key), 100);
  if (!retry_after.empty()) {
    char* end = nullptr;
    double s = std::strtod(retry_after.c_str(), &end);
    // The whole header must be a finite number of seconds, so 1.5 gives 1500 ms; a date is ignored
    // and leaves retry_after at its default.
    if (end && *end == '\0' && s >= 0 && std::isfinite(s)) {
      a.retry_after = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
    }
  }
  return a;
}

Client::Wire Client::Exchange(const Context& ctx, const std::string& method, const std::string& url,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string body, bool stream, const EventSink& on_event,
                              int64_t raw_limit) {
  Wire w;
  dl::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  // A stream is limited by the gap between data, a plain request by the longer timeout, since its
  // answer may come only when the model is done.
  req.idle = stream ? cfg_.idle_timeout : cfg_.timeout;

  bool got_headers = false;
  int status = 0;
  std::string retry_after;
  std::string err_body;
  int64_t raw_left = raw_limit;
  std::optional<Error> own;  // an error of the reader, returned as it is
  SSEReader sse(on_event
                    ? SSEReader::Sink(on_event)
                    : SSEReader::Sink([](std::string_view, std::string_view) { return Ok(); }));
  const Error stop_mark = Error(200, "stop").WithCode("ai.stop");

  dl::Sink sink;
  sink.on_headers = [&](const dl::HttpResponse& r) -> Status {
    got_headers = true;
    status = r.status;
    retry_after = r.GetHeader("Retry-After");
    return Ok();
  };
  sink.on_data = [&](std::span<const char> d) -> Status {
    // An error body is kept for MakeAPIError up to 64 KiB; the rest is read and dropped without
    // failing, so the status still reaches the caller.
    if (status < 200 || status > 299) {
      size_t room = err_body.size() < 65536 ? 65536 - err_body.size() : 0;
      err_body.append(d.data(), std::min(room, d.size()));
      return Ok();
    }
    raw_left -= static_cast<int64_t>(d.size());
    if (raw_left < 0) {
      own = ErrTooMuch();
      return Fail(*own);
    }
    if (!stream) {
      w.body.append(d.data(), d.size());
      return Ok();
    }
    auto st = sse.Feed(std::string_view(d.data(), d.size()));
    if (!st) {
      // A sink ends the reply on purpose with this code. Returning an error is what breaks off the
      // transfer, and stopped marks it as no failure.
      if (st.error().code == "ai.stop") {
        w.stopped = true;
        return Fail(stop_mark);
      }
      own = st.error();
      return st;
    }
    return Ok();
  };

  auto r = cfg_.http->Stream(ctx, req, sink);
  if (!r) {
    const Error& e = r.error();
    // Stream also reports an error when our own callback broke off, so stopped and own are looked
    // at before the transport's codes.
    if (w.stopped) return w;
    if (own) {
      w.err = *own;
    } else if (e.code == dl::code::kRefused && e.data.is_object() &&
               e.data.value("status", 0) >= 300 && e.data.value("status", 0) <= 399) {
      // A refused redirect becomes a provider error with its 3xx status, not a network error,
      // which RetryWait would repeat.
      APIError a;
      a.status = e.data.value("status", 0);
      w.err = a.ToError();
    } else if (e.code == dl::code::kIdle) {
      w.err = NetError(got_headers ? "长时间没有收到新数据" : "等待响应超时");
    } else if (ctx.Done()) {
      w.err = ctx.Err().error();
    } else {
      w.err = NetError(Scrub(e.message, cfg_.key));
    }
    return w;
  }
  if (r->status < 200 || r->status > 299) {
    w.err = MakeAPIError(r->status, retry_after, err_body, cfg_.key).ToError();
    return w;
  }
  if (stream) {
    // The body is complete, so the last event may only come out here, and the sink may still stop
    // or fail on it.
    auto st = sse.End();
    if (!st) {
      if (st.error().code == "ai.stop") {
        w.stopped = true;
      } else {
        w.err = st.error();
      }
    }
  }
  return w;
}

// ---- request loop ----

std::optional<std::chrono::milliseconds> Client::RetryWait(int n, const Error& err) const {
  // Allows two waits, for n = 0 and 1. With a retry_delay of 1 s they last 1 s and 2 s; a provider
  // asking for 5 s gets 5 s, and one asking for more than 30 s ends the retries.
  if (n >= 2) return std::nullopt;
  auto delay = cfg_.retry_delay * (1 << n);
  if (auto a = APIError::From(err)) {
    if (!a->Retryable() || a->retry_after > std::chrono::seconds(30)) return std::nullopt;
    return std::max(delay, a->retry_after);
  }
  if (err.Is(code::kNet)) return delay;
  return std::nullopt;
}

// Answers true when a rejected optional feature was switched off and the request is worth sending
// again at once. Only a 400 counts. The client's switches move one way, which keeps Chat from
// repeating the same downgrade forever.
bool Client::Downgrade(Conversation& conv, const Error& err) {
  auto a = APIError::From(err);
  if (!a || a->status != 400) return false;
  std::string t = Lower(a->message) + " " + Lower(a->type);
  std::lock_guard lock(mu_);
  if (cfg_.protocol != kAnthropic) {
    if (cfg_.stream && !no_usage_ && t.find("stream_options") != std::string::npos) {
      no_usage_ = true;
      return true;
    }
    // Needs both a reasoning word and a phrase of rejection, so an error that merely mentions
    // reasoning does not turn the echo off.
    if (!drop_reasoning_ && cfg_.echo == "auto" && ReasoningWord(t) &&
        ContainsAny(t, {"unknown", "unexpected", "unrecognized", "extra", "not support",
                        "unsupported", "not permitted", "does not support", "invalid field"})) {
      drop_reasoning_ = true;
      // Runs with mu_ held, so the callback must not call Features, DropReasoning or the other
      // getters of this client: the mutex is not recursive.
      if (cfg_.on_drop_reasoning) cfg_.on_drop_reasoning();
      return true;
    }
    return false;
  }
  if (fallback_ && ContainsAny(t, {"fallback", "anthropic-beta"})) {
    fallback_ = false;
    return true;
  }
  // Asks the conversation, not eager_, because its tools were encoded with its own flag; once it
  // holds a reply the tools are left alone.
  if (t.find("eager_input_streaming") != std::string::npos && conv.Eager() && !conv.HasReply()) {
    eager_ = false;
    conv.DropEager();
    return true;
  }
  return false;
}

Reply Client::Once(const TurnContext& turn, Conversation& conv, const EventFn& cb) {
  if (cfg_.protocol == kAnthropic) return ClaudeOnce(*this, turn, conv, cb);
  return OpenAIOnce(*this, turn, conv, cb);
}

Reply Client::Chat(const TurnContext& given, Conversation& conv, const EventFn& cb) {
  // A turn without a budget gets a fresh one here, so turn.budget_ is set for the rest of the
  // call.
  TurnContext turn = ResumeResponseBudget(given, 0);
  Reply out;
  {
    std::lock_guard lock(turn.budget_->mu);
    if (turn.budget_->left <= 0) {
      out.error = ErrTooMuch();
      return out;
    }
  }
  if (conv.Protocol() != cfg_.protocol) {
    out.error = BadRequest("会话和客户端的协议对不上（换了服务商要开新会话）");
    return out;
  }
  if (cfg_.model.find_first_not_of(" \t\r\n") == std::string::npos) {
    out.error = BadRequest("还没选模型");
    return out;
  }
  if (!conv.NeedsReply()) {
    out.error = BadRequest("会话里没有等着回复的消息");
    return out;
  }
  for (int n = 0;;) {
    // Starts over for each attempt. Once something other than usage has reached the caller, a
    // retry would send the answer's beginning twice.
    bool delivered = false;
    EventFn wrap = [&](const Event& e) {
      if (e.type != "usage") delivered = true;
      if (cb) cb(e);
    };
    Reply r = Once(turn, conv, wrap);
    if (r.ok()) return r;
    if (r.result && r.result->partial) return r;
    // A downgrade repeats without waiting and without raising n, so it does not use up a retry.
    if (Downgrade(conv, *r.error)) continue;
    auto wait = RetryWait(n, *r.error);
    if (!wait || delivered || turn.ctx.Done()) return r;
    if (cb) {
      Event e;
      e.type = "retry";
      e.attempt = n + 1;
      e.err = r.error->message;
      e.hint = HintOf(*r.error);
      cb(e);
    }
    // The sleep ends early when the context does; the caller then gets the context's error instead
    // of the provider's.
    if (!turn.ctx.SleepFor(*wait)) {
      Reply c;
      c.error = turn.ctx.Err().error();
      return c;
    }
    ++n;
  }
}

qv::Result<std::vector<ai::Model>> Client::ListModels(const Context& ctx) {
  // The 30 s limit comes on top of whatever limit ctx already has.
  Context c = ctx.WithTimeout(std::chrono::seconds(30));
  if (cfg_.protocol == kAnthropic) return ClaudeModels(*this, c);
  return OpenAIModels(*this, c);
}

}  // namespace qv::ai

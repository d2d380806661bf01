/*
 * Posts bus events as JSON to a webhook address, with a few spaced tries before an event is
 * dropped. Init subscribes Deliver to the bus; Deliver encodes the event once and calls Try until
 * one succeeds. Delivery ties this to a stop source, so stopping it cuts short the waits between
 * tries.
 */
#include "webhook/webhook.h"

#include <fmt/format.h>

#include <optional>

#include "base/log.h"

namespace qv::webhook {

std::string Encode(const events::Event& ev) {
  try {
    // dump throws on text that is not valid UTF-8; the empty result makes Deliver skip the event.
    return ev.ToJson().dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

namespace {

constexpr std::string_view kAnswered = "webhook.answered";

// One try; the reason of a failure, or nothing for a 2xx answer.
std::optional<std::string> Try(const std::string& url, const std::string& body,
                               const Options& opt) {
  dl::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", std::string(dl::kUserAgent)}};
  req.timeout = opt.attempt_timeout;
  auto client = opt.client ? opt.client : dl::SharedClient();
  // Only the status matters: the exchange ends at the answer's headers, so the body (of any
  // size) is never read.
  int status = 0;
  dl::Sink sink;
  sink.on_headers = [&status](const dl::HttpResponse& r) -> Status {
    status = r.status;
    // Failing here is what ends the exchange, so Stream may report an error even after a good
    // answer. That is why status is saved first and judged before resp: 204 succeeds, 404 is
    // reported as HTTP 404, and only a status of 0 falls back to the transport error.
    return Fail(Error(200, "answered").WithCode(kAnswered));
  };
  sink.on_data = [](std::span<const char>) -> Status { return Ok(); };
  auto resp = client->Stream(opt.ctx, req, sink);
  if (resp) status = resp->status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status != 0) return fmt::format("对方答复 HTTP {}", status);
  return resp ? std::string("没有答复") : resp.error().message;
}

}  // namespace

bool Post(const std::string& url, const std::string& body, const Options& opt) {
  return !Try(url, body, opt).has_value();
}

void Deliver(const events::Event& ev, const AddressFn& address, const Options& opt) {
  // Asked afresh for each event, so a changed address applies to the next one; an empty address
  // turns delivery off.
  std::string url = address ? address() : std::string();
  if (url.empty()) return;
  std::string body = Encode(ev);
  if (body.empty()) return;
  using std::chrono::seconds;
  // Pauses before each try: at once, 3 s after the first failure, then 6 s after the second.
  const std::chrono::milliseconds waits[] = {seconds(0), seconds(3), seconds(6)};
  std::optional<std::string> failure;
  for (auto wait : waits) {
    if (wait.count() > 0) {
      bool ok = opt.sleep ? opt.sleep(wait) : opt.ctx.SleepFor(wait);
      // An interrupted wait drops the event without a log line.
      if (!ok) return;
    }
    failure = Try(url, body, opt);
    if (!failure) return;
  }
  // The address is never logged: it may carry a token.
  log::Printf("Webhook 推送 {} 失败，已放弃这条事件：{}", ev.type, *failure);
}

void Init(events::Bus& bus, AddressFn address, Options opt) {
  bus.Subscribe([address = std::move(address), opt = std::move(opt)](const events::Event& ev) {
    Deliver(ev, address, opt);
  });
}

Delivery::Delivery(events::Bus& bus, AddressFn address, Options opt) {
  // Replaces any context the caller set, and must come before opt is moved into the subscription.
  opt.ctx = Context(stop_.get_token());
  Init(bus, std::move(address), std::move(opt));
}

Delivery::~Delivery() { Stop(); }

// Only signals; it does not wait for a delivery in progress. Repeated calls are harmless, so the
// destructor may follow an explicit Stop.
void Delivery::Stop() { stop_.request_stop(); }

}  // namespace qv::webhook

#include "webhook/webhook.h"

namespace qv::webhook {

std::string Encode(const events::Event& ev) {
  try {
    return ev.ToJson().dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

bool Post(const std::string& url, const std::string& body, const Options& opt) {
  dl::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", std::string(dl::kUserAgent)}};
  req.timeout = opt.attempt_timeout;
  auto client = opt.client ? opt.client : dl::SharedClient();
  // The answer's body is of no interest; a small cap keeps a chatty endpoint cheap.
  auto resp = client->Do(opt.ctx, req, 64 << 10);
  if (!resp) return false;
  return resp->status >= 200 && resp->status <= 299;
}

void Deliver(const events::Event& ev, const AddressFn& address, const Options& opt) {
  std::string url = address ? address() : std::string();
  if (url.empty()) return;
  std::string body = Encode(ev);
  if (body.empty()) return;
  using std::chrono::seconds;
  const std::chrono::milliseconds waits[] = {seconds(0), seconds(3), seconds(6)};
  for (auto wait : waits) {
    if (wait.count() > 0) {
      bool ok = opt.sleep ? opt.sleep(wait) : opt.ctx.SleepFor(wait);
      if (!ok) return;
    }
    if (Post(url, body, opt)) return;
  }
}

void Init(events::Bus& bus, AddressFn address, Options opt) {
  bus.Subscribe([address = std::move(address), opt = std::move(opt)](const events::Event& ev) {
    Deliver(ev, address, opt);
  });
}

}  // namespace qv::webhook

// The MCP routes of the web server: "/mcp" handed whole to the service, the four settings
// operations, and the host page's stream of waiting MCP proposals, which lives on the server's
// loop (a wake-up posts one send; a timer pings) without holding a thread.
#include "mcp/routes.h"

#include <mutex>

#include "mcp/internal.h"
#include "web/server.h"

namespace qv::mcp {

namespace {

struct ApprovalStream : std::enable_shared_from_this<ApprovalStream> {
  std::shared_ptr<web::StreamSink> sink;
  std::shared_ptr<Service> svc;
  std::chrono::milliseconds ping{15000};
  std::mutex mu;
  bool queued = false;  // a send is posted and not yet run: further wake-ups merge into it
  std::function<void()> unsubscribe;

  static std::string Event(Service& svc) {
    Json j;
    j["type"] = "pending";
    j["items"] = svc.Pending();
    return "data: " + DumpJSON(j) + "\n\n";
  }
  void Wake() {
    {
      std::lock_guard lock(mu);
      if (queued) return;
      queued = true;
    }
    sink->After(std::chrono::milliseconds(0), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu);
        self->queued = false;
      }
      if (!self->sink->Send(Event(*self->svc))) self->sink->Close();
    });
  }
  static void Ping(const std::shared_ptr<ApprovalStream>& s) {
    s->sink->After(s->ping, [weak = std::weak_ptr<ApprovalStream>(s)] {
      auto self = weak.lock();
      if (!self) return;
      if (!self->sink->Send(": ping\n\n")) {
        self->sink->Close();
        return;
      }
      Ping(self);
    });
  }
};

}  // namespace

void Routes(web::Server& s, std::shared_ptr<Service> svc) {
  if (!svc) return;
  s.AdmitBy("/mcp", [svc](const web::Request& r) { return svc->Admits(r); });
  auto& m = s.router();
  for (const char* method : {"POST", "GET", "DELETE"}) {
    m.Handle(std::string(method) + " /mcp",
             [svc](web::ResponseWriter& w, web::Request& r) { svc->ServeHTTP(w, r); });
  }
  web::Server* srv = &s;
  auto op = [srv](std::string name, web::ArgFn args = nullptr) -> web::Handler {
    return web::OpHandler{
        name, [srv, name, args = std::move(args)](web::ResponseWriter& w, web::Request& r) {
          srv->Do(w, r, name, args);
        }};
  };
  m.Handle("GET /api/mcp", op("mcp.get"));
  m.Handle("PUT /api/mcp", op("mcp.set", [](web::Request& r) { return web::BodyArgs(r, {}); }));
  m.Handle("POST /api/mcp/token", op("mcp.token.reset"));
  m.Handle("GET /api/mcp/config", op("mcp.config"));
  auto ping = s.deps().timings.ping;
  m.Handle("GET /api/mcp/events", [srv, svc, ping](web::ResponseWriter& w, web::Request& r) {
    if (!srv->CallerOf(r).local) {
      web::WriteErr(w, 403, Error(403, "外部 AI（MCP）的请求只能在运行 Quarvane 的那台电脑上处理"));
      return;
    }
    if (!w.CanFlush()) {
      web::WriteErr(w, 500, Internal("streaming unsupported"));
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Accel-Buffering", "no");
    w.WriteHeader(200);
    std::string first = ApprovalStream::Event(*svc);
    w.Write(first);
    auto sink = w.Detach();
    if (!sink) {
      w.Flush();
      return;
    }
    auto st = std::make_shared<ApprovalStream>();
    st->sink = sink;
    st->svc = svc;
    st->ping = ping;
    // Only the stream's end holds it: the service's subscriber list holds it weakly.
    st->unsubscribe = svc->Subscribe([weak = std::weak_ptr<ApprovalStream>(st)] {
      if (auto self = weak.lock()) self->Wake();
    });
    sink->OnClose([st] {
      if (st->unsubscribe) st->unsubscribe();
    });
    // A proposal made between the first list and the subscription woke nobody: it is sent now.
    if (ApprovalStream::Event(*svc) != first) st->Wake();
    ApprovalStream::Ping(st);
  });
}

}  // namespace qv::mcp

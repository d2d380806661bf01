#include "base/json.h"
#include "assistant/routes.h"

#include "web/host_only.h"
#include "web/server.h"

namespace qv::assistant {
namespace {

using web::Request;
using web::ResponseWriter;

ops::Caller OpsCaller(const web::Caller& c) { return {c.source, c.actor, c.session, c.local}; }

template <class T>
void Reply(ResponseWriter& w, const Result<T>& r) {
  if (!r) {
    web::WriteErr(w, r.error().status ? r.error().status : 400, r.error());
    return;
  }
  web::WriteJSON(w, *r);
}

void ReplyStatus(ResponseWriter& w, const qv::Status& st) {
  if (!st) {
    web::WriteErr(w, st.error().status ? st.error().status : 400, st.error());
    return;
  }
  web::WriteJSON(w, "ok");
}

// The body as a JSON object of at most 1 MiB; an empty body is an empty object.
Result<nlohmann::json> Body(Request& r) {
  auto text = web::ReadLimited(*r.body, 1 << 20);
  if (!text) return Fail(web::BodyErr(text.error()));
  std::string_view t = *text;
  bool blank = std::all_of(t.begin(), t.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return nlohmann::json::object();
  if (!JsonDepthWithin(t)) return Fail(JsonTooDeep());
  auto v = ParseJsonOrDiscarded(t, t.size());
  if (v.is_discarded())
    return Fail(BadRequest("请求体不是合法的 JSON：请求体不是合法的单个 JSON 值"));
  if (!v.is_object()) return Fail(BadRequest("请求体不是合法的 JSON：请求体要是一个对象"));
  return v;
}

// A member of the expected type, or its zero value when absent.
template <class T>
Result<T> Field(const nlohmann::json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || it->is_null()) return T{};
  try {
    return it->get<T>();
  } catch (const std::exception& e) {
    return Fail(BadRequest(std::string("请求体不是合法的 JSON：") + JsonExceptionText(e)));
  }
}

}  // namespace

std::function<void(web::Server&)> Routes(
    std::shared_ptr<Service> svc, ops::Registry* reg,
    std::function<std::vector<std::filesystem::path>()> roots) {
  return [svc, reg, roots](web::Server& s) {
    auto& m = s.router();
    web::Server* srv = &s;
    auto caller = [srv](Request& r) { return OpsCaller(srv->CallerOf(r)); };

    m.Handle("GET /api/assistant",
             [=](ResponseWriter& w, Request& r) { web::WriteJSON(w, svc->Status(caller(r))); });
    m.Handle("GET /api/assistant/sessions",
             [=](ResponseWriter& w, Request& r) { Reply(w, svc->List(caller(r))); });
    m.Handle("POST /api/assistant/sessions", [=](ResponseWriter& w, Request& r) {
      auto b = Body(r);
      if (!b) return Reply(w, Result<OJson>(Fail(b.error())));
      auto inst = Field<std::string>(*b, "inst");
      if (!inst) return Reply(w, Result<OJson>(Fail(inst.error())));
      Reply(w, svc->Create(caller(r), *inst));
    });
    m.Handle("DELETE /api/assistant/sessions", [=](ResponseWriter& w, Request& r) {
      auto n = svc->Clear(caller(r));
      if (!n) return Reply(w, Result<OJson>(Fail(n.error())));
      web::WriteJSON(w, OJson{{"deleted", *n}});
    });
    m.Handle("GET /api/assistant/sessions/{id}", [=](ResponseWriter& w, Request& r) {
      Reply(w, svc->Get(caller(r), r.PathValue("id")));
    });
    m.Handle("DELETE /api/assistant/sessions/{id}", [=](ResponseWriter& w, Request& r) {
      ReplyStatus(w, svc->Delete(caller(r), r.PathValue("id")));
    });
    m.Handle("POST /api/assistant/sessions/{id}/messages", [=](ResponseWriter& w, Request& r) {
      auto b = Body(r);
      if (!b) return ReplyStatus(w, Fail(b.error()));
      auto text = Field<std::string>(*b, "text");
      if (!text) return ReplyStatus(w, Fail(text.error()));
      auto attach = Field<bool>(*b, "attach");
      if (!attach) return ReplyStatus(w, Fail(attach.error()));
      ReplyStatus(w, svc->Send(caller(r), r.PathValue("id"), *attach, *text));
    });
    m.Handle("POST /api/assistant/sessions/{id}/context", [=](ResponseWriter& w, Request& r) {
      Reply(w, svc->Context(r.ctx, r.PathValue("id"), caller(r)));
    });
    m.Handle("POST /api/assistant/sessions/{id}/stop", [=](ResponseWriter& w, Request& r) {
      ReplyStatus(w, svc->Stop(caller(r), r.PathValue("id")));
    });
    m.Handle("POST /api/assistant/sessions/{id}/continue", [=](ResponseWriter& w, Request& r) {
      ReplyStatus(w, svc->Continue(caller(r), r.PathValue("id")));
    });
    m.Handle("GET /api/assistant/sessions/{id}/events", [=](ResponseWriter& w, Request& r) {
      ops::Caller c = caller(r);
      srv->StreamConsole(
          w, r,
          [svc, c](const std::string& id) -> Result<web::ConsoleSubscription> {
            auto sub = svc->Subscribe(c, id);
            if (!sub) return Fail(sub.error());
            web::ConsoleSubscription out;
            out.raw = true;
            out.backlog.push_back(OJson{{"type", "session"}, {"session", sub->view}}.dump(
                -1, ' ', false, OJson::error_handler_t::replace));
            auto q = sub->queue;
            out.cancel = sub->unsubscribe;
            out.on_ready = [q](std::function<void()> fn) { q->OnReady(std::move(fn)); };
            out.drain = [q] { return q->Drain(); };
            out.closed = [q] { return q->Closed(); };
            return out;
          },
          r.PathValue("id"));
    });
    m.Handle("GET /api/assistant/sessions/{id}/sent", [=](ResponseWriter& w, Request& r) {
      auto t = svc->Sent(caller(r), r.PathValue("id"), r.Query("item"), r.Query("tool"));
      if (!t) return Reply(w, Result<OJson>(Fail(t.error())));
      web::WriteJSON(w, OJson{{"text", *t}});
    });

    // Proposals: who may decide is checked before the registry acts.
    auto may = [svc](const ops::Caller& c, const ops::Proposal& p) -> qv::Status {
      if (auto st = svc->CanDecide(c, p); !st) return st;
      if (p.caller.src == "mcp" && !c.local) {
        return Fail(
            Error(403, "外部 AI（MCP）提出的操作只能在运行 Quarvane 的那台电脑上确认或拒绝"));
      }
      return Ok();
    };
    m.Handle("GET /api/ops/proposals", [=](ResponseWriter& w, Request& r) {
      ops::Caller c = caller(r);
      OJson out = OJson::array();
      if (reg) {
        for (auto& p : reg->Pending(r.Query("session"))) {
          if (may(c, p)) out.push_back(p.ToJson());
        }
      }
      web::WriteJSON(w, out);
    });
    m.Handle("POST /api/ops/proposals/{id}/confirm", [=](ResponseWriter& w, Request& r) {
      auto b = Body(r);
      if (!b) return Reply(w, Result<OJson>(Fail(b.error())));
      auto ack = Field<bool>(*b, "ack");
      if (!ack) return Reply(w, Result<OJson>(Fail(ack.error())));
      auto consent = Field<bool>(*b, "consent");
      if (!consent) return Reply(w, Result<OJson>(Fail(consent.error())));
      web::Caller wc = srv->CallerOf(r);
      ops::Caller c = OpsCaller(wc);
      std::string id = r.PathValue("id");
      if (!reg) return Reply(w, Result<OJson>(Fail(NotFound("提案不存在，或者已经处理过了"))));
      if (auto p = reg->GetProposal(id)) {
        if (auto st = may(c, *p); !st) return Reply(w, Result<OJson>(Fail(st.error())));
        // The confirming person must be allowed the arguments the card would run with.
        auto st = web::CheckHostOnlyArgs(p->op, wc, p->args.empty() ? "{}" : p->args,
                                         roots ? roots() : std::vector<std::filesystem::path>{});
        if (!st) return Reply(w, Result<OJson>(Fail(st.error())));
      }
      auto res = reg->ConfirmWith(r.ctx, id, *ack, *consent, c);
      if (!res) return Reply(w, Result<OJson>(Fail(res.error())));
      web::WriteJSON(w, *res);
    });
    m.Handle("POST /api/ops/proposals/{id}/reject", [=](ResponseWriter& w, Request& r) {
      auto b = Body(r);
      if (!b) return ReplyStatus(w, Fail(b.error()));
      auto reason = Field<std::string>(*b, "reason");
      if (!reason) return ReplyStatus(w, Fail(reason.error()));
      ops::Caller c = caller(r);
      std::string id = r.PathValue("id");
      if (!reg) return ReplyStatus(w, Fail(NotFound("提案不存在，或者已经处理过了")));
      if (auto p = reg->GetProposal(id)) {
        if (auto st = may(c, *p); !st) return ReplyStatus(w, st);
      }
      ReplyStatus(w, reg->Reject(c, id, *reason));
    });
  };
}

}  // namespace qv::assistant

// The troubleshooting routes of the server detail page and the assistant: diagnosis, console
// tail, logs, crash reports, mods and configuration files, the Java switch, restart and the two
// port routes. Each gathers one argument object and names one operation.
#include "web/troubleshoot_routes.h"

#include <charconv>
#include <string_view>

#include "web/server.h"

namespace qv::web {

namespace {

using ojson = nlohmann::ordered_json;

std::string Dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A decimal integer with an optional sign; nothing else around it.
bool ParseInt(std::string_view s, std::int64_t* out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class Kind { kText, kInt, kBool };
struct QueryKey {
  const char* name;
  Kind kind;
};

// {"inst": path name} plus every listed query key with a value, typed by its kind. Integers
// that do not parse are handed on as text so the operation's argument check names the fault.
ArgFn QueryArgs(std::vector<QueryKey> keys) {
  return [keys = std::move(keys)](Request& r) -> Result<std::string> {
    ojson a;
    a["inst"] = r.PathValue("name");
    for (const auto& k : keys) {
      std::string v = r.Query(k.name);
      if (v.empty()) continue;
      switch (k.kind) {
        case Kind::kBool:
          a[k.name] = v == "1" || v == "true";
          break;
        case Kind::kInt: {
          std::int64_t n = 0;
          if (ParseInt(v, &n)) {
            a[k.name] = n;
          } else {
            a[k.name] = v;
          }
          break;
        }
        case Kind::kText:
          a[k.name] = v;
          break;
      }
    }
    return Dump(a);
  };
}

const Error& BadPort() {
  static const Error e(400, "端口不对");
  return e;
}

}  // namespace

void TroubleshootRoutes(Server& s) {
  Router& m = s.router();
  Server* srv = &s;
  auto query = [srv](std::string op, std::vector<QueryKey> keys) -> Handler {
    return OpHandler{op, [srv, op, args = QueryArgs(std::move(keys))](
                             ResponseWriter& w, Request& r) { srv->Do(w, r, op, args); }};
  };
  // The body is read only after the caller check; the path names the server whatever the body says.
  auto body = [srv](std::string op) -> Handler {
    return OpHandler{op, [srv, op](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, [](Request& rq) {
                         return BodyArgs(rq, {{"inst", rq.PathValue("name")}});
                       });
                     }};
  };
  const Kind T = Kind::kText, I = Kind::kInt, B = Kind::kBool;

  m.Handle("GET /api/instances/{name}/diag", query("instance.diag", {}));
  m.Handle("GET /api/instances/{name}/console/tail",
           query("instance.console.tail", {{"lines", I}, {"level", T}, {"q", T}, {"since", T}}));
  m.Handle("GET /api/instances/{name}/logs",
           query("instance.logs.read", {{"file", T}, {"lines", I}, {"q", T}}));
  m.Handle("GET /api/instances/{name}/crash-reports",
           query("instance.crashes", {{"file", T}, {"full", B}}));
  m.Handle("GET /api/instances/{name}/mods",
           query("instance.mods.list", {{"q", T}, {"detail", B}, {"projects", B}}));
  m.Handle("GET /api/instances/{name}/config",
           query("instance.config.read", {{"path", T}, {"start", I}, {"lines", I}}));
  m.Handle("PUT /api/instances/{name}/config", body("instance.config.write"));
  m.Handle("POST /api/instances/{name}/mods/toggle", body("instance.mods.toggle"));
  m.Handle("POST /api/instances/{name}/mods/delete", body("instance.mods.delete"));
  m.Handle("PUT /api/instances/{name}/java", body("instance.java.set"));
  m.Handle("POST /api/instances/{name}/restart",
           OpHandler{"instance.restart", s.InstOp("instance.restart")});
  // The port values are parsed before anything else, so a malformed one is refused even for a
  // caller that may not run the operation.
  m.Handle(
      "GET /api/ports/suggest",
      OpHandler{"port.suggest", [srv](ResponseWriter& w, Request& r) {
                  std::int64_t from = 0;
                  if (std::string v = r.Query("from"); !v.empty() && !ParseInt(v, &from)) {
                    WriteErr(w, 400, BadPort());
                    return;
                  }
                  std::string args = Dump(ojson{{"from", from}, {"except", r.Query("except")}});
                  srv->Do(w, r, "port.suggest",
                          [args](Request&) -> Result<std::string> { return args; });
                }});
  m.Handle("GET /api/ports/{port}",
           OpHandler{"port.check", [srv](ResponseWriter& w, Request& r) {
                       std::int64_t port = 0;
                       if (!ParseInt(r.PathValue("port"), &port)) {
                         WriteErr(w, 400, BadPort());
                         return;
                       }
                       std::string args = Dump(ojson{{"port", port}, {"proto", r.Query("proto")}});
                       srv->Do(w, r, "port.check",
                               [args](Request&) -> Result<std::string> { return args; });
                     }});
}

}  // namespace qv::web

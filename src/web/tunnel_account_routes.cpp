/*
 * Registers the HTTP routes for tunnel platform accounts and ties each to a named operation run by
 * Server::Do. Three small factories build the handlers, differing in where the operation's
 * arguments come from: nowhere, one path value, or the request body with a path value laid over
 * it. The handlers hold no state beyond the server pointer and their strings.
 */
#include "web/tunnel_account_routes.h"

#include "web/server.h"

namespace qv::web {

void TunnelAccountRoutes(Server& s) {
  Router& m = s.router();
  // The stored handlers capture this pointer by value, so the server has to outlive them.
  Server* srv = &s;
  // No arguments: any body is ignored.
  auto none = [srv](std::string op) -> Handler {
    return OpHandler{op, [srv, op](ResponseWriter& w, Request& r) { srv->Do(w, r, op); }};
  };
  // Only the path value, under its own name; any body is ignored.
  auto path = [srv](std::string op, std::string key) -> Handler {
    return OpHandler{op, [srv, op, key](ResponseWriter& w, Request& r) {
                       // The key is both the placeholder's name in the route pattern and the name
                       // in the JSON, so the two must match: polling login "7" with key "id" sends
                       // {"id":"7"}.
                       std::string args = nlohmann::json{{key, r.PathValue(key)}}.dump();
                       srv->Do(w, r, op, [args](Request&) -> Result<std::string> { return args; });
                     }};
  };
  // The body, read after the caller check, with the path value set over it.
  auto body = [srv](std::string op, std::string key) -> Handler {
    return OpHandler{op, [srv, op, key](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, [key](Request& rq) {
                         std::vector<std::pair<std::string, std::string>> pairs;
                         // An empty key means the route has no path value, as with natfrp/connect;
                         // the body then goes on without an override.
                         if (!key.empty()) pairs.emplace_back(key, rq.PathValue(key));
                         return BodyArgs(rq, pairs);
                       });
                     }};
  };

  m.Handle("GET /api/tunnel-accounts", none("tunnel.account.status"));
  m.Handle("POST /api/tunnel-accounts/openfrp/login", none("tunnel.account.openfrp.login"));
  m.Handle("POST /api/tunnel-accounts/openfrp/login/{id}/poll",
           path("tunnel.account.openfrp.poll", "id"));
  m.Handle("POST /api/tunnel-accounts/openfrp/login/{id}/cancel",
           path("tunnel.account.openfrp.cancel", "id"));
  m.Handle("POST /api/tunnel-accounts/natfrp/connect", body("tunnel.account.natfrp.connect", ""));
  m.Handle("DELETE /api/tunnel-accounts/{provider}", path("tunnel.account.disconnect", "provider"));
  m.Handle("GET /api/tunnel-accounts/{provider}/overview",
           path("tunnel.account.overview", "provider"));
  m.Handle("POST /api/tunnel-accounts/{provider}/sign", path("tunnel.account.sign", "provider"));
  m.Handle("GET /api/tunnel-accounts/{provider}/purchase",
           path("tunnel.account.purchase", "provider"));
  m.Handle("POST /api/tunnel-accounts/{provider}/tunnels",
           body("tunnel.account.create", "provider"));
  m.Handle("POST /api/tunnel-accounts/{provider}/import",
           body("tunnel.account.import", "provider"));
}

}  // namespace qv::web

/*
 * Registers the game AI routes on the server's router, each bound to one named operation that runs
 * through Server::Do. A route differs from the next only in how it builds its JSON argument text:
 * the GET routes build it from the path and query, the others from the request body. In both cases
 * the server name in the path becomes "inst".
 */
#include "web/gameai_routes.h"

#include <charconv>

#include "web/server.h"

namespace qv::web {

void GameAIRoutes(Server& s) {
  Router& m = s.router();
  // The stored handlers keep this pointer, so the server must outlive its routes.
  Server* srv = &s;
  using ojson = nlohmann::ordered_json;
  // A name decoded from the path can hold bytes that are not UTF-8. With `replace` they become
  // replacement characters, where the default handler would throw.
  auto dump = [](const ojson& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto run = [srv](std::string op, ArgFn args) -> Handler {
    return OpHandler{op, [srv, op, args = std::move(args)](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, args);
                     }};
  };
  // The body with the server name of the path over it.
  auto body = [&](std::string op) {
    return run(std::move(op), [](Request& r) { return BodyArgs(r, {{"inst", r.PathValue("name")}}); });
  };

  m.Handle("GET /api/instances/{name}/gameai",
           run("gameai.get", [dump](Request& r) -> Result<std::string> {
             return dump(ojson{{"inst", r.PathValue("name")}});
           }));
  m.Handle("PUT /api/instances/{name}/gameai", body("gameai.set"));
  m.Handle("POST /api/instances/{name}/gameai/test", body("gameai.test"));
  m.Handle("GET /api/instances/{name}/gameai/log",
           run("gameai.log", [dump](Request& r) -> Result<std::string> {
             ojson a = {{"inst", r.PathValue("name")}};
             // An absent and an empty limit are alike: the key is left out of the arguments.
             if (std::string v = r.Query("limit"); !v.empty()) {
               std::int64_t n = 0;
               auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
               // The whole text must be one number: "20" passes, while "20x", "+20" and a value
               // beyond 64 bits are refused. "-1" is an integer too and goes on to the operation.
               if (ec != std::errc() || p != v.data() + v.size())
                 return Fail(BadRequest("limit 要是整数"));
               a["limit"] = n;
             }
             return dump(a);
           }));
  m.Handle("POST /api/instances/{name}/gameai/whitelist", body("gameai.whitelist"));
}

}  // namespace qv::web

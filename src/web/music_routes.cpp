/*
 * Binds the music paths to operations through the server's Do. The routes differ in where their
 * arguments come from: the name in the path, that name together with the body, or nothing at all.
 * The handlers keep a pointer to the server, which therefore has to outlive them.
 */
#include "web/music_routes.h"

#include "web/server.h"

namespace qv::web {

void MusicRoutes(Server& s) {
  Router& m = s.router();
  Server* srv = &s;
  auto run = [srv](std::string op, ArgFn args) -> Handler {
    return OpHandler{op, [srv, op, args = std::move(args)](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, args);
                     }};
  };
  // Only the server's name: a body, if any, is ignored.
  auto inst = [&](std::string op) {
    return run(std::move(op), [](Request& r) -> Result<std::string> {
      // The nested braces make an object, not an array: for a server called survival the text is
      // {"inst":"survival"}.
      return nlohmann::ordered_json{{"inst", r.PathValue("name")}}.dump();
    });
  };
  auto inst_body = [&](std::string op) {
    return run(std::move(op), [](Request& r) { return BodyArgs(r, {{"inst", r.PathValue("name")}}); });
  };
  m.Handle("GET /api/instances/{name}/music", inst("music.status"));
  m.Handle("POST /api/instances/{name}/music/start", inst_body("music.start"));
  m.Handle("POST /api/instances/{name}/music/stop", inst("music.stop"));
  m.Handle("PUT /api/instances/{name}/music/settings", inst_body("music.settings.set"));
  m.Handle("POST /api/instances/{name}/music/install", inst_body("music.bridge.install"));
  m.Handle("POST /api/instances/{name}/music/svc", inst("music.svc.install"));
  m.Handle("PUT /api/instances/{name}/music/voicehost", inst_body("music.voicehost.set"));
  // A null argument function: this route and the next concern the computer, not one server, so no
  // name is passed.
  m.Handle("GET /api/music/sources", run("music.sources", nullptr));
  m.Handle("POST /api/music/confirm-system", run("music.system.confirm", nullptr));
}

}  // namespace qv::web

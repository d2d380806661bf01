// The program's own routes, in registration order. Apart from the files, the login, the
// background images and the console streams, each only gathers arguments and names one operation.
#include <algorithm>
#include <charconv>
#include <fstream>

#include <sys/stat.h>

#include "app/datadir.h"
#include "web/import_upload.h"
#include "web/server.h"
#include "web/gameai_routes.h"
#include "web/host_only.h"
#include "web/modcart_routes.h"
#include "web/music_routes.h"
#include "web/toolbox_routes.h"
#include "web/troubleshoot_routes.h"

namespace qv::web {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Bytes that are not valid UTF-8 become U+FFFD; with the library's default handler dump would
// throw on them, and values here come from paths and queries.
std::string Dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keys are lower-case extensions with their dot, as LowerExt returns them. ServeBgList filters by
// this table and ServeBg takes the content type from it, so a format added here is both listed and
// served.
const std::map<std::string, std::string>& BgTypes() {
  static const std::map<std::string, std::string> kTypes = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},  {".avif", "image/avif"},
      {".bmp", "image/bmp"},
  };
  return kTypes;
}

// Directories are cut off first, so a dot in a folder name does not count: "x/Cover.JPG" gives
// ".jpg" and "a.b/cover" gives an empty string, which BgTypes does not hold.
std::string LowerExt(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Returns 0 unless the whole value is a number that fits: "50" gives 50, while "", "50x", "+5" and
// an overflowing value give 0. A negative number passes through to the operation.
std::int64_t QueryInt(const Request& r, std::string_view name) {
  std::string v = r.Query(name);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops without an error at the first character after the digits, so p must also be
  // at the end.
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// An argument function from a fixed object.
ArgFn Args(std::function<ojson(Request&)> f) {
  return [f = std::move(f)](Request& r) -> Result<std::string> { return Dump(f(r)); };
}

// The body with path values set over it.
ArgFn Body(std::vector<std::pair<std::string, std::string>> path_keys) {
  // Each pair is the argument's name, then the placeholder's name in the pattern. BodyArgs removes
  // a member of the same name from the body, so with {"inst", "name"} the address decides the
  // instance even if the body holds another inst.
  return [path_keys = std::move(path_keys)](Request& r) -> Result<std::string> {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Path values exist only once the router has matched, so they are read per request, not at
    // registration.
    for (auto& [key, from] : path_keys) pairs.emplace_back(key, r.PathValue(from));
    return BodyArgs(r, pairs);
  };
}

// Pending items re-encoded from their record: empty path, url and false ack left out.
Result<ojson> PendingItems(const nlohmann::json& body) {
  // One bad item fails the whole call, so an operation does not get part of a list. Members other
  // than the five read below are dropped: {"id":"a","act":"x","path":"","note":1} becomes
  // {"id":"a","act":"x"}.
  if (!body.is_object()) return Fail(BadRequest("请求体应为 JSON 对象"));
  ojson items = ojson::array();
  auto it = body.find("items");
  if (it == body.end() || it->is_null()) return items;
  if (!it->is_array()) return Fail(BadRequest("items 应为数组"));
  for (auto& item : *it) {
    if (!item.is_object()) return Fail(BadRequest("items 的每一项应为对象"));
    ojson out;
    auto str = [&](const char* k) -> Result<std::string> {
      auto f = item.find(k);
      if (f == item.end() || f->is_null()) return std::string();
      if (!f->is_string()) return Fail(BadRequest(fmt::format("{} 应为字符串", k)));
      return f->get<std::string>();
    };
    // All four are read first and then checked in this order, so they are dereferenced below only
    // when they hold a value.
    auto id = str("id"), act = str("act"), path = str("path"), url = str("url");
    for (auto* r : {&id, &act, &path, &url}) {
      if (!*r) return Fail(r->error());
    }
    bool ack = false;
    if (auto f = item.find("ack"); f != item.end() && !f->is_null()) {
      if (!f->is_boolean()) return Fail(BadRequest("ack 应为布尔值"));
      ack = f->get<bool>();
    }
    out["id"] = *id;
    out["act"] = *act;
    if (!path->empty()) out["path"] = *path;
    if (!url->empty()) out["url"] = *url;
    if (ack) out["ack"] = true;
    items.push_back(std::move(out));
  }
  return items;
}

}  // namespace

// A missing bg folder sets ec, the loop does not start and the reply is an empty list. A failure
// in the middle ends the loop, and the names found so far are sent.
void Server::ServeBgList(ResponseWriter& w, Request& r) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(deps_.data_dir / "bg", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate code, so an entry that cannot be examined does not end the loop through ec.
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    std::string name = it->path().filename().string();
    if (BgTypes().contains(LowerExt(name))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  WriteJSON(w, ojson{{"images", names}});
}

// Serves one file directly below the bg folder. A name whose extension is not in BgTypes gets the
// same 404 as a missing file.
void Server::ServeBg(ResponseWriter& w, Request& r) {
  std::string name = r.PathValue("name");
  // A backslash separates directories on Windows, so both kinds are cut and only the last part is
  // left: "a\b.png" becomes "b.png".
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  auto type = BgTypes().find(LowerExt(name));
  if (name.empty() || name == "." || name == ".." || type == BgTypes().end()) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  FileReply how;
  how.content_type = type->second;
  how.cache_control = "max-age=3600";
  auto sent = SendFile(w, r, deps_.data_dir / "bg" / name, how);
  // 416 is kept apart so that a client asking for a range past the end learns why; every other
  // failure reads as not found.
  if (!sent && sent.error().status == 416) {
    PlainError(w, 416, "invalid range: failed to overlap");
  } else if (!sent) {
    PlainError(w, 404, "404 page not found");
  }
}

// The constructor calls this once, before the groups in deps_. Handlers capture this, so the
// Server must stay at its address. Order matters for the list at /api/routes and for matches of
// equal score.
void Server::RegisterRoutes() {
  Router& m = router_;
  // OpHandler carries the name to the route table. On a request, Do asks the registry whether the
  // caller may run the operation before it calls args, so a refused caller's body is not read
  // there; without args the operation gets an empty string.
  auto op = [this](std::string name, ArgFn args = nullptr) -> Handler {
    return OpHandler{name, [this, name, args = std::move(args)](ResponseWriter& w, Request& r) {
                       Do(w, r, name, args);
                     }};
  };
  // inst and id_args take only the path value and ignore the body; inst_body needs a body and sets
  // the path value over it.
  auto inst = [] { return Args([](Request& r) { return ojson{{"inst", r.PathValue("name")}}; }); };
  auto inst_body = [] { return Body({{"inst", "name"}}); };
  auto id_args = [] { return Args([](Request& r) { return ojson{{"id", r.PathValue("id")}}; }); };

  // Scores 0, so any other matching GET route beats it; unknown GET paths end in ServeFile, which
  // answers 404 when no embedded file has that name.
  m.Handle("GET /", [this](ResponseWriter& w, Request& r) { ServeFile(w, r, false); });
  m.Handle("GET /fonts/", [this](ResponseWriter& w, Request& r) { ServeFile(w, r, true); });
  m.Handle("GET /bg/{name}", [this](ResponseWriter& w, Request& r) { ServeBg(w, r); });
  // The routes that answer in this build, as "METHOD /pattern": a route that runs an operation
  // counts only while that operation is registered, so the page shows a feature's entry points
  // exactly when the feature is there. With ?only=local, just those that refuse a caller on
  // another device whatever it sends, as the registry decides: what reads this list (the LAN
  // tests among them) never has to keep a copy of it that a new route would outgrow.
  m.Handle("GET /api/routes", [this](ResponseWriter& w, Request& r) {
    const Caller probe{"ui", "", "", true};
    const Caller remote{"lan", "", "", false};
    const bool only_local = r.Query("only") == "local";
    ojson list = ojson::array();
    for (const auto& e : router_.List()) {
      if (e.method.empty()) continue;
      if (!e.op.empty()) {
        if (!deps_.ops) continue;
        auto st = deps_.ops->Check(probe, e.op);
        // Only 404 means that the operation is not registered; a route refused for another reason
        // is still listed.
        if (!st && StatusOf(st.error()) == 404) continue;
        if (only_local) {
          auto lan = deps_.ops->Check(remote, e.op);
          bool refused = !lan && StatusOf(lan.error()) == 403;
          // The registry may let the call pass and the argument check still refuse it. It is asked
          // with an empty object, so no particular value can be the cause.
          if (!refused && !CheckHostOnlyArgs(e.op, remote, "{}", {})) refused = true;
          if (!refused) continue;
        }
      } else if (only_local) {
        continue;
      }
      list.push_back(e.method + " " + e.pattern);
    }
    WriteJSON(w, list);
  });
  m.Handle("GET /api/app", op("app.info"));
  m.Handle("DELETE /api/app/config-aside", op("app.configaside.close"));
  m.Handle("DELETE /api/app/seen-aside", op("app.seenaside.close"));
  // With no path keys the body's members go on as sent, but the body must be an object: an empty
  // one gets 400, while null counts as {}.
  m.Handle("POST /api/app/servers-folders/forget", op("app.serversfolder.forget", Body({})));
  m.Handle("GET /api/bg", [this](ResponseWriter& w, Request& r) { ServeBgList(w, r); });
  m.Handle("POST /api/pickdir", op("host.pickdir"));
  m.Handle("POST /api/openpath", op("host.openpath", Body({})));
  m.Handle("POST /api/login", [this](ResponseWriter& w, Request& r) { HandleLogin(w, r); });
  m.Handle("POST /api/shutdown", op("app.shutdown"));
  m.Handle("PUT /api/config", op("app.config.set", Body({})));
  m.Handle("POST /api/update/check", op("app.update.check"));
  m.Handle("POST /api/update/apply", op("app.update.apply"));
  m.Handle("GET /api/instances/{name}/resources/search",
           op("instance.resources.search",
              Args([](Request& r) { return ojson{{"inst", r.PathValue("name")}, {"q", r.Query("q")}}; })));
  m.Handle("POST /api/instances/{name}/resources/install",
           op("instance.resources.install", [](Request& r) -> Result<std::string> {
             // Only an oversized body is refused here. A missing or malformed one, or a projectId
             // that is not a string, leaves project empty and the operation decides.
             std::string project;
             auto body = ReadJSON(r);
             if (!body && BodyTooLarge(body.error())) return Fail(BodyErr(body.error()));
             if (body && body->is_object()) {
               auto it = body->find("projectId");
               if (it != body->end() && it->is_string()) project = it->get<std::string>();
             }
             return Dump(ojson{{"inst", r.PathValue("name")}, {"projectId", project}});
           }));
  m.Handle("GET /api/cores", op("mc.cores"));
  m.Handle("GET /api/mcversions",
           op("mc.versions", Args([](Request& r) {
                // Only "1" turns snapshots on; "true" counts as off.
                return ojson{{"core", r.Query("core")}, {"snapshots", r.Query("snapshots") == "1"}};
              })));
  m.Handle("GET /api/builds", op("mc.builds", Args([](Request& r) {
                                   return ojson{{"core", r.Query("core")}, {"mc", r.Query("mc")}};
                                 })));
  m.Handle("GET /api/javas", op("java.list"));
  m.Handle("POST /api/javas/scan", op("java.scan"));
  m.Handle("POST /api/javas/add", op("java.add", Body({})));
  m.Handle("POST /api/javas/remove", op("java.remove", Body({})));
  m.Handle("DELETE /api/javas/aside", op("java.aside.close"));
  m.Handle("GET /api/instances", op("instance.list"));
  m.Handle("POST /api/instances", op("instance.create", Body({})));
  // One argument function for both pending routes: by_task picks the path value that is sent,
  // taskId or name. A body is required, and PendingItems has to accept it before the operation
  // runs.
  auto pending = [](bool by_task) -> ArgFn {
    return [by_task](Request& r) -> Result<std::string> {
      if (by_task && r.PathValue("taskId").empty()) return Fail(BadRequest("缺少任务编号"));
      auto body = ReadJSON(r);
      if (!body) return Fail(BodyErr(body.error()));
      auto items = PendingItems(*body);
      if (!items) return Fail(items.error());
      ojson a;
      if (by_task) {
        a["taskId"] = r.PathValue("taskId");
      } else {
        a["inst"] = r.PathValue("name");
      }
      a["items"] = std::move(*items);
      return Dump(a);
    };
  };
  // The upload is taken in as the argument step, so Do has already checked the caller, and a
  // refused one does not reach ImportModpackArgs.
  m.Handle("POST /api/import/modpack", op("instance.import", [this](Request& r) {
             return ImportModpackArgs(r, app::CacheDir() / "import", UploadEnv(UploadEnvironment()));
           }));
  m.Handle("POST /api/import/pending/{taskId}", op("instance.import.pending", pending(true)));
  m.Handle("GET /api/instances/{name}/import-pending", op("instance.import.pending.get", inst()));
  m.Handle("POST /api/instances/{name}/import-pending",
           op("instance.import.pending.resolve", pending(false)));
  m.Handle("POST /api/adopt/scan", op("instance.adopt.scan", Body({})));
  m.Handle("POST /api/adopt", op("instance.adopt", Body({})));
  m.Handle("GET /api/tasks", op("task.list"));
  m.Handle("GET /api/tasks/{id}", op("task.get", id_args()));
  m.Handle("POST /api/tasks/{id}/cancel", op("task.cancel", id_args()));
  m.Handle("GET /api/instances/{name}/backups", op("instance.backups.list", inst()));
  m.Handle("POST /api/instances/{name}/backups",
           op("instance.backup.create", [](Request& r) -> Result<std::string> {
             std::string label;
             auto body = ReadJSON(r);
             if (!body) {
               // The body is optional, and DecodeJSON marks an empty one only by the message
               // "EOF"; if that text changed there, a backup request without a body would fail.
               // Empty, null and {} all give an empty label.
               if (body.error().message != "EOF") return Fail(BodyErr(body.error()));
             } else if (body->is_object()) {
               auto it = body->find("label");
               if (it != body->end() && !it->is_null()) {
                 if (!it->is_string()) return Fail(BadRequest("label 应为字符串"));
                 label = it->get<std::string>();
               }
             } else if (!body->is_null()) {
               return Fail(BadRequest("请求体应为 JSON 对象"));
             }
             return Dump(ojson{{"inst", r.PathValue("name")}, {"label", label}});
           }));
  m.Handle("POST /api/instances/{name}/backups/restore",
           op("instance.backup.restore", [](Request& r) -> Result<std::string> {
             auto body = ReadJSON(r);
             // Only an oversized body is reported as such; other unreadable ones leave file empty
             // and end in the 400 below. A flag counts only as a JSON boolean:
             // {"file":"a.zip","stopFirst":"true"} gives stopFirst false.
             if (!body && BodyTooLarge(body.error())) return Fail(BodyErr(body.error()));
             std::string file;
             bool stop_first = false, start_after = false;
             if (body && body->is_object()) {
               auto f = body->find("file");
               if (f != body->end() && f->is_string()) file = f->get<std::string>();
               auto s = body->find("stopFirst");
               if (s != body->end() && s->is_boolean()) stop_first = s->get<bool>();
               auto a = body->find("startAfter");
               if (a != body->end() && a->is_boolean()) start_after = a->get<bool>();
             }
             if (file.empty()) return Fail(BadRequest("缺少备份文件名"));
             return Dump(ojson{{"inst", r.PathValue("name")}, {"file", file}, {"stopFirst", stop_first},
                               {"startAfter", start_after}});
           }));
  m.Handle("DELETE /api/instances/{name}/backups",
           op("instance.backup.delete", [](Request& r) -> Result<std::string> {
             std::string file = r.Query("file");
             if (file.empty()) return Fail(BadRequest("缺少备份文件名"));
             return Dump(ojson{{"inst", r.PathValue("name")}, {"file", file}});
           }));
  m.Handle("GET /api/instances/{name}/players", op("instance.players.get", inst()));
  m.Handle("POST /api/instances/{name}/players", [this](ResponseWriter& w, Request& r) {
    // The record is read before the caller check: the action decides the operation.
    auto body = ReadJSON(r);
    if (!body) {
      Error e = BodyErr(body.error());
      WriteErr(w, StatusOf(e), e);
      return;
    }
    std::string action, player;
    if (body->is_object()) {
      // An action that is missing or not a string stays empty, matches nothing in kActions and
      // gets the 400 below; player is not checked here.
      if (auto a = body->find("action"); a != body->end() && a->is_string()) action = *a;
      if (auto p = body->find("player"); p != body->end() && p->is_string()) player = *p;
    }
    static const std::map<std::string, std::string> kActions = {
        {"whitelist-add", "instance.whitelist.add"}, {"whitelist-remove", "instance.whitelist.remove"},
        {"op", "instance.players.op"},               {"deop", "instance.players.deop"},
        {"kick", "instance.players.kick"},           {"ban", "instance.players.ban"},
        {"pardon", "instance.players.pardon"},
    };
    auto it = kActions.find(action);
    if (it == kActions.end()) {
      WriteErr(w, 400, Errorf(400, "未知操作: {}", action));
      return;
    }
    // The body has been read already, so the function passed to Do just returns these arguments;
    // Do still checks the caller for the chosen operation. {"action":"kick","player":"p1"} on s1
    // runs instance.players.kick with {"inst":"s1","player":"p1"}.
    std::string args = Dump(ojson{{"inst", r.PathValue("name")}, {"player", player}});
    Do(w, r, it->second, [args](Request&) -> Result<std::string> { return args; });
  });
  m.Handle("GET /api/instances/{name}/policies", op("instance.policies.get", inst()));
  m.Handle("PUT /api/instances/{name}/policies", op("instance.policies.set", inst_body()));
  m.Handle("GET /api/tunnels", op("tunnel.list"));
  m.Handle("POST /api/tunnels", op("tunnel.add", Body({})));
  // An id in the body cannot redirect the update: the one in the path replaces it.
  m.Handle("PUT /api/tunnels/{id}", op("tunnel.update", Body({{"id", "id"}})));
  m.Handle("DELETE /api/tunnels/{id}", op("tunnel.delete", id_args()));
  m.Handle("POST /api/tunnels/{id}/start", op("tunnel.start", id_args()));
  m.Handle("POST /api/tunnels/{id}/stop", op("tunnel.stop", id_args()));
  // The reply is an event stream, not one JSON value, so it does not go through Do; StreamConsole
  // itself answers when the lookup fails.
  m.Handle("GET /api/tunnels/{id}/console", [this](ResponseWriter& w, Request& r) {
    StreamConsole(w, r, deps_.tunnel_console, r.PathValue("id"));
  });
  // Route groups of the feature packages (tunnel accounts, music sharing, in-game chat AI,
  // companions, handover, mod cart, world import, toolbox) are added through deps.groups.
  m.Handle("POST /api/instances/{name}/start", op("instance.start", inst()));
  m.Handle("POST /api/instances/{name}/recheck", op("instance.recheck", inst()));
  m.Handle("POST /api/instances/{name}/stop", InstOp("instance.stop"));
  m.Handle("POST /api/instances/{name}/kill", InstOp("instance.kill"));
  m.Handle("POST /api/instances/{name}/opendir",
           op("instance.opendir", Args([](Request& r) {
                return ojson{{"inst", r.PathValue("name")}, {"sub", r.Query("sub")}};
              })));
  m.Handle("POST /api/instances/{name}/command", op("instance.command", inst_body()));
  m.Handle("DELETE /api/instances/{name}",
           op("instance.delete", Args([](Request& r) {
                // files is true only for "1"; anything else sends false. dir is added only when it
                // is not empty, so the operation can tell that none was given.
                ojson a{{"inst", r.PathValue("name")}, {"files", r.Query("files") == "1"}};
                if (std::string dir = r.Query("dir"); !dir.empty()) a["dir"] = dir;
                return a;
              })));
  m.Handle("GET /api/instances/{name}/console", [this](ResponseWriter& w, Request& r) {
    StreamConsole(w, r, deps_.instance_console, r.PathValue("name"));
  });
  m.Handle("GET /api/instances/{name}/properties", op("instance.props.get", inst()));
  m.Handle("GET /api/instances/{name}/companion", op("companion.status", inst()));
  m.Handle("POST /api/instances/{name}/companion/install", op("companion.install", inst()));
  m.Handle("PUT /api/instances/{name}/companion/settings", op("companion.settings.set", inst_body()));
  m.Handle("POST /api/instances/{name}/companion/spawn", op("companion.spawn", inst_body()));
  m.Handle("POST /api/instances/{name}/companion/despawn", op("companion.despawn", inst_body()));
  m.Handle("POST /api/instances/{name}/companion/stop", op("companion.stop", inst_body()));
  m.Handle("PUT /api/instances/{name}/properties", op("instance.props.set", inst_body()));
  m.Handle("PUT /api/instances/{name}/settings", op("instance.settings.set", inst_body()));
  m.Handle("GET /api/ops/log", op("ops.log", Args([](Request& r) {
                                    // Here inst comes from the query, not from the path. A limit
                                    // that is not a whole number arrives as 0.
                                    return ojson{{"inst", r.Query("inst")},
                                                 {"src", r.Query("src")},
                                                 {"op", r.Query("op")},
                                                 {"limit", QueryInt(r, "limit")}};
                                  })));
  m.Handle("GET /api/ai/settings", op("ai.settings.get"));
  m.Handle("PUT /api/ai/provider", op("ai.provider.set", Body({})));
  m.Handle("POST /api/ai/models", op("ai.models.list", Body({})));
  m.Handle("POST /api/ai/test", op("ai.test"));
  m.Handle("PUT /api/ai/quota", op("ai.quota.set", Body({})));
  m.Handle("PUT /api/ai/assistant", op("ai.assistant.set", Body({})));
  m.Handle("PUT /api/ai/prices", op("ai.prices.set", Body({})));
  m.Handle("POST /api/ai/prices/refresh", op("ai.prices.refresh"));
  // Assistant and MCP routes are groups as well.
  TroubleshootRoutes(*this);
  // These run after the routes above are in the table, and the functions in deps_.groups run later
  // still, so at equal score the routes above win.
  ModcartRoutes(*this);
  MusicRoutes(*this);
  ToolboxRoutes(*this);
  GameAIRoutes(*this);
}

}  // namespace qv::web

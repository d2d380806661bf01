/*
 * Builds the function that registers the routes for exporting, downloading, uploading and
 * importing instance handover packages. The handlers turn requests into JSON arguments for
 * operations run by Server::Do, while the hooks supply what lies outside the web layer: making the
 * export folder, the upload folder's place and the check of a received package. Export and upload
 * both touch the disk before their outcome is known, so each undoes its own work on failure.
 * Handlers hold a pointer to the Server, which must outlive them.
 */
#include "base/json.h"
#include "base/nlohmann.h"
#include "web/transfer_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <sys/stat.h>

#include "atomicfile/ownfolder.h"
#include "web/server.h"
#include "web/toolbox_routes.h"
#include "web/uploads.h"

namespace qv::web {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::string Dump(const ojson& j) {
  // Paths and file names need not be valid UTF-8; replacing bad bytes keeps dump from throwing on
  // them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The base name cut to 40 characters (not bytes) with "…" when longer.
std::string Cut40(const std::string& s) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    // Tested only while bytes remain, so exactly 40 characters come back unchanged and the cut
    // falls between characters: 41 two-byte letters keep their first 80 bytes.
    if (chars == 40) return s.substr(0, i) + "…";
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE4 >> 4 is 14, so three;
    // 0xF0 >> 3 is 30, so four. A stray byte counts as one character, so the loop always advances.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    chars++;
  }
  return s;
}

}  // namespace

std::function<void(Server&)> TransferRoutes(TransferHooks hooks) {
  // The hooks move into this closure, and the handlers that need them take their own copies, so
  // they stay valid after registration.
  return [hooks = std::move(hooks)](Server& s) {
    Router& m = s.router();
    Server* srv = &s;

    m.Handle("POST /api/instances/{name}/transfer/export",
             OpHandler{"instance.transfer.export", [srv, hooks](ResponseWriter& w, Request& r) {
                         // Set only when this request made the folder; it lives outside the
                         // callback so that the cleanup after Do can see it.
                         fs::path created;
                         srv->Do(w, r, "instance.transfer.export",
                                 [&](Request& rq) -> Result<std::string> {
                                   auto text = BodyArgs(rq, {});
                                   if (!text) return Fail(text.error());
                                   ojson a = ParseJsonOrDiscarded<ojson>(*text);
                                   // A body that does not parse or is not an object counts as
                                   // having no options, so the export goes on with the instance
                                   // name alone.
                                   if (!a.is_object()) a = ojson::object();
                                   bool mkdir = a.contains("mkdir") && a["mkdir"].is_boolean() &&
                                                a["mkdir"].get<bool>();
                                   // The flag is dealt with here and is not passed on to the
                                   // operation.
                                   a.erase("mkdir");
                                   std::string name = rq.PathValue("name");
                                   if (mkdir) {
                                     // Tested before the hook runs, so a remote caller cannot
                                     // cause a folder to be made.
                                     if (!srv->CallerOf(rq).local) {
                                       return Fail(Error(
                                           403, "新建导出文件夹仅支持在本机操作（远程管理时请在主机上操作）"));
                                     }
                                     std::string wanted;
                                     if (a.contains("dest") && a["dest"].is_string())
                                       wanted = a["dest"].get<std::string>();
                                     if (!hooks.make_export_dir)
                                       return Fail(Internal("交接包功能没有准备好"));
                                     auto made = hooks.make_export_dir(name, wanted);
                                     if (!made) return Fail(made.error());
                                     // The second value says whether the folder is new. One that
                                     // was there before is not recorded, so a failed export leaves
                                     // it alone.
                                     if (made->second) created = made->first;
                                     a["dest"] = made->first.string();
                                   }
                                   // Set last, so the instance in the URL wins over any "inst" in
                                   // the body.
                                   a["inst"] = name;
                                   return Dump(a);
                                 });
                         // The status after Do covers both a refusal in the callback and a failure
                         // of the operation itself.
                         if (!created.empty() && w.status() >= 400) {
                           std::error_code ec;
                           fs::remove(created, ec);  // only an empty folder goes
                         }
                       }});

    // The finished export of a task, to the browser that asked (a LAN page has no folder of the
    // host to open): found by the task alone, never by a path from the caller, and only a
    // handover package the program wrote.
    m.Handle("GET /api/transfer/export/{id}/download",
             OpHandler{"instance.transfer.export", [srv](ResponseWriter& w, Request& r) {
                         auto t = srv->DoFor(w, r, "instance.transfer.export", "task.get",
                                             Dump(ojson{{"id", r.PathValue("id")}}));
                         if (!t) return;
                         const ojson& j = *t;
                         // A missing or non-string field reads as empty, so an absent "error"
                         // counts as no error, while an absent "kind" or "result" fails the check
                         // below.
                         auto str = [&j](const char* k) {
                           return j.contains(k) && j[k].is_string() ? j[k].get<std::string>()
                                                                    : std::string();
                         };
                         // "ended" must be a true boolean, and the mere presence of "cancelled"
                         // rules the task out, whatever its value.
                         bool done = j.contains("ended") && j["ended"].is_boolean() &&
                                     j["ended"].get<bool>() && str("error").empty() &&
                                     !j.contains("cancelled");
                         fs::path file = str("result");
                         if (str("kind") != "transfer-out" || !done || file.extension() != ".qvpack") {
                           WriteErr(w, 404, NotFound("这个任务没有导出好的交接包"));
                           return;
                         }
                         auto at = atomicfile::EntryAt(file);
                         // Whole seconds are kept: 1700000000500000000 ns becomes 1700000000. If
                         // the entry cannot be looked up the time is 0, and ServeEntry deals with
                         // a file that is gone.
                         std::time_t when =
                             at && *at ? static_cast<std::time_t>((*at)->mtime_ns / 1000000000) : 0;
                         ServeEntry(w, r, file.string(), file.filename().string(), when);
                       }});

    m.Handle(
        "POST /api/transfer/upload",
        OpHandler{"instance.transfer.scan", [srv, hooks](ResponseWriter& w, Request& r) {
                    auto finish = BeginUpload(w, r, srv->deps().timings.upload_idle);
                    srv->Do(w, r, "instance.transfer.scan", [&](Request& rq) -> Result<std::string> {
                      FileUploadOptions o;
                      o.limit = kTransferLimit;
                      o.too_large = std::string(kTransferTooLarge);
                      o.missing = "缺少交接包文件";
                      // Captures `o` by reference although it is stored in `o`, so `o` must stay
                      // in place until ReceiveFile returns.
                      o.map_error = [&rq, &o](Error e) {
                        Error u = UploadError(&rq, std::move(e), o.too_large);
                        // Copied out first because `u` is moved away in the same call that needs
                        // its status.
                        int st = u.status;
                        return Wrap("保存上传文件失败: ", std::move(u), st);
                      };
                      const fs::path dir = hooks.upload_dir;
                      auto got = ReceiveFile(
                          rq, o, [&](const PartHeader& h, std::int64_t expected) -> Result<PartFile> {
                            std::string base = h.BaseName();
                            std::string ext;
                            // The last dot decides, and case is ignored below: "World.ZIP" gives
                            // ".zip". A name without a dot leaves this empty and is refused before
                            // anything is created.
                            if (auto d = base.rfind('.'); d != std::string::npos) ext = base.substr(d);
                            std::transform(ext.begin(), ext.end(), ext.begin(),
                                           [](unsigned char c) { return std::tolower(c); });
                            if (ext != ".qvpack" && ext != ".zip") {
                              return Fail(BadRequest(
                                  fmt::format("只支持 .qvpack 交接包（收到 {}）", Cut40(base))));
                            }
                            // The pattern fits the names made below: nanoseconds since 1970 have
                            // 19 digits at present, as in 1700000000000000000. Change both
                            // together.
                            if (auto own = UploadFolder(dir, srv->deps().timings.sweep_age,
                                                        atomicfile::DigitsName("", 19, 19, ".qvpack"));
                                !own) {
                              return Fail(Wrap("创建上传文件夹失败: ", own.error(),
                                               own.error().Is(atomicfile::kCodeNotOwn) ? 0 : 500));
                            }
                            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
                            // The name comes from the clock, so nothing of the client's file name
                            // reaches the path; a .zip upload is stored as .qvpack too.
                            auto f = CreatePartFile(dir / fmt::format("{}.qvpack", ns));
                            if (!f) return Fail(Wrap("保存上传文件失败: ", f.error(), 500));
                            if (srv->deps().leaser) {
                              // A negative expected size means the length is unknown, and the
                              // lease is then asked for zero bytes.
                              auto lease = srv->deps().leaser(
                                  dir, expected < 0 ? 0 : static_cast<std::uint64_t>(expected));
                              if (!lease) {
                                // The file already exists by now, so a refused lease has to remove
                                // it here.
                                f->Remove();
                                return Fail(UploadError(&rq, lease.error(), o.too_large));
                              }
                              // Kept in the PartFile, so the lease lasts as long as the file being
                              // received.
                              f->lease = std::move(*lease);
                            }
                            return f;
                          });
                      if (!got) return Fail(got.error());
                      // Without this hook the package is accepted unchecked. When the check fails
                      // the file is deleted, as the client never learns its path.
                      if (hooks.summarize) {
                        if (auto st = hooks.summarize(got->path); !st) {
                          RemoveUpload(got->path);
                          return Fail(st.error());
                        }
                      }
                      // On success the file stays on disk and the client gets its path, unlike the
                      // skin images, which go when their request ends.
                      return Dump(ojson{{"file", got->path.string()}});
                    });
                    finish();
                  }});

    // The body goes to the operation as it came; this route creates no files and has nothing to
    // undo.
    m.Handle("POST /api/transfer/import",
             OpHandler{"instance.transfer.import", [srv](ResponseWriter& w, Request& r) {
                         srv->Do(w, r, "instance.transfer.import",
                                 [](Request& rq) { return BodyArgs(rq, {}); });
                       }});
  };
}

}  // namespace qv::web

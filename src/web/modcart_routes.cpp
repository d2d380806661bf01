/*
 * Binds HTTP paths to mod cart operations. Most routes go the same way: a helper pairs an
 * operation's name with a function that turns the request into JSON text, and the handler passes
 * both to the server's Do. The arguments come from the query, the body or the path. The jar upload
 * is written out by hand, because it stores a file while its arguments are being made and removes
 * it once Do has returned.
 */
#include "web/modcart_routes.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "app/datadir.h"
#include "atomicfile/fault.h"
#include "atomicfile/ownfolder.h"
#include "web/server.h"
#include "web/uploads.h"

namespace qv::web {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// 256 * 1024 * 1024 bytes; the figure in the message below has to change with it.
constexpr std::int64_t kJarLimit = 268435456;
constexpr const char* kJarTooLarge =
    "这个文件超过了 256 MB 的上限，放不进清单。可以等服务器建好以后，自己把它拷进服务器的文件夹。";

std::string Dump(const ojson& j) {
  // With the replace handler, invalid UTF-8 in a client's text becomes U+FFFD; the default handler
  // would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The listed query keys that have a value, as text.
ojson QueryMap(const Request& r, std::initializer_list<const char*> keys) {
  // Starting from an object makes a request without any of the keys give {} rather than null. A
  // query of q=map&mc= gives {"q":"map"}, as empty values are left out.
  ojson a = ojson::object();
  for (const char* k : keys) {
    if (std::string v = r.Query(k); !v.empty()) a[k] = v;
  }
  return a;
}

}  // namespace

void ModcartRoutes(Server& s) {
  Router& m = s.router();
  Server* srv = &s;
  // The handler outlives this call, so it holds the server's pointer, the name and the argument
  // function by value.
  auto run = [srv](std::string op, ArgFn args) -> Handler {
    return OpHandler{op, [srv, op, args = std::move(args)](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, args);
                     }};
  };
  auto query = [&](std::string op, std::initializer_list<const char*> keys) {
    // The initializer list's array ends with the call that made it, while the handler runs later,
    // so the pointers are copied. They must point to string literals, which last.
    std::vector<const char*> k(keys);
    return run(std::move(op), [k](Request& r) -> Result<std::string> {
      ojson a = ojson::object();
      for (const char* key : k) {
        if (std::string v = r.Query(key); !v.empty()) a[key] = v;
      }
      return Dump(a);
    });
  };
  auto body = [&](std::string op) {
    return run(std::move(op), [](Request& r) { return BodyArgs(r, {}); });
  };

  m.Handle("GET /api/modcart/search", run("modcart.search", [](Request& r) -> Result<std::string> {
             ojson a = QueryMap(r, {"q", "inst", "cart", "core", "mc", "category"});
             if (std::string v = r.Query("offset"); !v.empty()) {
               std::int64_t n = 0;
               auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
               // The whole text has to be a number that fits: "20" passes, while "20x" stops early
               // and is refused, as is a value too large for 64 bits.
               if (ec != std::errc() || p != v.data() + v.size())
                 return Fail(BadRequest("参数 offset 应为整数"));
               a["offset"] = n;
             }
             return Dump(a);
           }));
  m.Handle("GET /api/modcart", query("modcart.list", {"inst", "cart", "core", "mc"}));
  m.Handle("POST /api/modcart", body("modcart.add"));
  m.Handle("POST /api/modcart/remove", body("modcart.remove"));
  m.Handle("POST /api/modcart/clear", body("modcart.clear"));
  m.Handle("POST /api/modcart/local",
           OpHandler{"modcart.local.add", [srv](ResponseWriter& w, Request& r) {
                       auto finish = BeginUpload(w, r, srv->deps().timings.upload_idle);
                       // Declared outside the argument function so that the path is still known
                       // for the removal after Do.
                       fs::path stored;
                       srv->Do(w, r, "modcart.local.add", [&](Request& rq) -> Result<std::string> {
                         auto form = ParseUpload(rq, kJarLimit, kJarTooLarge,
                                                 UploadEnv(srv->UploadEnvironment()));
                         if (!form) return Fail(form.error());
                         const FormFile* f = (*form)->File("file");
                         if (!f) return Fail(BadRequest("没有收到文件"));
                         fs::path dir = app::CacheDir() / "modcart-upload";
                         // The name pattern given here ends in the same suffix as the path built
                         // below; keep the two in step.
                         if (auto own = UploadFolder(dir, srv->deps().timings.sweep_age,
                                                     atomicfile::HexName("", 24, ".upload"));
                             !own) {
                           return Fail(Wrap("保存上传文件失败：", own.error()));
                         }
                         fs::path path = dir / (RandomHex(12) + ".upload");
                         std::FILE* out = CreateUploadFile(path);
                         if (!out) {
                           return Fail(Wrap("保存上传文件失败：",
                                            atomicfile::WriteFault(errno, path, f->size)));
                         }
                         // Set as soon as the file exists, so that a copy or close that fails
                         // later still leaves its path for the removal.
                         stored = path;
                         auto src = f->Open();
                         auto st =
                             CopyUpload(rq, out, path, *src, static_cast<std::int64_t>(f->size),
                                        kJarTooLarge, srv->deps().leaser);
                         // The close comes first in the condition, so it happens even after a
                         // failed copy; its own error is reported only when the copy succeeded,
                         // which keeps the earlier cause.
                         if (std::fclose(out) != 0 && st)
                           st = Fail(atomicfile::WriteFault(errno, path, f->size));
                         if (!st) return Fail(Wrap("保存上传文件失败：", st.error()));
                         std::string name = f->filename;
                         // Cuts at the last slash of either kind, so "C:\mods\a.jar" becomes
                         // "a.jar". This name is only passed on as an argument; the stored file
                         // has a random one.
                         if (auto cut = name.find_last_of("/\\"); cut != std::string::npos)
                           name = name.substr(cut + 1);
                         ojson a = {{"file", path.string()}, {"fileName", name}};
                         for (const char* k : {"inst", "cart", "core", "mc"}) {
                           if (std::string v = (*form)->Value(k); !v.empty()) a[k] = v;
                         }
                         return Dump(a);
                       });
                       // Runs whether or not the operation succeeded, so modcart.local.add must be
                       // done with the file by the time Do returns.
                       RemoveUpload(stored);
                       finish();
                     }});
  m.Handle("POST /api/modcart/local/remove", body("modcart.local.remove"));
  m.Handle("GET /api/modcart/deps", query("modcart.deps", {"inst", "cart", "core", "mc"}));
  m.Handle("POST /api/instances/{name}/modcart/install", run("modcart.install", [](Request& r) {
             return BodyArgs(r, {{"inst", r.PathValue("name")}});
           }));
  m.Handle("GET /api/instances/{name}/mods/deps",
           run("instance.mods.deps", [](Request& r) -> Result<std::string> {
             return Dump(ojson{{"inst", r.PathValue("name")}});
           }));
}

}  // namespace qv::web

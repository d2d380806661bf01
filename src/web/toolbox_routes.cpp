/*
 * Registers the toolbox's HTTP routes on the server's router and sends generated files as
 * downloads. Most routes pass the request body on as the arguments of a named operation through
 * Server::Do. The skin pack build differs: it stores the uploaded images in a cache folder, puts
 * their paths into the arguments, and deletes them once the operation has returned. Downloads
 * first ask an operation for the file's path, name and time, then go through ServeEntry. The
 * handlers keep a pointer to the Server, which must outlive them.
 */
#include "base/json.h"
#include "web/toolbox_routes.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "app/datadir.h"
#include "atomicfile/ownfolder.h"
#include "web/server.h"
#include "web/uploads.h"

namespace qv::web {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Eighteen images at the 2 MiB limit take 36 MiB, which leaves 4 MiB to spare. The message below
// repeats these numbers and the count of 18 checked in the build route, so they have to change
// together.
constexpr std::int64_t kSkinLimit = 41943040;  // 40 MiB of images together
constexpr std::int64_t kSkinFileLimit = 2097152;
constexpr const char* kSkinTooLarge =
    "上传的皮肤图片总大小超过了 40 MB 上限（单张皮肤不超过 2 MB，最多 18 张）";

std::string Dump(const ojson& j) {
  // Invalid UTF-8 is replaced instead of making dump throw, which matters because some of this
  // text comes from clients.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Sends a cached file with its recorded time as the modification time: one byte range gets 206,
// a conditional request on an unchanged file 304.
void ServeEntry(ResponseWriter& w, Request& r, const std::string& path, const std::string& name,
                std::time_t modified) {
  FileReply how;
  how.content_type = "application/zip";
  how.download_name = name;
  how.modified = modified;
  auto sent = SendFile(w, r, path, how);
  if (sent) return;
  // A range that cannot be satisfied keeps its own error; other failures are answered as a missing
  // file, so their details do not reach the client.
  if (sent.error().status == 416) {
    WriteErr(w, 416, sent.error());
  } else {
    WriteErr(w, 404, NotFound("下载文件已经不在了，请重新生成"));
  }
}

void ToolboxRoutes(Server& s) {
  Router& m = s.router();
  Server* srv = &s;
  // `op` is captured by value in both lambdas because the handler runs long after this factory has
  // returned.
  auto body = [srv](std::string op) -> Handler {
    return OpHandler{op, [srv, op](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, [](Request& rq) { return BodyArgs(rq, {}); });
                     }};
  };
  auto download = [srv]() -> Handler {
    return OpHandler{"toolbox.download", [srv](ResponseWriter& w, Request& r) {
                       auto res = srv->DoFor(w, r, "toolbox.download", "toolbox.download",
                                             Dump(ojson{{"id", r.PathValue("id")}}));
                       if (!res) return;
                       const auto& e = *res;
                       // The result is checked field by field before use, since get<std::string>()
                       // on a missing or differently typed value would throw.
                       if (!e.is_object() || !e.contains("path") || !e["path"].is_string() ||
                           !e.contains("fileName") || !e["fileName"].is_string() ||
                           !e.contains("at") || !e["at"].is_string()) {
                         WriteErr(w, 500, Internal("下载结果格式不对"));
                         return;
                       }
                       // Zeroed because strptime sets only the fields named in the format. If
                       // parsing fails, `when` stays 0 and the file is still sent.
                       std::tm tm{};
                       std::string at = e["at"].get<std::string>();
                       std::time_t when = 0;
                       if (strptime(at.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
                         // The recorded time is local with its offset; the seconds are enough.
                         long off = 0;
                         // The date and time take 19 characters, so searching from there skips the
                         // hyphens of the date and any fraction of a second. For
                         // 2024-05-01T12:00:00+08:00 the offset is 28800 s, and timegm minus that
                         // gives 04:00:00 UTC. A "Z" or no offset counts as UTC.
                         auto z = at.find_first_of("Z+-", 19);
                         if (z != std::string::npos && at[z] != 'Z' && at.size() >= z + 6)
                           off = (std::stol(at.substr(z + 1, 2)) * 3600 + std::stol(at.substr(z + 4, 2)) * 60) *
                                 (at[z] == '-' ? -1 : 1);
                         when = timegm(&tm) - off;
                       }
                       ServeEntry(w, r, e["path"].get<std::string>(), e["fileName"].get<std::string>(), when);
                     }};
  };

  m.Handle("POST /api/toolbox/skin-pack/preview", body("toolbox.skinpack.preview"));
  m.Handle("POST /api/toolbox/skin-pack/build",
           OpHandler{"toolbox.skinpack.build", [srv](ResponseWriter& w, Request& r) {
                       auto finish = BeginUpload(w, r, srv->deps().timings.upload_idle);
                       // Declared outside the operation's callback so that the files are removed
                       // whichever way it returns. The operation has to be done reading them by
                       // the time Do returns.
                       std::vector<fs::path> stored;
                       srv->Do(w, r, "toolbox.skinpack.build", [&](Request& rq) -> Result<std::string> {
                         auto form = ParseUpload(rq, kSkinLimit, kSkinTooLarge,
                                                 UploadEnv(srv->UploadEnvironment()));
                         if (!form) return Fail(form.error());
                         std::string meta_text = (*form)->Value("meta");
                         auto blank = meta_text.find_first_not_of(" \t\r\n");
                         if (blank == std::string::npos)
                           return Fail(BadRequest("缺少皮肤包配置内容（meta）"));
                         auto meta = ParseJsonOrDiscarded<ojson>(meta_text);
                         if (meta.is_discarded() || !meta.is_object())
                           return Fail(BadRequest("皮肤包配置格式不对"));
                         fs::path dir = app::CacheDir() / "toolbox" / "skin-upload";
                         // The pattern describes the names made below: RandomHex(12) gives 24 hex
                         // digits before ".skin". Change both together.
                         if (auto own = UploadFolder(dir, srv->deps().timings.sweep_age,
                                                     atomicfile::HexName("", 24, ".skin"));
                             !own) {
                           if (own.error().Is(atomicfile::kCodeNotOwn)) return Fail(own.error());
                           return Fail(Internal("准备皮肤上传目录失败"));
                         }
                         ojson files = ojson::object();
                         for (const auto& f : (*form)->files) {
                           if (!f.field.starts_with("file_")) continue;
                           std::string num = f.field.substr(5);
                           int idx = -1;
                           // The whole suffix must be a number from 0 to 17: "file_3x" stops
                           // before the end, "file_" is empty and "file_18" is out of range, so
                           // each is refused. Messages count rows from 1, so file_0 is row 1.
                           auto [p, err] = std::from_chars(num.data(), num.data() + num.size(), idx);
                           if (num.empty() || err != std::errc() || p != num.data() + num.size() || idx < 0 ||
                               idx > 17)
                             return Fail(BadRequest("皮肤上传字段编号不对：" + f.field));
                           if (files.contains(num)) continue;  // the field's first file counts
                           // Checked before the part is opened, so an oversized image never
                           // reaches the cache folder.
                           if (static_cast<std::int64_t>(f.size) > kSkinFileLimit)
                             return Fail(BadRequest(fmt::format("第 {} 行的皮肤超过了 2 MB 上限", idx + 1)));
                           auto src = f.Open();
                           if (!src) return Fail(BadRequest(fmt::format("打开第 {} 行上传的皮肤失败", idx + 1)));
                           fs::path path = dir / (RandomHex(12) + ".skin");
                           std::FILE* out = CreateUploadFile(path);
                           if (!out) return Fail(Internal("保存皮肤临时文件失败"));
                           // Noted before the copy starts, so a half-written file is cleaned up
                           // too.
                           stored.push_back(path);
                           auto st = CopyUpload(rq, out, path, *src, static_cast<std::int64_t>(f.size),
                                                kSkinTooLarge, srv->deps().leaser);
                           // Buffered data may be written only at the close, so a full disk can
                           // first show up here. The file is closed even when the copy failed, and
                           // then the copy's error is the one kept.
                           if (std::fclose(out) != 0 && st) st = Fail(Internal("保存皮肤临时文件失败"));
                           if (!st) return Fail(st.error());
                           files[num] = path.string();
                         }
                         // Replaces any "files" the client put in the meta, so the operation gets
                         // only paths created here.
                         meta["files"] = std::move(files);
                         return Dump(meta);
                       });
                       for (const auto& p : stored) RemoveUpload(p);
                       finish();
                     }});
  m.Handle("GET /api/toolbox/skin-pack/download/{id}", download());
  m.Handle("GET /api/toolbox/mrpack/draft",
           OpHandler{"toolbox.mrpack.draft.get", [srv](ResponseWriter& w, Request& r) {
                       // The arguments are a fixed empty object; nothing is read from the request.
                       srv->Do(w, r, "toolbox.mrpack.draft.get",
                               [](Request&) -> Result<std::string> { return std::string("{}"); });
                     }});
  m.Handle("PUT /api/toolbox/mrpack/draft", body("toolbox.mrpack.draft.save"));
  m.Handle("POST /api/toolbox/mrpack/preview", body("toolbox.mrpack.preview"));
  m.Handle("POST /api/toolbox/mrpack/build", body("toolbox.mrpack.build"));
  m.Handle("GET /api/toolbox/mrpack/download/{id}", download());
}

}  // namespace qv::web

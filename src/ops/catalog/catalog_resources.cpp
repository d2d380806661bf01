// Mods and plugins from Modrinth: searching projects that fit a server's software and game
// version, and installing the newest fitting file of one project into the add-on folder,
// verified by the SHA-1 the service gives.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "atomicfile/serverfolder.h"
#include "dl/fetch.h"
#include "atomicfile/keptfolder.h"
#include "app/datadir.h"
#include "inst/manager.h"
#include "modcart/modcart.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/files.h"
#include "ops/catalog/troubleshoot.h"

namespace qv::catalog {

namespace fs = std::filesystem;

namespace {

// Shared by both operations: the search reads `q`, the install reads `project_id`, and the field
// an operation does not use stays empty.
struct ResourceArgs {
  std::string inst, q, project_id;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("q", q);
    f.Get("projectId", project_id);
  }
};

// Percent-encodes byte by byte, so a UTF-8 character becomes several escapes. A space turns into
// "+" only in a query, since in a path "+" is a literal plus: "a b/c" gives "a+b%2Fc" for a query
// and "a%20b%2Fc" for a path segment. The unsigned loop variable keeps bytes above 0x7F from being
// formatted as negative numbers.
std::string Escape(std::string_view s, bool path_segment) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && !path_segment) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A missing key, a value of another type, or a `j` that is not an object gives an empty string
// instead of an exception, so callers can use it on service replies before checking their shape.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name of the file-name rules of both platforms, so the file can be handed on as it is.
bool PlainFileName(const std::string& n) {
  // The limit counts bytes, not characters, so a name in Chinese reaches it with far fewer than
  // 255 characters.
  if (n.empty() || n == "." || n == ".." || n.size() > 255) return false;
  if (n.back() == '.' || n.back() == ' ') return false;
  for (unsigned char c : n) {
    // Control characters and the characters Windows forbids, both slashes among them. Bytes from
    // 0x80 up pass, which admits UTF-8 names.
    if (c < 0x20 ||
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Windows reserves device names whatever the extension or case, so the part before the first dot
  // is compared in upper case: "con.jar" is refused, "console.jar" passes.
  std::string stem = n.substr(0, n.find('.'));
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const char* r : kReserved) {
    if (stem == r) return false;
  }
  return true;
}

}  // namespace

std::string ModrinthAPI() {
  // Read on each call. A variable that is set but empty counts as unset, and trailing slashes are
  // dropped because callers append paths such as "/search".
  if (const char* v = std::getenv("QUARVANE_MODRINTH_API"); v && *v) {
    std::string s = v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return "https://api.modrinth.com/v2";
}

void Cat::ResourceOps() {
  auto self = shared_from_this();

  ops::Op search;
  search.name = "instance.resources.search";
  search.title = "在 Modrinth 搜索模组或插件";
  search.desc = "按实例的核心和版本过滤（要联网），按下载量排序取前 20 个。";
  search.level = ops::Level::R;
  search.params = WithInst({{"q", ops::String("搜索词")}});
  search.run = [self](const Context& ctx, const ops::Caller&,
                      const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<ResourceArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    auto s = (*in)->SettingsSnapshot();
    auto spec = ResourceSpecOf(s.core);
    if (!spec.known) return Fail(BadRequest("该核心不支持安装模组/插件"));
    // Modrinth joins the outer array with AND and each inner one with OR. A mod server with one
    // loader yields [["project_type:mod"],["categories:fabric"],["versions:1.20.1"]]; further
    // loaders join the same inner array, so a project needs to fit just one of them.
    nlohmann::json facets = nlohmann::json::array();
    facets.push_back({"project_type:" + spec.project_type});
    nlohmann::json cats = nlohmann::json::array();
    for (const auto& l : spec.loaders) cats.push_back("categories:" + l);
    facets.push_back(cats);
    // Only mods are filtered by game version; a plugin search leaves it out, and the install below
    // follows the same rule.
    if (spec.project_type == "mod") facets.push_back({"versions:" + s.mc});
    std::string url = fmt::format("{}/search?limit=20&index=downloads&query={}&facets={}",
                                  ModrinthAPI(), Escape(a->q, false), Escape(facets.dump(), false));
    auto doc = dl::FetchJSON(ctx.WithTimeout(std::chrono::seconds(30)), {url});
    if (!doc) return Fail(Wrap("Modrinth 搜索失败: ", doc.error(), 502));
    nlohmann::ordered_json hits = nlohmann::ordered_json::array();
    // A reply without a "hits" array gives an empty result list, not an error.
    if (doc->is_object() && doc->contains("hits") && (*doc)["hits"].is_array()) {
      for (const auto& h : (*doc)["hits"]) {
        // Holds the result to 20 rows even if the service sends more than the limit in the URL.
        if (hits.size() >= 20) break;
        if (!h.is_object()) continue;
        nlohmann::ordered_json row;
        row["project_id"] = Str(h, "project_id");
        row["slug"] = Str(h, "slug");
        row["title"] = Str(h, "title");
        row["description"] = Str(h, "description");
        auto d = h.find("downloads");
        // The type is checked first because get() throws on a string or null; such a count becomes
        // 0.
        row["downloads"] = d != h.end() && d->is_number() ? d->get<std::int64_t>() : 0;
        row["icon_url"] = Str(h, "icon_url");
        hits.push_back(std::move(row));
      }
    }
    nlohmann::ordered_json out;
    out["type"] = spec.project_type;
    out["hits"] = std::move(hits);
    return out;
  };
  reg->Register(std::move(search));

  ops::Op install;
  install.name = "instance.resources.install";
  install.title = "从 Modrinth 安装模组或插件";
  install.desc = "下载这个项目兼容当前核心和版本的最新文件（校验 SHA-1），放进 mods 或 plugins。";
  install.level = ops::Level::W;
  install.params =
      WithInst({{"projectId", ops::String("Modrinth 项目 ID（见搜索结果的 project_id）")}});
  // Uses only the instance's settings and asks nothing of the network, so a project that does not
  // exist or does not fit shows up only in the run.
  install.preview = [self](const Context&, const ops::Caller&,
                           const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<ResourceArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    auto s = (*in)->SettingsSnapshot();
    ops::Plan plan;
    plan.summary =
        fmt::format("给「{}」（{} {}）安装 Modrinth 项目 {}", a->inst, s.core, s.mc, a->project_id);
    return plan;
  };
  install.run = [self](const Context& ctx0, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<ResourceArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    // Checked before the request, as an empty id would produce the path "/project//version".
    if (a->project_id.empty()) return Fail(BadRequest("缺少项目 ID"));
    auto s = (*in)->SettingsSnapshot();
    auto spec = ResourceSpecOf(s.core);
    if (!spec.known) return Fail(BadRequest("该核心不支持安装模组/插件"));
    // One context serves both the version query and the file download, so a slow query leaves less
    // time for the download.
    Context ctx = ctx0.WithTimeout(std::chrono::seconds(60));
    nlohmann::json loaders = spec.loaders;
    // The id is escaped as a path segment: a "/" in it becomes %2F and cannot lead to another
    // endpoint. `loaders` is sent as JSON text, for example ["fabric"].
    std::string url = fmt::format("{}/project/{}/version?loaders={}", ModrinthAPI(),
                                  Escape(a->project_id, true), Escape(loaders.dump(), false));
    if (spec.project_type == "mod") {
      url += "&game_versions=" + Escape(nlohmann::json::array({s.mc}).dump(), false);
    }
    auto doc = dl::FetchJSON(ctx, {url});
    if (!doc) return Fail(Wrap("获取版本信息失败: ", doc.error(), 502));
    if (!doc->is_array()) {
      return Fail(Wrap("获取版本信息失败: ", Internal("版本列表的格式不对"), 502));
    }
    if (doc->empty()) return Fail(NotFound(fmt::format("该资源没有兼容 {} 的版本", s.mc)));
    // The first entry is taken as the newest; nothing here sorts the list, so the choice rests on
    // the order in which the service sends it.
    const auto& ver = (*doc)[0];
    // ver.end() merely gives `files` a value when `ver` is no object; the condition below tests
    // is_object() first and so never dereferences it.
    auto files = ver.is_object() ? ver.find("files") : ver.end();
    if (!ver.is_object() || files == ver.end() || !files->is_array() || files->empty()) {
      return Fail(NotFound("该版本没有可下载文件"));
    }
    const nlohmann::json* file = nullptr;
    for (const auto& f : *files) {
      if (f.is_object() && f.value("primary", false)) {
        file = &f;
        break;
      }
    }
    // With no file marked primary the first one is used. If that is not an object, Str gives an
    // empty name and the check below refuses it.
    if (!file) file = &(*files)[0];
    std::string version = Str(ver, "name");
    std::string filename = Str(*file, "filename");
    // Keeps only the part after the last slash of either kind: "a/b.jar" becomes "b.jar", while
    // "a/" becomes empty and is refused. The error quotes the name as it was received.
    auto slash = filename.find_last_of("/\\");
    std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
    if (!PlainFileName(name)) {
      return Fail(
          Errorf(502, "版本 {} 给的文件名「{}」不能用作文件名，没有下载", version, filename));
    }
    auto sf = atomicfile::ServerFolder::Open((*in)->Dir());
    if (!sf) return Fail(sf.error());
    const std::string rel = spec.folder + "/" + name;
    std::string sha1;
    if (file->contains("hashes") && (*file)["hashes"].is_object())
      sha1 = Str((*file)["hashes"], "sha1");
    // Lower case, so that the comparison with FileSha1 does not turn on how the service writes its
    // hex digits.
    for (auto& c : sha1) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A file of that name that is not this download (a person's own build, say) stays: the
    // downloader would replace it without asking.
    auto at = sf->Stat(rel, false);
    if (!at) return Fail(at.error());
    if (at->has_value()) {
      // Without a hash from the service, sameness cannot be shown, so an existing file counts as
      // different. One with the same SHA-1 passes, and the install goes on as usual.
      if (sha1.empty() || FileSha1(*sf, rel) != sha1) {
        return Fail(Conflict(
            fmt::format("{}/{} 已经有一个内容不同的同名文件，没有覆盖；要换成新版本请先删掉它",
                        spec.folder, name)));
      }
    }
    // The folder is made through the server folder's door, so one that leads out is refused.
    if (auto made = sf->MakeDirs(spec.folder); !made) return Fail(made.error());
    // The download lands in the program's own folder first and is moved in through the door:
    // nothing half-written stands in the server folder, and a link swapped in meanwhile is
    // refused.
    const fs::path own = app::CacheDir().empty() ? fs::temp_directory_path()
                                                 : app::CacheDir() / "catalog-download";
    // A folder that is not the program's own keeps its specific error; other failures are reported
    // as a general one.
    if (auto made = atomicfile::KeptAt(own, /*make=*/true); !made) {
      if (made.error().Is(atomicfile::kCodeNotOwn)) return Fail(made.error());
      return Fail(Internal("准备下载文件夹失败"));
    }
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // 64 random bits in the name keep installs running at the same time from writing to one
    // temporary file.
    fs::path tmp = own / fmt::format("{:016x}.download", rng());
    dl::Request req;
    req.urls = {Str(*file, "url")};
    req.dest = tmp;
    // Stays empty when the service gave no SHA-1.
    req.sha1 = sha1;
    req.min_size = 1024;
    // On failure the partial download is removed here, because MoveIn, which otherwise clears it
    // away, is not reached.
    if (auto st = dl::Fetch(ctx, nullptr, req); !st) {
      (void)atomicfile::RemoveKept(tmp);
      return Fail(Wrap("下载失败: ", st.error(), 502));
    }
    // MoveIn removes the downloaded file either way.
    auto placed = modcart::MoveIn(tmp, *sf, rel);
    if (!placed) return Fail(placed.error());
    nlohmann::ordered_json out;
    out["file"] = spec.folder + "/" + name;
    out["version"] = version;
    return out;
  };
  reg->Register(std::move(install));
}

}  // namespace qv::catalog

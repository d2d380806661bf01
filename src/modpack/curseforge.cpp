/*
 * Resolves project and file id pairs into downloads, or into leftover refs that carry a reason,
 * with two POST requests to the CurseForge API. ResolveCF asks for the file records first and for
 * the projects second; without the files nothing can be resolved, while without the projects only
 * names, pages and folders are lost. Both replies become maps keyed by id, so refs are handled in
 * their own order and repeated ids share one record. The JSON getters throw on a wrong type, and
 * Post, Files and Projects turn that into 502 errors before it reaches ResolveCF.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/json.h"
#include "base/utf8.h"
#include "dl/client.h"
#include "modinfo/text.h"
#include "modpack/internal.h"
#include "winname/winname.h"

namespace qv::modpack {

using namespace detail;
using json = nlohmann::json;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr std::int64_t kMaxReply = 64LL << 20;

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The defaults also stand for a project the reply did not contain: no page and class 0 make CFDir
// choose "mods".
struct Project {
  std::string name, site;
  std::int64_t class_id = 0;
};

struct CFFile {
  std::string file_name, download_url, sha1;
  std::int64_t length = 0;
};

// A POST to the API. Error texts never hold the key (it travels only in its header).
Result<json> Post(const Context& ctx, std::string_view path, const json& body,
                  std::string_view key) {
  dl::HttpRequest req;
  req.method = "POST";
  req.url = CurseForgeAPIBase() + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", std::string(key)},
                 {"User-Agent", std::string(dl::kUserAgent)}};
  req.body = body.dump();
  req.timeout = kRequestLimit;
  auto resp = dl::SharedClient()->Do(ctx.WithTimeout(kRequestLimit), req, kMaxReply);
  if (!resp) return Fail(Wrap("CurseForge API 请求失败：", resp.error(), 502));
  if (resp->status != 200) {
    return Fail(Errorf(502, "CurseForge API HTTP {}（请检查 API Key）", resp->status));
  }
  try {
    auto parsed = ParseJsonNamed(resp->body, kJsonReplyMax, "CurseForge API 的回复");
    // A parse failure is thrown so that it meets the same catch as a wrong top-level type, and
    // both end in one form of message.
    if (!parsed) throw std::runtime_error(parsed.error().message);
    json j = std::move(*parsed);
    if (!j.is_object()) throw std::runtime_error("顶层不是对象");
    return j;
  } catch (const std::exception& e) {
    return Fail(Errorf(502, "CurseForge API 的回复读不懂：{}", JsonExceptionText(e)));
  }
}

// The elements of the reply's "data" array; a wrong shape throws.
const json& Data(const json& reply) {
  const json* d = ArrMember(reply, "data");
  // Static, because the function returns a reference: a temporary array would be gone before the
  // caller's loop ran. It serves a "data" member that is missing or null.
  static const json kEmpty = json::array();
  return d ? *d : kEmpty;
}

// Ids go out in ref order with repeats kept. An id the reply leaves out is simply absent from the
// map, which ResolveCF reports as "gone".
Result<std::map<std::int64_t, CFFile>> Files(const Context& ctx, const std::vector<CFRef>& refs,
                                             std::string_view key) {
  json ids = json::array();
  for (const CFRef& r : refs) ids.push_back(r.file_id);
  auto reply = Post(ctx, "/v1/mods/files", json{{"fileIds", ids}}, key);
  if (!reply) return Fail(reply.error());
  std::map<std::int64_t, CFFile> out;
  try {
    for (const json& f : Data(*reply)) {
      if (!f.is_object()) throw std::runtime_error("data 的元素不是对象");
      CFFile file;
      std::int64_t id = IntMember(f, "id");
      file.file_name = StrMember(f, "fileName");
      file.download_url = StrMember(f, "downloadUrl");
      file.length = IntMember(f, "fileLength");
      if (const json* hashes = ArrMember(f, "hashes")) {
        for (const json& h : *hashes) {
          if (!h.is_object()) throw std::runtime_error("hashes 的元素不是对象");
          // Other algorithms are skipped; when no entry matches, `sha1` stays empty and the file
          // is still accepted.
          if (IntMember(h, "algo") == 1) file.sha1 = StrMember(h, "value");
        }
      }
      out[id] = std::move(file);  // of repeated ids the last counts
    }
  } catch (const std::exception& e) {
    return Fail(Errorf(502, "CurseForge API 的回复读不懂：{}", JsonExceptionText(e)));
  }
  return out;
}

// Control characters become blanks before the split, so they separate words instead of joining
// them: "Just\tEnough\n  Items" gives "Just Enough Items".
std::string CleanName(std::string_view s) {
  std::string spaced(s);
  for (char& c : spaced) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  std::string out;
  for (std::string_view w : modinfo::Fields(spaced)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // The limit counts code points, not bytes, so the cut cannot fall inside a multi-byte character.
  // When the decoder returns 0 the loop still moves on by one byte, or it would stay in place.
  size_t pos = 0, chars = 0;
  while (pos < out.size() && chars < 80) {
    uint32_t cp;
    size_t n = utf8::Decode(out, pos, &cp);
    pos += n ? n : 1;
    ++chars;
  }
  if (pos < out.size()) out = out.substr(0, pos) + "…";
  return out;
}

// The project's page when it lies on the CurseForge site over https; else empty.
std::string CFSite(std::string_view address) {
  std::string a(modinfo::Trim(address));
  // Past this test the first 8 characters are the scheme, which the offsets below and in CFDir
  // rely on.
  if (a.size() < 8 || !modinfo::EqualFold(std::string_view(a).substr(0, 8), "https://")) return {};
  for (unsigned char c : a) {
    if (c < 33 || c == 127) return {};
  }
  size_t auth_end = a.find_first_of("/?#", 8);
  std::string auth = a.substr(8, auth_end == std::string::npos ? std::string::npos : auth_end - 8);
  if (auth.find('@') != std::string::npos) return {};
  std::string host = modinfo::Lower(
      auth.substr(0, auth.rfind(':') == std::string::npos ? auth.size() : auth.rfind(':')));
  std::string site = modinfo::Lower(CurseForgeSiteHost());
  std::string bare = site.starts_with("www.") ? site.substr(4) : site;
  if (host != bare && host != "www." + bare) return {};
  // The fragment goes first and the slashes after it, so ".../jei/#about" ends as ".../jei" and
  // "/files/12" can be appended.
  if (size_t hash = a.find('#'); hash != std::string::npos) a.resize(hash);
  while (a.ends_with('/')) a.pop_back();
  return a;
}

// `page` is empty or comes from CFSite. Its section decides before the class id does:
// ".../minecraft/texture-packs/faithful" gives "resourcepacks" whatever the class. An unknown
// section falls through to the class id, and an unknown class to "mods". Data packs are recognised
// by their page alone.
std::string CFDir(std::string_view page, std::int64_t class_id) {
  if (!page.empty()) {
    std::string_view rest = page.substr(8);
    size_t slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    path = modinfo::TrimChars(path, "/");
    size_t sep = path.find('/');
    if (sep != std::string_view::npos && path.substr(0, sep) == "minecraft") {
      std::string_view second = path.substr(sep + 1);
      second = second.substr(0, second.find('/'));
      if (second == "mc-mods") return "mods";
      if (second == "shaders") return "shaderpacks";
      if (second == "data-packs") return "datapacks";
      if (second == "texture-packs") return "resourcepacks";
    }
  }
  if (class_id == 12) return "resourcepacks";
  if (class_id == 6552) return "shaderpacks";
  return "mods";
}

Result<std::map<std::int64_t, Project>> Projects(const Context& ctx, const std::vector<CFRef>& refs,
                                                 std::string_view key) {
  json ids = json::array();
  std::set<std::int64_t> seen;
  for (const CFRef& r : refs) {
    // Several refs may name one project, so only its first appearance is sent: 1, 2, 1, 3 asks for
    // 1, 2, 3.
    if (seen.insert(r.project_id).second) ids.push_back(r.project_id);
  }
  auto reply = Post(ctx, "/v1/mods", json{{"modIds", ids}}, key);
  if (!reply) return Fail(reply.error());
  std::map<std::int64_t, Project> out;
  try {
    for (const json& p : Data(*reply)) {
      if (!p.is_object()) throw std::runtime_error("data 的元素不是对象");
      Project proj;
      std::int64_t id = IntMember(p, "id");
      proj.name = CleanName(StrMember(p, "name"));
      proj.class_id = IntMember(p, "classId");
      if (const json* links = ObjMember(p, "links"))
        proj.site = CFSite(StrMember(*links, "websiteUrl"));
      out[id] = std::move(proj);
    }
  } catch (const std::exception& e) {
    return Fail(Errorf(502, "CurseForge API 的回复读不懂：{}", JsonExceptionText(e)));
  }
  return out;
}

// DEL is tested here in addition to the rules of winname::OK.
bool CFFileNameOK(std::string_view name) {
  return winname::OK(name) && name.find('\x7f') == std::string_view::npos;
}

}  // namespace

// The environment is read on each call. Trailing slashes are dropped because Post appends paths
// that begin with one.
std::string CurseForgeAPIBase() {
  std::string base = Env("QUARVANE_CURSEFORGE_API_URL", "https://api.curseforge.com");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string CurseForgeSiteHost() { return Env("QUARVANE_CURSEFORGE_SITE", "www.curseforge.com"); }

// Each ref ends in exactly one of `files` and `left`, both in ref order. An empty list returns at
// once without a request or an error. `err` can be set while `files` is filled, namely when only
// the projects request failed, so callers must not take it to mean that nothing was resolved.
CFResolution ResolveCF(const Context& ctx, const std::vector<CFRef>& refs, std::string_view key) {
  CFResolution out;
  if (refs.empty()) return out;
  // Used when no ref can be resolved; with no project known, each one gets the default folder.
  auto leave_all = [&](std::string_view why) {
    for (CFRef r : refs) {
      r.why = why;
      r.dir = "mods";
      out.left.push_back(std::move(r));
    }
  };
  if (modinfo::Trim(key).empty()) {
    leave_all("nokey");
    out.err =
        BadRequest("未配置 CurseForge API Key（可在全局设置填写，或改用 Modrinth 格式整合包）");
    return out;
  }
  auto files = Files(ctx, refs, key);
  if (!files) {
    leave_all("api");
    out.err = files.error();
    return out;
  }
  // A failure here does not stop the loop. Every ref then gets an empty Project, hence no name, no
  // page and the folder "mods", and the error is reported at the end.
  auto projects = Projects(ctx, refs, key);
  for (CFRef r : refs) {
    Project proj;
    if (projects) {
      if (auto it = projects->find(r.project_id); it != projects->end()) proj = it->second;
    }
    // Name, folder and page are filled before the file is looked up, so a ref left as "gone" can
    // still link to its page.
    r.name = proj.name;
    r.dir = CFDir(proj.site, proj.class_id);
    if (!proj.site.empty()) r.url = fmt::format("{}/files/{}", proj.site, r.file_id);
    auto it = files->find(r.file_id);
    if (it == files->end()) {
      r.why = "gone";
      out.left.push_back(std::move(r));
      continue;
    }
    const CFFile& f = it->second;
    auto path = SafeRelPath(r.dir + "/" + f.file_name);
    if (!CFFileNameOK(f.file_name) || !path) {
      r.why = "name";
      out.left.push_back(std::move(r));
      continue;
    }
    // Set only after the checks, so a ref left for "name" carries no file name, while one left for
    // "nodist" does.
    r.file_name = f.file_name;
    if (f.download_url.empty()) {
      r.why = "nodist";
      out.left.push_back(std::move(r));
      continue;
    }
    out.files.push_back({*path, f.sha1, {f.download_url}, f.length});
  }
  if (!projects) {
    out.err = Errorf(502, "没查到这些文件各属于哪一类（{}），全部按模组放进了 mods",
                     projects.error().message);
  }
  return out;
}

}  // namespace qv::modpack

// Client modpacks in Modrinth's .mrpack format, for friends' game clients: a mod server's jars
// (identified on Modrinth by SHA-1) or the toolbox's own cart become download entries of the
// index where Modrinth offers them and are packed whole under overrides/ where it does not;
// configuration files are screened for secrets at preview time and again on the bytes packed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/brackets.h"
#include "base/syswords.h"
#include "platform/fs.h"
#include "base/utf8.h"
#include "dl/hostpolicy.h"
#include "inst/control.h"
#include "inst/realpath.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/serverfolder.h"
#include "mcsrc/registry.h"
#include "modcart/modcart.h"
#include "modinfo/modinfo.h"
#include "toolbox/toolbox.h"
#include "winname/winname.h"

namespace qv::toolbox {

namespace {

// Added once to the preview's warnings whenever there is at least one override row, even if the
// rows are config files only.
constexpr std::string_view kReminder =
    "提示：放进 overrides/mods 的本地模组会完整打进压缩包，分享给多人前请留意原模组作者的分发许可协议。";
// The reason shown for an instance jar that becomes an override, unless PreviewFromInstance finds
// a more exact one.
constexpr std::string_view kNotFoundNote =
    "Modrinth 未收录（自定义、修改版或仅发布于其它平台），整包放进 overrides/mods";

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

bool ValidUTF8(std::string_view s) { return utf8::Valid(s); }

// Divides by 1024 * 1024, so the cap of 268435456 bytes reads "256.0 MB".
std::string Mib(std::int64_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0); }

// Asked before a row becomes a download entry. A refused address turns a local jar into an
// override, but drops a project of the cart, which has no local copy to pack.
bool Allowed(const std::string& url) { return dl::AllowedURL(url, nullptr).second; }

// Digests are lower-case hex. The size is the number of bytes hashed, so it always belongs to the
// same content as the digests.
struct Hashes {
  std::string sha1, sha512;
  std::int64_t size = 0;
};

// Feeds both digests from a single pass over the file, from the descriptor's current position to
// its end. The descriptor stays open and remains the caller's.
Result<Hashes> HashFileBoth(int fd) {
  EVP_MD_CTX* a = EVP_MD_CTX_new();
  EVP_MD_CTX* b = EVP_MD_CTX_new();
  EVP_DigestInit_ex(a, EVP_sha1(), nullptr);
  EVP_DigestInit_ex(b, EVP_sha512(), nullptr);
  std::vector<char> buf(1 << 16);
  Hashes h;
  bool bad = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Leaves the loop instead of returning, so that both digest contexts are freed before the
      // failure is reported.
      bad = true;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(a, buf.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(b, buf.data(), static_cast<std::size_t>(n));
    h.size += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // The final call sets n to the digest's length: 20 bytes for SHA-1 and 64 for SHA-512, giving 40
  // and 128 hex digits. Those are the lengths the previews demand of a Modrinth match.
  EVP_DigestFinal_ex(a, out, &n);
  for (unsigned i = 0; i < n; ++i) h.sha1 += fmt::format("{:02x}", out[i]);
  EVP_DigestFinal_ex(b, out, &n);
  for (unsigned i = 0; i < n; ++i) h.sha512 += fmt::format("{:02x}", out[i]);
  EVP_MD_CTX_free(a);
  EVP_MD_CTX_free(b);
  if (bad) return Fail(Plain("读取失败"));
  return h;
}

// Adds up the sizes noted at preview time; a total exactly at the cap passes. BuildMrpack counts
// again from the bytes it really reads, since files can change in between.
Status CheckOverrideTotal(const std::vector<MrpackItemView>& rows) {
  std::int64_t total = 0;
  for (const auto& r : rows) total += r.size;
  if (total > kMaxOverrideTotal)
    return Fail(ErrBadRequest(fmt::format(
        "要整个打进包的文件合计 {}，超过了 256 MB 的上限。Modrinth 上找不到的大模组请单独发给朋友，或者不带 config 再试",
        Mib(total))));
  return Ok();
}

// Reads at most limit bytes of an open descriptor; one more is the size error.
Result<std::string> ReadFd(int fd, std::int64_t limit) {
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Plain(SystemWords(errno)));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use stays within one 64 KiB buffer of the limit however
    // large the file is. A file of exactly `limit` bytes passes.
    if (static_cast<std::int64_t>(out.size()) > limit) return Fail(ErrBadRequest("单个文件超过大小限制"));
  }
  return out;
}

// Owns an open descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // The source is left with -1, so only one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opened through the server folder's door when the row came from one, never through a link at
// its own name.
Result<Fd> OpenOverride(const MrpackItemView& row) {
  int fd = -1;
  // Rows from a server carry root and rel; rows from the cart leave root empty and carry only src.
  if (!row.root.empty()) {
    auto sf = atomicfile::ServerFolder::Open(row.root);
    if (!sf) return Fail(sf.error());
    auto at = sf->Stat(row.rel, false);
    // An error, an empty result and an entry of the wrong kind each get their own words, because
    // BuildMrpack shows them to the user as the reason the file could not be read.
    if (!at) {
      if (at.error().Is(atomicfile::kCodeOutside)) return Fail(Plain("它实际在服务器文件夹外面"));
      return Fail(at.error());
    }
    if (!at->has_value()) return Fail(Plain("文件已经不在了"));
    if ((*at)->kind != atomicfile::EntryKind::kFile) return Fail(Plain("不是普通文件"));
    auto in = sf->OpenRead(row.rel);
    if (!in) return Fail(in.error());
    // The descriptor must outlive `in`, so it is taken out here and handed to the Fd below.
    fd = in->Release();
  } else {
    // A jar staged in the cart, through the data folder's door.
    const fs::path src(row.src);
    auto folder = atomicfile::KeptAt(src.parent_path());
    Result<int> opened = folder ? folder->OpenRegular(src.filename().string(), O_RDONLY)
                                : Result<int>(Fail(folder.error()));
    if (!opened) {
      // This error keeps its own message; the others are turned into the system's words for their
      // errno.
      if (opened.error().Is(atomicfile::kCodeNotOwn)) return Fail(opened.error());
      return Fail(Plain(SystemWords(platform::ErrnoOf(opened.error()))));
    }
    fd = *opened;
  }
  // Takes ownership before the check below, so a refused file is closed too.
  Fd f(fd);
  struct stat fst{};
  // Asks the open descriptor rather than the path, so the answer is about the very file that will
  // be read, even if the name was replaced meanwhile.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) return Fail(Plain("不是普通文件"));
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables and small rules

std::optional<CoreSpec> MrpackCoreSpec(std::string_view core) {
  // Names are compared exactly, so callers pass lower case. The result names the loader to export
  // for and its key in the index; no result makes both previews refuse the core.
  if (core == "fabric") return CoreSpec{"fabric", "fabric-loader", ""};
  if (core == "forge") return CoreSpec{"forge", "forge", ""};
  if (core == "neoforge") return CoreSpec{"neoforge", "neoforge", ""};
  // Hybrid cores are exported as the mod loader they build on, with a note that plugins are not
  // included.
  if (core == "banner")
    return CoreSpec{"fabric", "fabric-loader",
                    "这台是 Banner（混端），整合包将按 Fabric 模组端导出，仅含 mods 里的模组，不含服务端插件。"};
  if (core == "mohist")
    return CoreSpec{"forge", "forge",
                    "这台是 Mohist（混端），整合包将按 Forge 模组端导出，仅含 mods 里的模组，不含服务端插件。"};
  return std::nullopt;
}

// Forge builds may carry the game version in front: with mc "1.20.1", "1.20.1-47.2.0" becomes
// "47.2.0". For other cores, or without a game version, the build is only trimmed.
std::string CleanLoaderBuild(std::string_view core, std::string_view mc, std::string_view build) {
  std::string b = Trim(build);
  if (core == "forge" && !mc.empty() && b.starts_with(std::string(mc) + "-")) b = b.substr(mc.size() + 1);
  return b;
}

// An empty or unknown value counts as "required", so a mod with missing side data is installed
// rather than left out.
std::string SideEnv(std::string_view side) {
  std::string s = Lower(Trim(side));
  if (s == "optional" || s == "unsupported") return s;
  return "required";
}

// Takes the first recommended build that has an id, else the first build of the list. The lookup
// gets at most 15 seconds, because a preview waits for it.
Result<std::string> RegistryLoaderVersion(const Context& ctx, const std::string& core,
                                          const std::string& mc) {
  auto builds = mcsrc::ListBuilds(ctx.WithTimeout(std::chrono::seconds(15)), core, mc);
  if (!builds) return Fail(builds.error());
  for (const auto& b : *builds)
    if (b.recommended && !b.id.empty()) return CleanLoaderBuild(core, mc, b.id);
  if (!builds->empty() && !builds->front().id.empty())
    return CleanLoaderBuild(core, mc, builds->front().id);
  return Fail(Plain(fmt::format("查不到 {} {} 的加载器版本", core, mc)));
}

// Empty texts are left out, but size is written even when 0. Where the bytes lie on disk (src,
// root, rel) is not written, so it stays inside the program.
ojson ToJson(const MrpackItemView& v) {
  ojson j = ojson::object();
  j["title"] = v.title;
  j["fileName"] = v.file_name;
  j["packPath"] = v.pack_path;
  j["mode"] = v.mode;
  j["clientEnv"] = v.client_env;
  j["serverEnv"] = v.server_env;
  if (v.from_dep) j["fromDep"] = true;
  if (!v.dep_of.empty()) j["depOf"] = v.dep_of;
  if (!v.url.empty()) j["url"] = v.url;
  if (!v.sha1.empty()) j["sha1"] = v.sha1;
  if (!v.sha512.empty()) j["sha512"] = v.sha512;
  j["size"] = v.size;
  if (!v.note.empty()) j["note"] = v.note;
  return j;
}

namespace {
// The map does the sorting: "fabric-loader" and "forge" come before "minecraft", "neoforge" after
// it.
ojson Deps(const std::string& mc, const std::string& key, const std::string& version) {
  // Keys in sorted order, as the index wants them.
  std::map<std::string, std::string> m = {{"minecraft", mc}, {key, version}};
  ojson j = ojson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}
}  // namespace

ojson ToJson(const MrpackPreviewResp& p) {
  ojson j = ojson::object();
  j["source"] = p.source;
  j["name"] = p.name;
  j["versionId"] = p.version_id;
  if (!p.summary.empty()) j["summary"] = p.summary;
  j["core"] = p.core;
  j["mc"] = p.mc;
  j["loaderKey"] = p.loader_key;
  j["loaderVersion"] = p.loader_version;
  j["dependencies"] = Deps(p.mc, p.loader_key, p.loader_version);
  j["files"] = ojson::array();
  for (const auto& f : p.files) j["files"].push_back(ToJson(f));
  j["overrides"] = ojson::array();
  for (const auto& f : p.overrides) j["overrides"].push_back(ToJson(f));
  j["downloadCount"] = p.download_count;
  j["overrideCount"] = p.override_count;
  j["clientOnlyCount"] = p.client_only_count;
  j["configCount"] = p.config_count;
  // An instance preview sets null_warnings, so its empty list is written as null; otherwise an
  // empty list is written as [].
  if (p.warnings.empty() && p.null_warnings)
    j["warnings"] = nullptr;
  else
    j["warnings"] = p.warnings;
  if (!p.missing_deps.empty()) j["missingDeps"] = p.missing_deps;
  if (!p.conflicts.empty()) j["conflicts"] = p.conflicts;
  if (!p.unresolved.empty()) j["unresolved"] = p.unresolved;
  return j;
}

ojson ToJson(const MrpackBuildResp& b) {
  ojson j = ojson::object();
  j["downloadId"] = b.download_id;
  j["fileName"] = b.file_name;
  j["size"] = b.size;
  j["sha1"] = b.sha1;
  if (!b.saved_path.empty()) j["savedPath"] = b.saved_path;
  j["downloadCount"] = b.download_count;
  j["overrideCount"] = b.override_count;
  j["clientOnlyCount"] = b.client_only_count;
  j["configCount"] = b.config_count;
  j["dependencies"] = Deps(b.mc, b.loader_key, b.loader_version);
  j["warnings"] = b.warnings;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Preview

Result<MrpackPreviewResp> Service::PreviewMrpack(const Context& ctx, const MrpackReq& req) {
  // A source given by name wins. When it is blank, a request that names a server means "instance"
  // and any other means "draft".
  std::string source = Lower(Trim(req.source));
  if (source.empty()) source = Trim(req.inst).empty() ? "draft" : "instance";
  if (source == "draft") return PreviewFromDraft(ctx, req);
  if (source == "instance") return PreviewFromInstance(ctx, req);
  return Fail(ErrBadRequest("导出方式只能选「已有服务器」或「工具箱草稿清单」"));
}

// Settles the core and loader version first, then hashes the jars in mods, asks Modrinth about
// them in one request and sorts each into downloads or overrides. Config files and the limits come
// last. No archive is written here; BuildMrpack runs this again and packs from the rows.
Result<MrpackPreviewResp> Service::PreviewFromInstance(const Context& ctx, const MrpackReq& req) {
  if (!servers_) return Fail(ErrBadRequest("实例管理器还没准备好"));
  auto srv = servers_(Trim(req.inst));
  if (!srv) return Fail(ErrNotFound("找不到这台服务器：" + req.inst));
  auto spec = MrpackCoreSpec(srv->core);
  if (!spec)
    return Fail(ErrBadRequest(fmt::format(
        "这台服务器是「{}」核心，不是模组端；Modrinth 整合包（.mrpack）用于导出 Fabric / Forge / NeoForge "
        "模组端（Mohist、Banner 也可导出其中的模组）",
        srv->core)));
  if (srv->mc.empty()) return Fail(ErrBadRequest("这台服务器没有记录 Minecraft 版本，导出不了整合包"));
  MrpackPreviewResp p;
  p.source = "instance";
  p.null_warnings = true;
  p.core = spec->core;
  p.loader_key = spec->loader_key;
  p.mc = srv->mc;
  if (!spec->note.empty()) p.warnings.push_back(spec->note);
  std::string lv = Trim(req.loader_version);
  // Only a plain loader's recorded build is used as the loader version. Banner and Mohist go on to
  // the lookup, since their build numbers the hybrid core and not the loader.
  if (lv.empty() && (srv->core == "fabric" || srv->core == "forge" || srv->core == "neoforge"))
    lv = CleanLoaderBuild(srv->core, srv->mc, srv->build);
  if (lv.empty()) {
    // Without a lookup function an empty failure stands in, so both cases end in the same request
    // to type the version by hand.
    auto r = loader_lookup ? loader_lookup(ctx, spec->core, srv->mc) : Result<std::string>(Fail(Plain("")));
    if (!r || r->empty())
      return Fail(ErrBadRequest(fmt::format("识别不到加载器版本，请在表单里手填一个 {} 加载器版本", spec->core)));
    lv = *r;
    p.warnings.push_back(fmt::format(
        "这台服务器没记下 {} 加载器的版本，包里按官方推荐的 {} 填，和服务器实际用的可能不一样；朋友装好以后进不了服的话，先对一下加载器版本",
        spec->core, lv));
  }
  p.loader_version = lv;
  p.name = Trim(req.name).empty() ? srv->name + " 整合包" : Trim(req.name);
  p.version_id = Trim(req.version_id).empty() ? "1.0.0" : Trim(req.version_id);
  p.summary = Trim(req.summary);

  struct DiskJar {
    std::string name;
    fs::path path;
    Hashes h;
  };
  // Collected first and matched later, so one lookup covers the whole folder.
  std::vector<DiskJar> jars;
  auto sf = atomicfile::ServerFolder::Open(srv->dir);
  if (!sf) return Fail(sf.error());
  // A missing mods folder is no error: the list of jars stays empty, and the pack can still
  // consist of config files.
  auto top = sf->Stat("mods", false);
  if (!top) {
    return Fail(Plain(fmt::format("读取 mods 文件夹失败：{}", top.error().message)));
  } else if (top->has_value() && (*top)->kind != atomicfile::EntryKind::kDir) {
    return Fail(ErrBadRequest(
        "这台服务器的 mods 不是普通文件夹（可能是联接或符号链接），为了不把服务器文件夹外面的文件打进包，导出不了"));
  } else if (top->has_value()) {
    auto list = sf->List("mods");
    if (!list) return Fail(Plain("读取 mods 文件夹失败：" + list.error().message));
    for (const auto& e : *list) {
      const std::string& n = e.name;
      // Folders, dot files and files other than jars are passed over silently; whatever is refused
      // further down leaves a warning, so the user knows what the pack lacks.
      if (e.kind == atomicfile::EntryKind::kDir) continue;
      if (n.starts_with(".") || !Lower(n).ends_with(".jar")) continue;
      // A name that is not UTF-8 could not be written into the index as it is.
      if (!winname::OK(n) || !ValidUTF8(n) || inst::IsControlFile("mods/" + n)) {
        p.warnings.push_back("跳过不符合文件名安全规则的文件：" + n);
        continue;
      }
      if (Lower(n).starts_with("quarvane-voicebridge")) {
        p.warnings.push_back(fmt::format("「{}」是 Quarvane 音乐共享用的服务端模组，朋友的客户端用不上，没有打进包", n));
        continue;
      }
      // Comes before the check of the kind, so a link that leaves the server folder gets the more
      // exact message.
      if (e.leads_out) {
        p.warnings.push_back(fmt::format("「mods/{}」是指向服务器文件夹外面的链接，没有打进包", n));
        continue;
      }
      if (e.kind != atomicfile::EntryKind::kFile) {
        p.warnings.push_back("跳过不是普通文件的项目（例如符号链接）：" + n);
        continue;
      }
      auto in = sf->OpenRead("mods/" + n);
      // A jar that cannot be read fails the whole preview instead of being skipped, as friends
      // without that mod might not be able to join.
      if (!in) return Fail(Plain(fmt::format("校验 {} 失败：{}", n, in.error().message)));
      auto h = HashFileBoth(in->Get());
      if (!h) return Fail(Plain(fmt::format("校验 {} 失败：{}", n, h.error().message)));
      jars.push_back({n, sf->PathOf("mods/" + n), *h});
    }
  }
  std::map<std::string, modcart::SHA1Match> found;
  // If the lookup fails, `found` stays empty and the jars all fall through to the override branch:
  // the pack gets larger, but remains usable.
  if (!jars.empty() && cart_) {
    std::vector<std::string> hashes;
    for (const auto& j : jars) hashes.push_back(j.h.sha1);
    auto r = cart_->LookupSHA1(ctx, hashes);
    if (r)
      found = std::move(*r);
    else
      p.warnings.push_back(
          "连不上 Modrinth 核对已有模组，这几个本地 jar 将全部打进 overrides/mods（导出的包照样能直接玩，只是体积大一些）");
  }
  for (const auto& j : jars) {
    auto it = found.find(j.h.sha1);
    const modcart::SHA1Match* m = it == found.end() ? nullptr : &it->second;
    bool allowed = m && Allowed(m->url);
    // A download entry needs an allowed address and both digests at full length, 40 and 128 hex
    // digits, since the index lists both for each file.
    if (m && allowed && m->sha1.size() == 40 && m->sha512.size() == 128) {
      MrpackItemView v;
      v.title = m->title.empty() ? j.name : m->title;
      v.file_name = j.name;
      v.pack_path = "mods/" + j.name;
      v.mode = "download";
      v.client_env = SideEnv(m->client_side);
      v.server_env = SideEnv(m->server_side);
      v.url = m->url;
      v.sha1 = m->sha1;
      v.sha512 = m->sha512;
      v.size = j.h.size;
      // A mod the server side does not support is one only the players' clients run.
      if (v.server_env == "unsupported") ++p.client_only_count;
      p.files.push_back(std::move(v));
      continue;
    }
    std::string note = std::string(kNotFoundNote);
    if (m && !allowed)
      note = "该版本下载地址不在 .mrpack 允许的白名单域名内（仅允许 " + file_host +
             " / github / gitlab），改放进 overrides/mods";
    else if (m && m->sha512.size() != 128)
      note = "Modrinth 返回缺少 SHA-512 校验值，改放进 overrides/mods";
    // One oversized jar is left out with a warning, whereas too large a total, checked at the end,
    // fails the preview.
    if (j.h.size > kMaxOverrideFile) {
      p.warnings.push_back(fmt::format(
          "「{}」有 {}，超过了单个文件 64 MB 的上限，又不能让朋友从 Modrinth 下载，没有打进包。请把这个文件单独发给朋友",
          j.name, Mib(j.h.size)));
      continue;
    }
    MrpackItemView v;
    auto mod = modinfo::Read(*sf, "mods/" + j.name);
    v.title = mod.name.empty() ? j.name : mod.name;
    v.file_name = j.name;
    v.pack_path = "overrides/mods/" + j.name;
    v.mode = "override";
    v.sha1 = j.h.sha1;
    v.sha512 = j.h.sha512;
    v.size = j.h.size;
    v.note = note;
    v.src = j.path;
    // With root and rel set, OpenOverride opens the file again through the server folder and
    // repeats its checks at build time.
    v.root = srv->dir;
    v.rel = "mods/" + j.name;
    p.overrides.push_back(std::move(v));
  }
  if (req.include_config) {
    auto cfg = CollectSafeConfigOverrides(srv->dir);
    if (!cfg) return Fail(cfg.error());
    for (auto& w : cfg->warnings) p.warnings.push_back(std::move(w));
    // Counts the config rows the preview accepted; BuildMrpack subtracts those it holds back
    // later.
    p.config_count = static_cast<int>(cfg->rows.size());
    for (auto& r : cfg->rows) p.overrides.push_back(std::move(r));
  }
  p.download_count = static_cast<int>(p.files.size());
  p.override_count = static_cast<int>(p.overrides.size());
  if (!p.overrides.empty()) p.warnings.emplace_back(kReminder);
  // Downloads and overrides count together against the limit; exactly kMaxServerRows rows still
  // pass.
  if (p.files.size() + p.overrides.size() > kMaxServerRows)
    return Fail(ErrBadRequest(fmt::format("要打包的文件总数超过上限（{} 个）", kMaxServerRows)));
  if (auto st = CheckOverrideTotal(p.overrides); !st) return Fail(st.error());
  return p;
}

// Fills in the settings from the request and the saved draft, then works in two passes: the
// planned projects become downloads, and after them the jars added by hand become downloads or
// overrides. The order matters, because a planned file keeps its name when a local jar wants the
// same one.
Result<MrpackPreviewResp> Service::PreviewFromDraft(const Context& ctx, const MrpackReq& req) {
  if (!cart_) return Fail(ErrBadRequest("待装清单服务还没准备好"));
  DraftConfig d = GetMrpackDraft();
  // A field of the request wins unless it is blank, so a request can change one setting and take
  // the rest from the draft.
  auto pick = [](const std::string& a, const std::string& b) { return Trim(a).empty() ? b : Trim(a); };
  MrpackPreviewResp p;
  p.source = "draft";
  // Put in lower case because MrpackCoreSpec compares exactly.
  std::string core = Lower(pick(req.core, d.core));
  p.mc = pick(req.mc, d.mc);
  p.name = pick(req.name, d.name);
  p.version_id = pick(req.version_id, d.version_id);
  p.summary = pick(req.summary, d.summary);
  std::string lv = pick(req.loader_version, d.loader_version);
  auto spec = MrpackCoreSpec(core);
  if (!spec) return Fail(ErrBadRequest("工具箱草稿整合包需要选 Fabric、Forge 或 NeoForge 加载器"));
  p.core = spec->core;
  p.loader_key = spec->loader_key;
  if (!ParseMCVersion(p.mc) || Trim(p.mc).empty())
    return Fail(ErrBadRequest("请填正确的 Minecraft 版本，例如 1.20.1"));
  if (lv.empty()) {
    auto r = loader_lookup ? loader_lookup(ctx, spec->core, p.mc) : Result<std::string>(Fail(Plain("")));
    if (!r || r->empty())
      return Fail(ErrBadRequest(fmt::format("取不到 {} {} 的推荐加载器版本，请手动填写一个加载器版本号",
                                            spec->core, p.mc)));
    lv = *r;
  }
  p.loader_version = lv;
  std::string key(modcart::kToolbox);
  auto items = cart_->List(key);
  auto locals = cart_->Locals(key);
  if (items.empty() && locals.empty())
    return Fail(ErrBadRequest("工具箱的模组清单还是空的，先在下面挑几个模组或从电脑添加 jar 再导出"));
  // Plans for spec->core, not for the name given: a draft set to "banner" looks for Fabric mods.
  auto plan = cart_->ClosureWith(ctx, items, locals, modcart::Local{}, {spec->core}, p.mc);
  if (!plan) return Fail(Wrap("计算模组版本和前置依赖失败：", plan.error(), 400));
  // Dependencies are included unless the request says otherwise.
  bool with_deps = req.with_deps.value_or(true);
  // File names already used in mods, in lower case, because "A.jar" and "a.jar" are one file on a
  // client whose file system ignores case.
  std::set<std::string> taken;
  for (const auto& f : plan->files) {
    if (f.from_dep && !with_deps) continue;
    // Skipped instead of turned into an override: a planned project exists only as an address, so
    // there are no bytes to pack.
    if (!Allowed(f.url) || f.sha1.size() != 40 || f.sha512.size() != 128) {
      p.warnings.push_back(
          fmt::format("「{}」的下载地址不在 .mrpack 允许的白名单域名内或缺少 SHA-512 校验，已跳过在线下载项", f.title));
      continue;
    }
    if (!winname::OK(f.file_name) || !ValidUTF8(f.file_name) || !Lower(f.file_name).ends_with(".jar") ||
        inst::IsControlFile("mods/" + f.file_name)) {
      p.warnings.push_back("跳过文件名不安全的项目：" + f.file_name);
      continue;
    }
    // The name is reserved only after the checks above, so a rejected file does not block a later
    // one. Of two files with the same name the first stays.
    if (!taken.insert(Lower(f.file_name)).second) continue;
    MrpackItemView v;
    v.title = f.title;
    v.file_name = f.file_name;
    v.pack_path = "mods/" + f.file_name;
    v.mode = "download";
    v.client_env = SideEnv(f.client_side);
    v.server_env = SideEnv(f.server_side);
    v.from_dep = f.from_dep;
    v.dep_of = f.dependency_of;
    v.url = f.url;
    v.sha1 = f.sha1;
    v.sha512 = f.sha512;
    v.size = f.size;
    if (v.server_env == "unsupported") ++p.client_only_count;
    p.files.push_back(std::move(v));
  }
  std::map<std::string, modcart::SHA1Match> found;
  if (!locals.empty()) {
    std::vector<std::string> hashes;
    for (const auto& l : locals) hashes.push_back(l.sha1);
    // When the lookup fails, the map stays empty and the local jars go on to the override checks.
    if (auto r = cart_->LookupSHA1(ctx, hashes)) found = std::move(*r);
  }
  for (const auto& l : locals) {
    // The staged copy is looked for first, so a jar that has gone from the cart is not exported
    // even where Modrinth offers it.
    auto staged = cart_->StagedPath(key, l.sha1);
    if (!staged) {
      p.warnings.push_back(fmt::format("本地暂存的「{}」已经找不到了，导出里没有这一项", l.file_name));
      continue;
    }
    bool safe = winname::OK(l.file_name) && ValidUTF8(l.file_name) && !inst::IsControlFile("mods/" + l.file_name);
    // Sees the planned downloads and the local jars handled before this one.
    bool free_name = !taken.contains(Lower(l.file_name));
    auto it = found.find(l.sha1);
    if (it != found.end() && Allowed(it->second.url) && it->second.sha1.size() == 40 &&
        it->second.sha512.size() == 128 && safe && free_name) {
      const auto& m = it->second;
      MrpackItemView v;
      v.title = l.title;
      v.file_name = l.file_name;
      v.pack_path = "mods/" + l.file_name;
      v.mode = "download";
      v.client_env = SideEnv(m.client_side);
      v.server_env = SideEnv(m.server_side);
      v.url = m.url;
      v.sha1 = m.sha1;
      v.sha512 = m.sha512;
      v.size = l.size;
      if (v.server_env == "unsupported") ++p.client_only_count;
      taken.insert(Lower(l.file_name));
      p.files.push_back(std::move(v));
      continue;
    }
    // The order of these checks decides which warning a jar gets: an unsafe name first, then a
    // name already taken, then the size.
    if (!safe) {
      p.warnings.push_back("跳过文件名不安全的本地文件：" + l.file_name);
      continue;
    }
    if (!free_name) {
      p.warnings.push_back(fmt::format(
          "本地文件「{}」和要下载的一个文件同名，没有打进包；要用本地这份的话，先把清单里那一项拿掉", l.file_name));
      continue;
    }
    if (l.size > kMaxOverrideFile) {
      p.warnings.push_back(fmt::format(
          "「{}」有 {}，超过了单个文件 64 MB 的上限，没有打进包。请把这个文件单独发给朋友", l.file_name, Mib(l.size)));
      continue;
    }
    MrpackItemView v;
    v.title = l.title;
    v.file_name = l.file_name;
    v.pack_path = "overrides/mods/" + l.file_name;
    v.mode = "override";
    v.sha1 = l.sha1;
    v.size = l.size;
    v.note = "用户添加的本地 jar，整包放进 overrides/mods";
    // Root stays empty, which sends OpenOverride to the cart's staged file.
    v.src = *staged;
    taken.insert(Lower(l.file_name));
    p.overrides.push_back(std::move(v));
  }
  for (const auto& u : plan->unresolved) p.unresolved.push_back(u.title + "：" + u.reason);
  // Listed only when dependencies were left out on request, to tell the user what has to be added
  // by hand.
  if (!with_deps)
    for (const auto& m : plan->missing)
      p.missing_deps.push_back(fmt::format("{}（{} 需要）", m.project.title, m.dependency_of));
  for (const auto& m : plan->manual)
    p.warnings.push_back(fmt::format("本地模组「{}」声明需要前置「{}」，请确认已手工加入", m.file, m.id));
  p.conflicts = plan->conflicts;
  p.download_count = static_cast<int>(p.files.size());
  p.override_count = static_cast<int>(p.overrides.size());
  if (!p.overrides.empty()) p.warnings.emplace_back(kReminder);
  if (auto st = CheckOverrideTotal(p.overrides); !st) return Fail(st.error());
  return p;
}

// ---------------------------------------------------------------------------------------------
// Build

Result<MrpackBuildResp> Service::BuildMrpack(const Context& ctx, const MrpackReq& req) {
  // Held from the preview until the pack is kept, so builds run one after another.
  std::lock_guard lock(build_mu_);
  // Works from a fresh preview rather than the one the user saw, so changes to the folder or the
  // cart since then are taken in.
  auto pv = PreviewMrpack(ctx, req);
  if (!pv) return Fail(pv.error());
  const auto& p = *pv;
  if (p.download_count == 0 && p.override_count == 0)
    return Fail(ErrBadRequest("没有可打包进去的模组或配置文件，请先在服务器里放好模组或往草稿清单挑几个模组"));
  ojson index = ojson::object();
  index["formatVersion"] = 1;
  index["game"] = "minecraft";
  index["versionId"] = p.version_id;
  index["name"] = p.name;
  if (!p.summary.empty()) index["summary"] = p.summary;
  index["dependencies"] = Deps(p.mc, p.loader_key, p.loader_version);
  index["files"] = ojson::array();
  // Pack paths already written, in lower case. A repeated path is dropped, and the first row with
  // it stays.
  std::set<std::string> used;
  // Counted as entries go into the index, so the answer matches the pack even when a repeated path
  // was dropped.
  int downloads = 0;
  for (const auto& f : p.files) {
    if (!used.insert(Lower(f.pack_path)).second) continue;
    ojson e = ojson::object();
    e["path"] = f.pack_path;
    e["hashes"] = ojson{{"sha1", f.sha1}, {"sha512", f.sha512}};
    e["env"] = ojson{{"client", f.client_env}, {"server", f.server_env}};
    e["downloads"] = ojson::array({f.url});
    e["fileSize"] = f.size;
    index["files"].push_back(std::move(e));
    ++downloads;
  }
  // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw.
  // Chinese text is written as it is, not as escapes.
  std::string index_text = index.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string file_name = fmt::format("{}-{}-{}.mrpack", SafeFileStem(p.name, "整合包"),
                                      SafeFileStem(p.version_id, "1.0.0"), StampNow());
  // Settled before any packing, so an unusable destination fails the build early.
  auto host = HostDestination(req.dest_dir, file_name);
  if (!host) return Fail(host.error());
  // A hook that runs between preview and packing; files changed by it are met by the second round
  // of checks below.
  if (after_preview) after_preview();
  auto zip = PackFile::Create(DownloadsDir(), ctx);
  if (!zip) return Fail(zip.error());
  if (auto st = zip->Add("modrinth.index.json", index_text); !st) return Fail(st.error());
  std::vector<std::string> held;
  std::int64_t total = 0;
  int written = 0, config_held = 0;
  auto over_total = [] { return Fail(ErrBadRequest("要整包打进 overrides 的文件合计超过了 256 MB 上限")); };
  for (const auto& row : p.overrides) {
    // The prefix "overrides/" has 10 characters, so "overrides/mods/a.jar" is checked as
    // "mods/a.jar", the path it gets in the client's folder.
    if (!row.pack_path.starts_with("overrides/") || !winname::PathOK(row.pack_path.substr(10)))
      return Fail(ErrBadRequest("整合包内文件路径不安全：" + row.pack_path));
    if (!used.insert(Lower(row.pack_path)).second) continue;
    // Checked before each file, so a cancelled build stops without opening the next one.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    auto unread = [&](const Error& e) {
      return Fail(ErrBadRequest(fmt::format(
          "读取「{}」失败{}。预览以后它可能被移走、改大了或者正被别的程序占着，重新预览一次再生成",
          row.pack_path, Bracketed(e.message))));
    };
    auto fd = OpenOverride(row);
    if (!fd) return unread(fd.error());
    if (row.pack_path.starts_with("overrides/config/")) {
      // Read whole to be screened for secrets: config files are small and bounded like any file.
      auto bytes = ReadFd(fd->fd, kMaxOverrideFile);
      if (!bytes) return unread(bytes.error());
      // The file may have changed since the preview, so the bytes about to be packed are screened
      // again. A hit leaves out this one file and reports it; the build goes on.
      if (SecretContent(*bytes)) {
        held.push_back(row.pack_path.substr(10));
        ++config_held;
        continue;
      }
      // Added after the screening, so files held back do not use up the total.
      total += static_cast<std::int64_t>(bytes->size());
      if (total > kMaxOverrideTotal) return over_total();
      if (auto st = zip->Add(row.pack_path, *bytes); !st) return Fail(st.error());
    } else {
      // Counted from the bytes as they go in: a file that grew since the preview is stopped at
      // the caps, not read to its end first.
      std::int64_t size = 0;
      // Keeps the cap's own error apart from what AddFd returns, which would otherwise be wrapped
      // below as a compression failure.
      std::optional<Error> cap;
      auto st = zip->AddFd(row.pack_path, fd->fd, [&](std::uint64_t n) -> Status {
        // n is the count for this file so far, not the size of the last chunk, so it replaces the
        // old value.
        size = static_cast<std::int64_t>(n);
        // The single-file cap is asked first. `total` holds only finished files: with 250 MB
        // packed, a file is stopped once it passes 6 MB.
        if (size > kMaxOverrideFile) cap = unread(Plain("单个文件超过大小限制")).error();
        else if (total + size > kMaxOverrideTotal) cap = over_total().error();
        if (cap) return Fail(*cap);
        return Ok();
      });
      // The order decides the message: a cap first, then a cancelled context, and only then a real
      // packing error.
      if (cap) return Fail(*cap);
      if (auto c = ctx.Err(); !c) return Fail(c.error());
      if (!st) return Fail(Wrap("压缩整合包失败：", st.error(), 400));
      total += size;
    }
    ++written;
  }
  // Must come before the digest is taken and the pack is kept, since the archive is complete only
  // now.
  if (auto st = zip->Finish(); !st) return Fail(Wrap("压缩整合包失败：", st.error(), 400));
  MrpackBuildResp r;
  r.warnings = p.warnings;
  if (!held.empty()) {
    std::string list;
    for (std::size_t i = 0; i < held.size(); ++i) list += (i ? "、" : "") + held[i];
    r.warnings.push_back("这些配置文件在生成时看起来带着密码、令牌或密钥（可能是预览以后被改过），没有打进包：" + list);
  }
  r.sha1 = zip->Sha1();
  r.file_name = file_name;
  auto kept = KeepPack(*zip, file_name, *host);
  if (!kept) return Fail(kept.error());
  r.saved_path = kept->saved_path;
  r.download_id = kept->entry.id;
  r.size = kept->entry.size;
  r.download_count = downloads;
  // Counts what really went in, which is less than the preview's number when config files were
  // held back.
  r.override_count = written;
  r.client_only_count = p.client_only_count;
  // With 5 config files in the preview and 2 held back, 3 are reported.
  r.config_count = p.config_count - config_held;
  r.mc = p.mc;
  r.loader_key = p.loader_key;
  r.loader_version = p.loader_version;
  return r;
}

}  // namespace qv::toolbox

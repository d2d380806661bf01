/*
 * Turns the published indexes of Fabric, Forge and NeoForge into game versions, loader builds and
 * download descriptions. Lookups fetch JSON or Maven XML through dl and pick out a few fields; the
 * Forge and NeoForge build lists try the mirror first and fall back to Maven metadata. The
 * artifact functions collect candidate addresses, a checked file name and a minimum size, and the
 * two installers also need a SHA-1 or they are refused. The jars themselves are not fetched here.
 */
#include "mcsrc/loaders.h"

#include <algorithm>
#include <pugixml.hpp>
#include <set>

#include "app/config.h"
#include "base/json.h"
#include "dl/fetch.h"
#include "mcsrc/hosts.h"

namespace qv::mcsrc {
namespace {

using json = nlohmann::json;

// The mirror carries the same API below /fabric-meta, so one path gives both candidates. The path
// must start with a slash because it is joined directly to each base.
std::vector<std::string> FabricURLs(const std::string& path) {
  Hosts h = GetHosts();
  return Order2(h.mirror + "/fabric-meta" + path, h.fabric_meta + path);
}

// Returns the versions in document order. Callers walk the result backwards to get the newest
// first, so they rely on the metadata listing the oldest first.
Result<std::vector<std::string>> MavenVersions(const Context& ctx, const std::string& url) {
  auto bytes = dl::FetchBytes(ctx, {url});
  if (!bytes) return Fail(bytes.error());
  pugi::xml_document doc;
  auto r = doc.load_buffer(bytes->data(), bytes->size());
  if (!r) return Fail(Internal(fmt::format("maven-metadata.xml 解析失败：{}", r.description())));
  std::vector<std::string> out;
  // pugixml returns null nodes for missing elements, so well-formed XML without this structure
  // gives an empty list, not an error.
  for (auto v : doc.child("metadata").child("versioning").child("versions").children("version")) {
    out.push_back(v.text().as_string());
  }
  return out;
}

// The first word of a published ".sha1"/".sha256" file, when it looks like a hex digest of
// that length.
std::string DigestWord(const std::string& body, size_t len) {
  // Checksum files may hold "digest  filename", so the text up to the first blank after the digest
  // is enough.
  size_t b = body.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = body.find_first_of(" \t\r\n", b);
  std::string w = body.substr(b, e == std::string::npos ? std::string::npos : e - b);
  // The empty string means "no digest" to callers, so an error page or a digest of another kind is
  // treated like a missing one.
  if (w.size() != len) return "";
  for (char& c : w) {
    // The cast matters: passing a negative char to isxdigit or tolower is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

// Maps keys such as "1.20.1-recommended" to a Forge version. A failed fetch gives an empty map, so
// a build list can still be shown, just with nothing recommended.
Result<std::map<std::string, std::string>> ForgePromos(const Context& ctx) {
  auto doc = dl::FetchJSON(
      ctx, {GetHosts().forge_files + "/net/minecraftforge/forge/promotions_slim.json"});
  std::map<std::string, std::string> out;
  if (!doc) return out;
  if (auto p = doc->find("promos"); p != doc->end() && p->is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (it->is_string()) out[it.key()] = it->get<std::string>();
    }
  }
  return out;
}

// One entry of the mirror's build list. The build number is the sort key; the files stay raw JSON
// because only the installer lookup reads them.
struct ForgeBuild {
  long long build = 0;
  std::string version;
  std::vector<json> files;
};

Result<std::vector<ForgeBuild>> ForgeBuildList(const Context& ctx, const std::string& mc) {
  // This list is read from the mirror alone. Failing here under the official-only setting sends
  // ForgeBuilds to the Maven metadata and ForgeInstallerArtifact to the published ".sha1".
  if (app::OfficialOnly()) return Fail(Internal("已配置仅官方源"));
  auto doc = dl::FetchJSON(ctx, {GetHosts().mirror + "/forge/minecraft/" + PathEscape(mc)});
  if (!doc) return Fail(doc.error());
  std::vector<ForgeBuild> out;
  try {
    // get_ref throws when the document is not an array, so an error object sent in place of the
    // list ends in the catch below.
    for (const auto& b : doc->get_ref<const json::array_t&>()) {
      ForgeBuild f;
      // A missing key takes the default, but a value of the wrong type throws and fails the whole
      // list.
      f.build = b.value("build", 0LL);
      f.version = b.value("version", "");
      if (auto fs = b.find("files"); fs != b.end() && fs->is_array()) {
        f.files = fs->get<std::vector<json>>();
      }
      out.push_back(std::move(f));
    }
  } catch (const json::exception& e) {
    return Fail(Internal(JsonExceptionText(e)));
  }
  return out;
}

std::string ForgeMavenBase() { return GetHosts().forge_maven + "/net/minecraftforge/forge"; }
std::string NeoMavenBase() {
  return GetHosts().neoforge_maven + "/releases/net/neoforged/neoforge";
}

}  // namespace

// ---- Fabric ----

Result<std::vector<std::string>> FabricMCVersions(const Context& ctx) {
  auto doc = dl::FetchJSON(ctx, FabricURLs("/v2/versions/game"));
  if (!doc) return Fail(Wrap("获取 Fabric 版本列表失败: ", doc.error()));
  std::vector<std::string> ids;
  try {
    for (const auto& v : doc->get_ref<const json::array_t&>()) {
      // Entries without a stable flag count as unstable and are dropped. A stable entry without a
      // version throws and fails the call.
      if (v.value("stable", false)) ids.push_back(v.at("version"));
    }
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Fabric 版本列表失败: ", Internal(JsonExceptionText(e))));
  }
  return OrderAndFloor(ctx, ids);
}

Result<std::vector<BuildInfo>> FabricLoaders(const Context& ctx, const std::string& mc) {
  auto doc = dl::FetchJSON(ctx, FabricURLs("/v2/versions/loader/" + PathEscape(mc)));
  if (!doc) return Fail(Wrap("获取 Fabric Loader 列表失败: ", doc.error()));
  std::vector<BuildInfo> out;
  try {
    bool marked = false;
    for (const auto& e : doc->get_ref<const json::array_t&>()) {
      const auto& l = e.at("loader");
      BuildInfo b{l.at("version"), "", false};
      // Only the first stable loader is marked, so at most one is recommended: with 0.16.10
      // unstable and 0.16.9 and 0.16.8 both stable, 0.16.9 gets the mark.
      if (!marked && l.value("stable", false)) b.recommended = marked = true;
      out.push_back(b);
    }
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Fabric Loader 列表失败: ", Internal(JsonExceptionText(e))));
  }
  // An empty array is a valid answer meaning no loader exists for this game version, so it gets
  // its own message.
  if (out.empty()) return Fail(NotFound(fmt::format("MC {} 暂无 Fabric 支持", mc)));
  return out;
}

Result<std::string> FabricInstallerVersion(const Context& ctx) {
  auto doc = dl::FetchJSON(ctx, FabricURLs("/v2/versions/installer"));
  if (!doc) return Fail(Wrap("获取 Fabric 安装器版本失败: ", doc.error()));
  try {
    const auto& arr = doc->get_ref<const json::array_t&>();
    if (arr.empty()) return Fail(NotFound("Fabric 安装器版本列表为空"));
    for (const auto& v : arr) {
      if (v.value("stable", false)) return v.at("version").get<std::string>();
    }
    // With no stable installer listed, the first entry is used.
    return arr.front().at("version").get<std::string>();
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Fabric 安装器版本失败: ", Internal(JsonExceptionText(e))));
  }
}

Result<Artifact> FabricServerArtifact(const std::string& mc, const std::string& loader,
                                      const std::string& installer) {
  std::string path = fmt::format("/v2/versions/loader/{}/{}/{}/server/jar", PathEscape(mc),
                                 PathEscape(loader), PathEscape(installer));
  Artifact a;
  for (auto& u : FabricURLs(path)) {
    // Fabric publishes no digest for the generated launcher: only https keeps it unaltered.
    if (u.rfind("https://", 0) == 0) a.urls.push_back(u);
  }
  // Reached when every candidate left by the source setting has a plain http base.
  if (a.urls.empty()) {
    return Fail(Internal("Fabric 服务端启动器只能通过 https 下载，请检查下载源地址设置"));
  }
  a.file_name = fmt::format("fabric-server-mc.{}-loader.{}-launcher.{}.jar", mc, loader, installer);
  a.min_size = 40960;
  // The name contains the caller's version strings, so it is checked before the artifact is handed
  // out.
  if (auto st = CheckFileName(a.file_name); !st) return Fail(st.error());
  return a;
}

// ---- Forge ----

Result<std::vector<std::string>> ForgeMCVersions(const Context& ctx) {
  std::vector<std::string> ids;
  if (!app::OfficialOnly()) {
    auto doc = dl::FetchJSON(ctx, {GetHosts().mirror + "/forge/minecraft"});
    if (doc && doc->is_array()) {
      for (const auto& v : *doc) {
        if (v.is_string()) ids.push_back(v.get<std::string>());
      }
    }
  }
  // The list is still empty when the official-only setting skipped the mirror, when its fetch
  // failed or when it named no versions. The promotions then supply the game versions.
  if (ids.empty()) {
    auto promos = ForgePromos(ctx);
    if (!promos || promos->empty()) {
      return Fail(Internal("无法获取 Forge 支持版本列表（镜像与官方源均失败）"));
    }
    std::set<std::string> seen;
    for (const auto& [key, v] : *promos) {
      std::string k = key;
      for (std::string_view suffix : {"-latest", "-recommended"}) {
        // "1.20.1-latest" and "1.20.1-recommended" both shrink to "1.20.1", and the set lets it
        // through once. A key with neither suffix is kept whole.
        if (k.size() >= suffix.size() && k.ends_with(suffix)) k.resize(k.size() - suffix.size());
      }
      if (seen.insert(k).second) ids.push_back(k);
    }
  }
  return OrderAndFloor(ctx, ids);
}

Result<std::vector<BuildInfo>> ForgeBuilds(const Context& ctx, const std::string& mc) {
  auto promos = ForgePromos(ctx);
  // Stays empty when no recommended promotion exists, and then no named build matches it.
  std::string rec;
  if (promos) {
    auto it = promos->find(mc + "-recommended");
    if (it != promos->end()) rec = it->second;
  }
  auto mirror = ForgeBuildList(ctx, mc);
  if (mirror && !mirror->empty()) {
    // Puts the highest build number first. Entries without a number all have 0, and the stable
    // sort leaves those in the mirror's order.
    std::stable_sort(mirror->begin(), mirror->end(),
                     [](auto& a, auto& b) { return a.build > b.build; });
    std::vector<BuildInfo> out;
    for (const auto& b : *mirror) out.push_back({b.version, "", b.version == rec});
    return out;
  }
  auto maven = MavenVersions(ctx, ForgeMavenBase() + "/maven-metadata.xml");
  if (!maven) {
    // If the mirror failed too, its error is the one reported; Maven's is used when the mirror had
    // answered with an empty list.
    return Fail(Wrap("获取 Forge 构建列表失败: ", mirror ? maven.error() : mirror.error()));
  }
  std::vector<BuildInfo> out;
  // Maven names builds "1.20.1-47.3.22"; cutting the prefix leaves "47.3.22". The dash keeps
  // "1.20" from matching builds of "1.20.1".
  std::string prefix = mc + "-";
  for (auto it = maven->rbegin(); it != maven->rend(); ++it) {
    if (it->starts_with(prefix)) {
      std::string v = it->substr(prefix.size());
      out.push_back({v, "", v == rec});
    }
  }
  // No match gives an empty list, not an error, unlike NeoBuilds.
  return out;
}

Result<Artifact> ForgeInstallerArtifact(const Context& ctx, const std::string& mc,
                                        const std::string& version) {
  Artifact a;
  a.file_name = fmt::format("forge-{}-{}-installer.jar", mc, version);
  if (auto list = ForgeBuildList(ctx, mc)) {
    for (const auto& b : *list) {
      if (b.version != version) continue;
      for (const auto& f : b.files) {
        if (f.value("category", "") == "installer" && f.value("format", "") == "jar") {
          // A SHA-1 is 40 hex digits. A malformed hash comes back empty, which leads to the
          // ".sha1" lookup below.
          a.sha1 = DigestWord(f.value("hash", ""), 40);
        }
      }
    }
  }
  Hosts h = GetHosts();
  std::string official = fmt::format("{}/{}-{}/{}", ForgeMavenBase(), mc, version, a.file_name);
  std::string mirror =
      fmt::format("{}/download?mcversion={}&version={}&category=installer&format=jar",
                  h.mirror + "/forge", QueryEscape(mc), QueryEscape(version));
  a.urls = Order2(mirror, official);
  a.min_size = 524288;
  if (auto st = CheckFileName(a.file_name); !st) return Fail(st.error());
  if (a.sha1.empty()) {
    std::string mirror_sha = fmt::format("{}/maven/net/minecraftforge/forge/{}-{}/{}.sha1",
                                         h.mirror, mc, version, a.file_name);
    auto body = dl::FetchBytes(ctx, Order2(mirror_sha, official + ".sha1"));
    if (body) a.sha1 = DigestWord(*body, 40);
  }
  if (a.sha1.empty()) {
    return Fail(Internal(fmt::format(
        "取不到 Forge 安装器 {} 的校验值，为安全起见不下载、不运行它，请稍后再试", version)));
  }
  return a;
}

// ---- NeoForge ----

Result<std::vector<MCVersion>> NeoMCVersions(const Context& ctx) {
  // The candidates come from the vanilla list, not from a NeoForge index, so a version can be
  // listed here and still have no builds.
  auto all = VanillaVersions(ctx, false);
  if (!all) return Fail(all.error());
  std::vector<MCVersion> out;
  for (const auto& v : *all) {
    auto ok = NewerOrEqual(ctx, v.id, "1.20.2");
    if (!ok) return Fail(ok.error());
    if (*ok) out.push_back(v);
  }
  return out;
}

// NeoForge drops the leading "1." of the game version: "1.20.2" gives "20.2." and "1.21" gives
// "21.0.". Versions without that "1." keep their full number, so "26.1" gives "26.1." and "26.1-".
// The closing separator stops "21.1." from matching "21.10.3".
std::vector<std::string> McToNeoPrefixes(const std::string& mc) {
  if (mc.starts_with("1.")) {
    std::string rest = mc.substr(2);
    auto dot = rest.find('.');
    if (dot == std::string::npos) return {rest + ".0."};
    return {rest.substr(0, dot) + "." + rest.substr(dot + 1) + "."};
  }
  return {mc + ".", mc + "-"};
}

Result<NeoBuildList> NeoBuilds(const Context& ctx, const std::string& mc) {
  if (!app::OfficialOnly()) {
    auto doc = dl::FetchJSON(ctx, {GetHosts().mirror + "/neoforge/list/" + PathEscape(mc)});
    if (doc && doc->is_array() && !doc->empty()) {
      NeoBuildList out;
      try {
        const auto& arr = doc->get_ref<const json::array_t&>();
        for (auto it = arr.rbegin(); it != arr.rend(); ++it) {
          std::string v = it->at("version");
          // Only the first build pushed, the newest, can be recommended, and not if it is a beta.
          // A beta on top therefore leaves the list without a recommendation.
          out.builds.push_back({v, "", out.builds.empty() && v.find("beta") == std::string::npos});
          out.installer_paths[v] = it->value("installerPath", "");
        }
        // The result is local to this branch, so an exception halfway through discards it and
        // Maven starts from an empty list.
        return out;
      } catch (const json::exception&) {
        // fall back to the maven metadata below
      }
    }
  }
  auto maven = MavenVersions(ctx, NeoMavenBase() + "/maven-metadata.xml");
  if (!maven) return Fail(Wrap("获取 NeoForge 构建列表失败: ", maven.error()));
  auto prefixes = McToNeoPrefixes(mc);
  NeoBuildList out;
  for (auto it = maven->rbegin(); it != maven->rend(); ++it) {
    bool match = std::any_of(prefixes.begin(), prefixes.end(),
                             [&](const std::string& p) { return it->starts_with(p); });
    // The newest match is recommended whatever its name. No installer paths are recorded here, so
    // an installer lookup given an empty path uses the Maven layout.
    if (match) out.builds.push_back({*it, "", out.builds.empty()});
  }
  if (out.builds.empty()) {
    return Fail(Wrap("获取 NeoForge 构建列表失败: ", NotFound("该版本暂无 NeoForge 构建")));
  }
  return out;
}

Result<Artifact> NeoInstallerArtifact(const Context& ctx, const std::string& version,
                                      const std::string& installer_path) {
  Hosts h = GetHosts();
  std::string maven_path =
      fmt::format("/maven/net/neoforged/neoforge/{}/neoforge-{}-installer.jar", version, version);
  // The mirror's list names the path; anything but a plain absolute path (which could change
  // the host once appended) is ignored in favour of the maven layout.
  bool plain_path = installer_path.starts_with("/") && !installer_path.starts_with("//") &&
                    installer_path.find_first_of("@\\?#") == std::string::npos;
  std::string mirror = h.mirror + (plain_path ? installer_path : maven_path);
  std::string official =
      fmt::format("{}/{}/neoforge-{}-installer.jar", NeoMavenBase(), version, version);
  Artifact a;
  a.urls = Order2(mirror, official);
  a.file_name = fmt::format("neoforge-{}-installer.jar", version);
  a.min_size = 524288;
  if (auto st = CheckFileName(a.file_name); !st) return Fail(st.error());
  // The digest is always looked up at the Maven path, even when the jar's mirror address uses the
  // path from the list.
  auto body = dl::FetchBytes(ctx, Order2(h.mirror + maven_path + ".sha1", official + ".sha1"));
  if (body) a.sha1 = DigestWord(*body, 40);
  if (a.sha1.empty()) {
    return Fail(Internal(fmt::format(
        "取不到 NeoForge 安装器 {} 的校验值，为安全起见不下载、不运行它，请稍后再试", version)));
  }
  return a;
}

}  // namespace qv::mcsrc

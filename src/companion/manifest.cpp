/*
 * Reads the bundle's JSON manifest, checks it, and hands out bundled jar bytes only when they
 * match it. LoadManifest reads the file and passes it to ParseManifest, which first fills the
 * structs without complaint and then gathers the problems it finds. Jar::Bytes later compares a
 * jar with the size and SHA-256 of its manifest row. ParseManifest reports problems one per line,
 * while LoadManifest and Jar::Bytes turn failures into 409 errors that tell the user which file to
 * put where.
 */
#include "base/brackets.h"
#include "base/json.h"
#include "base/nlohmann.h"
#include "bridge/jar.h"
#include "companion/manifest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <fstream>
#include <set>

namespace qv::companion {

namespace {

using Json = nlohmann::json;

// Two digits are written per byte, with leading zeros kept, so byte 10 becomes "0a". SHA-256 gives
// 32 bytes and 64 digits, SHA-512 gives 64 bytes and 128 digits, the lengths LowerHex is asked for
// below.
std::string Hex(std::string_view bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  std::string s;
  for (unsigned int i = 0; i < n; ++i) s += fmt::format("{:02x}", out[i]);
  return s;
}

// Accepts 2 to 64 characters, starting with a lowercase letter and going on with lowercase
// letters, digits or underscores. "quarvane_companion" passes; "1mod" and "my-mod" don't.
bool ModIDForm(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The characters allowed here are all allowed by PlainJarName too, so a valid version can be part
// of an install name. The cast matters because isalnum is undefined for negative char values,
// which UTF-8 bytes can be.
bool VersionForm(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-'))
      return false;
  return true;
}

// Uppercase digits are refused because digests are compared as plain strings with the lowercase
// output of Hex.
bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A missing key or a value of another type gives an empty string, so the emptiness checks further
// down report both cases alike. A version written as the number 2 therefore counts as missing.
std::string S(const Json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
}
// Falls back to 0 for a missing key, a string or a fraction. The checks below refuse 0 for each
// field read this way: schema, protocol, java and the sizes.
int64_t I(const Json& j, const char* k) {
  return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : 0;
}
// Entries that aren't strings are skipped, so a list made only of numbers ends up empty and is
// reported as missing.
std::vector<std::string> L(const Json& j, const char* k) {
  std::vector<std::string> out;
  if (j.contains(k) && j[k].is_array())
    for (const auto& e : j[k])
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Go's %q.
std::string Q(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in front of the character it escapes, so a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Sha256Hex(std::string_view b) { return Hex(b, EVP_sha256()); }
std::string Sha512Hex(std::string_view b) { return Hex(b, EVP_sha512()); }

// Requires at least one character before ".jar". Slashes, backslashes, colons and spaces are
// refused, so a name from the manifest stays a single path component when it is joined to a
// folder.
bool PlainJarName(std::string_view n) {
  if (n.size() <= 4 || n.substr(n.size() - 4) != ".jar") return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' ||
          c == '-'))
      return false;
  return true;
}

namespace {

// A jar of the mod is far below this; a bigger file named like one is not read.
constexpr int64_t kMaxBundled = int64_t(64) << 20;

// Gives bundle problems one status, 409, which the install tests rely on.
Error NotIncluded(std::string text) { return Error(409, std::move(text)); }

using bridge::ReadBundled;

}  // namespace

// Works without a manifest, so the name can be known even when the manifest is gone. Loader and
// version must match as a pair: neoforge with 1.20.1 gives an empty string.
std::string KnownJarFile(const std::string& loader, const std::string& mc) {
  if (loader == "neoforge" && mc == "1.21.1") return "quarvane-companion-neoforge-1.21.1.jar";
  if (loader == "forge" && mc == "1.20.1") return "quarvane-companion-forge-1.20.1.jar";
  return "";
}

// Used for message text only. An empty path is described in words, so the user still learns where
// the file belongs.
static std::string Folder(const std::filesystem::path& bundle) {
  return bundle.empty() ? std::string("数据文件夹的 runtimes/mods") : bundle.string();
}

// The file name is joined to the folder as it stands, relying on ParseManifest having checked it
// with PlainJarName. A missing file and an unreadable one get different sentences.
Result<std::string> Jar::Bytes(const std::filesystem::path& bundle) const {
  const std::string folder = Folder(bundle);
  auto b = ReadBundled(bundle / file);
  if (!b) {
    if (b.error().status == 404)
      return Fail(NotIncluded(
          fmt::format("这个 Quarvane 没有附带伙伴模组：把 {} 放进 {} 后再试", file, folder)));
    return Fail(NotIncluded(fmt::format("伙伴模组 {} 读不出来{}：把它重新放进 {} 后再试", file,
                                        Bracketed(b.error().message), folder)));
  }
  // The size is compared first, so the digest is worked out only for a jar of the right length.
  if (static_cast<int64_t>(b->size()) != size || Sha256Hex(*b) != sha256)
    return Fail(NotIncluded(
        fmt::format("{} 里的 {} 和清单 {} 对不上（大小或校验值）：把正确的 {} 放进 {} 后再试",
                    folder, file, kManifestName, file, folder)));
  return b;
}

// Returns the first problem found, or an empty string when the entry passes. ParseManifest adds
// the row and mod id in front, so the texts here don't repeat them.
std::string CheckDependency(const Dependency& d) {
  const auto& m = d.modrinth;
  const auto& t = m.tested;
  if (!ModIDForm(d.mod_id) || d.name.empty() || d.version_range.empty() || d.license.empty())
    return "缺少 modId、name、versionRange 或 license";
  if (d.side != "both" && d.side != "server")
    return fmt::format("side 只能是 {} 或 {}，现在是 {}", "both", "server", Q(d.side));
  if (m.project_id.empty() || m.slug.empty() || m.loaders.empty() || m.game_versions.empty())
    return "modrinth 缺少 projectId、slug、loaders 或 gameVersions";
  if (m.policy != "tested-first") return fmt::format("不认识的版本选择规则 {}", Q(m.policy));
  if (t.version_id.empty() || t.version_number.empty() || t.mod_version.empty() ||
      !PlainJarName(t.file) || t.size <= 0)
    return "tested 不完整";
  if (!LowerHex(t.sha1, 40) || !LowerHex(t.sha512, 128)) return "tested 的 sha1 或 sha512 不对";
  // The closing slash makes the ids match whole: with version id "abc", an address under
  // "versions/abcd/" is refused. The ids were checked for being empty above, so the prefix has no
  // gaps.
  std::string prefix =
      fmt::format("https://{}/data/{}/versions/{}/", kFileHost, m.project_id, t.version_id);
  if (t.url.rfind(prefix, 0) != 0) return "tested 的下载地址不是这个项目、这个版本的：" + t.url;
  // Quiet keeps RE2 from logging a bad pattern, since the error is returned to the caller instead.
  // The pattern must compile before it is matched.
  RE2 re(m.version_pattern, RE2::Quiet);
  if (!re.ok()) return "versionPattern 不是合法的正则：" + re.error();
  // A partial match may sit anywhere in the version, so a pattern that has to cover all of it
  // needs its own ^ and $.
  if (!RE2::PartialMatch(t.version_number, re))
    return fmt::format("tested 的版本 {} 不符合 versionPattern {}", t.version_number,
                       m.version_pattern);
  return "";
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  // Nesting is measured on the raw bytes, before the parser builds a tree from them.
  if (!JsonDepthWithin(bytes)) return Fail(JsonTooDeep(kManifestName));
  Json j = ParseJsonOrDiscarded<Json>(bytes, kJsonStoredMax);
  if (j.is_discarded() || !j.is_object())
    return Fail(Internal("伙伴模组的清单不是合法的 JSON：syntax error"));
  Manifest m;
  m.schema = static_cast<int>(I(j, "schema"));
  // A missing object becomes an empty one, so its fields turn blank and are reported below
  // together with the other problems.
  Json mod = j.value("mod", Json::object());
  m.mod = {S(mod, "id"), S(mod, "name"), S(mod, "version"), S(mod, "license"),
           static_cast<int>(I(mod, "protocol"))};
  for (const auto& r : j.value("jars", Json::array())) {
    Jar row;
    row.loader = S(r, "loader");
    row.minecraft = S(r, "minecraft");
    row.loader_versions = S(r, "loaderVersions");
    row.tested_loader = S(r, "testedLoader");
    row.java = static_cast<int>(I(r, "java"));
    row.file = S(r, "file");
    row.install_name = S(r, "installName");
    row.size = I(r, "size");
    row.sha256 = S(r, "sha256");
    row.client = S(r, "client");
    for (const auto& d : r.value("dependencies", Json::array())) {
      Dependency dep;
      dep.mod_id = S(d, "modId");
      dep.name = S(d, "name");
      dep.version_range = S(d, "versionRange");
      dep.side = S(d, "side");
      dep.license = S(d, "license");
      Json mr = d.value("modrinth", Json::object());
      dep.modrinth.project_id = S(mr, "projectId");
      dep.modrinth.slug = S(mr, "slug");
      dep.modrinth.loaders = L(mr, "loaders");
      dep.modrinth.game_versions = L(mr, "gameVersions");
      dep.modrinth.version_pattern = S(mr, "versionPattern");
      dep.modrinth.policy = S(mr, "policy");
      Json t = mr.value("tested", Json::object());
      dep.modrinth.tested = {
          S(t, "versionId"), S(t, "versionNumber"), S(t, "modVersion"), S(t, "file"),
          I(t, "size"),      S(t, "sha1"),          S(t, "sha512"),     S(t, "url")};
      row.dependencies.push_back(dep);
    }
    m.jars.push_back(row);
  }

  // Problems are collected instead of stopping at the first, so one load shows what is wrong
  // across all rows. Each dependency adds at most one entry.
  std::vector<std::string> problems;
  if (m.schema != 1) problems.push_back(fmt::format("清单格式版本是 {}，只认 1", m.schema));
  if (!ModIDForm(m.mod.id) || m.mod.name.empty() || !VersionForm(m.mod.version) ||
      m.mod.license.empty())
    problems.push_back(
        fmt::format("清单的 mod 不完整：{{ID:{} Name:{} Version:{} License:{} Protocol:{}}}",
                    m.mod.id, m.mod.name, m.mod.version, m.mod.license, m.mod.protocol));
  if (m.mod.protocol < 1) problems.push_back(fmt::format("清单的协议版本不对：{}", m.mod.protocol));
  if (m.jars.empty()) problems.push_back("清单里没有 jar");
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < m.jars.size(); ++i) {
    const Jar& r = m.jars[i];
    // The index counts from 0, as in "jars[0]（neoforge 1.21.1）".
    std::string label = fmt::format("jars[{}]（{} {}）", i, r.loader, r.minecraft);
    if (r.loader != "neoforge" && r.loader != "forge")
      problems.push_back(fmt::format("{}：不认识的加载器 {}", label, Q(r.loader)));
    if (r.minecraft.empty() || r.loader_versions.empty() || r.tested_loader.empty() ||
        r.client.empty() || r.java < 8)
      problems.push_back(label + "：缺少 minecraft、loaderVersions、testedLoader、java 或 client");
    // The second part of insert's result is false when the pair is already in the set. Unique
    // pairs mean that a loader and version point to one row at most.
    if (!seen.insert({r.loader, r.minecraft}).second)
      problems.push_back(label + "：同一个加载器和 MC 版本出现了两次");
    // The install name must carry the mod's own version: for 0.2.1,
    // "quarvane-companion-neoforge-1.21.1-0.2.1.jar" passes and the same name ending in 0.2.0
    // doesn't. The bundled file name needs no version.
    if (!PlainJarName(r.file) || !PlainJarName(r.install_name) ||
        r.install_name.rfind("quarvane-companion-", 0) != 0 ||
        r.install_name.find("-" + m.mod.version + ".jar") == std::string::npos)
      problems.push_back(fmt::format("{}：文件名不对（file={} installName={}）", label, Q(r.file),
                                     Q(r.install_name)));
    // The upper limit is inclusive: 64 << 20 is 67108864 bytes, and one byte more is refused.
    if (!LowerHex(r.sha256, 64) || r.size <= 0 || r.size > kMaxBundled)
      problems.push_back(label + "：sha256 或 size 不对");
    if (r.dependencies.empty()) problems.push_back(label + "：没有列出依赖");
    for (const auto& d : r.dependencies)
      if (auto p = CheckDependency(d); !p.empty())
        problems.push_back(fmt::format("{} 的依赖 {}：{}", label, d.mod_id, p));
  }
  if (!problems.empty()) {
    std::string text;
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "\n" : "") + problems[i];
    return Fail(BadRequest(text));
  }
  return m;
}

// The jar argument only fills in the message for a missing manifest; when it is empty, a general
// phrase takes its place. The jars themselves are not opened here, so a good manifest says nothing
// about them until Jar::Bytes runs.
Result<Manifest> LoadManifest(const std::filesystem::path& bundle, const std::string& jar) {
  const std::string folder = Folder(bundle);
  auto b = ReadBundled(bundle / kManifestName);
  if (!b) {
    if (b.error().status == 404)
      return Fail(NotIncluded(fmt::format("这个 Quarvane 没有附带伙伴模组：把 {} 和 {} 放进 {} 后再试",
                                          kManifestName, jar.empty() ? "伙伴模组的 jar" : jar,
                                          folder)));
    return Fail(NotIncluded(fmt::format("伙伴模组的清单 {} 读不出来{}：把它重新放进 {} 后再试",
                                        kManifestName, Bracketed(b.error().message), folder)));
  }
  auto m = ParseManifest(*b);
  if (!m) {
    std::string why = m.error().message;
    // Puts the list of problems on one line so that it fits inside the brackets. The loop ends
    // because the replacement contains no newline.
    for (size_t at; (at = why.find('\n')) != std::string::npos;) why.replace(at, 1, "；");
    return Fail(
        NotIncluded(fmt::format("伙伴模组的清单 {} 没通过检查{}：把正确的 {} 放进 {} 后再试",
                                kManifestName, Bracketed(why), kManifestName, folder)));
  }
  return m;
}

}  // namespace qv::companion

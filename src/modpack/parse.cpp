/*
 * Turns an opened archive into a Pack. Parse checks that the zip can be read, then FindIndex looks
 * for a Modrinth or CurseForge index at the top or one folder down; the matching parser reads it,
 * and an archive without one goes on to RecognizeServer. The index found is a pointer into the
 * reader, so the reader has to outlive the parsing. Files of a Modrinth pack that cannot be
 * downloaded as they stand wait in the pending list with a reason, which Pack::Reclassify may
 * later resolve and PendingNote puts into words.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/jsonfault.h"
#include "base/utf8.h"
#include "modinfo/text.h"
#include "modpack/internal.h"

namespace qv::modpack {

using namespace detail;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kIndexBudget = 64ULL << 20;
// The least that one manifest.json check takes from the budget, however small the file. With 64
// MiB to spend, a search reads at most 1024 of them, so an archive full of tiny manifests cannot
// keep it busy.
constexpr std::uint64_t kMinManifestCost = 64 << 10;
constexpr std::uint64_t kMaxIndex = 64ULL << 20;

enum class Kind { kModrinth, kCurseForge };

struct Index {
  Kind kind;
  const zipguard::Entry* entry;
  std::string root;
};

// Folders that hold a server's or a pack's content and so never wrap an index.
bool IsContentFolder(std::string_view folder) {
  static const char* const kNames[] = {
      "logs",        "mods",          "cache",         "world",          "config",
      "kubejs",      "worlds",        ".fabric",       "plugins",        "scripts",
      "meta-inf",    "versions",      "datapacks",     "libraries",      "overrides",
      "shaderpacks", "crash-reports", "resourcepacks", "defaultconfigs", "server-overrides"};
  std::string low = modinfo::Lower(folder);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return low == n; });
}

// Whether a "manifest.json" is a CurseForge modpack's: other tools write files of that name too.
// Whatever cannot be told apart within the budget counts as an index, and the parse says why
// it is not one.
bool IsIndexFile(zipguard::Reader& r, const zipguard::Entry& e, Kind kind, std::uint64_t& budget) {
  if (kind == Kind::kModrinth) return true;
  // The cost follows the entry's size. A manifest listed at 100 MiB exceeds even the full budget,
  // so it is accepted unread and nothing is deducted.
  std::uint64_t cost = std::max<std::uint64_t>(e.size, kMinManifestCost);
  if (budget < cost) return true;
  budget -= cost;
  auto text = ReadZipEntry(r, e, e.size);
  if (!text) return true;
  std::string_view body = modinfo::DropBOM(*text);
  std::string manifest_type;
  bool has_minecraft = false;
  try {
    json j = ParseJsonOrDiscarded(body, e.size);
    if (!j.is_object()) return true;
    manifest_type = StrMember(j, "manifestType");
    const json* mc = Member(j, "minecraft");
    has_minecraft = mc && !mc->is_null();
  } catch (const std::exception&) {
    return true;
  }
  // A type that is given must match exactly, even if "minecraft" is present. Only when it is empty
  // does a non-null "minecraft" member decide.
  return manifest_type == "minecraftModpack" || (manifest_type.empty() && has_minecraft);
}

// An index at the top ends the search and beats any in a folder; if both kinds lie there, the one
// listed first wins. One level down the whole archive is walked, because a second wrapped index
// has to be noticed and refused. A success that holds no Index tells Parse to try the archive as a
// server.
Result<std::optional<Index>> FindIndex(zipguard::Reader& r) {
  std::uint64_t budget = kIndexBudget;
  struct Recorded {
    const zipguard::Entry* mr = nullptr;
    const zipguard::Entry* cf = nullptr;
  };
  std::map<std::string, Recorded> folders;
  for (const auto& e : r.Entries()) {
    std::string name = EntryName(e);
    if (name.empty() || IsFolderEntry(e)) continue;
    size_t slash = name.find('/');
    if (slash == std::string::npos) {
      if (name == "modrinth.index.json") return Index{Kind::kModrinth, &e, ""};
      if (name == "manifest.json" && IsIndexFile(r, e, Kind::kCurseForge, budget)) {
        return Index{Kind::kCurseForge, &e, ""};
      }
      continue;
    }
    if (name.find('/', slash + 1) != std::string::npos) continue;
    std::string folder = name.substr(0, slash);
    std::string base = name.substr(slash + 1);
    Kind kind;
    if (base == "modrinth.index.json") {
      kind = Kind::kModrinth;
    } else if (base == "manifest.json") {
      kind = Kind::kCurseForge;
    } else {
      continue;
    }
    auto clean = SafeRelPath(folder);
    // The folder becomes the pack's root, so only a name that SafeRelPath returns unchanged will
    // do.
    if (!clean || *clean != folder || IsContentFolder(folder)) continue;
    Recorded& rec = folders[folder];
    const zipguard::Entry*& slot = kind == Kind::kModrinth ? rec.mr : rec.cf;
    // The first accepted entry of a kind stays. Testing the slot first keeps a repeated name from
    // spending budget.
    if (!slot && IsIndexFile(r, e, kind, budget)) slot = &e;
  }
  std::vector<std::string> found;
  for (const auto& [folder, rec] : folders) {
    if (rec.mr || rec.cf) found.push_back(folder);
  }
  if (found.empty()) return std::optional<Index>();
  if (found.size() > 1) {
    return Fail(Hinted(
        "压缩包里有不止一份整合包清单，没法判断用哪份",
        fmt::format("压缩包里有不止一处整合包清单（{}），没法判断该用哪一份。请只留一份，或把 "
                    "modrinth.index.json / manifest.json 放到最外层再导入。",
                    ListNames(found))));
  }
  const Recorded& rec = folders[found[0]];
  if (rec.mr && rec.cf) {
    return Fail(Hinted(
        "同一个文件夹里两种整合包清单都有，没法判断是哪种",
        fmt::format("「{}」里同时有 modrinth.index.json 和 manifest.json，没法判断是哪种整合包。"
                    "请只留一份再导入。",
                    found[0])));
  }
  if (rec.mr) return Index{Kind::kModrinth, rec.mr, found[0]};
  return Index{Kind::kCurseForge, rec.cf, found[0]};
}

// The index as text: its first 64 MiB, whatever lies beyond cut off.
Result<std::string> ReadZipFile(zipguard::Reader& r, const zipguard::Entry& e) {
  auto f = r.OpenEntry(e);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[64 * 1024];
  while (out.size() < kMaxIndex) {
    auto k = (*f)->Read(buf, std::min<std::uint64_t>(sizeof buf, kMaxIndex - out.size()));
    if (!k) return Fail(k.error());
    if (*k == 0) break;
    out.append(buf, *k);
  }
  return out;
}

// Puts one slash between the parts whatever the pack wrote: root "pack" and folder "\overrides\"
// give "pack/overrides". An empty folder gives the root itself, an empty root the folder alone.
std::string JoinRoot(std::string_view root, std::string_view folder) {
  std::string f(folder);
  std::replace(f.begin(), f.end(), '\\', '/');
  std::string_view t = modinfo::TrimChars(f, "/");
  if (root.empty()) return std::string(t);
  if (t.empty()) return std::string(root);
  return fmt::format("{}/{}", root, t);
}

// A refusal of the reader becomes the sentence naming the file (and the field of a number too
// large), never the JSON library's own text.
json DecodeObject(Result<json> parsed, std::string_view text, std::string_view what) {
  // Thrown, not returned, so that the caller's catch block gives it the same prefix and code as a
  // fault in a member.
  if (!parsed) throw std::runtime_error(JsonFaultSentence(parsed.error(), text, what).message);
  json j = std::move(*parsed);
  if (!j.is_object())
    throw std::runtime_error(fmt::format("顶层应是对象，实际是 {}", j.type_name()));
  return j;
}

// Copies the index into deps and files first, inside one try block where a wrong type throws, and
// judges versions, loaders and paths only after all of it has been read.
Result<Pack> ParseMrpack(const std::filesystem::path& archive, zipguard::Reader& r,
                         const zipguard::Entry& e, const std::string& root) {
  struct MrFile {
    std::string path, sha1, server;
    bool has_env = false, has_sha1 = false;
    std::vector<std::string> downloads;
    std::int64_t size = 0;
  };
  Pack p;
  std::map<std::string, std::string> deps;
  std::vector<MrFile> files;
  auto text = ReadZipFile(r, e);
  if (!text) return Fail(Wrap("解析 modrinth.index.json 失败: ", text.error(), 400));
  auto parsed = ParseJsonNamed(*text, kMaxIndex, "modrinth.index.json");
  if (!parsed && parsed.error().Is(kJsonTooDeepCode)) return Fail(parsed.error());
  try {
    json j = DecodeObject(std::move(parsed), *text, "modrinth.index.json");
    p.name = StrMember(j, "name");
    if (const json* d = ObjMember(j, "dependencies")) {
      for (const auto& [k, v] : d->items()) {
        if (v.is_null()) {
          // A null value still creates the key, with an empty version. For "minecraft" that ends
          // in the refusal below; for a loader it picks the core and leaves the loader version
          // empty.
          deps[k];
          continue;
        }
        if (!v.is_string()) {
          throw std::runtime_error(
              fmt::format("dependencies 里的「{}」应是字符串，实际是 {}", k, v.type_name()));
        }
        deps[k] = v.get<std::string>();
      }
    }
    if (const json* fs = ArrMember(j, "files")) {
      for (const json& f : *fs) {
        if (f.is_null()) {
          files.emplace_back();
          continue;
        }
        if (!f.is_object()) {
          throw std::runtime_error(fmt::format("files 的元素应是对象，实际是 {}", f.type_name()));
        }
        MrFile m;
        m.path = StrMember(f, "path");
        if (const json* h = ObjMember(f, "hashes")) m.sha1 = StrMember(*h, "sha1");
        if (const json* env = ObjMember(f, "env")) {
          m.has_env = true;
          m.server = StrMember(*env, "server");
        }
        if (const json* dl = ArrMember(f, "downloads")) {
          for (const json& u : *dl) {
            if (u.is_null()) continue;
            if (!u.is_string()) {
              throw std::runtime_error(
                  fmt::format("downloads 的元素应是字符串，实际是 {}", u.type_name()));
            }
            m.downloads.push_back(u.get<std::string>());
          }
        }
        m.size = IntMember(f, "fileSize");
        files.push_back(std::move(m));
      }
    }
  } catch (const std::exception& ex) {
    return Fail(Errorf(400, "解析 modrinth.index.json 失败: {}", JsonExceptionText(ex)));
  }

  p.format = "mrpack";
  p.zip_path = archive;
  p.root = root;
  p.override_dirs = {JoinRoot(root, "overrides"), JoinRoot(root, "server-overrides")};
  p.mc = deps.contains("minecraft") ? deps["minecraft"] : "";
  if (p.mc.empty()) return Fail(BadRequest("整合包未声明 Minecraft 版本"));
  // The first match wins. A pack that lists both fabric-loader and quilt-loader counts as Fabric;
  // Quilt is refused only when none of the three before it is listed, and no loader at all means
  // vanilla.
  if (auto it = deps.find("fabric-loader"); it != deps.end()) {
    p.core = "fabric", p.loader = it->second;
  } else if (auto it = deps.find("neoforge"); it != deps.end()) {
    p.core = "neoforge", p.loader = it->second;
  } else if (auto it = deps.find("forge"); it != deps.end()) {
    p.core = "forge", p.loader = it->second;
  } else if (deps.contains("quilt-loader")) {
    return Fail(BadRequest("暂不支持 Quilt 加载器的整合包"));
  } else {
    p.core = "vanilla";
  }

  for (MrFile& f : files) {
    // Tested before the path, so a file the server does not use cannot fail the whole pack with a
    // path that SafeRelPath refuses.
    if (f.has_env && f.server == "unsupported") continue;
    auto path = SafeRelPath(f.path);
    if (!path) return Fail(path.error());
    dl::Classified urls = dl::ClassifyURLs(f.downloads, nullptr);
    // No address of either kind gives "badurl", even if the hash is empty too; next an empty sha1
    // gives "nohash"; after that a single allowed address is enough for a download. With one
    // allowed and one other address, only the allowed one is kept.
    if (!urls.allowed.empty() || !urls.other.empty()) {
      if (f.sha1.empty()) {
        p.pending.push_back({.path = *path, .size = f.size, .reason = "nohash"});
      } else if (!urls.allowed.empty()) {
        p.files.push_back({*path, f.sha1, std::move(urls.allowed), f.size});
      } else {
        // Hash and addresses are stored here, unlike for the other two reasons, because Reclassify
        // needs them to make this a download.
        p.pending.push_back({*path, f.sha1, std::move(urls.other), f.size, "host", ""});
      }
    } else {
      p.pending.push_back({.path = *path, .size = f.size, .reason = "badurl"});
    }
  }
  return p;
}

// Reads in the same order as ParseMrpack, but mods come out as project and file numbers in
// cf_refs, so no address is classified and nothing becomes pending here.
Result<Pack> ParseCurseForge(const std::filesystem::path& archive, zipguard::Reader& r,
                             const zipguard::Entry& e, const std::string& root) {
  Pack p;
  std::string overrides, loader_id;
  auto text = ReadZipFile(r, e);
  if (!text) return Fail(Wrap("解析 manifest.json 失败: ", text.error(), 400));
  auto parsed = ParseJsonNamed(*text, kMaxIndex, "manifest.json");
  if (!parsed && parsed.error().Is(kJsonTooDeepCode)) return Fail(parsed.error());
  try {
    json j = DecodeObject(std::move(parsed), *text, "manifest.json");
    p.name = StrMember(j, "name");
    overrides = StrMember(j, "overrides");
    if (const json* mc = ObjMember(j, "minecraft")) {
      p.mc = StrMember(*mc, "version");
      if (const json* loaders = ArrMember(*mc, "modLoaders")) {
        for (const json& l : *loaders) {
          if (l.is_null()) continue;
          if (!l.is_object()) throw std::runtime_error("modLoaders 的元素应是对象");
          std::string id = StrMember(l, "id");
          // The last primary entry wins, otherwise the first.
          if (BoolMember(l, "primary") || loader_id.empty()) loader_id = id;
        }
      }
    }
    if (const json* fs = ArrMember(j, "files")) {
      for (const json& f : *fs) {
        if (f.is_null()) {
          // A null element becomes a default reference, so cf_refs keeps one entry for each
          // element of "files".
          p.cf_refs.emplace_back();
          continue;
        }
        if (!f.is_object()) throw std::runtime_error("files 的元素应是对象");
        CFRef ref;
        ref.project_id = IntMember(f, "projectID");
        ref.file_id = IntMember(f, "fileID");
        ref.required = BoolMember(f, "required");
        p.cf_refs.push_back(std::move(ref));
      }
    }
  } catch (const std::exception& ex) {
    return Fail(Errorf(400, "解析 manifest.json 失败: {}", JsonExceptionText(ex)));
  }
  p.format = "curseforge";
  p.zip_path = archive;
  p.root = root;
  p.override_dirs = {JoinRoot(root, overrides.empty() ? "overrides" : overrides)};

  // Only the first dash splits: "neoforge-21.0.1-beta" gives neoforge and 21.0.1-beta. Without a
  // dash the whole id is the name and the version is empty. An empty id, as when modLoaders lists
  // nothing, is refused in the last branch; there is no vanilla fallback as in ParseMrpack.
  size_t dash = loader_id.find('-');
  std::string name = loader_id.substr(0, dash);
  std::string version = dash == std::string::npos ? "" : loader_id.substr(dash + 1);
  if (name == "forge" || name == "fabric" || name == "neoforge") {
    p.core = name;
    p.loader = version;
  } else if (name == "quilt") {
    return Fail(BadRequest("暂不支持 Quilt 加载器的整合包"));
  } else {
    return Fail(Errorf(400, "无法识别整合包加载器: {}", loader_id));
  }
  return p;
}

}  // namespace

Result<Pack> Parse(const std::filesystem::path& archive, const Context& ctx) {
  auto zr = zipguard::OpenContext(ctx, archive, zipguard::kMaxEntries, zipguard::kMaxDirBytes);
  if (!zr) return Fail(Wrap("无法打开整合包（需为 .mrpack 或 zip）: ", zr.error()));
  zipguard::Reader& r = **zr;
  // Refused here, before a task starts, rather than as "damage" halfway through the import.
  if (auto st = zipguard::CheckReadable(r, zipguard::kRezip); !st) return Fail(st.error());
  auto index = FindIndex(r);
  // An error is final: an archive with two indexes is refused, not tried as a server.
  if (!index) return Fail(index.error());
  if (!*index) return RecognizeServer(archive, r);
  const Index& ix = **index;
  if (ix.kind == Kind::kModrinth) return ParseMrpack(archive, r, *ix.entry, ix.root);
  return ParseCurseForge(archive, r, *ix.entry, ix.root);
}

// Sorts the waiting files' addresses again with the given host test. Only "host" entries can move:
// "nohash" has nothing to check a download against and "badurl" no address to use. What stays
// keeps its order.
void Pack::Reclassify(const dl::TrustedHostTest& trusted) {
  std::vector<PendingFile> keep;
  for (PendingFile& f : pending) {
    if (f.reason == "host") {
      dl::Classified c = dl::ClassifyURLs(f.urls, trusted);
      if (!c.allowed.empty()) {
        files.push_back({f.path, f.sha1, std::move(c.allowed), f.size});
        continue;
      }
    }
    keep.push_back(std::move(f));
  }
  pending = std::move(keep);
}

// "C:\packs\My Pack.v2.mrpack" becomes "My Pack.v2": the last path part, without its last
// extension, control characters or dots and blanks at the ends. The result can be empty, as for
// ".zip", so callers have to expect that.
std::string DisplayNameFromUpload(std::string_view file_name) {
  std::string n(file_name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (size_t slash = n.rfind('/'); slash != std::string::npos) n.erase(0, slash + 1);
  if (size_t dot = n.rfind('.'); dot != std::string::npos) n.resize(dot);
  std::string clean;
  for (size_t i = 0; i < n.size();) {
    uint32_t cp;
    size_t len = utf8::Decode(n, i, &cp);
    if (len == 0) {
      // A byte that does not decode becomes one replacement character and the scan moves on by
      // one; a step of zero would loop forever.
      cp = utf8::kReplacement;
      len = 1;
    }
    i += len;
    // Dropped before the trim below, so a control character at the edge cannot shield the blanks
    // or dots behind it.
    if (cp < 32 || cp == 127 || (cp >= 128 && cp <= 159)) continue;
    utf8::Append(clean, cp);
  }
  std::string_view t = modinfo::TrimChars(clean, ". \t\n\r\v\f");
  // The first 80 characters, no ellipsis.
  size_t pos = 0, chars = 0;
  // Counts code points, not bytes, so no character is cut in half; 80 three-byte characters make
  // 240 bytes.
  while (pos < t.size() && chars < 80) {
    uint32_t cp;
    pos += utf8::Decode(t, pos, &cp);
    ++chars;
  }
  return std::string(t.substr(0, pos));
}

// The reasons are the strings ParseMrpack stores. A new one needs a branch here, or the user sees
// only the general sentence at the end.
std::string PendingNote(std::string_view reason) {
  if (reason == "host") {
    return "下载地址不在 Quarvane 允许的站点列表里（只允许 "
           "Modrinth、GitHub、GitLab），确认站点可信后才能下载";
  }
  if (reason == "badurl")
    return "下载地址不是 https（或没有下载地址），任何情况下都不会从不安全地址下载";
  if (reason == "nohash") {
    return "整合包没有提供这个文件的校验值，自动下载没法核对，不能用下载替代你手里的文件";
  }
  return "无法自动下载";
}

}  // namespace qv::modpack

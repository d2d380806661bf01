/*
 * Recognizes a ready-made server in an archive without a pack index and describes it as a Pack.
 * RecognizeServer lets ServerRoot settle which folder holds the server, checks the entry paths,
 * gathers candidates for what starts it (loader argument files and jars at the top of that
 * folder), sorts them and builds the pack from the first. Jars are opened in memory and judged by
 * their contents; the file name steps in for Quilt, for a jar that cannot be read and for gaps in
 * the contents. Rank decides between candidates, from 50 for argument files down to 10 for
 * vanilla.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "mcsrc/version_order.h"
#include "modinfo/jarfacts.h"
#include "modinfo/text.h"
#include "modpack/internal.h"

namespace qv::modpack {

using namespace detail;
using modinfo::Lower;
using modinfo::Trim;

namespace {

// Jars past the fortieth are passed over without an error.
constexpr int kMaxRootJars = 40;
constexpr std::uint64_t kMaxJar = 96ULL << 20;  // 100,663,296
constexpr std::uint64_t kMaxInner = 1 << 20;

struct Patterns {
  // "forge-1.20.1-47.2.0.jar" gives 1.20.1 and 47.2.0, with or without "-shim". An installer jar
  // does not match, since nothing else may stand before the ending.
  RE2 forge_jar{R"((?i)^forge-(\d+(?:\.\d+)+)-(\d+(?:\.\d+)+)(?:-shim)?\.jar$)"};
  // The Forge and NeoForge installers write win_args.txt and, beside it, unix_args.txt.
  RE2 args_file{
      R"((?i)^libraries/net/(neoforged/neoforge|minecraftforge/forge)/([^/]+)/(win|unix)_args\.txt$)"};
  // Takes two or three numbers, so "paper-1.20.4-496" gives 1.20.4.
  RE2 version{R"((\d+\.\d+(?:\.\d+)?))"};
};

// Built on the first call and never freed, so the patterns compile once and remain usable while
// the program shuts down.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

std::string FirstVersion(std::string_view text) {
  std::string v;
  re2::StringPiece in(text.data(), text.size());
  if (RE2::PartialMatch(in, P().version, &v)) return v;
  return {};
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// One possible launch target. launch is "jar:" or "args:" and a path below the server folder. An
// empty core with quilt unset means a jar that was not identified, which still takes part in the
// ranking.
struct Cand {
  std::string core, mc, build, launch;
  int rank = 0;
  bool quilt = false;
};

// The size test has to come before substr, which would otherwise start out of range. Installers
// and BuildTools are left out because they set a server up rather than run it.
bool IsRootJar(std::string_view rel) {
  if (Contains(rel, "/") || rel.size() < 4 || Lower(rel.substr(rel.size() - 4)) != ".jar")
    return false;
  std::string low = Lower(rel);
  return !Contains(low, "installer") && !Contains(low, "buildtools");
}

bool IsServerTrait(std::string_view rel) {
  std::string low = Lower(rel);
  return low == "server.properties" || low == "mods" || low.starts_with("mods/") ||
         low == "plugins" || low.starts_with("plugins/") ||
         low.starts_with("libraries/net/minecraftforge/forge/") ||
         low.starts_with("libraries/net/neoforged/neoforge/") || IsRootJar(rel);
}

// Several matching folders fill ambiguous and leave found false, so the caller has to look at
// ambiguous first, or it would report that nothing was recognized.
struct RootFound {
  bool found = false;
  std::string root;
  std::vector<std::string> ambiguous;
};

// A trait at the very top settles the root at once, even after folders with traits have been seen.
// Otherwise exactly one first-level folder must have one. order keeps the archive's sequence for
// the message, which the map would lose.
RootFound ServerRoot(const zipguard::Reader& r) {
  RootFound out;
  std::vector<std::string> order;
  std::map<std::string, bool> trait;  // first folder -> some entry below it has a trait
  for (const auto& e : r.Entries()) {
    std::string name = EntryName(e);
    if (auto rel = RelUnder(name, ""); rel && IsServerTrait(*rel)) {
      out.found = true;
      out.root.clear();
      return out;
    }
    size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    std::string folder = name.substr(0, slash);
    if (!IsFolderEntry(e) && !trait.contains(folder)) {
      order.push_back(folder);
      trait[folder] = false;
    }
    // RelUnder gives nothing for a name that ends in a slash, so an empty mods folder is no trait;
    // it takes a file inside.
    if (auto rel = RelUnder(name, folder); rel && IsServerTrait(*rel)) trait[folder] = true;
  }
  std::vector<std::string> with;
  for (const auto& f : order) {
    auto clean = SafeRelPath(f);
    if (clean && *clean == f && trait[f]) with.push_back(f);
  }
  if (with.size() == 1) {
    out.found = true;
    out.root = with[0];
  } else if (with.size() > 1) {
    out.ambiguous = std::move(with);
  }
  return out;
}

// Flags in the file override what its path suggested, and a failed read leaves the candidate as it
// was. For NeoForge the path gives only the build, so the game version has to come from here. A
// flag that is the last word has no value and is ignored.
void FillFromArgs(zipguard::Reader& r, const zipguard::Entry& e, Cand& c) {
  auto text = ReadZipEntry(r, e, kMaxInner);
  if (!text) return;
  std::vector<std::string_view> words = modinfo::Fields(*text);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--fml.mcVersion") {
      c.mc = words[i + 1];
    } else if (words[i] == "--fml.forgeVersion" || words[i] == "--fml.neoForgeVersion") {
      c.build = words[i + 1];
    }
  }
}

std::string Stem(std::string_view name) {
  std::string stem = Lower(name);
  if (stem.ends_with(".jar")) stem.resize(stem.size() - 4);
  return stem;
}

// The guess from the file name alone, empty when no known name fits. Fabric gets no version, so
// the first number in its file name is not taken for the game's.
std::optional<Cand> CandFromName(std::string_view name) {
  std::string stem = Stem(name);
  Cand c;
  c.launch = fmt::format("jar:{}", name);
  if (Contains(stem, "quilt")) {
    c.quilt = true;
    c.rank = 40;
    return c;
  }
  std::string mc, build;
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), P().forge_jar, &mc, &build)) {
    c.core = "forge", c.mc = mc, c.build = build, c.rank = 40;
    return c;
  }
  std::string v = Contains(stem, "fabric") ? "" : FirstVersion(stem);
  struct Row {
    const char* prefix;
    const char* core;
    int rank;
  };
  static constexpr Row kRows[] = {
      {"purpur", "purpur", 30}, {"folia", "folia", 30},       {"leaves", "leaves", 30},
      {"paper", "paper", 30},   {"fabric", "fabric", 40},     {"mohist", "mohist", 40},
      {"banner", "banner", 40}, {"velocity", "velocity", 30}, {"waterfall", "waterfall", 30}};
  for (const Row& row : kRows) {
    if (!stem.starts_with(row.prefix)) continue;
    c.core = row.core;
    c.rank = row.rank;
    c.mc = c.core == "fabric" ? "" : v;
    return c;
  }
  return std::nullopt;
}

std::string VersionJSONId(const std::string& text) {
  try {
    auto j = ParseJsonOrDiscarded(text, kJsonMemberMax);
    if (const auto* id = Member(j, "id"); id && id->is_string())
      return std::string(Trim(id->get<std::string>()));
  } catch (const std::exception&) {
  }
  return {};
}

// Indexing the map adds an empty text for a file the jar does not have, so the tests below also
// work on a bare jar; this is why the map is not const. The branches run from specific to general,
// and the first match wins.
Cand CandFromJarBytes(std::string_view name, std::map<std::string, std::string>& in) {
  std::string stem = Stem(name);
  Cand c;
  c.launch = fmt::format("jar:{}", name);
  if (Contains(stem, "quilt")) {
    c.quilt = true;
    c.rank = 40;
    return c;
  }
  auto manifest = modinfo::ParseManifest(in["META-INF/MANIFEST.MF"]);
  std::string main = manifest.contains("Main-Class") ? manifest["Main-Class"] : "";
  std::string impl =
      manifest.contains("Implementation-Version") ? manifest["Implementation-Version"] : "";
  std::string main_low = Lower(main);
  modinfo::Bundled bundled = modinfo::BundlerVersion(in["META-INF/versions.list"]);
  std::string base(Trim(bundled.version));
  // Has to ask contains before indexing, and only when versions.list gave no version.
  // patch.properties comes after both, and just for the two patcher branches that call patched.
  if (base.empty() && in.contains("version.json")) base = VersionJSONId(in["version.json"]);
  c.mc = base;
  auto patched = [&] {
    return base.empty() ? modinfo::PropOf(in["patch.properties"], "version") : base;
  };
  std::string mc, build;
  if (Contains(main_low, "quilt") || Contains(Lower(name), "quilt")) {
    c.quilt = true;
    c.rank = 40;
  } else if (Contains(main_low, "leavesclip")) {
    c.core = "leaves", c.rank = 30, c.mc = patched();
  } else if (Contains(main_low, "paperclip")) {
    c.rank = 30;
    c.mc = patched();
    std::string word = bundled.prefix;
    // The bundle's prefix names the fork unless it is empty or just "server"; then the file name
    // up to its first dash does. "purpur-1.20.1-2062.jar" gives purpur, while "server.jar" gives
    // server, which is not a known fork and becomes paper.
    if (word.empty() || word == "server") word = stem.substr(0, stem.find('-'));
    c.core = word == "folia" || word == "leaves" || word == "purpur" ? word : "paper";
  } else if (main == "net.minecraft.bundler.Main" || main.starts_with("net.minecraft.server.")) {
    // Ranked below the 20 of an unidentified jar, so a vanilla jar wins only when nothing else was
    // found beside it.
    c.core = "vanilla", c.rank = 10;
  } else if (main.starts_with("net.fabricmc.")) {
    c.core = "fabric", c.rank = 40;
    c.mc = modinfo::PropOf(in["install.properties"], "game-version");
    c.build = modinfo::PropOf(in["install.properties"], "fabric-loader-version");
  } else if (main.starts_with("com.velocitypowered.")) {
    // Cuts the text after the first space: "3.3.0 (build 1)" becomes "3.3.0". Without a space the
    // whole value stays.
    c.core = "velocity", c.rank = 30, c.mc = impl.substr(0, impl.find(' '));
  } else if (main.starts_with("net.md_5.bungee.") || Contains(main_low, "waterfall")) {
    c.core = "waterfall", c.rank = 30, c.mc = FirstVersion(impl);
  } else if (Contains(main_low, "banner")) {
    c.core = "banner", c.rank = 40;
  } else if (Contains(main_low, "mohist")) {
    c.core = "mohist", c.rank = 40;
  } else if (main.starts_with("net.minecraftforge.") ||
             RE2::FullMatch(re2::StringPiece(name.data(), name.size()), P().forge_jar, &mc,
                            &build)) {
    c.core = "forge", c.rank = 40;
    // mc is set only when the file name pattern was what matched; otherwise the version found
    // inside the jar is kept.
    if (!mc.empty()) c.mc = mc, c.build = build;
  } else if (main.starts_with("org.bukkit.craftbukkit.")) {
    c.core = "paper", c.rank = 30;
  } else {
    c.rank = 20;
  }
  // The last resort for the version. Fabric is left out, so it keeps what install.properties said
  // even if that is empty.
  if (c.mc.empty() && c.core != "fabric" && !c.quilt) c.mc = FirstVersion(name);
  return c;
}

// A jar at the top of the server folder; none when it is no valid zip.
std::optional<Cand> CandFromJar(zipguard::Reader& r, const zipguard::Entry& e, std::string_view rel,
                                bool& unread) {
  std::string_view name =
      rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  std::optional<Cand> by_name = CandFromName(name);
  // Quilt is refused in the end, so the jar need not be read to find out more.
  if (by_name && by_name->quilt) return by_name;
  auto bytes = ReadZipEntry(r, e, kMaxJar);
  if (!bytes) {
    // Tells RecognizeServer that an unidentified core may be due to the failed read. The jar stays
    // a candidate, by its name or else at the rank of an unidentified one.
    unread = true;
    if (by_name) return by_name;
    Cand c;
    c.launch = fmt::format("jar:{}", name);
    c.rank = 20;
    return c;
  }
  // Taken before the bytes are moved into the reader, after which their size could no longer be
  // relied on.
  int64_t size = static_cast<int64_t>(bytes->size());
  auto jar = zipguard::NewReader(zipguard::MemoryReader(std::move(*bytes)), size);
  if (!jar) return std::nullopt;
  static const char* const kWanted[] = {"version.json", "patch.properties", "install.properties",
                                        "META-INF/MANIFEST.MF", "META-INF/versions.list"};
  std::map<std::string, std::string> in;
  for (const auto& je : (*jar)->Entries()) {
    if (in.size() == std::size(kWanted)) break;
    // The first readable entry of each name counts. One that fails to read leaves its name open
    // for a later duplicate, and the loop ends early once all five are in.
    if (in.contains(je.name) || std::none_of(std::begin(kWanted), std::end(kWanted),
                                             [&](const char* w) { return je.name == w; })) {
      continue;
    }
    if (auto text = ReadZipEntry(**jar, je, kMaxInner)) in[je.name] = std::move(*text);
  }
  return CandFromJarBytes(name, in);
}

struct Cands {
  std::vector<Cand> list;
  bool unread = false;
};

Cands ServerCands(zipguard::Reader& r, const std::string& root) {
  Cands out;
  // Where a version folder has both argument files, the Windows one names the launch target
  // (run.bat uses it; the launch code picks this platform's file beside it).
  std::set<std::string> win_args;
  // A pass of its own, because the archive may list unix_args.txt before the win_args.txt that
  // replaces it.
  for (const auto& e : r.Entries()) {
    std::string low = Lower(EntryName(e));
    if (low.ends_with("/win_args.txt")) win_args.insert(low);
  }
  int jars = 0;
  for (const auto& e : r.Entries()) {
    if (IsFolderEntry(e)) continue;
    std::string name = EntryName(e);
    auto rel = RelUnder(name, root);
    if (!rel) continue;
    std::string low = Lower(*rel);
    std::string lib, folder, flavour;
    if (RE2::FullMatch(low, P().args_file, &lib, &folder, &flavour)) {
      if (flavour == "unix" &&
          win_args.contains(Lower(name.substr(0, name.size() - 13)) + "win_args.txt")) {
        continue;
      }
      Cand c;
      c.rank = 50;
      c.launch = "args:" + *rel;
      if (lib == "neoforged/neoforge") {
        c.core = "neoforge";
        c.build = folder;
      } else {
        c.core = "forge";
        // A Forge folder holds both versions: "1.20.1-47.2.0" gives game 1.20.1 and build 47.2.0.
        // Without a dash both wait for FillFromArgs.
        if (size_t dash = folder.find('-'); dash != std::string::npos) {
          c.mc = folder.substr(0, dash);
          c.build = folder.substr(dash + 1);
        }
      }
      FillFromArgs(r, e, c);
      out.list.push_back(std::move(c));
    } else if (IsRootJar(*rel)) {
      // Goes on instead of stopping, because an argument file may still follow.
      if (jars >= kMaxRootJars) continue;
      ++jars;
      auto c = CandFromJar(r, e, *rel, out.unread);
      if (c && !c->launch.empty()) out.list.push_back(std::move(*c));
    }
  }
  return out;
}

// Higher rank first; at equal rank the higher build, or the higher game version when the builds
// are the same text.
bool Before(const Cand& a, const Cand& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.build == b.build) return mcsrc::VersionLess(b.mc, a.mc);
  return mcsrc::VersionLess(b.build, a.build);
}

// A stable merge sort that stays within bounds whatever the order relation does (the relation
// above mixes two keys and need not be transitive).
void SortCands(std::vector<Cand>& c) {
  // Merges runs of 1, 2, 4 and so on from c into tmp and swaps after each pass. The right element
  // goes first only if Before says so, which keeps equal ones in archive order. std::sort would
  // have undefined behavior with an inconsistent relation.
  std::vector<Cand> tmp(c.size());
  for (size_t width = 1; width < c.size(); width *= 2) {
    for (size_t lo = 0; lo < c.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, c.size()), hi = std::min(lo + 2 * width, c.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi)
        tmp[k++] = Before(c[j], c[i]) ? std::move(c[j++]) : std::move(c[i++]);
      while (i < mid) tmp[k++] = std::move(c[i++]);
      while (j < hi) tmp[k++] = std::move(c[j++]);
    }
    std::swap(c, tmp);
  }
}

// The first match decides, even when it cannot be read or has no id; later ones are not tried.
std::string VersionJSONAt(zipguard::Reader& r, const std::string& root) {
  for (const auto& e : r.Entries()) {
    auto rel = RelUnder(EntryName(e), root);
    if (!rel || !modinfo::EqualFold(*rel, "version.json")) continue;
    auto text = ReadZipEntry(r, e, kMaxInner);
    return text ? VersionJSONId(*text) : "";
  }
  return {};
}

// Named after the server folder, or after the archive without its last extension when the server
// lies at the top: "my.server.zip" gives "my.server". If only blanks or a dot are left, a general
// name is used.
Pack ServerPack(const std::filesystem::path& archive, const std::string& root, const Cand& c) {
  Pack p;
  p.format = "server";
  std::string name = root;
  if (root.empty()) {
    name = archive.filename().string();
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  }
  name = std::string(Trim(name));
  p.name = name.empty() || name == "." ? "服务器" : name;
  p.zip_path = archive;
  p.root = root;
  p.core = c.core;
  p.mc = c.mc;
  p.loader = c.build;
  p.launch = c.launch;
  return p;
}

}  // namespace

namespace detail {

// The size test keeps the index at root.size() in range and the result non-empty. The slash test
// keeps "srv2/a" from passing as a child of "srv".
std::optional<std::string> RelUnder(std::string_view name, std::string_view root) {
  if (name.empty() || name.ends_with('/')) return std::nullopt;
  if (root.empty()) return std::string(name);
  if (name.size() <= root.size() + 1 || !name.starts_with(root) || name[root.size()] != '/') {
    return std::nullopt;
  }
  return std::string(name.substr(root.size() + 1));
}

// Covers the whole archive, including entries outside the server's folder, and one refused path
// refuses it all. The slash of a folder entry is taken off so that its name is checked like a
// file's.
Status AuditServerPaths(const zipguard::Reader& r) {
  for (const auto& e : r.Entries()) {
    std::string name = EntryName(e);
    if (name.ends_with('/')) name.pop_back();
    if (name.empty()) continue;
    if (auto p = SafeRelPath(name); !p) return Fail(p.error());
  }
  return Ok();
}

// Reports failures in a fixed order: several servers, no server, a refused path, no candidate,
// Quilt, unknown core. Only the best candidate is judged, so a Quilt jar that ranks lower does not
// block the import.
Result<Pack> RecognizeServer(const std::filesystem::path& archive, zipguard::Reader& r) {
  RootFound root = ServerRoot(r);
  if (!root.ambiguous.empty()) {
    return Fail(Hinted(
        "压缩包里有好几台服务端，一次只能导入一台",
        fmt::format("压缩包里有好几个看起来像服务端的文件夹（{}），没法判断该导入哪一个。"
                    "请只打包其中一台，或用「新建服务器 → 接管已有服务器」选中具体的文件夹。",
                    ListNames(root.ambiguous))));
  }
  if (!root.found) {
    return Fail(
        Hinted("没认出这个压缩包，既没有整合包清单，也看不出是服务端",
               "无法识别这个压缩包。Modrinth 整合包要有 modrinth.index.json，CurseForge 整合包要有 "
               "manifest.json，放在最外层，或只套一层文件夹（例如「整合包名/"
               "manifest.json」）。如果这是作者给的"
               "现成服务端，压缩包里应能看到 mods、plugins、server.properties 或服务端 "
               "jar。也可以先解压，再用"
               "「新建服务器 → 接管已有服务器」选中那个文件夹。"));
  }
  if (auto st = AuditServerPaths(r); !st) return Fail(st.error());
  Cands cands = ServerCands(r, root.root);
  if (cands.list.empty()) return Fail(ServerUnknownError());
  SortCands(cands.list);
  Cand& best = cands.list.front();
  if (best.quilt) {
    return Fail(Hinted(
        "暂不支持 Quilt，可以换用 Fabric 版",
        "暂不支持 Quilt 加载器。可以换用 Fabric 版，或者解压后用「新建服务器 → 接管已有服务器」"
        "手动选一个接近的类型。"));
  }
  // With an unread jar anywhere among the candidates the pack goes on with an empty core instead
  // of being refused.
  if (best.core.empty() && !cands.unread) return Fail(ServerUnknownError());
  // The version.json beside the server fills in only what the candidate left open. If it has no id
  // either, the pack is returned with an empty version.
  if (best.mc.empty() && best.core != "fabric") {
    if (std::string id = VersionJSONAt(r, root.root); !id.empty()) best.mc = id;
  }
  return ServerPack(archive, root.root, best);
}

}  // namespace detail

// Shared by two exits of RecognizeServer: no candidate at all, and a best candidate whose core
// stayed unknown although each jar tried could be read.
Error ServerUnknownError() {
  return Hinted("看着像现成服务端，但没认出核心和版本",
                "这个压缩包像是一台现成的服务端（有 mods、plugins、server.properties 或服务端 "
                "jar），但没认出核心和 "
                "Minecraft 版本。请确认 Forge / NeoForge 的 libraries，或 Fabric / Paper / "
                "原版的服务端 jar 就在里面"
                "（可以套一层文件夹）。只有启动脚本或加载器安装器的 Server "
                "Pack，需要先解压，按包作者的说明运行包里的"
                "启动脚本或安装器，把加载器装好，再用「新建服务器 → "
                "接管已有服务器」选中那个文件夹。加载器已装好但仍"
                "认不出时，也可以解压后用接管，类型和版本可以自己填。");
}

}  // namespace qv::modpack

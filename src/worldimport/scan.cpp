/*
 * Works out what a file or folder offered for import holds, and describes each Java world found in
 * it. ScanPath opens the source and hands it to Classify, which rules out Bedrock worlds and
 * handover packages before FindWorlds picks the world folders and AddCandidate examines each one.
 * If no world turns up, cheaper checks on file names explain what the source is instead. Findings
 * gather as issues in one ScanResult, which also holds the read budgets, the folder caches and the
 * cancel flag shared by these steps. Paths inside a source are relative, use "/" and have "" for
 * the root.
 */
#include "worldimport/scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/gbk.h"
#include "base/json.h"
#include "base/syswords.h"
#include "base/utf8.h"
#include "winname/winname.h"
#include "worldimport/folder.h"

namespace qv::worldimport {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Folds ASCII letters only and leaves other bytes as they are, so the length never changes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Joins without a stray slash when either side is empty: "" and "region" give "region", "w" and ""
// give "w".
std::string In(const std::string& root, std::string_view p) {
  if (root.empty()) return std::string(p);
  if (p.empty()) return root;
  return root + "/" + std::string(p);
}

std::string Base(std::string_view p) {
  auto s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Gives "" for a name without a slash, which is the source root: Parent("level.dat") is "".
std::string Parent(std::string_view p) {
  auto s = p.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(p.substr(0, s));
}

// Counts slashes, so a file in the root has depth 0 and "a/b/level.dat" has depth 2.
size_t Depth(std::string_view p) {
  return static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
}

// The result is lowercase and keeps its dot: "Map.MCWORLD" gives ".mcworld". A dot in a folder
// name doesn't count, so "v1.2/world" gives an empty string. Both kinds of slash are accepted,
// since display names may come from Windows.
std::string Ext(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return Lower(name.substr(dot));
}

Issue Block(std::string code, std::string msg, std::string detail = {}) {
  return {"block", std::move(code), std::move(msg), std::move(detail)};
}

// These constants are shared by all scans. A finding that needs its own detail copies the constant
// first, as Classify does with the names of links.
const Issue kLinks = Block("links",
                           "来源文件夹里有快捷链接（符号链接或目录联接）。为了安全不会跟进去读，请"
                           "把真实文件复制到一个普通文件夹再导入");
const Issue kBadNames = Block(
    "bad-names", "来源里有文件名在 Windows 上不能原样使用（设备名、结尾是点或空格等），请先改名");
const Issue kBedrock =
    Block("bedrock",
          "这是基岩版（手机、主机、Win10/11 版）的世界。现在的导入只支持 Java "
          "版，改扩展名转不过来；要在 Java 版服务器上用，需要先用专门的转换工具转成 Java 版世界");
const Issue kQvpack =
    Block("qvpack",
          "这是 Quarvane "
          "的交接包（整台服务器）。请到「新建服务器」里选「导入交接包」，它会连地图带配置一起导入");
const Issue kTooMuchData =
    Block("too-much-data",
          "这里面各个世界的 level.dat "
          "合起来大得不正常，没有认完。请直接选其中一个世界的文件夹（里面有 level.dat 的那一层）");
const Issue kServerFolder = {
    "info", "server-folder",
    "这看起来是一整台服务器。这里只会导入你选的那张地图；要连核心、模组、插件和配置一起搬过来，请用"
    "「新建服务器」里的「接管已有服务器」或「导入现成服务端」",
    ""};
const Issue kOnlyRegions =
    Block("only-regions",
          "这里只有区块文件（.mca），没有 "
          "level.dat。只有区块是开不了服的：请找到完整的世界文件夹（里面有 level.dat）再导入");
const Issue kModpack =
    Block("modpack", "这是整合包（模组清单），里面没有世界。请到「新建服务器」里选「导入整合包」");
const Issue kResourcePack = Block("resource-pack",
                                  "这是资源包（材质、声音），不是世界。资源包要在客户端安装，或者在"
                                  "服务器设置里填一个大家都能下载的资源包地址");
const Issue kDatapack = Block(
    "datapack", "这是数据包，不是世界。数据包要放进世界文件夹的 datapacks 里，再在游戏里 /reload");
const Issue kStructure = Block(
    "structure",
    "这是建筑蓝图（.schem / .schematic / .litematic / 结构文件），不是完整的世界。蓝图要在游戏里用 "
    "WorldEdit、Litematica 或结构方块粘贴进现有世界");
const Issue kServerNoWorld = Block("server-no-world",
                                   "这是服务端文件，里面没有找到世界。整台服务器请用「新建服务器」"
                                   "里的「接管已有服务器」或「导入现成服务端」");
const Issue kNoWorld =
    Block("no-world",
          "没有在里面找到 Java 版世界（世界文件夹里应该有 "
          "level.dat）。如果你只有种子，请在新建服务器时填写种子；种子不包含已有的建筑和玩家进度");
const Issue kSplit = Block(
    "split", "这是分卷压缩包里的一卷。先用解压软件把全部分卷一起解开，再选解出来的地图文件夹");
const Issue kUnknownFile =
    Block("unknown-file", "认不出这个文件。地图一般是一个文件夹，或者一个 .zip 压缩包");
const Issue kPickFolder = Block(
    "pick-folder",
    "这是世界里的 level.dat 一个文件。请选它所在的整个世界文件夹（里面还有 region 等文件夹）");
const Issue kUnknownNBT = Block(
    "unknown-nbt",
    "这是一个 Minecraft 数据文件，但不是完整的世界。地图一般是一个文件夹，或者一个 .zip 压缩包");
const Issue kOnlyOld =
    Block("only-level-dat-old",
          "这个世界只有备份用的 level.dat_old，没有 level.dat。可以先把 level.dat_old "
          "复制一份改名成 level.dat，确认能在单人游戏里打开，再来导入");

// Data files that exist once per world. LayoutOf takes one under the overworld dimension as a sign
// of the modern-paper layout, and CheckCandidate looks for the same name in both places.
const char* const kSharedData[] = {"game_rules.dat", "scheduled_events.dat", "wandering_trader.dat",
                                   "weather.dat", "world_gen_settings.dat"};

// Stops after max items without a sign that more were left out.
std::string JoinList(const std::vector<std::string>& items, size_t max, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < max; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// NBT reads through a source reader.
class SourceNBT final : public nbt::Reader {
 public:
  // Holds only a reference, so the source reader must outlive this object.
  explicit SourceNBT(SourceReader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf.data(), buf.size()); }

 private:
  SourceReader& r_;
};

// Ties a read to the budget shared by the whole scan, so many worlds together can't use more than
// one allowance. The budget must outlive the read.
nbt::ReadLimits LevelLimits(nbt::Budget* b) {
  nbt::ReadLimits l = nbt::DefaultReadLimits();
  l.budget = b;
  return l;
}

}  // namespace

// Lower is more severe. Text that isn't one of the three named severities ranks with "info".
int SeverityRank(std::string_view sev) {
  if (sev == "block") return 0;
  if (sev == "confirm") return 1;
  if (sev == "warn") return 2;
  return 3;
}

// Walks the whole tree and rewrites string values that aren't valid UTF-8; keys are left alone.
// Without this, nlohmann's dump() throws by default on a file name in another encoding.
void ShowNames(ordered_json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (!utf8::Valid(s)) s = gbk::Readable(s);
  } else if (j.is_structured()) {
    for (auto& v : j) ShowNames(v);
  }
}

ordered_json ToJson(const Issue& i) {
  ordered_json o{{"sev", i.sev}, {"code", i.code}, {"msg", i.msg}};
  if (!i.detail.empty()) o["detail"] = i.detail;
  return o;
}

// The stored names are lowercase and have no ".dat", so name must be given without the extension;
// its case doesn't matter.
bool Candidate::HasPlayerFile(std::string_view name) const {
  std::string l = Lower(name);
  return std::find(players.begin(), players.end(), l) != players.end();
}

ordered_json ToJson(const Candidate& c) {
  ordered_json o;
  o["id"] = c.id;
  o["root"] = c.root;
  if (!c.group.empty()) o["group"] = c.group;
  o["folderName"] = c.folder_name;
  o["layout"] = c.layout;
  o["meta"] = ToJson(c.meta);
  // Null means the dimensions were not examined, as for a world with only level.dat_old; an empty
  // array means none were found.
  if (c.dimensions_null) {
    o["dimensions"] = nullptr;
  } else {
    ordered_json d = ordered_json::array();
    for (const auto& x : c.dimensions)
      d.push_back({{"id", x.id}, {"rel", x.rel}, {"regions", x.regions}});
    o["dimensions"] = d;
  }
  o["playerFiles"] = c.player_files;
  if (!c.datapacks.empty()) o["datapacks"] = c.datapacks;
  o["resourcePack"] = c.resource_pack;
  o["hasIcon"] = c.has_icon;
  if (!c.readme.empty()) o["readme"] = c.readme;
  o["files"] = c.files;
  o["bytes"] = c.bytes;
  if (!c.issues.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& i : c.issues) a.push_back(ToJson(i));
    o["issues"] = a;
  }
  if (!c.source_hints.empty()) o["sourceHints"] = c.source_hints;
  return o;
}

ordered_json ToJson(const Scan& s) {
  ordered_json o;
  o["id"] = s.id;
  o["source"] = {{"kind", s.source.kind}, {"name", s.source.name}, {"uploaded", s.source.uploaded}};
  o["kind"] = s.kind;
  ordered_json c = ordered_json::array();
  for (const auto& x : s.candidates) c.push_back(ToJson(x));
  o["candidates"] = c;
  if (!s.issues.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& i : s.issues) a.push_back(ToJson(i));
    o["issues"] = a;
  }
  o["files"] = s.files;
  o["bytes"] = s.bytes;
  o["createdAt"] = s.created_at;
  o["expiresAt"] = s.expires_at;
  // Runs last, once the names of all candidates and issues are in place. The overload for a single
  // candidate doesn't do this, so its names may still be raw bytes.
  ShowNames(o);
  return o;
}

// Uses the last part of root, or for a world in the source root the display name without its path
// and last extension: "maps/My.World.zip" gives "My.World". If nothing is left, as with ".zip",
// the name is "world".
std::string FolderName(std::string_view root, std::string_view display) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (!r.empty()) return Base(r);
  std::string d(display);
  auto slash = d.find_last_of("/\\");
  if (slash != std::string::npos) d = d.substr(slash + 1);
  auto dot = d.rfind('.');
  if (dot != std::string::npos) d = d.substr(0, dot);
  return d.empty() ? "world" : d;
}

bool StructureExt(std::string_view ext) {
  return ext == ".nbt" || ext == ".schem" || ext == ".litematic" || ext == ".schematic";
}

// The extension alone is enough; otherwise a single one of these keys at the top level decides.
bool IsStructure(const nbt::Compound& root, std::string_view ext) {
  if (StructureExt(ext)) return true;
  for (auto k : {"Regions", "Materials", "palette", "Palette", "Schematic"}) {
    if (root.Has(k)) return true;
  }
  return false;
}

// Once cancelled, it stays cancelled. The checks below then return false or stop early, which
// looks like "not found"; ScanPath throws such a result away when the context is done.
bool ScanResult::Stop() {
  if (!cancelled && ctx.Done()) cancelled = true;
  return cancelled;
}

// Reads a small file whole for the type checks. One scan gets eight reads and 16 MiB in total, and
// an attempt counts even if the open fails. Nothing is returned for a file over largest, a failed
// read or a cancelled scan, and callers treat that as no match.
std::optional<std::string> ScanResult::Probe(const SourceEntry& e, int64_t largest) {
  constexpr int64_t kAll = 16LL << 20;
  if (Stop() || probe_reads >= 8 || e.size > largest || probe_bytes >= kAll ||
      e.size > kAll - probe_bytes) {
    return std::nullopt;
  }
  ++probe_reads;
  auto r = src->Open(e);
  if (!r) return std::nullopt;
  // Where the total allows, one byte beyond largest is read, so a file longer than its entry
  // claims is noticed and refused below.
  int64_t limit = std::min(kAll - probe_bytes, largest + 1);
  std::string out;
  char buf[65536];
  bool failed = false;
  while (static_cast<int64_t>(out.size()) < limit) {
    auto n = (*r)->Read(buf, static_cast<size_t>(std::min<int64_t>(
                                 sizeof buf, limit - static_cast<int64_t>(out.size()))));
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // Counted before the outcome is judged, so failed reads use up the total too.
  probe_bytes += static_cast<int64_t>(out.size());
  if (failed || static_cast<int64_t>(out.size()) > largest || Stop()) return std::nullopt;
  return out;
}

// Needs a levelname.txt at most three folders down with a db folder beside it: "a/levelname.txt"
// counts only together with "a/db".
bool ScanResult::LooksBedrock() {
  for (const auto& e : src->Files()) {
    if (Stop()) return false;
    if (Lower(Base(e.rel)) == "levelname.txt" && Depth(e.rel) <= 3 &&
        src->IsDir(In(Parent(e.rel), "db"))) {
      return true;
    }
  }
  return false;
}

bool ScanResult::LooksQvpack() {
  if (Stop()) return false;
  const SourceEntry* m = src->Find("manifest.json");
  if (!m || !src->IsDir("instance")) return false;
  auto bytes = Probe(*m, 4LL << 20);
  if (!bytes) return false;
  // Nesting is checked on the raw bytes before parsing, so a deeply nested manifest never reaches
  // the parser. It adds an issue, yet the scan goes on as for any other source.
  if (!JsonDepthWithin(*bytes)) {
    scan.issues.push_back(Block("json-too-deep", JsonTooDeep("manifest.json").message));
    return false;
  }
  auto j = ParseJsonOrDiscarded(*bytes, kJsonMemberMax);
  if (j.is_discarded() || !j.is_object()) return false;
  auto fv = j.find("formatVersion");
  // A manifest.json alone proves little, since modpacks have one as well; a positive whole
  // formatVersion and an instance key are needed too.
  if (fv == j.end() || !fv->is_number_integer() || fv->get<int64_t>() <= 0) return false;
  return j.contains("instance");
}

bool ScanResult::LooksModpack() {
  for (const auto& e : src->Files()) {
    if (Stop()) return false;
    // Looks in the root and one folder down, which covers an archive that wraps its content in a
    // single folder.
    if (Depth(e.rel) > 1) continue;
    std::string b = Lower(Base(e.rel));
    if (b == "manifest.json") {
      auto bytes = Probe(e, 8LL << 20);
      // The two keys are searched for as plain text, so the manifest needn't be valid JSON to be
      // recognised.
      if (bytes && bytes->find("\"minecraft\"") != std::string::npos &&
          bytes->find("\"manifestType\"") != std::string::npos) {
        return true;
      }
    } else if (b == "mmc-pack.json" || b == "modrinth.index.json" || b == "instance.cfg") {
      return true;
    }
  }
  return false;
}

// The folder called name must lie beside pack.mcmeta; "assets" marks a resource pack and "data" a
// datapack.
bool ScanResult::LooksPack(std::string_view name) {
  for (const auto& e : src->Files()) {
    if (Stop()) return false;
    if (Depth(e.rel) <= 1 && Lower(Base(e.rel)) == "pack.mcmeta" &&
        src->IsDir(In(Parent(e.rel), name))) {
      return true;
    }
  }
  return false;
}

bool ScanResult::LooksStructures() {
  int64_t s = 0, n = 0;
  for (const auto& e : src->Files()) {
    if (Stop()) return false;
    ++n;
    if (StructureExt(Ext(e.rel))) ++s;
  }
  // At least half of the files must be structures: 2 of 3 pass (4 >= 3), 1 of 3 doesn't (2 < 3).
  // An empty source fails on the first condition.
  return s >= 1 && 2 * s >= n;
}

bool ScanResult::HasServerFiles() {
  for (const auto& e : src->Files()) {
    if (Stop()) return false;
    if (Depth(e.rel) > 1) continue;
    std::string b = Lower(Base(e.rel));
    if (b == "server.properties" || b == "eula.txt" || b == "bukkit.yml" || b == "spigot.yml")
      return true;
  }
  return false;
}

// Unlike the Looks checks, this adds its own issue, so Classify sets just the kind.
bool ScanResult::DamagedOnly() {
  for (const auto& e : src->Files()) {
    if (Stop()) return false;
    std::string l = Lower(e.rel);
    if (l.ends_with(".mca") && l.find("region/") != std::string::npos) {
      scan.issues.push_back(kOnlyRegions);
      return true;
    }
  }
  return false;
}

// Settles the kind in a fixed order, the first match winning. Links and bad names are only noted
// as blocking issues; the search continues, so the user still sees which worlds were found.
void ScanResult::Classify(std::string_view ext) {
  if (Stop()) return;
  if (!src->Links().empty()) {
    Issue i = kLinks;
    i.detail = JoinList(src->Links(), 5, "、");
    scan.issues.push_back(i);
  }
  if (!src->Bad().empty()) {
    Issue i = kBadNames;
    i.detail = JoinList(src->Bad(), 5, "、");
    scan.issues.push_back(i);
  }
  // Comes before FindWorlds because a Bedrock world has a level.dat too and would otherwise be
  // listed as a broken Java world.
  if (ext == ".mcworld" || LooksBedrock()) {
    scan.kind = "bedrock";
    scan.issues.push_back(kBedrock);
    return;
  }
  // Also before FindWorlds, which would offer a world inside the package as a plain map to import.
  if (LooksQvpack()) {
    scan.kind = "qvpack";
    scan.issues.push_back(kQvpack);
    return;
  }
  // A fresh budget for all level.dat and data file reads of this scan.
  budget = nbt::Budget{kScanBudgetBytes, kScanBudgetTags, false};
  FindWorlds();
  // Both containers are emptied together, as the entries in cands hold positions in
  // scan.candidates.
  auto drop = [&] {
    scan.candidates.clear();
    cands.clear();
    scan.kind = "unknown";
  };
  if (too_many_worlds > 0) {
    drop();
    scan.issues.push_back(Block(
        "too-many-worlds", fmt::format("这里面的世界太多了（{} 个，最多 {} "
                                       "个），一次认不过来。请直接选其中一个世界的文件夹（里面有 "
                                       "level.dat 的那一层），或者只把要用的那张地图打成压缩包",
                                       too_many_worlds, kMaxWorlds)));
    return;
  }
  // After the budget has run out, the remaining worlds can't be judged properly, so the partial
  // list is dropped instead of shown as complete.
  if (budget.Spent()) {
    drop();
    scan.issues.push_back(kTooMuchData);
    return;
  }
  if (!scan.candidates.empty()) {
    bool all_blocked =
        std::all_of(scan.candidates.begin(), scan.candidates.end(), [](const Candidate& c) {
          return std::any_of(c.issues.begin(), c.issues.end(),
                             [](const Issue& i) { return i.sev == "block"; });
        });
    // One world without a blocking issue is enough for "java-world"; the blocked ones stay in the
    // list with their reasons.
    scan.kind = all_blocked ? "damaged-world" : "java-world";
    if (scan.candidates.size() > 1) {
      scan.issues.push_back(
          {"info", "multi",
           fmt::format("这个包里找到 {} 张地图，请选要使用的一张", scan.candidates.size()), ""});
    }
    if (HasServerFiles()) scan.issues.push_back(kServerFolder);
    return;
  }
  // Order matters for sources that fit several kinds: a pack with both assets and data, for
  // example, is reported as a resource pack.
  if (DamagedOnly()) {
    scan.kind = "damaged-world";
  } else if (LooksModpack()) {
    scan.kind = "modpack";
    scan.issues.push_back(kModpack);
  } else if (LooksPack("assets")) {
    scan.kind = "resource-pack";
    scan.issues.push_back(kResourcePack);
  } else if (LooksPack("data")) {
    scan.kind = "datapack";
    scan.issues.push_back(kDatapack);
  } else if (LooksStructures()) {
    scan.kind = "structure";
    scan.issues.push_back(kStructure);
  } else if (HasServerFiles()) {
    scan.kind = "server";
    scan.issues.push_back(kServerNoWorld);
  } else {
    scan.kind = "unknown";
    scan.issues.push_back(kNoWorld);
  }
}

// Collects folders with a level.dat, drops those inside another world and those that are the
// Nether or End half of a neighbour, and adds a candidate for each one left. Folders with only a
// level.dat_old follow as blocked candidates.
void ScanResult::FindWorlds() {
  // Folded folder → folder as found, for world folders and folders with only level.dat_old.
  std::map<std::string, std::string> worlds, old_only;
  // Accepts world folders up to six levels deep and nothing below a .quarvane folder, whatever its
  // case, so copies kept by this program aren't offered as maps.
  auto passes = [](const std::string& rel, const std::string& folder) {
    if (!folder.empty() && Depth(folder) + 1 > 6) return false;
    size_t start = 0;
    std::string l = Lower(rel);
    while (start < l.size()) {
      size_t end = l.find('/', start);
      if (end == std::string::npos) break;  // the file's own name is not a folder
      if (l.substr(start, end - start) == ".quarvane") return false;
      start = end + 1;
    }
    return true;
  };
  for (const auto& e : src->Files()) {
    std::string b = Lower(Base(e.rel));
    if (b != "level.dat" && b != "level.dat_old") continue;
    std::string folder = Parent(e.rel);
    if (!passes(e.rel, folder)) continue;
    // Folded keys make "World" and "world" one folder; emplace keeps the spelling met first.
    std::string key = winname::Fold(folder);
    if (b == "level.dat") {
      worlds.emplace(key, folder);
      old_only.erase(key);
    } else if (!worlds.contains(key)) {
      old_only.emplace(key, folder);
    }
  }
  for (auto it = old_only.begin(); it != old_only.end();) {
    it = worlds.contains(it->first) ? old_only.erase(it) : std::next(it);
  }
  int64_t count = static_cast<int64_t>(worlds.size() + old_only.size());
  // Counted before nested folders are dropped, so they add to the total too. No candidate has been
  // built yet at this point.
  if (count > kMaxWorlds) {
    too_many_worlds = count;
    return;
  }
  std::vector<std::string> ordered;
  for (const auto& [k, v] : worlds) ordered.push_back(v);
  // An outer folder's path is shorter than the paths inside it, so it is accepted before the
  // folders nested in it are tested.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> accepted;
  std::set<std::string> accepted_keys;
  bool root_taken = false;
  for (const auto& f : ordered) {
    if (root_taken) break;
    bool nested = false;
    std::string key = winname::Fold(f);
    // Tests each folder above f: for "a/b/c" these are "a" and "a/b". The root never appears as
    // such a prefix, which is why root_taken handles it separately.
    for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
      if (accepted_keys.contains(key.substr(0, at))) nested = true;
    }
    if (nested) continue;
    accepted.push_back(f);
    accepted_keys.insert(key);
    if (f.empty()) root_taken = true;
  }
  // Bukkit keeps the Nether and End in sibling folders with their own level.dat. If "w" is
  // accepted, "w_nether" and "w_the_end" become part of it instead of separate maps.
  std::set<std::string> belongs;
  for (const auto& f : accepted) {
    if (f.empty()) continue;
    for (const char* suffix : {"_nether", "_the_end"}) {
      if (src->IsDir(f + suffix)) belongs.insert(winname::Fold(f + suffix));
    }
  }
  // Back to path order, so the ids c1, c2 and so on follow the names and not the path lengths.
  std::sort(accepted.begin(), accepted.end());
  int n = 0;
  for (const auto& f : accepted) {
    if (belongs.contains(winname::Fold(f))) continue;
    if (Stop()) return;
    AddCandidate("c" + std::to_string(++n), f);
  }
  // Numbering continues after the real worlds. These entries skip AddCandidate: nothing in them is
  // read, and the blocking issue stops the import.
  for (const auto& [key, f] : old_only) {
    if (Stop()) return;
    Candidate c;
    c.id = "c" + std::to_string(++n);
    c.root = f;
    c.folder_name = FolderName(f, scan.source.name);
    c.layout = "legacy";
    c.issues.push_back(kOnlyOld);
    c.dimensions_null = true;
    CandInfo info;
    info.roots = {f};
    info.index = scan.candidates.size();
    cands[c.id] = std::move(info);
    scan.candidates.push_back(std::move(c));
  }
  for (auto& [id, info] : cands) {
    for (size_t i = 0; i < scan.candidates.size(); ++i) {
      if (scan.candidates[i].id == id) info.index = i;
    }
  }
}

// Fills one candidate step by step, and the order matters: the group must be known before
// LayoutOf, the layout before the dimensions and players, and all of it before CheckCandidate.
void ScanResult::AddCandidate(const std::string& id, const std::string& root) {
  Candidate c;
  c.id = id;
  c.root = root;
  c.folder_name = FolderName(root, scan.source.name);
  CandInfo info;
  info.roots = {root};
  if (!root.empty()) {
    for (const char* suffix : {"_nether", "_the_end"}) {
      std::string g = root + suffix;
      if (src->IsDir(g)) {
        // The folder in the case found on disk.
        auto under = src->Under(g);
        // The found path has the same length as g, so cutting the first file's path there gives
        // the folder: "world_nether/DIM-1/region/r.0.0.mca" cut at 12 gives "world_nether".
        std::string found = under.empty() ? g : under.front().rel.substr(0, g.size());
        c.group.push_back(found);
        info.roots.push_back(found);
      }
    }
  }
  // A world in the source root owns every file of the source; others own just what lies under
  // their own folder and its group.
  if (root.empty()) {
    info.files.assign(src->Files().begin(), src->Files().end());
  } else {
    for (const auto& r : info.roots) {
      auto u = src->Under(r);
      info.files.insert(info.files.end(), u.begin(), u.end());
    }
  }
  c.files = static_cast<int64_t>(info.files.size());
  for (const auto& e : info.files) c.bytes += e.size;
  info.fp = Fingerprint(info.files);
  auto meta = ReadLevel(src->Find(In(root, "level.dat")));
  bool level_ok = static_cast<bool>(meta);
  // A broken level.dat doesn't end the examination: the candidate is kept with a blocking issue so
  // the user sees which folder is meant.
  if (!meta) {
    c.issues.push_back(
        Block("level-dat-broken",
              "这个世界的 level.dat 读不出来，可能已经损坏。如果旁边有 "
              "level.dat_old，可以先复制一份改名成 level.dat，在单人游戏里确认能打开再导入",
              meta.error().message));
  } else {
    c.meta = std::move(*meta);
  }
  c.layout = LayoutOf(c);
  // In the modern layouts, game rules and world generation settings have files of their own, so
  // they are merged into what level.dat gave. A file that is missing or unreadable is passed as
  // null.
  if (level_ok && (c.layout == "modern" || c.layout == "modern-paper")) {
    std::string d =
        In(root, c.layout == "modern" ? "data/minecraft"
                                      : "dimensions/minecraft/overworld/data/minecraft");
    auto rules = ReadNBT(d + "/game_rules.dat");
    auto gen = ReadNBT(d + "/world_gen_settings.dat");
    c.meta.ApplySharedData(rules ? &*rules : nullptr, gen ? &*gen : nullptr);
  }
  c.dimensions = DimensionsOf(c);
  PlayersOf(c);
  ExtrasOf(c);
  CheckCandidate(c);
  info.index = scan.candidates.size();
  scan.candidates.push_back(std::move(c));
  cands[id] = std::move(info);
}

// The size from the entry is checked before opening, with a limit of 16 MiB; the NBT read then
// also draws on the shared scan budget.
Result<LevelMeta> ScanResult::ReadLevel(const SourceEntry* e) {
  if (!e) return Fail(Error(422, "没有 level.dat"));
  if (e->size > (16LL << 20))
    return Fail(Error(422, fmt::format("level.dat 有 {} 字节，大得不正常", e->size)));
  auto r = src->Open(*e);
  if (!r) return Fail(r.error());
  SourceNBT in(**r);
  auto f = nbt::Read(in, LevelLimits(&budget));
  // Closes the reader before BedrockHeader may open the same entry again. in still refers to it
  // and must not be read after this.
  r->reset();
  if (!f) {
    if (f.error().Is(nbt::kNotJava) && BedrockHeader(*e))
      return Fail(Error(422, "这是基岩版的 level.dat"));
    return Fail(f.error());
  }
  return ParseLevel(f->root);
}

// For optional files: missing, too large, unopenable and unparsable all give nullopt, with no
// issue raised.
std::optional<nbt::Compound> ScanResult::ReadNBT(const std::string& path) {
  const SourceEntry* e = src->Find(path);
  if (!e || e->size > (16LL << 20)) return std::nullopt;
  auto r = src->Open(*e);
  if (!r) return std::nullopt;
  SourceNBT in(**r);
  auto f = nbt::Read(in, LevelLimits(&budget));
  if (!f) return std::nullopt;
  return std::move(f->root);
}

// A Bedrock level.dat starts with an 8-byte header whose second half is the little-endian length
// of the rest, followed by a compound tag (10). A 108-byte file must therefore hold 100 in bytes 4
// to 7.
bool ScanResult::BedrockHeader(const SourceEntry& e) {
  if (e.size < 9 || e.size > (16LL << 20)) return false;
  auto r = src->Open(e);
  if (!r) return false;
  unsigned char b[9];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until all nine are there; an
  // early end means no header.
  while (got < 9) {
    auto n = (*r)->Read(b + got, 9 - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  uint32_t len = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
  return static_cast<int64_t>(len) == e.size - 8 && b[8] == 10;
}

// Needs c.root and c.group. A players folder alone means modern only when neither playerdata nor
// region lies beside it, as those belong to the older layout.
std::string ScanResult::LayoutOf(const Candidate& c) const {
  const std::string& r = c.root;
  bool modern = src->IsDir(In(r, "dimensions/minecraft/overworld")) ||
                (src->IsDir(In(r, "players")) && !src->IsDir(In(r, "playerdata")) &&
                 !src->IsDir(In(r, "region")));
  if (!modern) return c.group.empty() ? "legacy" : "legacy-bukkit";
  if (src->IsDir(In(r, "data/paper")) ||
      src->IsDir(In(r, "dimensions/minecraft/overworld/data/paper")) ||
      src->Find(In(r, "dimensions/minecraft/overworld/paper-world.yml"))) {
    return "modern-paper";
  }
  for (const char* n : kSharedData) {
    if (src->Find(In(r, std::string("dimensions/minecraft/overworld/data/minecraft/") + n)))
      return "modern-paper";
  }
  return "modern";
}

// Counts .mca files directly inside folder/region. Files in deeper folders don't count, nor do the
// regions of other dimensions stored below the same world.
int64_t ScanResult::RegionCount(const std::string& folder) const {
  int64_t n = 0;
  std::string region = In(folder, "region");
  for (const auto& e : src->Under(region)) {
    std::string rest = RelRest(e.rel, region);
    if (rest.find('/') == std::string::npos && Lower(rest).ends_with(".mca")) ++n;
  }
  return n;
}

// Lists the three standard dimensions where the layout puts them, then the custom ones found under
// dimensions. In the legacy layouts the overworld is the world folder itself and is always listed,
// even with no regions.
std::vector<Dimension> ScanResult::DimensionsOf(const Candidate& c) const {
  std::vector<Dimension> out;
  const std::string& r = c.root;
  auto add = [&](std::string id, std::string rel) {
    int64_t regions = RegionCount(rel);
    out.push_back({std::move(id), std::move(rel), regions});
  };
  bool modern = c.layout == "modern" || c.layout == "modern-paper";
  if (modern) {
    for (const char* n : {"overworld", "the_nether", "the_end"}) {
      std::string f = In(r, std::string("dimensions/minecraft/") + n);
      if (src->IsDir(f)) add(std::string("minecraft:") + n, f);
    }
  } else {
    add("minecraft:overworld", r);
    if (c.layout == "legacy-bukkit") {
      for (const auto& g : c.group) {
        std::string l = Lower(g);
        if (l.ends_with("_nether") && src->IsDir(g + "/DIM-1"))
          add("minecraft:the_nether", g + "/DIM-1");
        if (l.ends_with("_the_end") && src->IsDir(g + "/DIM1"))
          add("minecraft:the_end", g + "/DIM1");
      }
    } else {
      if (src->IsDir(In(r, "DIM-1"))) add("minecraft:the_nether", In(r, "DIM-1"));
      if (src->IsDir(In(r, "DIM1"))) add("minecraft:the_end", In(r, "DIM1"));
    }
  }
  std::string d = In(r, "dimensions");
  std::set<std::string> seen;
  size_t custom = 0;
  // The dimension's name may span several folders, so its end is recognised by a known data
  // folder. "foo/bar/baz/region/r.0.0.mca" has its marker at index 3 and gives "foo:bar/baz".
  for (const auto& e : src->Under(d)) {
    std::string rest = RelRest(e.rel, d);
    std::vector<std::string> parts;
    for (size_t s = 0;;) {
      size_t t = rest.find('/', s);
      parts.push_back(rest.substr(s, t == std::string::npos ? std::string::npos : t - s));
      if (t == std::string::npos) break;
      s = t + 1;
    }
    size_t marker = 0;
    // Starts at 2 because a namespace and at least one name part must come first; "foo/region/x"
    // is therefore no dimension.
    for (size_t i = 2; i < parts.size(); ++i) {
      std::string l = Lower(parts[i]);
      if (l == "region" || l == "entities" || l == "poi" || l == "data") {
        marker = i;
        break;
      }
    }
    if (marker == 0) continue;
    std::string path;
    for (size_t i = 1; i < marker; ++i) path += (i > 1 ? "/" : "") + parts[i];
    std::string id = Lower(parts[0] + ":" + path);
    // Already added above for the modern layouts.
    if (modern &&
        (id == "minecraft:overworld" || id == "minecraft:the_nether" || id == "minecraft:the_end"))
      continue;
    // Each file of a dimension leads here, so repeats are skipped; after 64 custom dimensions the
    // rest are left out.
    if (seen.contains(id) || custom >= 64) continue;
    seen.insert(id);
    ++custom;
    add(id, d + "/" + parts[0] + "/" + path);
  }
  return out;
}

// Takes only .dat files directly in the folder, so "x.dat_old" is passed over. player_files counts
// them all, while the list of names used by HasPlayerFile stops at 10000.
void ScanResult::PlayersOf(Candidate& c) const {
  bool modern = c.layout == "modern" || c.layout == "modern-paper";
  std::string folder = In(c.root, modern ? "players/data" : "playerdata");
  for (const auto& e : src->Under(folder)) {
    std::string rest = RelRest(e.rel, folder);
    if (rest.find('/') != std::string::npos || !Lower(rest).ends_with(".dat")) continue;
    ++c.player_files;
    if (c.players.size() < 10000) c.players.push_back(Lower(rest.substr(0, rest.size() - 4)));
  }
}

// Cached by folded name, so several worlds with the same parent folder list it once.
const DirListing& ScanResult::Children(const std::string& folder) {
  std::string key = winname::Fold(folder);
  if (auto it = kids.find(key); it != kids.end()) return it->second;
  auto [files, dirs] = src->Children(folder);
  return kids[key] = DirListing{std::move(files), std::move(dirs)};
}

// Gathers readme files and signs of needed server content lying in one folder, up to 5 and 12
// entries. The result is cached, as sibling worlds ask about the same folder.
const DirHints& ScanResult::HintsOf(const std::string& folder) {
  std::string key = winname::Fold(folder);
  if (auto it = hints.find(key); it != hints.end()) return it->second;
  DirHints h;
  const DirListing& l = Children(folder);
  std::set<std::string> seen_hint;
  auto hint = [&](std::string p) {
    if (h.hints.size() >= 12) return;
    if (seen_hint.insert(Lower(p)).second) h.hints.push_back(std::move(p));
  };
  for (const auto& f : l.files) {
    if (h.readme.size() >= 5 && h.hints.size() >= 12) break;
    std::string lf = Lower(f);
    std::string p = In(folder, f);
    if ((lf.ends_with(".txt") || lf.ends_with(".md")) && h.readme.size() < 5) {
      bool named =
          lf.find("readme") != std::string::npos || lf.find("read me") != std::string::npos ||
          lf.find("info") != std::string::npos || lf.find("instruction") != std::string::npos ||
          f.find("说明") != std::string::npos || f.find("必读") != std::string::npos;
      // A text file counts by its name, or under any name if the folder holds at most six files,
      // where a lone text is likely to be the map's notes.
      if (named || l.files.size() <= 6) {
        const SourceEntry* e = src->Find(p);
        if (e && e->size <= 262144) h.readme.push_back(p);
      }
    }
    if (lf.ends_with(".jar") || lf == "start.bat" || lf == "run.bat" || lf == "start.sh" ||
        lf == "run.sh" || lf == "server.properties" || lf == "eula.txt" ||
        (lf.ends_with(".zip") && lf != "resources.zip")) {
      // Jars, start scripts and server files hint that the map came with more than a world.
      // resources.zip is left out because ExtrasOf reports it as the resource pack.
      hint(p);
    }
  }
  for (const auto& d : l.subdirs) {
    std::string ld = Lower(d);
    for (const char* n : {"mods", "config", "kubejs", "plugins", "scripts", "libraries",
                          "shaderpacks", "resourcepacks", "defaultconfigs"}) {
      if (ld == n) hint(In(folder, d) + "/");
    }
  }
  return hints[key] = std::move(h);
}

void ScanResult::ExtrasOf(Candidate& c) {
  const std::string& r = c.root;
  const DirListing& dp = Children(In(r, "datapacks"));
  std::vector<std::string> packs;
  std::set<std::string> seen;
  for (const auto* list : {&dp.files, &dp.subdirs}) {
    for (const auto& n : *list) {
      if (packs.size() >= 64) break;
      if (seen.insert(n).second) packs.push_back(CleanText(n, 80));
    }
  }
  if (!src->IsDir(In(r, "datapacks"))) packs.clear();
  std::sort(packs.begin(), packs.end());
  c.datapacks = std::move(packs);
  c.resource_pack = src->Find(In(r, "resources.zip")) != nullptr;
  c.has_icon = src->Find(In(r, "icon.png")) != nullptr;
  // Notes usually lie beside the world, not in it, so the parent and the source root are searched:
  // "a/b/w" looks in "a/b" and "". For a world directly below the root, or the root itself, both
  // are the same folder and it is searched once.
  std::vector<std::string> folders;
  std::string parent = Parent(r);
  folders.push_back(parent);
  if (!parent.empty()) folders.push_back("");
  std::set<std::string> seen_readme, seen_hint;
  for (const auto& f : folders) {
    const DirHints& h = HintsOf(f);
    for (const auto& p : h.readme) {
      if (c.readme.size() < 5 && seen_readme.insert(winname::Fold(p)).second) c.readme.push_back(p);
    }
    for (const auto& p : h.hints) {
      if (c.source_hints.size() < 12 && seen_hint.insert(Lower(p)).second)
        c.source_hints.push_back(p);
    }
  }
}

// Adds issues only and changes nothing else in the candidate. Blocking ones are cases where two
// copies contradict each other or the world is in use; "confirm" and "warn" leave the choice to
// the user.
void ScanResult::CheckCandidate(Candidate& c) const {
  const std::string& r = c.root;
  bool modern = c.layout == "modern" || c.layout == "modern-paper";
  // A modern world keeps its overworld regions under dimensions, so region files in the world's
  // own region folder mean two versions are mixed.
  if (modern && RegionCount(r) > 0) {
    c.issues.push_back(
        Block("layout-conflict",
              "这个世界的目录结构自相矛盾：既有 26.1 以前的主世界区块，又有 26.1 起的 dimensions "
              "文件夹。可能是两个版本的文件混在了一起，请在单人游戏里确认能打开以后重新打包"));
  }
  if (c.layout == "modern-paper") {
    for (const char* n : kSharedData) {
      if (src->Find(In(r, std::string("data/minecraft/") + n)) &&
          src->Find(In(r, std::string("dimensions/minecraft/overworld/data/minecraft/") + n))) {
        c.issues.push_back(Block("shared-data-twice",
                                 "这个世界里同一份共用数据（天气、游戏规则等）出现在两个位置，不知"
                                 "道该用哪一份，没法自动整理",
                                 n));
        // One duplicate is enough to block, so only the first name is reported.
        break;
      }
    }
  }
  if (c.layout == "legacy-bukkit" && (src->IsDir(In(r, "DIM-1")) || src->IsDir(In(r, "DIM1")))) {
    c.issues.push_back(
        Block("bukkit-and-vanilla-dims",
              "这个世界的下界或末地同时出现在两个位置（原版的 DIM-1 / DIM1 和 Bukkit 的 _nether / "
              "_the_end），不知道哪一份是最新的。请先确认要哪一份，把另一份移走再导入",
              JoinList(c.group, c.group.size(), "、")));
  }
  std::string lf = Lower(c.folder_name);
  // FindWorlds has already joined such folders to their main world where it was found, so one that
  // still stands alone lacks it.
  if (lf.ends_with("_nether") || lf.ends_with("_the_end")) {
    c.issues.push_back({"warn", "partial-bukkit",
                        "这看起来只是一张地图的下界或末地部分（旧 Bukkit / Paper "
                        "服务器把它们分开放）。主世界的文件夹不在这里",
                        ""});
  }
  if (c.meta.has_version && !c.meta.series.empty() && c.meta.series != "main") {
    c.issues.push_back({"confirm", "special-series",
                        "这张地图是用特殊分支的游戏版本（" + c.meta.series +
                            "）存的，不是正式版本线，兼容性无法确认",
                        ""});
  }
  if (c.meta.snapshot) {
    c.issues.push_back({"confirm", "snapshot",
                        "这张地图最后是用快照（测试版）" + c.meta.version_name +
                            " 存的，快照的世界格式随时会变，兼容性无法确认",
                        ""});
  }
  // Only a folder can be open in a running game. The group folders are tested as well, since each
  // may have its own session lock.
  if (src->Kind() == "folder") {
    std::vector<std::string> roots = {r};
    roots.insert(roots.end(), c.group.begin(), c.group.end());
    for (const auto& f : roots) {
      auto held = SessionLockHeld(f.empty() ? src->Root() : src->Root() / f);
      if (held && *held) {
        c.issues.push_back(
            Block("source-in-use",
                  "这张地图正在被 Minecraft "
                  "或另一台服务器使用。先退出那个世界（或停掉那台服务器），再来导入"));
        break;
      }
    }
  }
}

namespace {

// Errors that SourceErrOf recognises describe the user's source, so they become a normal result
// with a blocking issue; others are passed on as failures.
Result<std::unique_ptr<ScanResult>> Failed(std::unique_ptr<ScanResult> s, const Error& e) {
  auto se = SourceErrOf(e);
  if (!se) return Fail(e);
  s->scan.kind = se->kind;
  s->scan.issues.push_back({"block", se->code, se->msg, se->detail});
  s->src.reset();
  return s;
}

// Handles a lone NBT or gzip file, which is never a world by itself. The name is judged by
// display, since path may be named differently for an upload.
Result<std::unique_ptr<ScanResult>> SingleNBT(std::unique_ptr<ScanResult> s, const fs::path& path,
                                              std::string_view display, std::string_view ext) {
  std::string base = Lower(Base(std::string(display)));
  if (base == "level.dat" || base == "level.dat_old") {
    s->scan.kind = "damaged-world";
    s->scan.issues.push_back(kPickFolder);
    return s;
  }
  // There is no shared budget here, as just one file is read; the limits cap both the compressed
  // and the unpacked size at 64 MiB.
  nbt::ReadLimits l;
  l.max_input = 64LL << 20;
  l.max_output = 64LL << 20;
  l.max_depth = 64;
  l.max_tags = 2'000'000;
  // O_NONBLOCK keeps the open from hanging if path has become a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Fail(Error(500, fmt::format("打不开 {}：{}", path.string(), SystemWords(errno))));
  nbt::FdReader in(fd);
  auto f = nbt::Read(in, l);
  ::close(fd);
  // With a structure extension the kind is settled even if the file can't be parsed; otherwise its
  // top-level keys must show it.
  if (StructureExt(ext) || (f && IsStructure(f->root, ext))) {
    s->scan.kind = "structure";
    s->scan.issues.push_back(kStructure);
  } else {
    s->scan.kind = "unknown";
    s->scan.issues.push_back(kUnknownNBT);
  }
  return s;
}

}  // namespace

// Entry point of a scan. Content that can't be imported is still a successful result, with the
// reason among its issues; an error means a missing path, a failed system call or a cancelled
// scan. Results for anything but a folder or ZIP carry no src, so callers must check for that.
Result<std::unique_ptr<ScanResult>> ScanPath(const Context& ctx, const fs::path& path,
                                             std::string_view display, bool uploaded) {
  if (auto c = ctx.Err(); !c) return Fail(c.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Kept at once, because later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return Fail(NotFound(fmt::format("找不到这个文件或文件夹：{}", path.string())));
    }
    return Fail(Error(
        500, fmt::format("看不了这个文件或文件夹：{}（{}）", path.string(), SystemWords(err))));
  }
  auto s = std::make_unique<ScanResult>();
  s->ctx = ctx;
  s->scan.source.path = path;
  s->scan.source.name = std::string(display);
  s->scan.source.uploaded = uploaded;
  std::string ext = Ext(display);
  // Results built after the type check pass through here. If the context is done by then, the
  // source is closed and the cancel error returned, so a half-finished scan never looks complete.
  auto finish = [&](Result<std::unique_ptr<ScanResult>> r) -> Result<std::unique_ptr<ScanResult>> {
    if (ctx.Done()) {
      if (r && (*r)->src) (void)(*r)->src->Close();
      return Fail(ctx.Err().error());
    }
    return r;
  };
  if (S_ISDIR(st.st_mode)) {
    s->scan.source.kind = "folder";
    auto src = OpenFolder(ctx, path);
    if (!src) return finish(Failed(std::move(s), src.error()));
    s->src = std::move(*src);
  } else {
    s->scan.source.kind = "file";
    // The kind comes from the content and not the extension, so a ZIP named .mcworld is opened
    // here and recognised as Bedrock in Classify.
    auto kind = Sniff(path);
    if (!kind) return Fail(kind.error());
    if (*kind == "zip") {
      s->scan.source.kind = "zip";
      auto src = OpenZip(ctx, path);
      if (!src) return finish(Failed(std::move(s), src.error()));
      s->src = std::move(*src);
    } else if (*kind == "7z" || *kind == "rar") {
      std::string up = *kind == "7z" ? "7Z" : "RAR";
      s->scan.kind = "archive";
      s->scan.issues.push_back(Block(
          *kind, "这是 " + up +
                     " 压缩包，Quarvane 只能直接读 ZIP。先用解压软件解开，再选解出来的地图文件夹"));
      return finish(std::move(s));
    } else if (*kind == "zip-split") {
      s->scan.kind = "archive";
      s->scan.issues.push_back(kSplit);
      return finish(std::move(s));
    } else if (*kind == "nbt" || *kind == "gzip") {
      return finish(SingleNBT(std::move(s), path, display, ext));
    } else {
      // Reached when the content is of no known kind; the extension is then the only clue left.
      if (ext == ".mcworld") {
        s->scan.kind = "bedrock";
        s->scan.issues.push_back(kBedrock);
      } else {
        s->scan.kind = "unknown";
        s->scan.issues.push_back(kUnknownFile);
      }
      return finish(std::move(s));
    }
  }
  // Totals and fingerprint cover the whole source, while AddCandidate works out the same figures
  // for each world's own files.
  s->scan.files = static_cast<int64_t>(s->src->Files().size());
  for (const auto& e : s->src->Files()) s->scan.bytes += e.size;
  s->scan.fingerprint = Fingerprint(s->src->Files());
  if (s->Stop()) return finish(std::move(s));
  s->Classify(ext);
  return finish(std::move(s));
}

}  // namespace qv::worldimport

/*
 * Judges whether a world found for import fits a given server, and plans where its folders go. The
 * version order and the core's family are worked out first, since the layout plan and the mod
 * check are chosen by them. Findings are returned as issues graded info, warn, confirm or block,
 * and doubtful input mostly becomes such an issue or an "unknown" answer instead of an error. The
 * checks on the server's own folder also leave a digest of the configuration files they read in
 * the target.
 */
#include "worldimport/compat.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "atomicfile/serverfolder.h"
#include "base/json.h"
#include "base/quote.h"
#include "inst/control.h"
#include "mcsrc/registry.h"
#include "zipguard/zipguard.h"

namespace qv::worldimport {
namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the bytes of Chinese text in names and settings pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// PlanMapping moves these five out of the overworld's data folder when a Paper world goes to a
// server that is not Bukkit-like.
const char* const kShared[] = {"game_rules.dat", "scheduled_events.dat", "wandering_trader.dat",
                               "weather.dat", "world_gen_settings.dat"};

// Compiled once.
const RE2& WorldContainer() {
  // The key must be indented, so a top-level or commented-out one does not match. The value stops
  // at a quote, a line end or "#": "  world-container: 'worlds' # x" yields "worlds". An unquoted
  // value can keep trailing blanks, which the caller trims.
  static const RE2 re(R"((?:^|\n)[ \t]+world-container:[ \t]*['"]?([^'"\r\n#]*))");
  return re;
}

Issue Info(std::string code, std::string msg) {
  return {"info", std::move(code), std::move(msg), ""};
}

}  // namespace

// Gives the order (1, 0 or -1) and whether it is known. Equal strings are equal without a lookup,
// even for a version nobody lists. Otherwise both versions must be known, and a failed lookup
// counts as unknown; the order then means nothing and must not be used.
std::pair<int, bool> ManifestOrder(const Context& ctx, const std::string& a, const std::string& b) {
  if (a == b) return {0, true};
  auto ka = mcsrc::KnownVersion(ctx, a);
  if (!ka || !*ka) return {0, false};
  auto kb = mcsrc::KnownVersion(ctx, b);
  if (!kb || !*kb) return {0, false};
  auto n = mcsrc::NewerOrEqual(ctx, a, b);
  if (!n) return {0, false};
  return {*n ? 1 : -1, true};
}

// Hybrid cores get a joined name such as "forge+bukkit", so that substring tests find both halves.
// The match is exact and case-sensitive, and any other core counts as vanilla.
std::string CoreFamily(std::string_view core) {
  if (core == "paper" || core == "purpur" || core == "leaves" || core == "folia") return "bukkit";
  if (core == "fabric") return "fabric";
  if (core == "forge") return "forge";
  if (core == "neoforge") return "neoforge";
  if (core == "mohist") return "forge+bukkit";
  if (core == "banner") return "fabric+bukkit";
  if (core == "velocity" || core == "waterfall") return "proxy";
  return "vanilla";
}

bool BukkitLike(std::string_view family) { return family.find("bukkit") != std::string_view::npos; }

// Asks first against the snapshot and falls back to the release only when the snapshot's order is
// unknown. If neither can be ordered, the second value is false and the first says nothing.
std::pair<bool, bool> IsModern(const Context& ctx, const VersionOrder& order,
                               const std::string& mc) {
  for (const char* v : {"26.1-snapshot-6", "26.1"}) {
    auto [o, known] = order(ctx, mc, v);
    if (known) return {o >= 0, true};
  }
  return {false, false};
}

// Compares by version name first, then by data version, and as a last resort takes a world with
// neither for one older than 1.9. The result is "same", "newer", "older" or "unknown" with the
// issues that go with it; only "newer" blocks.
std::pair<std::string, std::vector<Issue>> Relation(const Context& ctx, const VersionOrder& order,
                                                    const Target& t, const LevelMeta& m) {
  const std::string& v = m.version_name;
  const std::string& mc = t.mc;
  if (m.has_version && !v.empty()) {
    auto [o, known] = order(ctx, v, mc);
    // Zero stands for an absent number, so both must be at least 1 before they can replace the
    // names. With 3700 in the map and 3465 in the jar, o becomes 1 and the map is newer.
    if (!known && t.jar_wv >= 1 && m.data_version >= 1) {
      o = m.data_version > t.jar_wv ? 1 : m.data_version < t.jar_wv ? -1 : 0;
      known = true;
    }
    if (!known) {
      return {"unknown",
              {{"confirm", "version-unknown",
                "认不出这张地图最后保存的版本「" + v + "」，没法确认能不能在 " + mc + " 上安全打开",
                fmt::format("Version.Name={} DataVersion={}", QuoteText(v), m.data_version)}}};
    }
    if (o == 0) {
      std::vector<Issue> issues;
      // This can only fire when the names gave the order: after the fallback above, o is 0 only if
      // the two numbers are equal.
      if (t.jar_wv > 0 && m.data_version > 0 && t.jar_wv != m.data_version) {
        issues.push_back(
            {"confirm", "dataversion-mismatch",
             "地图写的版本和服务器一样，但数据版本号对不上，可能是改过的地图或特殊版本",
             fmt::format("地图 {}，服务器 {}", m.data_version, t.jar_wv)});
      }
      return {"same", issues};
    }
    if (o > 0) {
      return {"newer",
              {{"block", "newer",
                "这张地图来自更新的版本（" + v + "），当前服务器（" + mc +
                    "）不能安全读取。请新建一台 " + v +
                    " 的服务器来用这张地图；不要把地图改成旧版本号去硬开",
                ""}}};
    }
    return {"older",
            {{"confirm", "older",
              "这张地图最后保存于 " + v + "，比服务器的 " + mc +
                  " 旧。第一次启动时游戏会把导入的这份副本升级成新格式，升级以后不能再给旧版本用；"
                  "原来的文件不受影响。老地图的机关、命令、数据包在新版本里不一定还好用。想原汁原味"
                  "地玩，请新建一台 " +
                  v + " 的服务器",
              ""}}};
  }
  // Reached only without a version name. A map that has a data version but no name skips this and
  // ends as unknown.
  if (m.data_version == 0) {
    auto [o, known] = order(ctx, mc, "1.9");
    // The upgrade is only announced when the server is known to be 1.9 or later; otherwise the age
    // of the map says nothing about how the two compare.
    if (known && o >= 0) {
      return {
          "older",
          {{"confirm", "very-old",
            "这张地图来自 1.9 以前的很老的版本，地图里没有记版本号。第一次启动时游戏会把它升级成 " +
                mc + " 的格式，老地图的机关、命令可能不再好用",
            ""}}};
    }
  }
  return {"unknown",
          {{"confirm", "version-unknown",
            "地图里没有记最后保存的版本，没法确认能不能在 " + mc + " 上安全打开", ""}}};
}

// Turns the source layout and the target's kind into a list of moves from source paths to paths
// under the level name. m.layout is the layout the files have after those moves, which can differ
// from the one they came in. Blocks are returned beside the mapping, so a filled mapping alone
// does not mean the import may go ahead.
std::pair<Mapping, std::vector<Issue>> PlanMapping(const Candidate& c, std::string_view family,
                                                   bool modern, const std::string& level) {
  Mapping m;
  std::vector<Issue> blocks;
  const std::string& r = c.root;
  bool bukkit = BukkitLike(family);
  if (c.layout == "legacy") {
    m.moves.push_back({r, level});
    m.layout = "legacy";
    // Only a map that brings a Nether or an End gives a Bukkit-like core something to relocate, so
    // the note is left out for the others.
    bool dims = std::any_of(c.dimensions.begin(), c.dimensions.end(), [](const Dimension& d) {
      return d.id == "minecraft:the_nether" || d.id == "minecraft:the_end";
    });
    if (bukkit && dims) {
      m.notes.push_back(Info("bukkit-migrates",
                             "这是原版布局的地图。目标是 Paper "
                             "一类核心，第一次启动时由核心自己把下界、末地搬到它的目录里（Paper "
                             "官方文档：从原版换到 Paper 直接启动即可）"));
    }
  } else if (c.layout == "modern") {
    m.moves.push_back({r, level});
    m.layout = "modern";
  } else if (c.layout == "modern-paper") {
    m.moves.push_back({r, level});
    m.layout = "modern-paper";
    if (!bukkit) {
      for (const char* n : kShared) {
        // With root "w" and level "world", weather.dat goes from
        // "w/dimensions/minecraft/overworld/data/minecraft/" to "world/data/minecraft/". These
        // moves follow the one for the whole root, which covers the same files, so the order of
        // the list matters. An empty root must not leave a leading slash.
        std::string from = std::string("dimensions/minecraft/overworld/data/minecraft/") + n;
        m.moves.push_back({r.empty() ? from : r + "/" + from, level + "/data/minecraft/" + n});
      }
      m.layout = "modern";
      m.notes.push_back(Info("paper-to-vanilla",
                             "这张地图来自 Paper 26.1 以后的服务器。导入时按 Paper "
                             "官方迁移文档把天气、游戏规则等五份共用数据挪回原版的位置"));
    }
  } else if (c.layout == "legacy-bukkit" && (!bukkit || modern)) {
    // The separate dimension folders are folded into the main world, either because the target is
    // not Bukkit-like or because it is too new to read the old split layout.
    m.moves.push_back({r, level});
    for (const auto& g : c.group) {
      std::string l = Lower(g);
      if (l.ends_with("_nether")) {
        m.moves.push_back({g + "/DIM-1", level + "/DIM-1"});
      } else if (l.ends_with("_the_end")) {
        m.moves.push_back({g + "/DIM1", level + "/DIM1"});
      }
      // The whole folder is listed as excluded although its DIM folder is moved: "w_nether"
      // supplies "w_nether/DIM-1" and nothing else. A group folder with neither suffix supplies
      // nothing.
      m.exclusions.push_back(g);
    }
    m.layout = "legacy";
    m.notes.push_back(
        Info("bukkit-to-vanilla",
             "这张地图来自旧 Paper / Spigot 服务器，下界和末地分开放着。导入时按 Paper "
             "官方迁移文档把它们并进主世界文件夹（_nether、_the_end 里的服务器专用文件不带过去）"));
    if (modern && bukkit) {
      m.notes.push_back(Info("bukkit-via-vanilla",
                             "Paper 26.1 起不能直接读旧 Bukkit "
                             "布局（官方文档要求先转成原版布局），所以先按原版布局放好，第一次启动"
                             "时由 Paper 自己升级"));
    }
  } else if (c.layout == "legacy-bukkit") {
    m.moves.push_back({r, level});
    // An older Bukkit-like server keeps the split. The folders are renamed after the level, so
    // "old_nether" becomes "world_nether" for level "world"; any group folder without the _nether
    // suffix is taken for the End.
    for (const auto& g : c.group) {
      m.moves.push_back(
          {g, Lower(g).ends_with("_nether") ? level + "_nether" : level + "_the_end"});
    }
    m.layout = "legacy-bukkit";
  } else {
    blocks.push_back({"block", "layout-unknown", "认不出这张地图的目录布局", ""});
  }
  // Checked apart from the branches above, since both new layouts share this limit whatever the
  // core is.
  if ((c.layout == "modern" || c.layout == "modern-paper") && !modern) {
    blocks.push_back({"block", "modern-to-old",
                      "这张地图是 26.1 以后的新世界格式，当前服务器的版本读不了它。请新建一台 26.1 "
                      "或更新版本的服务器",
                      ""});
  }
  return {m, blocks};
}

// Collects the loaders a world has been opened with from its brands and mod markers, without
// duplicates and in order of first sight, and keeps the raw findings as evidence for the user.
Loaders SourceLoaders(const Candidate& c) {
  Loaders out;
  auto add = [&](std::string l) {
    if (std::find(out.loaders.begin(), out.loaders.end(), l) == out.loaders.end())
      out.loaders.push_back(std::move(l));
  };
  for (const auto& b : c.meta.server_brands) {
    std::string l = Lower(b);
    // "neoforge" contains "forge", so it has to be tested first.
    if (l.find("neoforge") != std::string::npos) {
      add("neoforge");
    } else if (l.find("forge") != std::string::npos || l.find("fml") != std::string::npos) {
      add("forge");
    } else if (l.find("fabric") != std::string::npos) {
      add("fabric");
    } else if (l.find("quilt") != std::string::npos) {
      add("quilt");
    } else if (l != "vanilla") {
      // Any other brand is taken for a plugin server: "Paper" becomes "bukkit:paper". The prefix
      // is what later keeps it from counting as a mod loader.
      add("bukkit:" + l);
    }
  }
  for (const auto& mk : c.meta.mod_markers) {
    // "Data.fml" and "fml" both lead to forge. Markers must match exactly, unlike brands, where a
    // substring is enough.
    std::string l =
        Lower(std::string_view(mk).starts_with("Data.") ? std::string_view(mk).substr(5) : mk);
    if (l == "fml" || l == "forge")
      add("forge");
    else if (l == "quilt")
      add("quilt");
    else if (l == "fabric")
      add("fabric");
    else if (l == "neoforge")
      add("neoforge");
  }
  out.modded = std::any_of(out.loaders.begin(), out.loaders.end(),
                           [](const std::string& l) { return !l.starts_with("bukkit:"); });
  if (c.meta.was_modded) out.evidence.push_back("WasModded=1");
  std::string brands;
  for (size_t i = 0; i < c.meta.server_brands.size(); ++i)
    brands += (i ? "," : "") + c.meta.server_brands[i];
  out.evidence.push_back("ServerBrands=" + brands);
  for (const auto& d : c.dimensions) {
    if (!d.id.starts_with("minecraft:")) out.evidence.push_back("维度 " + d.id);
  }
  return out;
}

// Returns at most one issue, the first that applies: known loaders, then the bare modded flag,
// then custom dimensions. All of them carry the same evidence text.
std::vector<Issue> ModChecks(const Candidate& c, std::string_view family) {
  Loaders l = SourceLoaders(c);
  std::vector<std::string> custom;
  for (const auto& d : c.dimensions) {
    if (!d.id.starts_with("minecraft:")) custom.push_back(d.id);
  }
  std::string evidence;
  for (size_t i = 0; i < l.evidence.size(); ++i) evidence += (i ? "；" : "") + l.evidence[i];
  if (l.modded) {
    std::string mods;
    bool fits = false;
    for (const auto& x : l.loaders) {
      if (x.starts_with("bukkit:")) continue;
      mods += (mods.empty() ? "" : " / ") + x;
      // "forge+bukkit" takes Forge mods as well, hence the substring test; "neoforge" would pass
      // that test too and is ruled out by name.
      if (x == "forge" && family.find("forge") != std::string_view::npos && family != "neoforge")
        fits = true;
      if ((x == "fabric" || x == "quilt") && family.find("fabric") != std::string_view::npos)
        fits = true;
      if (x == "neoforge" && family == "neoforge") fits = true;
    }
    // One matching loader is enough, even if the map has seen others; all of them are still named
    // in the message.
    if (fits) {
      return {{"warn", "mods-needed",
               "这张地图用过 " + mods +
                   " 的模组。世界里没有完整的模组清单，Quarvane "
                   "不能自动补齐：请在这台服务器上装好和原来一样的模组（版本也要对得上），否则模组"
                   "的方块、物品、维度会丢失",
               evidence}};
    }
    return {{"confirm", "mods-mismatch",
             "这张地图用过 " + mods +
                 " 的模组，而目标服务器的核心不能加载这些模组。直接打开时，模组添加的方块、物品、维"
                 "度会丢失或报错，而且会被写回世界。建议新建一台对应核心的服务器并装好同样的模组",
             evidence}};
  }
  bool bukkit_brand = std::any_of(l.loaders.begin(), l.loaders.end(),
                                  [](const std::string& x) { return x.starts_with("bukkit:"); });
  // A plugin server's brand already accounts for the modded flag, so the warning is kept for maps
  // where nothing explains it.
  if (c.meta.was_modded && !bukkit_brand) {
    return {{"warn", "was-modded",
             "地图记着它被改版的游戏或服务端打开过，但没有留下是哪一种。如果原来用过模组，请在服务"
             "器上装好同样的模组；没用过可以不管",
             evidence}};
  }
  if (!custom.empty()) {
    std::string dims;
    // Names at most four dimensions in the message; the evidence holds them all.
    for (size_t i = 0; i < custom.size() && i < 4; ++i) dims += (i ? "、" : "") + custom[i];
    return {{"warn", "custom-dims",
             "地图里有自定义维度（" + dims +
                 "）。来自数据包的会跟着地图走；来自模组的需要装上同样的模组",
             evidence}};
  }
  return {};
}

namespace {

// The server's jar read at offsets through a descriptor its folder's door opened.
class DoorFile : public zipguard::ReaderAt {
 public:
  explicit DoorFile(atomicfile::Fd fd) : fd_(std::move(fd)) {}
  // Fills the buffer as far as the file allows: pread may return less than asked, so it is
  // repeated from where it stopped. A count below n therefore means the end of the file. pread
  // leaves the descriptor's position alone, so reads at different offsets do not disturb each
  // other.
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_.Get(), static_cast<char*>(buf) + got, n - got,
                          off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error(500, "读取服务器核心失败"));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  atomicfile::Fd fd_;
};

}  // namespace

// Reads world_version from the version.json at the root of the server's jar. Every failure gives
// 0, the value Relation treats as "no number", so an unreadable jar never stops the check.
int32_t JarWorldVersion(const fs::path& dir, std::string_view launch) {
  if (!launch.starts_with("jar:")) return 0;
  std::string name(launch.substr(4));
  // The jar must be a plain name in the server folder: "jar:server.jar" passes,
  // "jar:libs/server.jar" does not.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return 0;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return 0;
  // The archive reader needs the file's size up front, to find the directory at the end of the
  // zip.
  auto at = sf->Stat(name, true);
  if (!at || !at->has_value()) return 0;
  auto fd = sf->OpenRead(name);
  if (!fd) return 0;
  auto zc = zipguard::NewReaderContext(Context(), std::make_shared<DoorFile>(std::move(*fd)),
                                       (*at)->size, zipguard::kMaxEntries, zipguard::kMaxDirBytes);
  if (!zc) return 0;
  int32_t out = 0;
  for (const auto& e : (*zc)->Entries()) {
    // The declared size is checked before anything is unpacked, and the read below has the same 64
    // KiB limit.
    if (e.name != "version.json" || e.size > 65536) continue;
    auto r = (*zc)->OpenEntry(e);
    if (!r) break;
    auto data = (*r)->ReadAll(65536);
    if (!data) break;
    auto j = ParseJsonOrDiscarded(*data, kJsonMemberMax);
    if (j.is_discarded() || !j.is_object()) continue;
    auto wv = j.find("world_version");
    if (wv != j.end() && !wv->is_number_integer()) continue;
    int64_t v = wv == j.end() ? 0 : wv->get<int64_t>();
    // Checked while the value is still 64 bits wide; narrowing first would turn an oversized
    // number into a plausible one.
    if (v < INT32_MIN || v > INT32_MAX) continue;
    out = static_cast<int32_t>(v);
    return out;
  }
  return 0;
}

// Looks for settings, start arguments and links that put the world somewhere other than the level
// name says, and gives a block for each. On the way it hashes the configuration files it reads;
// every return goes through finish, which replaces t.root_config with the digest in hex. With an
// empty t.dir nothing is read and the digest is that of no input.
std::vector<Issue> WorldRootChecks(Target& t) {
  std::vector<Issue> out;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto feed = [&](std::string_view s) { EVP_DigestUpdate(md.get(), s.data(), s.size()); };
  auto finish = [&] {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), d, &len);
    t.root_config.clear();
    for (unsigned i = 0; i < len; ++i) t.root_config += fmt::format("{:02x}", d[i]);
    return out;
  };
  if (t.dir.empty()) return finish();
  auto sf = atomicfile::ServerFolder::Open(t.dir);
  auto read = [&](const std::string& name, bool optional) -> std::optional<std::string> {
    feed(name);
    // The length is given because a bare "\0" would make an empty view. The NUL after each piece
    // keeps a name and the content that follows it from running together.
    feed(std::string_view("\0", 1));
    auto got = sf ? sf->Read(name, 16 << 20) : Result<std::string>(Fail(sf.error()));
    if (!got) {
      if (got.error().Is(code::kNotFound) && optional) {
        // An absent file and an empty one thus give different digests, so creating an empty
        // bukkit.yml later shows up as a change.
        feed("missing");
        feed(std::string_view("\0", 1));
        return std::nullopt;
      }
      out.push_back({"block", "world-config-unreadable",
                     "读不了服务器的「" + name + "」，没法确认世界的实际位置，没有替换任何文件",
                     got.error().message});
      return std::nullopt;
    }
    std::string data = std::move(*got);
    feed(data);
    feed(std::string_view("\0", 1));
    return data;
  };
  auto [level_text, level_ok] = inst::CheckLevelName(t.dir);
  if (!level_ok) {
    out.push_back({"block", "level-name-unsafe",
                   "这台服务器的 level-name 指到了服务器文件夹外面，或者写法有歧义，Quarvane "
                   "不能确定世界在哪。请先在「设置 → 全部配置」里把 level-name 改成一个普通的名字",
                   level_text});
  } else {
    // Only the first element matters here: for "a/b" it is "a". A level anywhere below the control
    // folder is caught through it.
    std::string first = t.level_name.substr(0, t.level_name.find('/'));
    if (SameOrInside(t.dir / first, t.dir / ".quarvane")) {
      out.push_back({"block", "level-name-unsafe",
                     "这台服务器的 level-name 指到了 Quarvane 自己的控制文件夹，请先在「设置 → "
                     "全部配置」里把 level-name 改成一个普通的名字",
                     t.level_name});
    }
  }
  if (BukkitLike(CoreFamily(t.core))) {
    if (auto y = read("bukkit.yml", true)) {
      std::string found;
      if (RE2::PartialMatch(*y, WorldContainer(), &found)) {
        std::string v = Trim(found);
        // Empty, "." and "./" all mean the server folder itself, so the world is still where the
        // level name puts it.
        if (!v.empty() && v != "." && v != "./") {
          out.push_back({"block", "world-container",
                         "这台服务器在 bukkit.yml "
                         "里把世界放到了别的文件夹（world-container），首版导入不支持这种摆法",
                         "settings.world-container: " + v});
        }
      }
    }
  }
  if (t.launch.starts_with("args:") && t.launch.size() > 5) {
    std::string path = t.launch.substr(5);
    // Unlike bukkit.yml this file is not optional: the server is started with it, so its absence
    // is reported as a block.
    if (auto a = read(path, false)) {
      std::istringstream fields(*a);
      std::string f;
      while (fields >> f) {
        // Only the part before "=" is compared, so "--world=x" and "--world x" are both caught.
        // Lowering the case makes the match broader than the exact option names.
        std::string k = Lower(f.substr(0, f.find('=')));
        if (k == "-w" || k == "--world" || k == "--universe" || k == "--world-dir" ||
            k == "--world-container") {
          out.push_back({"block", "world-root-arg",
                         "这台服务器的启动参数改了世界的位置，首版导入不支持这种摆法",
                         path + "：" + f});
        }
      }
    }
  }
  std::string level = t.level_name;
  std::replace(level.begin(), level.end(), '\\', '/');
  fs::path p = t.dir;
  // Checks each step of the level path, since a link higher up would move everything below it. For
  // "a/b" that is "a", "a_nether" and "a_the_end", then the same three for "a/b". At the last
  // element e is the length, so s passes it and the loop ends.
  for (size_t s = 0; s <= level.size();) {
    size_t e = level.find('/', s);
    if (e == std::string::npos) e = level.size();
    p /= level.substr(s, e - s);
    s = e + 1;
    for (const std::string suffix : {"", "_nether", "_the_end"}) {
      // The suffix is joined as text, because the path operator would put a separator before it
      // and make a child folder.
      fs::path q = p.string() + suffix;
      const std::string rel = q.lexically_relative(t.dir).generic_string();
      auto st = sf ? sf->Stat(rel, false)
                   : Result<std::optional<atomicfile::EntryInfo>>(Fail(sf.error()));
      if (!st) {
        // An entry that leads outside the server folder is reported as a link with the door's own
        // message and hint; other errors only say that the path could not be checked.
        out.push_back({"block", st.error().Is(atomicfile::kCodeOutside) ? "world-is-link"
                                                                         : "world-unreadable",
                       st.error().Is(atomicfile::kCodeOutside)
                           ? st.error().message + "。" + st.error().hint
                           : "看不了世界路径，没法确认它是否为链接，没有替换任何文件",
                       st.error().message});
        continue;
      }
      // Nothing there yet is fine: a new server has no world folder, and many have no separate
      // Nether or End.
      if (!st->has_value()) continue;
      auto kind = (*st)->kind;
      if (kind != atomicfile::EntryKind::kDir && kind != atomicfile::EntryKind::kFile) {
        out.push_back({"block", "world-is-link",
                       "这台服务器的世界文件夹是一个链接（符号链接或目录联接），首版导入不支持",
                       q.string()});
      }
    }
  }
  return finish();
}

// Proposes changes that bring server.properties in line with the map. A key that the properties
// lack gets no proposal, and neither does a map value that is missing or out of range.
std::vector<SettingChange> SettingSuggestions(const std::map<std::string, std::string>& props,
                                              const LevelMeta& m) {
  std::vector<SettingChange> out;
  // Lets the old numeric form match the name: "2" becomes "normal" for the difficulty. Each names
  // table must have four entries; text that is no such number comes back trimmed and in lower
  // case.
  auto norm = [](const std::string& v, const char* const* names) {
    std::string n = Lower(Trim(v));
    for (int i = 0; i < 4; ++i) {
      if (n == std::to_string(i)) return std::string(names[i]);
    }
    return n;
  };
  static const char* const kDiff[] = {"peaceful", "easy", "normal", "hard"};
  static const char* const kMode[] = {"survival", "creative", "adventure", "spectator"};
  // The range test comes before the value is used as an index into the four names.
  if (auto it = props.find("difficulty");
      it != props.end() && m.has_difficulty && m.difficulty >= 0 && m.difficulty <= 3) {
    std::string name = kDiff[m.difficulty];
    if (norm(it->second, kDiff) != name) {
      out.push_back({"difficulty", it->second, name,
                     "地图的难度是 " + name + "。服务器每次启动都以 server.properties 的难度为准"});
    }
  }
  if (auto it = props.find("gamemode");
      it != props.end() && m.has_game_type && m.game_type >= 0 && m.game_type <= 3) {
    std::string name = kMode[m.game_type];
    if (norm(it->second, kMode) != name) {
      out.push_back(
          {"gamemode", it->second, name,
           "地图的默认模式是 " + name +
               "（冒险地图常用 adventure）。服务器给新进服的玩家用 server.properties 里的模式"});
    }
  }
  // Works one way only: a map that is not hardcore never asks for the setting to be turned off.
  if (auto it = props.find("hardcore"); it != props.end() && m.hardcore) {
    if (Lower(Trim(it->second)) != "true")
      out.push_back({"hardcore", it->second, "true", "这是一张极限模式的地图"});
  }
  return out;
}

}  // namespace qv::worldimport

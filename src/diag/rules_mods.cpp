// Missing dependencies, client-only mods, the wrong loader, duplicate and incompatible mods:
// what the mod loaders print when a mod cannot be loaded.
#include <fmt/format.h>

#include <set>

#include "diag/rules.h"

namespace qv::diag::internal {

namespace {

// An empty line does not count as indented, so callers that care about blank lines test for them
// separately.
bool Indented(std::string_view t) { return !t.empty() && (t[0] == '\t' || t[0] == ' '); }

}  // namespace

// Walks the log once and gathers four facts per problem: the missing mod, the mod that wants it,
// the wanted version and the present one. Three log formats feed the same list, and section
// remembers which loader heading the current entry stands under. Headings alone give no finding;
// at least one complete entry is needed.
std::optional<Finding> RuleMissingDeps(const RuleCtx& c) {
  const auto& p = P();
  enum { kNone, kDeps, kIncomp } section = kNone;
  struct Miss {
    std::string dep, by, want, have;
  };
  std::vector<Miss> cases;
  std::set<std::string> keys;
  std::vector<int> ev;
  auto add = [&](Miss m, int i) {
    ev.push_back(i);
    // Loaders may print the same problem more than once. Each line is kept as evidence, but only
    // the first entry for a pair of mods becomes a case.
    if (keys.insert(m.by + "→" + m.dep).second) cases.push_back(std::move(m));
  };
  for (int i = 0; i < static_cast<int>(c.ls.size()); ++i) {
    const Line& l = c.ls[i];
    if (l.skip) continue;
    if (c.Has(i, kDepHeader)) {
      ev.push_back(i);
      section = kDeps;
    } else if (c.Has(i, kIncompHeader)) {
      section = kIncomp;
    } else if (c.Has(i, kDepEntry)) {
      // Entries look the same under both headings. Those under the incompatibility heading are
      // left to RuleIncompatible, or the advice would be to install a mod that must go. An entry
      // under no heading still counts as a dependency.
      if (section == kIncomp) continue;
      auto g = c.Groups(i, kDepEntry);
      add({g[0], g[1], g[2], g[3]}, i);
    } else if (c.Has(i, kFabricMissing)) {
      auto g = c.Groups(i, kFabricMissing);
      // The name in group 3 is preferred and group 4 is the fallback. This format reports only
      // absent mods, so the present version is set to the same marker that is tested below.
      add({g[3].empty() ? g[4] : g[3], g[1], g[2].empty() ? "任意版本" : g[2], "[MISSING]"}, i);
    } else if (c.Has(i, kRequires) && l.text.find("is incompatible") == std::string::npos) {
      auto g = c.Groups(i, kRequires);
      std::string have;
      std::vector<std::string> cur;
      // The next line counts only if it speaks of the same mod; otherwise another mod's version
      // would be reported here.
      if (i + 1 < static_cast<int>(c.ls.size()) && Search(p.currently, c.ls[i + 1].text, &cur) &&
          cur[0] == g[1]) {
        // The pattern takes everything up to a space, so "1.2.3," arrives with its comma, which is
        // stripped before use.
        have = cur[1];
        while (!have.empty() && have.back() == ',') have.pop_back();
        if (have == "not installed") have = "[MISSING]";
      }
      // A requirement without a matching line on the present state is dropped, since it doesn't
      // show that anything is wrong.
      if (!have.empty()) add({g[1], g[0], Trim(g[2]), have}, i);
    } else if (!l.text.empty() && !Indented(l.text)) {
      // The first unindented line with text ends the section. Blank and indented lines leave it
      // open, so an entry after a gap is still read under its heading.
      section = kNone;
    }
  }
  if (cases.empty()) return std::nullopt;
  Finding f;
  f.rule = "missing-deps";
  f.title = "缺少前置模组";
  f.evidence = c.Evidence(ev);
  std::vector<std::string> deps;
  for (const auto& m : cases) {
    f.mods.push_back(m.dep);
    f.mods.push_back(m.by);
    f.files.push_back(c.ModFile(m.by));
    deps.push_back(m.dep);
    // There are three wordings: not installed, a wrong version with a known range, and a wrong
    // version where the mod gave no range.
    if (m.have == "[MISSING]" || m.have.empty()) {
      f.details.push_back(fmt::format("{} 需要 {}（版本 {}），但没有装", m.by, m.dep,
                                      m.want.empty() ? "任意版本" : m.want));
    } else if (!m.want.empty()) {
      f.details.push_back(
          fmt::format("{} 需要 {}（版本 {}），装的是 {}，版本不对", m.by, m.dep, m.want, m.have));
    } else {
      f.details.push_back(fmt::format(
          "{} 需要 {}，装的是 {}，加载器认为版本不对（这个模组没写清要哪一版，一般是要更新的 {}）",
          m.by, m.dep, m.have, m.dep));
    }
  }
  f.mods = Uniq(f.mods);
  f.files = Uniq(f.files);
  f.summary = "少装了前置模组，或者前置的版本不对：" + Join(Uniq(deps), "、");
  f.fixes = {
      "按模组 ID 去 Modrinth 搜这个前置（选和服务器一样的加载器和 MC 版本），装进 mods 文件夹",
      "版本不对的，换成满足版本范围的那一版", "好友的客户端也要装同样的前置"};
  return f;
}

// Finds which mod touched a client class by three routes: the stack below each hit, a mod id near
// it, and the owner of the class itself. Their results are merged, and the finding is returned
// even if none of them names a jar.
std::optional<Finding> RuleClientOnly(const RuleCtx& c) {
  const auto& p = P();
  std::vector<int> hits;
  std::vector<std::vector<std::string>> groups;
  for (int i : c.Find(kClientClass)) {
    auto g = c.Groups(i, kClientClass);
    // Skipped hits must not reach groups either, because the first entry there supplies the class
    // shown in the summary.
    if (HarmlessMixinTarget(c, i, g[0])) continue;
    hits.push_back(i);
    groups.push_back(std::move(g));
  }
  if (hits.empty()) return std::nullopt;
  std::string cls = groups[0][0];
  std::vector<std::string> files, ids;
  const int n = static_cast<int>(c.ls.size());
  for (int h : hits) {
    std::vector<std::string> fr;
    // Goes down the stack to the first frame that is neither the game, the loader nor a common
    // library. That frame alone decides: the loop ends there whether or not a jar was found.
    for (int k = h + 1; k < n && k <= h + 79; ++k) {
      if (!Search(p.stack_frame, c.ls[k].text, &fr)) continue;
      if (Search(p.platform_class, fr[0])) continue;
      std::string jar = BaseName(fr[1]);
      // A jar printed in the frame is used unless it belongs to the loader. Otherwise the class is
      // looked up, which needs find_class to be set.
      if (!fr[1].empty() && !Search(p.loader_jar, jar)) {
        files.push_back(jar);
      } else if (c.in.find_class) {
        files.push_back(c.FindClass(fr[0]));
      }
      break;
    }
    std::vector<std::string> mg;
    // The mod id is usually printed before the error, so this searches upwards from the hit
    // itself, through at most 19 earlier lines. The nearest one wins.
    for (int k = h; k >= 0 && k >= h - 19; --k) {
      if (!Search(p.mod_id, c.ls[k].text, &mg)) continue;
      ids.push_back(mg[0] + mg[1] + mg[2]);
      break;
    }
  }
  // A class outside the game's packages may belong to a mod, so its own jar is looked up too.
  if (!cls.starts_with("net/minecraft/") && !cls.starts_with("com/mojang/") && c.in.find_class) {
    files.push_back(c.FindClass(cls));
  }
  for (const auto& id : ids) files.push_back(c.ModFile(id));
  Finding f;
  f.rule = "client-only";
  f.title = "客户端模组放进了服务端";
  f.files = Uniq(files);
  f.mods = Uniq(ids);
  // Jar names are preferred because the user has to find a file; ids come next, then a general
  // phrase.
  std::string names = !f.files.empty()  ? Join(f.files, "、")
                      : !f.mods.empty() ? Join(f.mods, "、")
                                        : "某个模组";
  std::string dotted = cls;
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  f.summary = fmt::format(
      "{} 只能装在客户端（小地图、界面美化、光影一类），服务端加载它时用到了客户端才有的类 {}",
      names, dotted);
  f.evidence = c.Evidence(hits);
  f.fixes = {"把这个模组从服务端禁用（mods 文件夹里改名成 .jar.disabled），客户端照常装着就行"};
  if (f.files.empty()) {
    f.fixes.push_back(
        "认不出是哪个 jar：看报错下面的堆栈，第一个不是 net.minecraft、net.neoforged、"
        "net.minecraftforge 开头的类属于哪个模组");
  }
  return f;
}

// Joins two sources: mod loaders that reject a file, and plugin servers that were given something
// which is not a plugin.
std::optional<Finding> RuleWrongLoader(const RuleCtx& c) {
  const auto& p = P();
  std::vector<std::string> files, details;
  std::vector<int> ev;
  for (int i : c.Find(kWrongFile)) {
    auto g = c.Groups(i, kWrongFile);
    // A view into g, which lives until the end of this pass. Quotes come off both ends before the
    // path is cut to its file name.
    std::string_view name = g[0];
    while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
    std::string base = BaseName(name);
    files.push_back(base);
    if (g[1].find("Fabric") != std::string::npos) {
      details.push_back(base + " 是 Fabric 模组，" + c.LoaderName() + " 加载不了");
    } else if (g[1].find("Bukkit") != std::string::npos) {
      details.push_back(base + " 是插件（Bukkit / Spigot / Paper 用的），不是模组");
    } else {
      details.push_back(base + " 是给 Forge（或旧版 NeoForge）的，NeoForge 加载不了");
    }
    ev.push_back(i);
  }
  const int n = static_cast<int>(c.ls.size());
  for (int i : c.Find(kCouldNotLoad)) {
    bool plugin_desc = false;
    // Plugins fail to load for many reasons. Only a complaint about plugin.yml on this line or the
    // next three shows that the file is no plugin.
    for (int k = i; k < n && k <= i + 3 && !plugin_desc; ++k)
      plugin_desc = Search(p.plugin_desc, c.ls[k].text);
    if (!plugin_desc) continue;
    std::string base = BaseName(c.Groups(i, kCouldNotLoad)[0]);
    files.push_back(base);
    details.push_back(base + " 不是插件（多半是模组），插件服加载不了");
    ev.push_back(i);
  }
  if (files.empty()) return std::nullopt;
  Finding f;
  f.rule = "wrong-loader";
  f.title = "装错加载器";
  f.files = Uniq(files);
  f.details = Uniq(details);
  f.evidence = c.Evidence(ev);
  f.summary =
      fmt::format("有 {} 个文件是给别的加载器用的：{}", f.files.size(), Join(f.files, "、"));
  std::string loader = c.LoaderName();
  f.fixes = {"把它禁用（改名成 .jar.disabled）",
             loader == "插件服"
                 ? "模组要在模组服（NeoForge / Forge / Fabric）上用；插件服只能装插件"
                 : "到 Modrinth 找这个模组的 " + loader + " 版本（同一个 MC 版本）"};
  return f;
}

// A heading only adds evidence; the finding needs at least one line that names a mod and its
// files.
std::optional<Finding> RuleDuplicate(const RuleCtx& c) {
  std::vector<std::string> ids, files, details;
  std::vector<int> ev;
  for (int i = 0; i < static_cast<int>(c.ls.size()); ++i) {
    if (c.ls[i].skip) continue;
    if (c.Has(i, kDupHeader)) {
      ev.push_back(i);
      continue;
    }
    std::vector<std::string> g;
    if (c.Has(i, kDupEntry)) {
      g = c.Groups(i, kDupEntry);
    } else if (c.Has(i, kMultipleFiles)) {
      g = c.Groups(i, kMultipleFiles);
    } else {
      continue;
    }
    ev.push_back(i);
    ids.push_back(g[0]);
    std::vector<std::string> pieces;
    std::string_view rest = g[1];
    // Splits the list at commas: "mods/a-1.jar, mods/a-2.jar" gives "a-1.jar" and "a-2.jar". At
    // the last piece find returns npos, substr takes the rest, and the loop ends.
    for (;;) {
      auto k = rest.find(',');
      pieces.push_back(BaseName(Trim(rest.substr(0, k))));
      if (k == std::string_view::npos) break;
      rest.remove_prefix(k + 1);
    }
    files.insert(files.end(), pieces.begin(), pieces.end());
    details.push_back(fmt::format("{} 装了不止一份：{}", g[0], Join(pieces, "、")));
  }
  if (ids.empty()) return std::nullopt;
  Finding f;
  f.rule = "duplicate-mods";
  f.title = "重复模组";
  f.mods = Uniq(ids);
  f.files = Uniq(files);
  f.details = Uniq(details);
  f.evidence = c.Evidence(ev);
  f.summary = "同一个模组装了两份（多半是更新时旧版没删）：" + Join(f.mods, "、");
  f.fixes = {"每个模组只留版本新的那一份，旧的禁用（改名成 .jar.disabled）或删掉"};
  return f;
}

// Reads two formats: lines that name both mods, which count anywhere, and dependency entries,
// which count only while block is set by the incompatibility heading. RuleMissingDeps skips those
// same entries.
std::optional<Finding> RuleIncompatible(const RuleCtx& c) {
  bool block = false;
  std::vector<std::string> ids, details;
  std::vector<int> ev;
  for (int i = 0; i < static_cast<int>(c.ls.size()); ++i) {
    const Line& l = c.ls[i];
    if (l.skip) continue;
    if (c.Has(i, kIncompHeader)) {
      ev.push_back(i);
      block = true;
    } else if (c.Has(i, kDepHeader)) {
      block = false;
    } else if (c.Has(i, kIncompatibleWith)) {
      auto g = c.Groups(i, kIncompatibleWith);
      ev.push_back(i);
      ids.push_back(g[0]);
      ids.push_back(g[1]);
      details.push_back(fmt::format("{} 声明和 {} 不兼容", g[0], g[1]));
    } else if (block && c.Has(i, kDepEntry)) {
      auto g = c.Groups(i, kDepEntry);
      ev.push_back(i);
      // In this format group 1 is the mod that makes the declaration and group 0 the one it
      // rejects, so the order is turned round.
      ids.push_back(g[1]);
      ids.push_back(g[0]);
      details.push_back(fmt::format("{} 声明和 {}（{}）不兼容", g[1], g[0], g[3]));
    } else if (l.text.empty() || l.text[0] != '\t') {
      // A line starting with a space keeps an open block open. A blank or unindented line closes
      // it, and a line with a tab never gets here.
      block = !l.text.empty() && l.text[0] == ' ' && block;
    }
  }
  if (details.empty()) return std::nullopt;
  Finding f;
  f.rule = "incompatible-mods";
  f.title = "模组之间声明不兼容";
  f.mods = Uniq(ids);
  f.details = Uniq(details);
  f.evidence = c.Evidence(ev);
  f.summary = "有模组声明了不能和另一个模组一起装：" + Join(f.details, "；");
  f.fixes = {"两个里面留一个：想留哪个由你决定，另一个禁用（改名成 .jar.disabled）"};
  std::vector<std::string> files;
  for (const auto& id : f.mods) files.push_back(c.ModFile(id));
  f.files = Uniq(files);
  return f;
}

}  // namespace qv::diag::internal

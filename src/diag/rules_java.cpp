// Mixin failures and a server on the wrong Java.
#include <fmt/format.h>

#include <charconv>

#include "diag/rules.h"

namespace qv::diag::internal {

namespace {

// Reads the leading digits only: "65.0" gives 65. from_chars leaves n alone when there are no
// digits or the value overflows, so empty or odd text gives 0 and not an error.
int Num(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

// Tells whether the client class reported on line i comes from a mixin target warning that can be
// ignored. The warning has to follow within five lines and name both the same class and the one
// config below. RuleClientOnly drops such a hit before it blames a mod.
bool HarmlessMixinTarget(const RuleCtx& c, int i, std::string_view cls) {
  if (!cls.starts_with("net/minecraft/client/")) return false;
  // The report writes the class with slashes and the warning with dots, so one form is converted
  // before they are compared.
  std::string dotted(cls);
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  std::vector<std::string> g;
  for (int k = i + 1; k <= i + 5 && k < static_cast<int>(c.ls.size()); ++k) {
    if (Search(P().harmless_target, c.ls[k].text, &g) && g[0] == dotted &&
        g[1] == "playerengine.mixins.json") {
      return true;
    }
  }
  return false;
}

// Collects config names and mixin classes around each failure line, then turns each config into a
// mod id and a jar. A finding is still returned when no config was recognised; the summary then
// names no mod.
std::optional<Finding> RuleMixin(const RuleCtx& c) {
  const auto& p = P();
  auto hits = c.Find(kMixinFailure);
  if (hits.empty()) return std::nullopt;
  std::vector<std::string> configs, classes;
  const int n = static_cast<int>(c.ls.size());
  for (int u : hits) {
    // The config may be named on the failure line or on one of the two after it. Windows of close
    // hits overlap and repeat names, which Uniq removes below.
    for (int k = u; k <= u + 2 && k < n; ++k) {
      re2::StringPiece rest(c.ls[k].text);
      re2::StringPiece sub[4];
      std::size_t pos = 0;
      while (pos <= rest.size() &&
             p.mixin_config.Match(rest, pos, rest.size(), RE2::UNANCHORED, sub, 4)) {
        std::string name;
        // The three groups are alternatives of one pattern. Those that took no part have null
        // data, so the joined text is the one that matched.
        for (int g = 1; g <= 3; ++g) {
          if (sub[g].data()) name += std::string(sub[g]);
        }
        configs.push_back(name);
        // The next search starts at the end of this match, counted from the start of the line, so
        // a line naming several configs yields them all. The step of at least one keeps the loop
        // from standing still.
        std::size_t end = sub[0].data() - rest.data() + sub[0].size();
        pos = end > pos ? end : pos + 1;
      }
    }
    std::vector<std::string> g;
    if (Search(p.mixin_class, c.ls[u].text, &g)) classes.push_back(g[0]);
  }
  Finding f;
  f.rule = "mixin";
  f.title = "Mixin 冲突";
  std::vector<std::string> mods, jars;
  for (const auto& cfg : Uniq(configs)) {
    std::string id, jar;
    const modinfo::Mod* m = c.ModByMixin(cfg);
    if (m && !m->id.empty()) {
      id = m->id;
      jar = m->file;
    } else {
      // With no known owner, the text before the first dot serves as the id: "foo.mixins.json"
      // gives "foo".
      id = cfg.substr(0, cfg.find('.'));
      jar = c.ModFile(id);
    }
    mods.push_back(id);
    jars.push_back(jar);
    f.details.push_back(fmt::format("mixin 配置 {} 属于 {}", cfg, id));
  }
  f.mods = Uniq(mods);
  f.files = Uniq(jars);
  f.evidence = c.Evidence(hits);
  f.summary = f.mods.empty()
                  ? "有模组修改游戏代码时失败了（Mixin 冲突）"
                  : "模组修改游戏代码时失败了（Mixin 冲突），出问题的是：" + Join(f.mods, "、");
  if (!classes.empty()) f.details.push_back("出错的 mixin 类：" + Join(Uniq(classes), "、"));
  f.fixes = {"先把这个模组更新到最新版（同一个 MC 版本）",
             "还不行就和最近新装的、同类功能的模组二选一，禁用其中一个"};
  return f;
}

// Tries the signs in a fixed order and returns at the first that is present, so a class version
// error, which gives exact numbers, wins over the vaguer ones.
std::optional<Finding> RuleJava(const RuleCtx& c) {
  const auto& p = P();
  Finding f;
  f.rule = "java-version";
  f.title = "Java 版本不对";
  if (auto hits = c.Find(kClassVersion); !hits.empty()) {
    auto g = c.Groups(hits[0], kClassVersion);
    std::string cls = g[0];
    std::replace(cls.begin(), cls.end(), '/', '.');
    // Class file major versions are the Java version plus 44: 65 means Java 21 and 61 means Java
    // 17.
    int need = Num(g[1]) - 44, have = Num(g[2]) - 44;
    f.summary = fmt::format("{} 要 Java {} 或更新，现在用的是 Java {}", cls, need, have);
    f.fixes = {fmt::format("给这台服务器换成 Java {}（Quarvane 可以自动下载便携版）", need)};
    f.evidence = c.Evidence(hits);
    return f;
  }
  if (auto hits = c.Find(kOldForge); !hits.empty()) {
    f.summary = "老版本的 Forge（1.16.5 及更早）只能用 Java 8，现在用的 Java 太新了";
    f.fixes = {"给这台服务器换成 Java 8"};
    f.evidence = c.Evidence(hits);
    return f;
  }
  if (auto hits = c.Find(kMissingFeature); !hits.empty()) {
    std::vector<std::string> mods;
    std::string last;
    std::vector<std::string> req;
    for (int i : hits) {
      mods.push_back(c.Groups(i, kMissingFeature)[0]);
      // The requirement stands on the line after the hit. Every one found goes into the details,
      // but the fix below names only the last.
      if (i + 1 < static_cast<int>(c.ls.size()) && Search(p.requirement, c.ls[i + 1].text, &req)) {
        f.details.push_back(fmt::format("要求 {}，现在是 {}", req[0], req[1]));
        last = req[0];
      }
    }
    f.mods = Uniq(mods);
    f.summary =
        "模组声明了运行环境的要求（多半是 Java 版本），现在的环境不满足：" + Join(f.mods, "、");
    f.evidence = c.Evidence(hits);
    f.fixes = {last.empty()
                   ? std::string("按要求给这台服务器换 Java（Quarvane 可以自动下载便携版）")
                   : fmt::format("给这台服务器换成满足 {} 的 Java", last)};
    return f;
  }
  auto opts = c.Find(kUnknownOption);
  auto jvm = c.Find(kJvmNotCreated);
  // Both signs are needed: a complaint about an option counts only if the JVM also failed to
  // start.
  if (opts.empty() || jvm.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (int i : opts) {
    auto g = c.Groups(i, kUnknownOption);
    names.push_back(g[0] + g[1]);
  }
  // Replaces the id and title set at the top, which belong to the Java version cases.
  f.rule = "jvm-option";
  f.title = "JVM 参数不被支持";
  f.summary = "现在的 Java 不认识这些启动参数，Java 虚拟机没能启动：" + Join(Uniq(names), " ");
  f.fixes = {"在「设置 → 启动与内存」里删掉这些 JVM 参数（或者换一个支持它们的 Java 版本）"};
  std::vector<int> ev = opts;
  ev.insert(ev.end(), jvm.begin(), jvm.end());
  f.evidence = c.Evidence(ev);
  return f;
}

// The JVM took a word of the command line for the program to run: almost always the rest of a
// JVM argument with a space or a ";" in it ("-Dfoo=bar; rm -rf /" makes "rm" the main class).
std::optional<Finding> RuleMainClass(const RuleCtx& c) {
  // The summary names the class from the first hit only, while the evidence covers them all.
  auto hits = c.Find(kNoMainClass);
  if (hits.empty()) return std::nullopt;
  std::string cls = c.Groups(hits.front(), kNoMainClass)[0];
  Finding f;
  f.rule = "main-class";
  f.title = "Java 找不到要运行的主类";
  f.summary = "Java 虚拟机找不到主类「" + cls +
              "」，服务器没能启动。多半是某个 JVM 参数里有空格或分号（;），后半截被当成了要运行的程序";
  f.fixes = {"在「设置 → 启动与内存」里检查自定义 JVM 参数：一行只写一个参数，参数里不要有空格和分号",
             "改过启动脚本的话，检查 -jar 后面的服务端文件名是否写对、文件是否还在"};
  f.evidence = c.Evidence(hits);
  return f;
}

}  // namespace qv::diag::internal

/*
 * Maps each server core's id to functions that list its versions, list its builds and resolve its
 * download, and routes the public calls through that table. The table is built on first use and is
 * constant afterwards, so lookups need no lock. Most sources return bare version ids, which pass
 * through WrapIDs to gain the latest mark from Mojang's manifest. A core may lack a build or
 * artifact function, and the public calls turn that into an empty list or an error. The remaining
 * functions write the JSON forms, vet file names and escape URL parts.
 */
#include "mcsrc/registry.h"

#include <cctype>
#include <map>

#include "mcsrc/builds.h"
#include "mcsrc/loaders.h"
#include "winname/winname.h"

namespace qv::mcsrc {

void to_json(nlohmann::ordered_json& j, const CoreInfo& c) {
  j = nlohmann::ordered_json{
      {"id", c.id}, {"name", c.name}, {"tag", c.tag}, {"desc", c.desc}, {"kind", c.kind}};
}

// ordered_json keeps keys in the order written here. releaseTime is left out when empty, as it is
// for entries made by WrapIDs.
void to_json(nlohmann::ordered_json& j, const MCVersion& v) {
  j = nlohmann::ordered_json{{"id", v.id}, {"type", v.type}, {"latest", v.latest}};
  if (!v.release_time.empty()) j["releaseTime"] = v.release_time;
}

// Readers must take a missing "recommended" as false and a missing "label" as none.
void to_json(nlohmann::ordered_json& j, const BuildInfo& b) {
  j = nlohmann::ordered_json{{"id", b.id}};
  if (!b.label.empty()) j["label"] = b.label;
  if (b.recommended) j["recommended"] = true;
}

namespace {

using VersionsFn = std::function<Result<std::vector<MCVersion>>(const Context&, bool)>;
using BuildsFn = std::function<Result<std::vector<BuildInfo>>(const Context&, const std::string&)>;
using ArtifactFn =
    std::function<Result<Artifact>(const Context&, const std::string&, const std::string&)>;

// fixed_java is 0 when the core pins no Java major. versions must be set, since ListVersions calls
// it unchecked; builds and artifact may be null.
struct CoreImpl {
  CoreInfo info;
  int fixed_java = 0;
  VersionsFn versions;
  BuildsFn builds;
  ArtifactFn artifact;
};

// Adapts a source of plain ids to VersionsFn. The snapshots flag is ignored, so asking for
// snapshots changes nothing for these cores, and a source error is passed on as it is.
VersionsFn Wrapped(std::function<Result<std::vector<std::string>>(const Context&)> src) {
  return [src = std::move(src)](const Context& ctx, bool) -> Result<std::vector<MCVersion>> {
    auto ids = src(ctx);
    if (!ids) return Fail(ids.error());
    return WrapIDs(ctx, *ids);
  };
}

// The project name is captured by value, here and in the helpers below, because the functions live
// on in the static registry long after the argument is gone.
VersionsFn FillV(std::string project, bool game) {
  return Wrapped([project, game](const Context& ctx) { return FillVersions(ctx, project, game); });
}
BuildsFn FillB(std::string project) {
  return
      [project](const Context& ctx, const std::string& mc) { return FillBuilds(ctx, project, mc); };
}
ArtifactFn FillA(std::string project) {
  return [project](const Context& ctx, const std::string& mc, const std::string& b) {
    return FillArtifact(ctx, project, mc, b);
  };
}
VersionsFn MohistV(std::string project) {
  return Wrapped([project](const Context& ctx) { return MohistVersions(ctx, project); });
}
BuildsFn MohistB(std::string project) {
  return [project](const Context& ctx, const std::string& mc) {
    return MohistBuilds(ctx, project, mc);
  };
}
ArtifactFn MohistA(std::string project) {
  return [project](const Context& ctx, const std::string& mc, const std::string& b) {
    return MohistArtifact(ctx, project, mc, b);
  };
}

// list keeps registration order for Cores(). by_id holds positions rather than pointers, since
// growing the vector moves its elements.
struct Registry {
  std::vector<CoreImpl> list;
  std::map<std::string, size_t, std::less<>> by_id;

  void Register(CoreImpl c) {
    // The position is taken before the push, so the first core gets 0. Registering an id twice
    // would point lookups at the newer entry but leave both in list.
    by_id[c.info.id] = list.size();
    list.push_back(std::move(c));
  }
  // The transparent comparator lets a string_view be looked up without building a string. The
  // pointer stays valid because the registry does not change once built.
  const CoreImpl* Find(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &list[it->second];
  }
};

// Each entry gives the core's info, fixed Java major, versions, builds and artifact functions, in
// that order. The order of entries is the order Cores() returns.
Registry MakeRegistry() {
  Registry r;
  // The one entry that honours the snapshots flag. Its null functions make ListBuilds return an
  // empty list and GenericArtifact refuse.
  r.Register({{"vanilla", "Vanilla 原版", "纯净", "Mojang 官方服务端，原汁原味", "game"},
              0,
              [](const Context& ctx, bool snapshots) { return VanillaVersions(ctx, snapshots); },
              nullptr,
              nullptr});
  r.Register({{"paper", "Paper", "插件", "最流行的高性能插件服务端", "game"},
              0,
              FillV("paper", true),
              FillB("paper"),
              FillA("paper")});
  r.Register({{"purpur", "Purpur", "插件+", "Paper 分支，更多可调项与特性", "game"},
              0,
              Wrapped(PurpurVersions),
              PurpurBuilds,
              PurpurArtifact});
  r.Register({{"leaves", "Leaves", "插件·仿原版", "Paper 分支，修复原版特性（刷铁轨等），国人维护",
               "game"},
              0,
              Wrapped(LeavesVersions),
              LeavesBuilds,
              LeavesArtifact});
  r.Register(
      {{"folia", "Folia", "插件·多线程", "Paper 官方多线程分支，适合大量玩家分散场景", "game"},
       0,
       FillV("folia", true),
       FillB("folia"),
       FillA("folia")});
  r.Register({{"fabric", "Fabric", "模组·轻量", "轻量模组加载器，启动快、更新快", "game"},
              0,
              Wrapped(FabricMCVersions),
              FabricLoaders,
              nullptr});
  // NeoMCVersions already yields MCVersion entries, so it needs no Wrapped. NeoBuilds returns more
  // than a list, and only its builds member is passed on.
  r.Register(
      {{"neoforge", "NeoForge", "模组·主流", "1.20.2+ 模组生态主流（Forge 的社区继任者）", "game"},
       0,
       [](const Context& ctx, bool) { return NeoMCVersions(ctx); },
       [](const Context& ctx, const std::string& mc) -> Result<std::vector<BuildInfo>> {
         auto l = NeoBuilds(ctx, mc);
         if (!l) return Fail(l.error());
         return std::move(l->builds);
       },
       nullptr});
  r.Register({{"forge", "Forge", "模组·经典", "经典模组加载器，适合 1.20.1 及更早的整合包", "game"},
              0,
              Wrapped(ForgeMCVersions),
              ForgeBuilds,
              nullptr});
  r.Register({{"mohist", "Mohist", "混合·Forge+插件",
               "Forge 模组与 Bukkit 插件共存，整合包服首选之一", "hybrid"},
              0,
              MohistV("mohist"),
              MohistB("mohist"),
              MohistA("mohist")});
  r.Register({{"banner", "Banner", "混合·Fabric+插件",
               "Mohist 团队出品，Fabric 模组与 Bukkit 插件共存", "hybrid"},
              0,
              MohistV("banner"),
              MohistB("banner"),
              MohistA("banner")});
  // Proxies pass false for FillVersions' game argument and pin a Java major here, 21 for this one
  // and 17 for the next.
  r.Register({{"velocity", "Velocity", "代理·主流",
               "PaperMC 出品的现代群组代理端，搭配多后端服使用", "proxy"},
              21,
              FillV("velocity", false),
              FillB("velocity"),
              FillA("velocity")});
  r.Register({{"waterfall", "Waterfall", "代理·经典",
               "BungeeCord 分支（已停更但仍可用），老群组服兼容", "proxy"},
              17,
              FillV("waterfall", false),
              FillB("waterfall"),
              FillA("waterfall")});
  return r;
}

// A function-local static is initialised once even when several threads make the first call
// together.
const Registry& TheRegistry() {
  static const Registry r = MakeRegistry();
  return r;
}

Error UnknownCore(std::string_view core) {
  return BadRequest(fmt::format("未知核心类型: {}", core));
}

}  // namespace

std::vector<CoreInfo> Cores() {
  std::vector<CoreInfo> out;
  for (const auto& c : TheRegistry().list) out.push_back(c.info);
  return out;
}

// An unknown id is reported as "game", so callers that must tell it apart need ValidCore.
CoreKind KindOf(std::string_view core) {
  const CoreImpl* c = TheRegistry().Find(core);
  return c ? c->info.kind : "game";
}

bool ValidCore(std::string_view core) { return TheRegistry().Find(core) != nullptr; }

// 0 stands both for a core without a fixed Java and for an unknown id.
int FixedJavaOf(std::string_view core) {
  const CoreImpl* c = TheRegistry().Find(core);
  return c ? c->fixed_java : 0;
}

Result<std::vector<MCVersion>> ListVersions(const Context& ctx, std::string_view core,
                                            bool snapshots) {
  const CoreImpl* c = TheRegistry().Find(core);
  if (!c) return Fail(UnknownCore(core));
  return c->versions(ctx, snapshots);
}

Result<std::vector<BuildInfo>> ListBuilds(const Context& ctx, std::string_view core,
                                          const std::string& mc) {
  const CoreImpl* c = TheRegistry().Find(core);
  if (!c) return Fail(UnknownCore(core));
  // A core without builds is a success with an empty list; only an unknown core is an error here.
  if (!c->builds) return std::vector<BuildInfo>{};
  return c->builds(ctx, mc);
}

Result<Artifact> GenericArtifact(const Context& ctx, std::string_view core, const std::string& mc,
                                 const std::string& build) {
  const CoreImpl* c = TheRegistry().Find(core);
  if (!c) return Fail(UnknownCore(core));
  if (!c->artifact) return Fail(BadRequest(fmt::format("核心 {} 不走通用下载流程", core)));
  return c->artifact(ctx, mc, build);
}

// A file name chosen by an outside service is saved under only when Windows could create it
// too (servers move between machines) and it stays one name.
Status CheckFileName(const std::string& name) {
  if (name.find('/') != std::string::npos || !winname::OK(name)) {
    return Fail(BadRequest(fmt::format("下载源给出的文件名不合规，没有使用：\"{}\"", name)));
  }
  return Ok();
}

// Escapes one path segment, not a whole path: "/" is encoded too, so "a b/c" becomes "a%20b%2Fc".
// "%" becomes "%25", so text that is already escaped would be escaped twice.
std::string PathEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 from turning negative, which isalnum does not accept and
  // which would break the index into kHex. The byte 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '+' ||
        ch == '@' || ch == ':' || ch == '!' || ch == '$' || ch == '&' || ch == '\'' || ch == '(' ||
        ch == ')' || ch == '*' || ch == ',' || ch == ';' || ch == '=') {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Form-style escaping for a query value: a space becomes "+", so a real "+" must become "%2B". "&"
// and "=" are encoded as well, unlike in PathEscape, because they separate parameters. "a+b c"
// gives "a%2Bb+c".
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += char(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace qv::mcsrc

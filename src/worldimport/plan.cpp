// Plans: one scanned world checked against one server (or a server still to be made), with every
// finding as an issue, the space it needs and a fingerprint that the import compares before it
// touches anything.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "app/config.h"
#include "atomicfile/serverfolder.h"
#include "diskguard/diskguard.h"
#include "inst/control.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "mcsrc/registry.h"
#include "worldimport/service_impl.h"

namespace qv::worldimport {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

bool Plan::HasIssue(std::string_view code) const {
  return std::any_of(issues.begin(), issues.end(), [&](const Issue& i) { return i.code == code; });
}

// Keys keep the order in which they are set. missing and settings are left out when empty, while
// moves and issues are always present. The owner and the fingerprint are not written, and
// ShowNames runs last so that it gets the finished object.
ojson ToJson(const Plan& p) {
  ojson o;
  o["id"] = p.id;
  o["scanId"] = p.scan_id;
  o["candidateId"] = p.candidate_id;
  o["inst"] = p.inst;
  o["newInst"] = p.new_inst;
  o["core"] = p.core;
  o["mc"] = p.mc;
  o["levelName"] = p.level_name;
  o["relation"] = p.relation;
  o["layout"] = p.layout;
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  ojson mv = ojson::array();
  for (const auto& m : p.moves) mv.push_back({{"from", m.from}, {"to", m.to}});
  o["moves"] = mv;
  o["replace"] = p.replace;
  if (!p.missing.empty()) o["missing"] = p.missing;
  if (!p.settings.empty()) {
    ojson s = ojson::array();
    for (const auto& c : p.settings)
      s.push_back({{"key", c.key}, {"before", c.before}, {"after", c.after}, {"why", c.why}});
    o["settings"] = s;
  }
  ojson is = ojson::array();
  for (const auto& i : p.issues) is.push_back(ToJson(i));
  o["issues"] = is;
  o["needBytes"] = p.need_bytes;
  o["freeBytes"] = p.free_bytes;
  o["mustStop"] = p.must_stop;
  o["blocked"] = p.blocked;
  o["needConfirm"] = p.need_confirm;
  o["createdAt"] = inst::FormatTime(p.created_at);
  o["expiresAt"] = inst::FormatTime(p.expires_at);
  ShowNames(o);
  return o;
}

namespace {

Issue Mk(std::string sev, std::string code, std::string msg, std::string detail = {}) {
  return Issue{std::move(sev), std::move(code), std::move(msg), std::move(detail)};
}

// Joins at most the first n items and leaves no mark for those dropped: a, b, c with n = 2 and "、"
// gives "a、b".
std::string Join(const std::vector<std::string>& v, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A server's setting file, read through the folder's door; one behind a link that leads out is
// not read.
std::optional<std::string> ReadText(const atomicfile::ServerFolder& sf, std::string_view rel) {
  // Reads at most 8 MiB. Any failure becomes nullopt, so callers cannot tell a missing file from
  // an unreadable one.
  auto r = sf.Read(rel, 8 << 20);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Looks for proxy forwarding in the server's own settings. A new server has no folder yet and
// counts as not behind a proxy, as does one whose folder cannot be opened.
bool BehindProxy(const fs::path& dir) {
  if (dir.empty()) return false;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return false;
  // After the velocity header the pattern skips lines that begin with white space until one reads
  // enabled: true, so other keys may stand between the two.
  static const RE2 velocity(R"((?m)^\s*velocity:\s*\n(?:\s+.*\n)*?\s+enabled:\s*true)");
  static const RE2 bungee(R"((?m)^\s*bungeecord:\s*true)");
  auto paper = ReadText(*sf, "config/paper-global.yml");
  // paper.yml is consulted only when config/paper-global.yml could not be read; if both exist, the
  // first alone decides.
  if (!paper) paper = ReadText(*sf, "paper.yml");
  if (paper && RE2::PartialMatch(*paper, velocity)) return true;
  auto spigot = ReadText(*sf, "spigot.yml");
  return spigot && RE2::PartialMatch(*spigot, bungee);
}

constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";

// Works out who owned a single-player world and whether that player's progress will be picked up
// on this server. It reads the level metadata, the server's online-mode and its proxy settings,
// and words one warning to suit.
std::vector<Issue> PlayerNotes(const Candidate& c, const Target& t) {
  std::vector<Issue> out;
  const LevelMeta& m = c.meta;
  // The value is lower-cased and trimmed, and only "false" means offline. " FALSE " is offline,
  // while a missing or blank value counts as online.
  std::string online_v = Lower(t.props.count("online-mode") ? t.props.at("online-mode") : "");
  online_v.erase(0, online_v.find_first_not_of(" \t"));
  if (auto e = online_v.find_last_not_of(" \t"); e != std::string::npos) online_v.erase(e + 1);
  bool online = online_v != "false";
  bool proxy = BehindProxy(t.dir);
  std::string uuid, file;
  bool from_tag = false;
  // The single-player UUID wins over the one from the player tag, and each points to a different
  // folder. An all-zero single-player UUID leaves uuid empty, because the second branch requires
  // that field to be absent.
  if (!m.singleplayer_uuid.empty() && m.singleplayer_uuid != kZeroUUID) {
    uuid = m.singleplayer_uuid;
    file = "players/data/" + uuid + ".dat";
  } else if (m.singleplayer_uuid.empty() && m.has_player_tag && !m.player_uuid.empty() &&
             m.player_uuid != kZeroUUID) {
    uuid = m.player_uuid;
    file = "playerdata/" + uuid + ".dat";
    from_tag = true;
  }
  if (m.has_player_tag || !m.singleplayer_uuid.empty()) {
    std::string owner;
    // The order of these cases matters. Without a UUID or a player file, the login mode makes no
    // difference. The proxy case comes before online-mode because the proxy decides the UUID, so a
    // proxied server with online-mode=false does not get the offline advice.
    if (uuid.empty()) {
      owner = "地图里没认出主人的 UUID，服务器上没法自动对应。";
    } else if (from_tag && !c.HasPlayerFile(Lower(uuid))) {
      owner =
          "主人的进度只存在 level.dat 里（地图里没有对应的玩家文件），服务器不会读 level.dat "
          "里的这一份，首版也不会自动转换，所以接不上。";
    } else if (proxy) {
      owner =
          "这台服务器在代理（Velocity / BungeeCord）后面，进服的 UUID "
          "由代理决定：代理开着正版验证时，主人用同一个正版账号进服，一般会读到地图里自己的那份（" +
          file + "）。";
    } else if (online) {
      owner = "主人用玩单人时的同一个正版账号进服，服务器会读地图里的 " + file +
              "（单人最后一次保存时写的），一般就接上了。";
    } else {
      owner =
          "这台服务器关着正版验证（离线模式），进服的 UUID "
          "是按名字算出来的，和正版账号的不一样，接不上。想接上：让主人先进一次服再退出，停服后把世界里 " +
          file + " 复制一份，改名成新生成的那个玩家文件的名字（先把新生成的那个备份），再启动。";
    }
    out.push_back(Mk("warn", "singleplayer-owner",
                     "这是单人世界。地形和建筑会保留；单人角色身上的背包、经验、末影箱、位置能不能接上，"
                     "要看主人用哪个账号进服。" +
                         owner,
                     "主人 UUID：" + uuid));
  }
  if (c.player_files > 0) {
    out.push_back(Mk("info", "players-kept",
                     fmt::format("地图带了 {} 个玩家的进度文件，会原样保留，不会和这台服务器原来的玩家文件混在一起；"
                                 "同一个账号进服会接上自己的进度。箱子里的东西属于世界，跟着地图走",
                                 c.player_files)));
  }
  return out;
}

std::vector<Issue> PlayNotes(const Candidate& c) {
  std::vector<Issue> out;
  if (!c.datapacks.empty()) {
    out.push_back(Mk("info", "datapacks",
                     fmt::format("地图自带 {} 个数据包，导入后由游戏按地图里的设置加载，会参与玩法。"
                                 "导入本身不运行包里的任何程序",
                                 c.datapacks.size()),
                     Join(c.datapacks, 10, "、")));
  }
  if (c.resource_pack) {
    out.push_back(Mk("warn", "resources-zip",
                     "地图带了资源包（resources.zip）。专用服务器不会把它自动发给玩家：要大家看到正确的材质，"
                     "请把它放到一个大家都能下载的地址，在设置里填资源包地址，或者让每个人自己安装"));
  }
  // The rule goes by several names, and the first one present decides even if a later one
  // disagrees. If none is present, rule stays empty and is not treated as switched off.
  std::optional<std::string> rule;
  for (const char* k : {"commandBlocksEnabled", "minecraft:command_blocks_work", "commandBlocksWork"}) {
    if (auto it = c.meta.game_rules.find(k); it != c.meta.game_rules.end()) {
      rule = it->second;
      break;
    }
  }
  // Values arrive as text, so both "0" and "false" mean off. This warning replaces the general
  // note on commands, so at most one of the two is added.
  if (rule && (*rule == "0" || *rule == "false")) {
    out.push_back(Mk("warn", "command-blocks-off",
                     "这张地图的游戏规则里关掉了命令方块（command_blocks_work）。如果地图靠命令方块运作，"
                     "要在游戏里用 /gamerule 打开"));
  } else if (c.meta.allow_commands) {
    out.push_back(Mk("info", "commands",
                     "地图允许使用命令。如果地图用到命令方块，要确认服务器允许命令方块运行：老版本在 "
                     "server.properties 的 enable-command-block，新版本 server.properties "
                     "里没有这一项，改由游戏规则管（1.21.11 起叫 command_blocks_work）。Quarvane 不会自动改"));
  }
  if (!c.readme.empty()) {
    out.push_back(Mk("info", "readme", "地图带了说明书，里面可能写着推荐的版本、人数和需要的设置，导入前看一眼"));
  }
  return out;
}

// Lists folders that hold a level.dat but do not belong to the current level. If the server folder
// cannot be opened or listed the result is empty, so the caller merely leaves out its note.
std::vector<std::string> OtherWorlds(const fs::path& dir, const std::string& level) {
  std::vector<std::string> names;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return names;
  auto list = sf->List("");
  if (!list) return names;
  std::vector<std::string> mine;
  // Names are compared in lower case, so a folder that differs from one of this level's only in
  // letter case is not reported as another world.
  for (auto& n : WorldDirNames(level)) mine.push_back(Lower(n));
  for (const auto& e : *list) {
    // A link counts as a folder only if it stays inside the server folder and points to a
    // directory.
    bool dir_like = e.kind == atomicfile::EntryKind::kDir ||
                    (e.kind == atomicfile::EntryKind::kLink && !e.leads_out &&
                     e.target == atomicfile::EntryKind::kDir);
    if (!dir_like) continue;
    const std::string& n = e.name;
    if (n.starts_with(".") || std::count(mine.begin(), mine.end(), Lower(n))) continue;
    if (sf->Exists(n + "/level.dat")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Adds 256 MiB of headroom: 1 GiB (1073741824) becomes 1342177280. A negative size, or one that
// would overflow, becomes INT64_MAX, so the comparison with free space reports that it does not
// fit.
int64_t NeedWithReserve(int64_t bytes) {
  constexpr int64_t kReserve = 268435456;
  if (bytes < 0 || bytes > INT64_MAX - kReserve) return INT64_MAX;
  return bytes + kReserve;
}

}  // namespace

// Hashes the state of the target that a plan relies on, so that a later comparison shows whether
// it changed. For a new server, or a folder that cannot be opened, only the five leading fields
// count.
std::string TargetFP(const Target& t) {
  std::string s =
      fmt::format("{}|{}|{}|{}|{}|", t.core, t.mc, t.level_name, t.launch, t.root_config);
  auto sf = t.dir.empty() ? Result<atomicfile::ServerFolder>(Fail(Error(404, "")))
                          : atomicfile::ServerFolder::Open(t.dir);
  if (sf) {
    for (const auto& name : WorldDirNames(t.level_name)) {
      auto st = sf->Stat(name, false);
      // An absent world folder adds nothing to the text, so creating or deleting one changes the
      // hash.
      if (!st || !st->has_value()) continue;
      s += fmt::format("{}:dir={}|", name,
                       (*st)->kind == atomicfile::EntryKind::kDir ? "true" : "false");
      // The size and modification time of level.dat stand in for the world's content, so a save
      // that rewrites the file changes the hash. A world might add
      // "world:dir=true|world:2048:99|".
      auto ls = sf->Stat(name + "/level.dat", true);
      if (ls && ls->has_value()) s += fmt::format("{}:{}|", (*ls)->size, (*ls)->mtime_ns);
    }
  }
  return Sha256Hex(s);
}

// Collects what Evaluate needs to know about an existing server. Proxies are refused before any
// file is read, since they have no world.
Result<Service::Target2> Service::TargetOf(const std::string& name) {
  auto in = m_.Get(name);
  if (!in) return Fail(in.error());
  inst::Settings st = (*in)->SettingsSnapshot();
  if (mcsrc::KindOf(st.core) == "proxy") {
    return Fail(BadRequest(fmt::format(
        "「{}」是代理端（Velocity / Waterfall），它本身没有世界，不能导入地图。请把地图导入到它后面的游戏服务器",
        name)));
  }
  Target2 out;
  out.in = *in;
  Target& t = out.t;
  t.inst = (*in)->Name();
  t.dir = (*in)->Dir();
  t.core = st.core;
  t.mc = st.mc;
  // The level name determines which folders are looked up and replaced, so a failure here ends the
  // plan instead of falling back to a guess.
  auto level = inst::LevelNameStrict(t.dir);
  if (!level) return Fail(level.error());
  t.level_name = *level;
  auto sf = atomicfile::ServerFolder::Open(t.dir);
  if (!sf) return Fail(sf.error());
  // A missing server.properties leaves props empty, which PlayerNotes treats as online. A file
  // that exists but cannot be read is an error, because the advice would otherwise rest on wrong
  // settings.
  if (sf->Exists("server.properties")) {
    auto text = sf->Read("server.properties", 8 << 20);
    if (!text) return Fail(WithSuffix("读不了这台服务器的 server.properties：", text.error(), "", 500));
    t.props = inst::JavaProps(*text);
  }
  t.launch = st.launch_target;
  // Needs t.launch, so the launch target must be set first.
  t.jar_wv = JarWorldVersion(t.dir, t.launch);
  return out;
}

// Fills the plan with every finding and does not stop at a blocking one, so the user sees all
// problems at once. Here in is null for a new server. The id, owner and times are left to
// MakePlan.
void Service::Evaluate(const Context& ctx, const Held& h, const Candidate& c,
                       const CandInfo& info, Target& t, const std::shared_ptr<inst::Instance>& in,
                       Plan& p) {
  const Scan& s = h.r->scan;
  p.scan_id = s.id;
  p.candidate_id = c.id;
  p.inst = t.inst;
  p.new_inst = t.is_new;
  p.core = t.core;
  p.mc = t.mc;
  p.level_name = t.level_name;
  auto add = [&](std::vector<Issue> v) { p.issues.insert(p.issues.end(), v.begin(), v.end()); };
  add(s.issues);
  add(c.issues);
  if (s.kind != "java-world" && s.kind != "damaged-world") {
    p.issues.push_back(Mk("block", "not-world", "这不是能导入的 Java 版世界"));
  }
  auto [rel, rel_issues] = Relation(ctx, order, t, c.meta);
  p.relation = rel;
  add(rel_issues);
  std::string family = CoreFamily(t.core);
  auto [modern, known] = IsModern(ctx, order, t.mc);
  // The mapping below still needs a value for modern, so it falls back to false. The block issue
  // keeps that provisional layout from counting as importable.
  if (!known) {
    modern = false;
    p.issues.push_back(Mk("block", "target-version-unknown",
                          "认不出服务器的 Minecraft 版本「" + t.mc +
                              "」，没法确定世界该怎么摆。联网后再试一次"));
  }
  auto [mapping, blocks] = PlanMapping(c, family, modern, t.level_name);
  add(blocks);
  add(mapping.notes);
  p.moves = mapping.moves;
  p.layout = mapping.layout;
  add(ModChecks(c, family));
  add(WorldRootChecks(t));
  add(PlayerNotes(c, t));
  add(PlayNotes(c));
  for (auto [id, label] : {std::pair{"minecraft:the_nether", "下界"}, {"minecraft:the_end", "末地"}}) {
    bool has = std::any_of(c.dimensions.begin(), c.dimensions.end(),
                           [&](const Dimension& d) { return d.id == id; });
    if (!has) p.missing.push_back(label);
  }
  if (!p.missing.empty()) {
    std::string m = Join(p.missing, 99, "、");
    p.issues.push_back(Mk("info", "dims-not-provided",
                          "地图没有提供" + m + "。这不是导入丢了：服务器第一次用到时会生成全新的" + m +
                              "，不会沿用旧地图的"));
  }
  // All of this concerns an existing folder. A new server has nothing to replace, no process to
  // stop and no settings to compare.
  if (!t.dir.empty()) {
    for (const auto& name : WorldDirNames(t.level_name)) {
      auto pr = Present(t.dir, name);
      // A world behind a link that leads out is blocked by the root checks, in the door's words.
      if (!pr && pr.error().Find(atomicfile::kCodeOutside)) continue;
      // A failed check must not pass for an absent world, or the folder would be left out of the
      // replace list without a word.
      if (!pr) {
        p.issues.push_back(Mk("block", "world-unreadable",
                              "看不了这台服务器的世界文件夹「" + name +
                                  "」在不在，现在不能导入。可能有别的程序占着它",
                              NoPath(pr.error())));
      } else if (*pr) {
        p.replace.push_back(name);
      }
    }
    p.settings = SettingSuggestions(t.props, c.meta);
    // Any status other than "stopped" requires a stop. A null instance never does.
    p.must_stop = in && in->Status() != "stopped";
    // Reads p.replace, so it must come after the loop that fills it; with no old world there is no
    // progress to warn about.
    if (in && in->LastExit() == "killed" && !p.replace.empty()) {
      p.issues.push_back(Mk("warn", "last-killed",
                            "这台服务器上次是被强制结束的，旧地图最后几分钟的进度可能没存上。恢复点保存的是现在磁盘上的样子"));
    }
    auto others = OtherWorlds(t.dir, t.level_name);
    if (!others.empty()) {
      p.issues.push_back(Mk("info", "other-worlds",
                            "服务器文件夹里还有别的世界（多世界插件建的），它们不会被改动",
                            Join(others, 8, "、")));
    }
    // Only a folder source can overlap the target. Each root, where an empty one means the source
    // folder itself, is tested against each world folder in both directions, because replacing the
    // target would harm the source whether it lies inside the world or contains it.
    if (s.source.kind == "folder") {
      for (const auto& root : info.roots) {
        fs::path a = root.empty() ? s.source.path : s.source.path / root;
        for (const auto& name : WorldDirNames(t.level_name)) {
          fs::path b = t.dir / name;
          if (SameOrInside(a, b) || SameOrInside(b, a)) {
            p.issues.push_back(Mk("block", "source-is-target",
                                  "选的地图就是这台服务器正在用的世界（或者在它里面），不能拿它替换它自己"));
          }
        }
      }
    }
  }
  p.need_bytes = NeedWithReserve(c.bytes);
  // A new server has no folder to measure, so the volume holding the servers root is used.
  fs::path vol = t.dir.empty() ? fs::path(app::ServersRoot()) : t.dir;
  auto free = free_space ? free_space(vol) : diskguard::Free(vol);
  // Unknown free space asks for confirmation instead of blocking. free_bytes is then 0, and only
  // the disk-unknown issue tells this apart from a full disk.
  if (!free) {
    p.issues.push_back(Mk("confirm", "disk-unknown",
                          "没能查到服务器所在的盘还剩多少空间。这张地图要 " + FmtBytes(p.need_bytes) +
                              "，请先自己确认放得下"));
    p.free_bytes = 0;
  } else {
    p.free_bytes = *free;
    // Space exactly equal to the need is enough.
    if (*free < p.need_bytes) {
      p.issues.push_back(Mk("block", "disk-full",
                            "磁盘空间不够：这张地图要 " + FmtBytes(p.need_bytes) +
                                "，服务器所在的盘只剩 " + FmtBytes(*free)));
    }
  }
  // Both flags are derived from the finished list, so an issue added after this point would not
  // block or ask for confirmation.
  p.blocked = std::any_of(p.issues.begin(), p.issues.end(),
                          [](const Issue& i) { return i.sev == "block"; });
  p.need_confirm = std::any_of(p.issues.begin(), p.issues.end(),
                               [](const Issue& i) { return i.sev == "confirm"; });
  // Joins the scan's, the candidate's and the target's fingerprints, so a change in any one of
  // them makes the plan differ.
  p.fingerprint = s.fingerprint + "|" + info.fp + "|" + TargetFP(t);
  // The stable sort keeps issues of equal severity in the order the checks above found them.
  std::stable_sort(p.issues.begin(), p.issues.end(), [](const Issue& a, const Issue& b) {
    return SeverityRank(a.sev) < SeverityRank(b.sev);
  });
}

// Builds a plan for an existing or a new server, stores it under a new id and returns a copy.
// Evaluate does its disk work before mu_ is taken, so the lock covers only the plan table and the
// scan's expiry.
Result<Plan> Service::MakePlan(const Context& ctx, const std::string& owner, const PlanReq& req) {
  auto h = GetScan(owner, req.scan_id);
  if (!h) return Fail(h.error());
  const ScanResult& r = *(*h)->r;
  auto ci = r.cands.find(req.candidate);
  // The index is checked as well as the key, so a mismatch between the two tables gives an error
  // instead of an out-of-range access.
  if (ci == r.cands.end() || ci->second.index >= r.scan.candidates.size()) {
    return Fail(BadRequest("请选择要导入的地图"));
  }
  const Candidate& c = r.scan.candidates[ci->second.index];
  Target2 tg;
  if (!req.new_inst) {
    auto t = TargetOf(req.inst);
    if (!t) return Fail(t.error());
    tg = std::move(*t);
  } else {
    if (!mcsrc::ValidCore(req.core) || req.mc.empty()) return Fail(BadRequest("请选择核心和版本"));
    if (mcsrc::KindOf(req.core) == "proxy") {
      return Fail(BadRequest("代理端（Velocity / Waterfall）没有世界，不能用地图开服"));
    }
    // t.dir and tg.in stay empty, which is how the later checks recognise a server that does not
    // exist yet. The preset online-mode makes PlayerNotes give the advice for online servers.
    tg.t.is_new = true;
    tg.t.core = req.core;
    tg.t.mc = req.mc;
    tg.t.level_name = "world";
    tg.t.props = {{"online-mode", "true"}};
  }
  auto p = std::make_shared<Plan>();
  Evaluate(ctx, **h, c, ci->second, tg.t, tg.in, *p);
  p->id = NewID("p");
  p->owner = owner;
  p->created_at = now();
  p->expires_at = p->created_at + std::chrono::minutes(30);
  std::lock_guard l(mu_);
  plans_[p->id] = p;
  // The plan depends on its scan, so the scan must live at least as long. A scan with 10 minutes
  // left is extended to the plan's 30, while one with 50 left keeps them.
  if ((*h)->expires < p->expires_at) {
    (*h)->expires = p->expires_at;
    (*h)->r->scan.expires_at = inst::FormatTime(p->expires_at);
  }
  return *p;
}

// Another owner's plan gets the same answer as an unknown id, so the reply does not reveal that it
// exists. The shared pointer keeps the plan alive for the caller even if the table later drops it.
Result<std::shared_ptr<Plan>> Service::GetPlan(const std::string& owner, const std::string& id) {
  std::lock_guard l(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end() || it->second->owner != owner) {
    return Fail(NotFound("找不到这份导入计划，可能已经过期，请重新检测"));
  }
  // A plan is still valid at the exact moment of expires_at. An expired one is refused here but
  // not removed from the table.
  if (it->second->expires_at < now()) return Fail(BadRequest("这份导入计划已经过期，请重新检测"));
  return it->second;
}

}  // namespace qv::worldimport

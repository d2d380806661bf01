// The AI companion operations behind a server's companion page: status, install, settings,
// spawn, despawn and stop; the adapter through which the companion service reads servers and
// writes console notes; and the name check that keeps a companion's name apart from the
// in-game AI's call words.
#include <fmt/format.h>

#include "ai/service.h"
#include "app/datadir.h"
#include "base/json.h"
#include "companion/service.h"
#include "inst/manager.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

using companion::OJson;
using Json = nlohmann::json;

// Lets the companion service read servers and write to their consoles without knowing the
// manager's types. The manager pointer is borrowed, so the manager must outlive the service that
// holds this adapter.
class CompanionInstances : public companion::Instances {
 public:
  explicit CompanionInstances(inst::Manager* m) : m_(m) {}
  // Name, core, mc and build come from one settings snapshot and therefore agree with each other.
  // Status and online players are read separately afterwards and may already be newer. An empty
  // name in the settings falls back to the server's own name.
  Result<companion::InstInfo> Info(const std::string& name) override {
    auto in = m_->Get(name);
    if (!in) return Fail(in.error());
    auto s = (*in)->SettingsSnapshot();
    companion::InstInfo i;
    i.name = s.name.empty() ? (*in)->Name() : s.name;
    i.dir = (*in)->Dir();
    i.core = s.core;
    i.mc = s.mc;
    i.build = s.build;
    i.status = (*in)->Status();
    i.online = (*in)->OnlinePlayers();
    return i;
  }
  void Log(const std::string& name, const std::string& text) override {
    auto in = m_->Get(name);
    // A note for a server that is no longer known is dropped silently, as the caller has no result
    // to look at.
    if (in) (*in)->Console().Append(text);
  }
  std::vector<std::string> Names() override {
    std::vector<std::string> out;
    for (const auto& i : m_->List()) out.push_back(i->Name());
    return out;
  }

 private:
  inst::Manager* m_;
};

// Hands the error on unchanged, so the status and message set by the service reach the caller as
// they are.
Error CompanionErr(Error e) { return e; }

// The shape of one zone, shared by the zones and addZones fields. MaxLen(3) is only an upper limit
// on the coordinates; ZonesOf is what insists on exactly three.
ops::Schema ZoneSchema() {
  return ops::Object(
      {{"name", ops::String("区域名：1–32 个字母、数字、_、-").Len(1, 32)},
       {"dim",
        ops::String("维度的完整 ID，如 minecraft:overworld、minecraft:the_nether").Len(3, 100)},
       {"min", ops::Array(ops::Integer("坐标"), "一个角的方块坐标 [x, y, z]").MaxLen(3)},
       {"max",
        ops::Array(ops::Integer("坐标"), "另一个角的方块坐标 [x, y, z]（谁先谁后都行，包含两端）")
            .MaxLen(3)}},
      {"name", "dim", "min", "max"});
}

// Turns the JSON list into zones, stopping at the first bad one so that no partial list comes
// back. The corners are kept in the order given and are not sorted here. A value that is not an
// array gives an empty list.
Result<std::vector<companion::Zone>> ZonesOf(const Json& list) {
  std::vector<companion::Zone> out;
  if (!list.is_array()) return out;
  for (const auto& z : list) {
    companion::Zone zone;
    zone.name = z.value("name", "");
    zone.dim = z.value("dim", "");
    // Accepts exactly three whole numbers: [0, 64, -5] passes, while [0, 64] and [0, 64.5, 0] do
    // not.
    auto three = [](const Json& a) {
      return a.is_array() && a.size() == 3 && a[0].is_number_integer() &&
             a[1].is_number_integer() && a[2].is_number_integer();
    };
    // This must come before the copy below. The zone is const there, and indexing a const JSON
    // object by a key it lacks is undefined, so both corners have to be known to exist first.
    if (!three(z.value("min", Json())) || !three(z.value("max", Json())))
      return Fail(BadRequest("禁挖区域「" + zone.name + "」的两个角都要写 x、y、z 三个坐标"));
    for (int k = 0; k < 3; ++k) {
      zone.min[k] = z["min"][k].get<int64_t>();
      zone.max[k] = z["max"][k].get<int64_t>();
    }
    out.push_back(zone);
  }
  return out;
}

// The arguments of a settings change. enabled is optional so that "not given", which leaves the
// switch alone, stays apart from an explicit false, which turns companions off.
struct SettingsArgs {
  std::string inst;
  std::optional<bool> enabled;
  companion::Patch patch;
};

// Reads the settings by hand because the zone lists are nested objects that need ZonesOf. The
// preview and the run both go through it, so they understand the same arguments in the same way.
Result<SettingsArgs> BindSettings(const ops::Args& args) {
  auto obj = ParseObject(args);
  if (!obj) return Fail(obj.error());
  SettingsArgs a;
  Fields f(*obj);
  f.Get("inst", a.inst);
  f.Get("enabled", a.enabled);
  std::optional<int64_t> max;
  f.Get("maxCompanions", max);
  a.patch.max_companions = max;
  std::optional<std::vector<std::string>> deny;
  f.Get("attackDeny", deny);
  a.patch.attack_deny = deny;
  f.Get("denyDefault", a.patch.deny_default);
  f.Get("removeZones", a.patch.remove_zones);
  // Tested once after all the simple fields, before the zone lists are parsed.
  if (!f.ok()) return Fail(*f.error());
  // Null counts as not given and leaves the patch without zones. An empty array is different: it
  // does reach the patch, as a replacement list with nothing in it.
  if (obj->contains("zones") && !(*obj)["zones"].is_null()) {
    auto z = ZonesOf((*obj)["zones"]);
    if (!z) return Fail(z.error());
    a.patch.zones = *z;
  }
  if (obj->contains("addZones") && !(*obj)["addZones"].is_null()) {
    auto z = ZonesOf((*obj)["addZones"]);
    if (!z) return Fail(z.error());
    a.patch.add_zones = *z;
  }
  return a;
}

// Shared by despawn and stop. A companion of 0 means that no number was given, since the schema
// starts numbers at 1.
struct IDArgs {
  std::string inst;
  int64_t companion = 0;
  bool all = false, drop = false;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("companion", companion);
    f.Get("all", all);
    f.Get("drop", drop);
  }
};

// owner and near stay empty when not given, and the preview then leaves them out of its summary.
struct SpawnArgs {
  std::string inst, name, owner, near;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("name", name);
    f.Get("owner", owner);
    f.Get("near", near);
  }
};

struct InstOnly {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

// Joins the names for a plan's before and after columns, such as "a、b". An empty list gets a
// visible word so that the column is not blank.
std::string Names(const std::vector<std::string>& v) {
  if (v.empty()) return "（空）";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "、" : "") + v[i];
  return out;
}

// Unicode simple case folding for the letters a name can clash on (ASCII and full-width Latin).
std::string Fold(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(std::tolower(c));
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC &&
               static_cast<unsigned char>(s[i + 2]) >= 0xA1 &&
               static_cast<unsigned char>(s[i + 2]) <= 0xBA) {
      // Full-width capitals are the bytes EF BC A1 to EF BC BA, and their small letters start at
      // EF BD 81. So Ａ (EF BC A1) becomes A1 - A1 + 81 = 81, which is ａ (EF BD 81). A full-width
      // letter stays full-width and does not become equal to its ASCII twin.
      out += "\xEF\xBD";
      out += static_cast<char>(static_cast<unsigned char>(s[i + 2]) - 0xA1 + 0x81);
      // The loop's own step adds the third byte of the character.
      i += 2;
    } else {
      // Bytes of other characters are copied one at a time, which leaves their UTF-8 sequences
      // intact.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Removes every leading at sign, ASCII or full-width, in any mix: "@＠ai" becomes "ai". The
// full-width sign takes three bytes in UTF-8, hence substr(3). A word made only of at signs ends
// up empty.
std::string StripAt(std::string w) {
  for (;;) {
    if (w.rfind("@", 0) == 0)
      w = w.substr(1);
    else if (w.rfind("＠", 0) == 0)
      w = w.substr(3);
    else
      return w;
  }
}

}  // namespace

// The settings assumed when no in-game chat AI is connected, used both for the status view and for
// the name check.
GameAISettings DefaultGameAI() { return GameAISettings{}; }

void Cat::CompanionOps() {
  // A service already present in env is kept. One is built here only when there is none and a
  // manager exists to read servers from; with neither, the method returns below without
  // registering any companion operation.
  if (!env.companion && env.mgr) {
    companion::Deps d;
    d.instances = std::make_shared<CompanionInstances>(env.mgr);
    d.client_name = std::string("Quarvane ") + kVersion;
    d.bundle = app::RuntimesDir() / "mods";
    // The variable replaces the service's default address only when it is set and not empty.
    if (const char* u = std::getenv("QUARVANE_MODRINTH_API"); u && *u) d.api = u;
    if (env.companion_notify) d.on_finish = env.companion_notify;
    env.companion = companion::Service::New(std::move(d));
  }
  auto svc = env.companion;
  if (!svc) return;
  auto self = shared_from_this();

  // Builds the answer of both companion.status and companion.settings.set: the service's own
  // status with the AI usage, the in-game AI settings and the caller's local flag added to it.
  auto view = [self, svc](const ops::Caller& c, const std::string& inst) -> Result<ops::Json> {
    auto v = svc->Status(inst);
    if (!v) return Fail(CompanionErr(v.error()));
    // These zeros are the answer when no AI service is connected, so the keys are present either
    // way. Only missing is optional, and it is set just when there is something to name.
    OJson ai = {{"enabled", false}, {"quotaUsed", 0}, {"quotaLimit", 0}};
    if (self->env.ai) {
      auto av = self->env.ai->View();
      ai["enabled"] = av.value("enabled", false);
      if (auto m = av.value("missing", std::string()); !m.empty()) ai["missing"] = m;
      auto [tot, limit] = self->env.ai->Usage("companion");
      ai["quotaUsed"] = tot.tokens;
      ai["quotaLimit"] = limit;
    }
    // Without the in-game chat AI its defaults stand; a chat AI that cannot answer gives none.
    GameAISettings g = DefaultGameAI();
    bool have = true;
    if (self->env.gameai) {
      auto s = self->env.gameai(inst);
      have = s.has_value();
      if (s) g = *s;
    }
    // Three cases meet here. With no callback the defaults are shown; with an answer its values
    // are shown; with a callback that gave nothing the AI is reported as off, with an empty prefix
    // and an empty allowed list.
    OJson gameai = {{"enabled", have && g.enabled},
                    {"prefix", have ? g.prefix : ""},
                    {"allowed", have ? g.allowed : std::vector<std::string>{}}};
    (*v)["ai"] = ai;
    (*v)["gameai"] = gameai;
    (*v)["local"] = c.local;
    return JsonAs<ops::Json>(*v);
  };
  // Describes the connection to the mod as a precondition for a plan. State and session share one
  // string, so a reconnect under a new session changes the text even if the state reads the same.
  auto link_pre = [svc](const std::string& inst) -> Result<std::map<std::string, std::string>> {
    auto v = svc->Status(inst);
    if (!v) return Fail(v.error());
    const auto& l = (*v)["link"];
    return std::map<std::string, std::string>{
        {"伙伴模组的连接", l.value("state", "") + " " + l.value("session", "")}};
  };
  // Names the target in a summary. all wins over a number, and a number the service does not know
  // is still shown as a bare number, so an unknown companion does not stop the preview.
  auto target = [svc](const std::string& inst, const IDArgs& a) {
    if (a.all) return std::string("所有伙伴");
    if (auto c = svc->CompanionOf(inst, a.companion))
      return fmt::format("伙伴「{}」（{} 号）", c->name, a.companion);
    return fmt::format("{} 号伙伴", a.companion);
  };

  {
    ops::Op op;
    op.name = "companion.status";
    op.title = "查看 AI 伙伴";
    op.desc =
        "服务器「扩展 → AI 伙伴」页的内容：伙伴模组、PlayerEngine 和 Architectury API "
        "装没装、是什么版本，"
        "好友的客户端要装什么；伙伴的设置（开关、同时最多几个、attack "
        "不许打的生物、禁挖区域）和模组实际用上的配置；"
        "和伙伴模组的连接；现有的伙伴（位置、血量、状态、当前任务、上次结果）；最近的事件。不改任何"
        "东西，不联网。";
    op.level = ops::Level::R;
    op.params = WithInst({}, {});
    op.run = [view](const Context&, const ops::Caller& c,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      return view(c, a->inst);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "companion.install";
    op.title = "安装 AI 伙伴模组";
    op.desc =
        "把用户放在数据文件夹 runtimes/mods 里的伙伴模组（按那里的 manifest.json 核对过；Quarvane "
        "本身不附带这个模组，那里没有时不装）装进服务器的 mods 文件夹，再从 Modrinth 下载它要的 PlayerEngine "
        "和 Architectury "
        "API：先用实测过的版本，校验大小和 SHA-512；实测过的版本下载不到时，才用 Modrinth "
        "上符合规则的版本；已经装着且版本在"
        "范围内的依赖不动。旧版本会被替换。服务器运行中只能新增文件，重启后生效；替换旧版本要先停服"
        "。只支持伙伴清单里的加载器和 MC 版本。";
    op.level = ops::Level::W;
    op.params = WithInst({}, {});
    // The plan is built from the service's own preview, and pre records the server status and the
    // related files in mods that it was based on.
    op.preview = [svc](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      auto p = svc->PreviewInstall(a->inst);
      if (!p) return Fail(CompanionErr(p.error()));
      ops::Plan plan;
      plan.pre = {{"服务器状态", p->status}, {"mods 里的相关文件", p->files}};
      // Nothing to do still gives a plan, with its preconditions set but no changes listed.
      if (p->noop) {
        plan.summary = fmt::format("「{}」的伙伴模组和两个依赖都装好了，不用改", a->inst);
        return plan;
      }
      // Files taken from the local folder come first in the summary, then those to be downloaded.
      std::vector<std::string> names = p->write;
      names.insert(names.end(), p->download.begin(), p->download.end());
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? "、" : "") + names[i];
      plan.summary = fmt::format("给「{}」装 AI 伙伴：{}", a->inst, joined);
      // The size is shown only if something must be downloaded. It is divided by 1048576, so
      // 5242880 bytes reads as 5.0 MB.
      if (!p->download.empty())
        plan.summary += fmt::format("（要从 Modrinth 下载约 {:.1f} MB）",
                                    static_cast<double>(p->bytes) / 1048576.0);
      if (p->status != "stopped") plan.summary += "；服务器正在运行，重启后生效";
      for (const auto& n : p->write)
        plan.changes.push_back({"mods/" + n, "无", "安装（来自 runtimes/mods）"});
      for (const auto& n : p->download)
        plan.changes.push_back({"mods/" + n, "无", "从 Modrinth 下载"});
      for (const auto& n : p->remove) plan.changes.push_back({"mods/" + n, "有", "删除（旧版本）"});
      return plan;
    };
    op.run = [svc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      // The whole installation, downloads included, gets at most ten minutes.
      auto r = svc->Install(ctx.WithTimeout(std::chrono::seconds(600)), a->inst);
      if (!r) return Fail(CompanionErr(r.error()));
      return JsonAs<ops::Json>(*r);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "companion.settings.set";
    op.title = "修改 AI 伙伴的设置";
    op.desc =
        "只改传了的字段。enabled 打开伙伴（伙伴模组在 127.0.0.1 上打开控制端口，Quarvane "
        "写好端口和令牌，服务器开着时连上）"
        "或关掉（伙伴留在游戏里，但不能再指挥）。maxCompanions "
        "同时最多几个伙伴（1–16）。attackDeny 是 attack 不许打的生物，"
        "整体替换，空列表表示不额外限制。denyDefault 恢复默认的不许打名单。zones "
        "是禁挖区域，整体替换；伙伴不拆也不放区域里的方块。"
        "removeZones 按名字删禁挖区域（不分大小写，没有的不算错）。addZones "
        "逐个加区域，名字和现有的重（不分大小写）就报错，"
        "什么都不改。加删少数几个区域时用 removeZones 和 "
        "addZones，不要把整个列表发回来；改一个区域就是删掉旧名字再加新的。"
        "同时给了几样时先整体替换，再删，再加，最后最多 64 个区域。改了以后约 2 "
        "秒内生效，不用重启。";
    op.level = ops::Level::W;
    op.params = WithInst(
        {{"enabled", ops::Boolean("打开伙伴")},
         {"maxCompanions", ops::Integer("同时最多几个伙伴").Range(1, 16)},
         {"attackDeny", ops::Array(ops::String("生物 ID，如 minecraft:villager").Len(1, 100),
                                   "attack 不许打的生物种类 ID")
                            .MaxLen(64)},
         {"denyDefault",
          ops::Boolean("恢复默认的不许打名单（村民、流浪商人、铁傀儡、雪傀儡、悦灵）")},
         {"zones", ops::Array(ZoneSchema(), "禁挖区域（整体替换）").MaxLen(64)},
         {"removeZones", ops::Array(ops::String("区域名").Len(1, 32),
                                    "要删的禁挖区域的名字（不分大小写，没有的不算错）")
                             .MaxLen(64)},
         {"addZones",
          ops::Array(ZoneSchema(), "要加的禁挖区域（名字不能和删完以后现有的重，不分大小写）")
              .MaxLen(64)}},
        {});
    // Compares the requested settings with the current status and lists the differences without
    // saving anything. Bad values are refused with 400 before the server is looked at.
    op.preview = [self, svc](const Context&, const ops::Caller&,
                             const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = BindSettings(args);
      if (!a) return Fail(a.error());
      auto p = companion::CheckPatch(a->patch);
      if (!p) return Fail(BadRequest(p.error().message));
      auto v = svc->Status(a->inst);
      if (!v) return Fail(CompanionErr(v.error()));
      auto i = self->GetInst(a->inst);
      if (!i) return Fail(i.error());
      ops::Plan plan;
      // The hash of the mod's configuration file goes into pre, so the plan records which content
      // its before column was taken from.
      plan.pre = {{"伙伴模组的配置文件", FileHash((*i)->Dir(), companion::kConfigRel)}};
      const auto& s = (*v)["settings"];
      auto onoff = [](bool b) { return std::string(b ? "开" : "关"); };
      // The switch and the limit get a row only when the new value differs from the current one.
      // Asking for 4 companions when the limit is 4 adds none.
      if (a->enabled && *a->enabled != s.value("enabled", false))
        plan.changes.push_back({"伙伴", onoff(s.value("enabled", false)), onoff(*a->enabled)});
      if (a->patch.max_companions && *a->patch.max_companions != s.value("maxCompanions", 4))
        plan.changes.push_back({"伙伴上限", std::to_string(s.value("maxCompanions", 4)),
                                std::to_string(*a->patch.max_companions)});
      // denyDefault wins when a list is sent along with it. Unlike the two rows above, this one is
      // added whenever either field is given, even if the list stays the same.
      if (a->patch.deny_default || a->patch.attack_deny) {
        std::string after = a->patch.deny_default ? Names(companion::DefaultDeny()) + "（默认）"
                                                  : Names(*a->patch.attack_deny);
        plan.changes.push_back(
            {"attack 不许打的生物", Names(s["attackDeny"].get<std::vector<std::string>>()), after});
      }
      // The current zones are rebuilt from the status JSON because MergeZones works on the
      // service's own type. A clash of names found while merging fails the preview here. Only zone
      // names are shown, so moving the corners of a zone leaves both columns alike.
      if (p->EditsZones()) {
        std::vector<companion::Zone> cur;
        std::vector<std::string> before;
        for (const auto& z : s["zones"]) {
          companion::Zone zone;
          zone.name = z["name"];
          zone.dim = z["dim"];
          for (int k = 0; k < 3; ++k) zone.min[k] = z["min"][k], zone.max[k] = z["max"][k];
          cur.push_back(zone);
          before.push_back(zone.name);
        }
        auto merged = companion::MergeZones(*p, cur);
        if (!merged) return Fail(CompanionErr(merged.error()));
        std::vector<std::string> after;
        for (const auto& z : *merged) after.push_back(z.name);
        plan.changes.push_back({"禁挖区域", Names(before), Names(after)});
      }
      plan.summary = fmt::format("改「{}」的 AI 伙伴设置", a->inst);
      if (plan.changes.empty()) plan.summary += "（和现在一样，不用改）";
      return plan;
    };
    op.run = [svc, view](const Context&, const ops::Caller& c,
                         const ops::Args& args) -> Result<ops::Json> {
      auto a = BindSettings(args);
      if (!a) return Fail(a.error());
      // Saves first and then builds the view afresh, so the answer shows the status after the
      // change.
      auto r = svc->SetSettings(a->inst, a->enabled, a->patch);
      if (!r) return Fail(CompanionErr(r.error()));
      return view(c, a->inst);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "companion.spawn";
    op.title = "刷出 AI 伙伴";
    op.desc =
        "刷出一个伙伴；服务器要开着，Quarvane 要连着伙伴模组。name 是 1–16 "
        "个字，玩家在聊天里用「@名字」叫它。owner "
        "是主人的游戏名，任务通知、跟随和交东西默认给主人。near "
        "让伙伴出生在这个在线玩家旁边；空着时出生在主人旁边，"
        "主人不在线时在世界出生点。";
    op.level = ops::Level::W;
    op.params = WithInst({{"name", ops::String("伙伴的名字").Len(1, 16)},
                          {"owner", ops::String("主人的游戏名").Len(0, 20)},
                          {"near", ops::String("出生在这个在线玩家旁边").Len(0, 20)}},
                         {"name"});
    // Checks the form of the trimmed name, so that the summary shows it without surrounding
    // spaces. The comparison with the in-game AI's call words belongs to the run.
    op.preview = [link_pre](const Context&, const ops::Caller&,
                            const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<SpawnArgs>(args);
      if (!a) return Fail(a.error());
      std::string name = companion::TrimSpace(a->name);
      if (auto st = companion::Service::CheckName(name); !st)
        return Fail(BadRequest(st.error().message));
      auto pre = link_pre(a->inst);
      if (!pre) return Fail(CompanionErr(pre.error()));
      ops::Plan plan;
      plan.pre = *pre;
      plan.summary = fmt::format("在「{}」刷出伙伴「{}」", a->inst, name);
      if (!a->owner.empty()) plan.summary += "，主人 " + a->owner;
      if (!a->near.empty()) plan.summary += "，出生在 " + a->near + " 旁边";
      return plan;
    };
    op.run = [self, svc](const Context& ctx, const ops::Caller&,
                         const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<SpawnArgs>(args);
      if (!a) return Fail(a.error());
      std::string name = companion::TrimSpace(a->name);
      // Done before the spawn, so a clashing name never reaches the game.
      if (auto st = self->CheckCompanionName(a->inst, name); !st) return Fail(st.error());
      auto c = svc->Spawn(ctx, a->inst, a->name, a->owner, a->near);
      if (!c) return Fail(CompanionErr(c.error()));
      // Two steps on purpose: the companion converts to the service's ordered JSON first, and that
      // is then turned into the JSON type of the operations.
      OJson j = *c;
      return JsonAs<ops::Json>(j);
    };
    reg->Register(std::move(op));
  }
  // Both operations take the same target arguments, so one loop builds them. The lambdas capture
  // despawn and none by value, because these variables are gone once the round ends.
  for (bool despawn : {true, false}) {
    ops::Op op;
    op.name = despawn ? "companion.despawn" : "companion.stop";
    op.title = despawn ? "移除 AI 伙伴" : "让 AI 伙伴停下";
    op.desc = despawn ? "移除一个伙伴（companion 写编号）或者所有伙伴（all）。drop 为 true "
                        "时背包里的东西掉在地上，否则一起消失。"
                      : "停下一个伙伴（companion 写编号）或者所有伙伴（all）当前的任务。";
    op.level = ops::Level::W;
    std::map<std::string, ops::Schema> props = {
        {"companion",
         ops::Integer("伙伴的编号（见 companion.status 的 companions）").Range(1, 1000)},
        {"all", ops::Boolean("所有伙伴")}};
    // Only despawn offers drop, as stopping a task leaves the backpack alone.
    if (despawn) props.emplace("drop", ops::Boolean("背包里的东西掉在地上"));
    // No field is listed as required, because either companion or all will do; the preview checks
    // that one of them is there.
    op.params = WithInst(std::move(props), {});
    std::string none = despawn ? "要说清楚移除哪个伙伴（companion），或者 all"
                               : "要说清楚停下哪个伙伴（companion），或者 all";
    op.preview = [link_pre, target, despawn, none](
                     const Context&, const ops::Caller&,
                     const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<IDArgs>(args);
      if (!a) return Fail(a.error());
      // With just a server name, companion is still 0 and all is false, so the request is refused
      // here instead of being taken to mean everyone.
      if (!a->all && a->companion <= 0) return Fail(BadRequest(none));
      auto pre = link_pre(a->inst);
      if (!pre) return Fail(CompanionErr(pre.error()));
      ops::Plan plan;
      plan.pre = *pre;
      if (despawn)
        plan.summary = fmt::format("从「{}」移除{}", a->inst, target(a->inst, *a)) +
                       (a->drop ? "，背包里的东西掉在原地" : "，背包里的东西一起消失");
      else
        plan.summary = fmt::format("让「{}」的{}停下手上的任务", a->inst, target(a->inst, *a));
      return plan;
    };
    op.run = [svc, despawn](const Context& ctx, const ops::Caller&,
                            const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<IDArgs>(args);
      if (!a) return Fail(a.error());
      auto r = despawn ? svc->Despawn(ctx, a->inst, a->companion, a->all, a->drop)
                       : svc->StopTasks(ctx, a->inst, a->companion, a->all);
      if (!r) return Fail(CompanionErr(r.error()));
      // The service's result is returned under a key that matches the operation, removed or
      // stopped.
      return ops::Json{{despawn ? "removed" : "stopped", *r}};
    };
    reg->Register(std::move(op));
  }
}

// Refuses a companion name that players could not tell apart from a call to the in-game AI. The
// form of the name is checked first, then the prefix and every alias are compared with it.
Status Cat::CheckCompanionName(const std::string& inst, const std::string& name) {
  if (auto st = companion::Service::CheckName(name); !st)
    return Fail(BadRequest(st.error().message));
  GameAISettings g = DefaultGameAI();
  if (env.gameai) {
    auto s = env.gameai(inst);
    // If the chat AI's settings cannot be read there are no words to compare with, so a
    // well-formed name is let through.
    if (!s) return Ok();
    g = *s;
  }
  std::vector<std::string> words = {g.prefix};
  words.insert(words.end(), g.aliases.begin(), g.aliases.end());
  for (const auto& w : words) {
    // Players call a companion with an at sign before its name, so a word without one, such as
    // "!ai", cannot clash and is skipped.
    if (w.rfind("@", 0) != 0 && w.rfind("＠", 0) != 0) continue;
    // Both sides are folded, so case makes no difference: the prefix "@AI" is stripped to "AI" and
    // folded to "ai", which clashes with a companion named "Ai".
    if (Fold(StripAt(w)) == Fold(name))
      return Fail(
          BadRequest(fmt::format("伙伴的名字「{}」和游戏内 AI "
                                 "的前缀「{}」撞了：玩家说「@{}」时会当成问游戏内 AI，换个名字吧",
                                 name, w, name)));
  }
  return Ok();
}

}  // namespace qv::catalog

// The in-game chat AI in the catalog: the one chat AI service over the instance manager (its
// console-line hook, the game side it reads and writes through, the companions and the
// redactor), and its operations: game.info, which the in-game AI itself may run, and the five
// operations of the settings tab.
#include <dirent.h>

#include <ctime>
#include <set>

#include "atomicfile/serverfolder.h"
#include "assistant/redactor.h"
#include "companion/service.h"
#include "gameai/service.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/props.h"
#include "mclog/mclog.h"
#include "mcsrc/registry.h"
#include "ops/catalog/cat.h"
#include "tunnel/tunnel.h"

namespace qv::catalog {

namespace {

namespace fs = std::filesystem;

// Shown for gameai.set and gameai.whitelist, the two operations below that are marked local_only.
constexpr const char* kLocalMsg =
    "游戏内 AI 的设置仅支持在本机修改（含能让 AI 执行命令的玩家和命令模板）";

// Each call names its server and looks it up in the manager again, so no instance is held between
// calls and a server that has since disappeared is noticed on the next one. The manager pointer is
// borrowed, so the manager must outlive the chat AI service that holds this object.
class GameBackend : public gameai::Backend {
 public:
  explicit GameBackend(inst::Manager* m) : m_(m) {}

  Result<fs::path> Dir(const std::string& name) override {
    auto i = m_->Get(name);
    if (!i) return Fail(i.error());
    return (*i)->Dir();
  }
  // Core and version come from one settings snapshot; the status and the last start are read after
  // it, so they may reflect a slightly later moment.
  Result<gameai::Info> Info(const std::string& name) override {
    auto i = m_->Get(name);
    if (!i) return Fail(i.error());
    auto s = (*i)->SettingsSnapshot();
    return gameai::Info{.core = s.core,
                        .mc = s.mc,
                        .status = (*i)->Status(),
                        .started = (*i)->LastStart(),
                        .proxy = m_->IsProxy(s.core)};
  }
  // There is no way to report an error here: an unknown server gives the same empty list as one
  // with nobody online.
  std::vector<std::string> Online(const std::string& name) override {
    auto i = m_->Get(name);
    if (!i) return {};
    return (*i)->OnlinePlayers();
  }
  Result<gameai::Players> Players(const std::string& name) override {
    auto i = m_->Get(name);
    if (!i) return Fail(i.error());
    auto p = inst::GetPlayers(*m_, name);
    if (!p) return Fail(p.error());
    gameai::Players out;
    out.online = p->online;
    for (const auto& e : p->whitelist) out.whitelist.push_back(e.name);
    for (const auto& e : p->ops) out.ops.push_back(e.name);
    // A whitelist setting that can't be read counts as off and doesn't fail the call, unlike
    // player lists that can't be read.
    out.whitelist_on = inst::WhitelistOn((*i)->Dir()).value_or(false);
    return out;
  }
  Status Send(const std::string& name, const std::string& command,
              const std::string& note) override {
    return m_->CommandEcho(name, command, note);
  }
  // A note for an unknown server is dropped without an error, since the caller gets nothing back.
  void Note(const std::string& name, const std::string& text) override {
    auto i = m_->Get(name);
    if (i) (*i)->Console().Append(gameai::OneLine(text));
  }

 private:
  inst::Manager* m_;
};

// The companion service as the chat AI sees it; the catalog makes that service later, with the
// companion operations, so it is looked up on every call.
class CatCompanions : public gameai::Companions {
 public:
  // Held weakly because the catalog keeps the chat AI service, which is given this object; a
  // strong pointer could close a ring that keeps the catalog alive.
  explicit CatCompanions(std::weak_ptr<Cat> c) : c_(std::move(c)) {}
  // With no companion service this answers with a default LiveInfo, while Act below reports an
  // error: a query may come back empty, but an action that didn't happen must be told.
  companion::LiveInfo Live(const std::string& inst) override {
    auto s = Svc();
    return s ? s->Live(inst) : companion::LiveInfo{};
  }
  Result<companion::ActResult> Act(const Context& ctx, const std::string& inst,
                                   const std::string& op, const nlohmann::json& args,
                                   const companion::Origin& origin) override {
    auto s = Svc();
    if (!s) return Fail(BadRequest("现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）"));
    return s->Act(ctx, inst, op, args, origin);
  }

 private:
  // Returns an owning pointer, so the service can't be destroyed halfway through a call even if
  // the catalog goes away meanwhile.
  std::shared_ptr<companion::Service> Svc() {
    auto c = c_.lock();
    return c ? c->env.companion : nullptr;
  }
  std::weak_ptr<Cat> c_;
};

// The jars in a folder of the server folder, counted through its door (a folder that leads out
// counts none).
int CountJars(const fs::path& server_dir, std::string_view rel) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  // A folder that can't be opened or listed counts as 0, so a server without a plugins folder
  // needs no special case in the callers.
  if (!sf) return 0;
  auto list = sf->List(rel);
  if (!list) return 0;
  int n = 0;
  for (const auto& e : *list) {
    // Both kinds are checked, so a folder named x.jar is skipped, and so is an entry whose target
    // is a folder.
    if (e.kind == atomicfile::EntryKind::kDir || e.target == atomicfile::EntryKind::kDir) continue;
    std::string name = e.name;
    // Lower-cased so that Foo.JAR counts too, while foo.jar.disabled does not. The cast to
    // unsigned char matters because tolower is undefined for negative values, which bytes of
    // non-ASCII names can be.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.size() >= 4 && name.ends_with(".jar")) n++;
  }
  return n;
}

// The bound of 200 holds for each list in a request; the size of the stored list after adding
// names isn't checked here.
ops::Schema PlayerList(const std::string& desc) {
  return ops::Array(ops::String("玩家名").Len(1, 16), desc).MaxLen(200);
}

// Shared by gameai.set and gameai.test, so unsaved edits can be tested under the same limits they
// are saved with. The template switches are built from CommandTemplates(), so a new template
// appears here by itself; any other new field also has to be read by gameai::Patch::FromJson to
// have an effect.
std::map<std::string, ops::Schema> PatchSchema() {
  std::map<std::string, ops::Schema> tpl;
  for (const auto& t : gameai::CommandTemplates())
    tpl[t.id] = ops::Boolean(t.title + "：" + t.usage);
  return {
      {"enabled", ops::Boolean("打开游戏内 AI")},
      {"prefix", ops::String("触发前缀，默认 @AI").Len(1, 16)},
      {"aliases", ops::Array(ops::String("别名").Len(0, 16), "前缀的别名，如 @小助手").MaxLen(8)},
      {"allowed", PlayerList("能让 AI 执行命令的玩家（给了就整个替换）")},
      {"removeAllowed", PlayerList("收回执行权限的玩家（不分大小写，不在名单里的不算错）")},
      {"addAllowed", PlayerList("授予执行权限的玩家（已经在名单里的不重复加）")},
      {"templates", ops::Object(std::move(tpl))},
      {"cooldown", ops::Integer("每人冷却（秒），0 = 不冷却").Range(0, 3600)},
      {"perPlayer", ops::Integer("每人每天几次，0 = 不限").Range(0, 100000)},
      {"perServer", ops::Integer("全服每天几次，0 = 不限").Range(0, 1000000)},
      {"budget", ops::Integer("全服每天多少 token，0 = 不限").Range(0, 100000000000.0)},
      {"looseNames", ops::Boolean("放宽名字规则（离线服的名字带 - . 等字符时打开）")},
      {"anyThread", ops::Boolean("不看线程名")},
      {"pattern",
       ops::String("自定义正则：命名分组 name 是名字、msg 是聊天内容；空串用内置规则").Len(0, 500)},
  };
}

// Every operation here starts at level H, and game.info then overrides that. The caller still has
// to fill in params, run and any flags before registering it.
ops::Op GameOp(std::string name, std::string title, std::string desc) {
  ops::Op op;
  op.name = std::move(name);
  op.title = std::move(title);
  op.desc = std::move(desc);
  op.level = ops::Level::H;
  return op;
}

// Also used by gameai.set and gameai.test, which take only the server name from it and read their
// other fields from the parsed object.
struct InstOnly {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

struct LogArgs {
  std::string inst;
  // 0 stands for "not given": the schema's range starts at 1, and the handler turns 0 into 50.
  int64_t limit = 0;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("limit", limit);
  }
};

// With an empty player list the operation adds nobody and only switches the whitelist on.
struct WhitelistArgs {
  std::string inst;
  std::vector<std::string> players;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("players", players);
  }
};

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills our own tm, so calls on several threads don't share the static buffer that
  // localtime uses.
  localtime_r(&t, &tm);
  // Starts with Sunday because tm_wday counts from 0 = Sunday.
  static const char* days[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf) + "（" + days[tm.tm_wday] + "）";
}

}  // namespace

// Builds the service once, connects it to the manager and the environment, then registers the
// operations on top of it; without a manager it registers nothing. The catalog must already be
// owned by a shared_ptr when this runs: shared_from_this throws otherwise, so it can't be called
// from the constructor.
void Cat::GameChatOps() {
  if (!env.mgr) return;
  if (!gamechat) {
    gameai::Options o;
    o.backend = std::make_shared<GameBackend>(env.mgr);
    o.ai = env.ai;
    o.reg = reg;
    // One redactor is made here and shared by every copy of the callback below.
    std::shared_ptr<assistant::Redactor> red = NewRedactor(env.token, env.tunnels);
    o.redact = [red](std::string_view t) { return red->Text(t); };
    o.comps = std::make_shared<CatCompanions>(weak_from_this());
    gamechat = std::make_shared<gameai::Service>(std::move(o));
    // The hooks hold the service weakly, so they don't keep it alive and do nothing once it is
    // gone; the lock inside each one keeps it alive for the length of that call.
    std::weak_ptr<gameai::Service> w = gamechat;
    env.mgr->SetLineHook([w](const std::string& name, const std::string& line) {
      if (auto s = w.lock()) s->OnLine(name, line);
    });
    // This callback and the next are set only when empty, so ones supplied beforehand stay in
    // place.
    if (!env.companion_notify)
      env.companion_notify = [w](const companion::Finished& f) {
        if (auto s = w.lock()) s->NotifyTask(f);
      };
    // Gives nullopt both when the service is gone and when the settings can't be read, so the
    // reader can't tell the two apart.
    if (!env.gameai)
      env.gameai = [w](const std::string& inst) -> std::optional<GameAISettings> {
        auto s = w.lock();
        if (!s) return std::nullopt;
        auto set = s->GetSettings(inst);
        if (!set) return std::nullopt;
        return GameAISettings{set->enabled, set->prefix, set->aliases, set->allowed};
      };
  }
  // The handlers below capture these strong pointers, so the service and the catalog live at least
  // as long as the registered operations that use them.
  auto svc = gamechat;
  auto self = shared_from_this();
  // The instance manager's unknown-server error becomes 404; others pass unchanged.
  auto game_err = [self](const std::string& inst, Error e) -> Error {
    auto m = self->env.mgr;
    // Decided by asking the manager again, not by reading the error's text, so a server removed
    // during the call also ends as 404.
    if (m && !m->Get(inst)) return Wrap("", e, 404);
    return e;
  };
  // The "local" flag describes this caller and not the server, so it is added to each answer and
  // isn't part of the stored settings. gameai.set adds it itself, because Update already returns
  // the view.
  auto view_for = [svc, game_err](const ops::Caller& c,
                                  const std::string& inst) -> Result<ops::Json> {
    auto v = svc->View(inst);
    if (!v) return Fail(game_err(inst, v.error()));
    (*v)["local"] = c.local;
    return *v;
  };

  {
    auto op = GameOp("game.info", "查看服务器的基本情况（游戏内 AI 用）",
                     "游戏内 AI 唯一能调用的操作。给出服务器的核心、Minecraft "
                     "版本、加载器版本、模组和插件的数量、在线玩家、人数上限和服务器的本地时间；"
                     "不含日志、配置文件和别人的聊天。");
    op.level = ops::Level::R;
    // Set on this operation alone; the five settings operations leave it at its default.
    op.in_game = true;
    op.params = WithInst({});
    op.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      auto in = self->GetInst(a->inst);
      if (!in) return Fail(in.error());
      auto& i = **in;
      // Stays 20, Minecraft's own default, when the file can't be loaded, the key is absent or its
      // value isn't a usable number.
      int max_players = 20;
      if (auto p = inst::LoadProps(i.Dir() / "server.properties")) {
        for (const auto& l : p->lines) {
          if (!l.is_kv || l.key != "max-players") continue;
          std::string v = l.val;
          // Trims blanks around the value: for " 50 " b is 1 and e is 2, so substr(1, 2) gives
          // "50". A value of blanks alone becomes empty.
          auto b = v.find_first_not_of(" \t");
          auto e = v.find_last_not_of(" \t");
          v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
          char* end = nullptr;
          long n = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
          // "50" is read to its end and accepted; "50x" stops at the x and is refused, as are 0
          // and negatives. For an empty value end stays null, which fails the first test. The
          // upper bound keeps the cast to int in range, also when strtol overflows and returns its
          // largest value.
          if (end && *end == '\0' && n > 0 && n < 1000000000) max_players = static_cast<int>(n);
          break;
        }
      }
      auto s = i.SettingsSnapshot();
      // Falls back to the raw id when the registry doesn't list this core.
      std::string core = s.core;
      for (const auto& c : mcsrc::Cores()) {
        if (c.id == s.core) {
          core = c.name;
          break;
        }
      }
      ops::Json out = {{"core", core}, {"mc", s.mc}};
      if (!s.build.empty()) out["loader"] = s.build;
      // "mods" is given even when it is 0, while "plugins" is left out at 0 and "loader" when no
      // build is recorded.
      out["mods"] = CountJars(i.Dir(), "mods");
      if (int pl = CountJars(i.Dir(), "plugins"); pl) out["plugins"] = pl;
      out["status"] = i.Status();
      out["online"] = i.OnlinePlayers();
      out["maxPlayers"] = max_players;
      out["time"] = LocalTime();
      return out;
    };
    reg->Register(std::move(op));
  }
  {
    auto op = GameOp("gameai.get", "查看游戏内 AI 的设置",
                     "服务器页面「扩展 → 游戏内 AI」的内容：开关、触发前缀、能让 AI "
                     "执行命令的玩家（和可以授权的玩家）、命令模板、限流和额度、今天的用量、"
                     "白名单有没有开。");
    op.no_log = true;
    op.params = WithInst({});
    op.run = [view_for](const Context&, const ops::Caller& c,
                        const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      return view_for(c, a->inst);
    };
    reg->Register(std::move(op));
  }
  {
    auto op = GameOp(
        "gameai.set", "修改游戏内 AI 的设置",
        "只改传了的字段；别名整个替换，命令模板只改列出的那几个；能执行命令的玩家名单，allowed "
        "整个替换，removeAllowed 和 addAllowed 按名字（不分大小写）收回和授予，顺序是替换、收回、授予，"
        "最多 200 人。");
    op.local_only = true;
    op.local_msg = kLocalMsg;
    op.params = WithInst(PatchSchema());
    op.run = [self, svc, view_for, game_err](const Context&, const ops::Caller& c,
                                             const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      if (auto in = self->GetInst(a->inst); !in) return Fail(in.error());
      // The arguments are parsed a second time as a plain object, so the patch sees just the
      // fields that were sent and can tell a missing one from false or 0. The object still holds
      // "inst", which FromJson has to put up with.
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      auto p = gameai::Patch::FromJson(*obj);
      if (!p) return Fail(p.error());
      auto v = svc->Update(a->inst, *p);
      if (!v) return Fail(game_err(a->inst, v.error()));
      (*v)["local"] = c.local;
      return *v;
    };
    reg->Register(std::move(op));
  }
  {
    auto op = GameOp("gameai.test", "游戏内 AI 的识别测试",
                     "贴一行日志进去，按设置（可以带上还没保存的改动）显示认出的玩家、正文、选项和问题，"
                     "以及会怎么处理。不发任何东西。");
    op.no_log = true;
    auto props = PatchSchema();
    // Added to the shared patch fields and named as required, so a test can be run on the saved
    // settings with no edits at all.
    props["line"] = ops::String("一行服务器日志").Len(0, 4000);
    op.params = WithInst(std::move(props), {"line"});
    op.run = [self, svc, game_err](const Context&, const ops::Caller&,
                                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnly>(args);
      if (!a) return Fail(a.error());
      if (auto in = self->GetInst(a->inst); !in) return Fail(in.error());
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      std::string line = obj->value("line", "");
      auto p = gameai::Patch::FromJson(*obj);
      if (!p) return Fail(p.error());
      // The patch goes to Test and not to Update, so this handler never asks for the edits to be
      // saved.
      auto r = svc->Test(a->inst, line, *p);
      if (!r) return Fail(game_err(a->inst, r.error()));
      return *r;
    };
    reg->Register(std::move(op));
  }
  {
    auto op = GameOp("gameai.log", "查看游戏内 AI 最近的问答",
                     "最近的问答和执行记录（新的在前，最多 100 条）：谁问的、用了哪些选项、完整的回答、"
                     "执行了哪些命令和结果、用量。");
    op.no_log = true;
    op.params = WithInst({{"limit", ops::Integer("最多几条，默认 50").Range(1, 100)}});
    op.run = [self, svc, game_err](const Context&, const ops::Caller&,
                                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<LogArgs>(args);
      if (!a) return Fail(a.error());
      if (auto in = self->GetInst(a->inst); !in) return Fail(in.error());
      auto h = svc->History(a->inst, a->limit ? static_cast<int>(a->limit) : 50);
      if (!h) return Fail(game_err(a->inst, h.error()));
      ops::Json out = ops::Json::array();
      // The records are moved out, which is fine because the history result belongs to this call
      // and isn't used again.
      for (auto& r : *h) out.push_back(std::move(r));
      return out;
    };
    reg->Register(std::move(op));
  }
  {
    auto op = GameOp(
        "gameai.whitelist", "一键开启白名单",
        "给玩家授权让 AI 执行命令、而服务器的白名单没开时用：先把选中的玩家加进白名单，再打开白名单，"
        "免得把朋友关在外面；服务器开着时用控制台命令 whitelist add 和 whitelist on（发 whitelist on "
        "之前先把 server.properties 的 white-list 设为 true），关着时直接改名单文件和 "
        "server.properties。");
    op.local_only = true;
    op.local_msg = kLocalMsg;
    op.params = WithInst(
        {{"players", ops::Array(ops::String("玩家名，1–16 位字母、数字、下划线").Len(1, 16),
                                "先加进白名单的人")
                         .MaxLen(100)}});
    // Works in the order check names, add players, set the property, send the command, so nobody
    // chosen is locked out in between. Nothing is rolled back on failure: players already added
    // stay, and running it again skips them and carries on.
    op.run = [self, view_for](const Context& ctx, const ops::Caller& c,
                              const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<WhitelistArgs>(args);
      if (!a) return Fail(a.error());
      auto in = self->GetInst(a->inst);
      if (!in) return Fail(in.error());
      // All names are checked before anything changes, so a bad one at the end of the list doesn't
      // leave the earlier ones added.
      for (const auto& n : a->players) {
        if (!mclog::ValidName(n))
          return Fail(BadRequest(
              "「" + n + "」加不进白名单：玩家名只能是 1–16 位字母、数字、下划线"));
      }
      inst::Manager& m = *self->env.mgr;
      auto use = m.UseWorldInstance(*in, "保存设置");
      if (!use) return Fail(use.error());
      // From here on every way out has to call release(), the error returns included; a new early
      // return must do the same.
      auto release = std::move(*use);
      auto lists = inst::GetPlayers(m, a->inst);
      if (!lists) {
        release();
        return Fail(lists.error());
      }
      // Names are compared in lower case: if Steve is listed already, "steve" is skipped. Each
      // added name goes in as well, so "Alex" and "alex" in one request are added once.
      std::set<std::string> have;
      auto lower = [](std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
      };
      for (const auto& e : lists->whitelist) have.insert(lower(e.name));
      for (const auto& n : a->players) {
        if (have.count(lower(n))) continue;
        if (auto st = inst::PlayerAction(m, a->inst, "whitelist-add", n); !st) {
          release();
          return Fail(Wrap("把 " + n + " 加进白名单失败：", st.error()));
        }
        have.insert(lower(n));
      }
      // Done whether or not the server is running, and before the console command, so a failed
      // write stops the operation before the live server is touched. If the command fails
      // afterwards, the property stays true.
      auto st = inst::UpdatePropsContext(ctx, (*in)->Dir() / "server.properties",
                                         [](inst::Props& p) -> Status {
                                           p.Set("white-list", "true");
                                           return Ok();
                                         });
      if (!st) {
        release();
        return Fail(Error(500, "改 server.properties 失败：" + st.error().message));
      }
      // In any other state no command is sent; the property written above takes effect when the
      // server next reads its file at startup.
      if ((*in)->Status() == "running") {
        if (auto sent = m.Command(a->inst, "whitelist on"); !sent) {
          release();
          return Fail(sent.error());
        }
      }
      // Built before release(), so the answer is read while the instance is still held, and a
      // failed view releases it too.
      auto v = view_for(c, a->inst);
      release();
      return v;
    };
    reg->Register(std::move(op));
  }
}

}  // namespace qv::catalog

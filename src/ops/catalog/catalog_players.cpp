// Who may play: the players online and the whitelist, operator and ban lists, and the seven
// actions on them (console commands while the server runs, list files while it does not).
#include <fmt/format.h>

#include "inst/manager.h"
#include "inst/players.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

struct InstArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

// Bound in both the preview and the run of the action operations, so the two read the same pair of
// names from the arguments.
struct PlayerArgs {
  std::string inst, player;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("player", player);
  }
};

// A row holds all that differs between the player operations: `op` is the registered name,
// `action` the word handed to inst::PlayerAction.
struct PlayerAction {
  const char* action;
  const char* op;
  const char* title;
  ops::Level level;
  const char* summary;  // the player, then the server
};

// PlayerOps registers one operation per row and PlayerActionOps maps each `action` to its `op`, so
// a new row reaches both. A summary may use at most two placeholders, and since it is formatted at
// run time the compiler does not check this.
constexpr PlayerAction kActions[] = {
    {"whitelist-add", "instance.whitelist.add", "加入白名单", ops::Level::W,
     "把 {} 加进「{}」的白名单"},
    {"whitelist-remove", "instance.whitelist.remove", "移出白名单", ops::Level::W,
     "把 {} 移出「{}」的白名单"},
    {"op", "instance.players.op", "设为管理员", ops::Level::D, "把 {} 设为「{}」的管理员（op）"},
    {"deop", "instance.players.deop", "取消管理员", ops::Level::D, "取消 {} 在「{}」的管理员身份"},
    {"kick", "instance.players.kick", "踢出玩家", ops::Level::D, "把 {} 踢出「{}」"},
    {"ban", "instance.players.ban", "封禁玩家", ops::Level::D, "封禁 {}（「{}」）"},
    {"pardon", "instance.players.pardon", "解除封禁", ops::Level::D, "解除 {} 在「{}」的封禁"},
};

}  // namespace

const std::map<std::string, std::string>& PlayerActionOps() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the process ends, even while other statics are being destroyed.
  static const auto* map = [] {
    auto* m = new std::map<std::string, std::string>();
    for (const auto& a : kActions) (*m)[a.action] = a.op;
    return m;
  }();
  return *map;
}

void Cat::PlayerOps() {
  // Needs a Cat already owned by a shared_ptr. The lambdas below copy `self`, which keeps the Cat
  // alive as long as the registered operations are.
  auto self = shared_from_this();

  ops::Op get;
  get.name = "instance.players.get";
  get.title = "查看玩家名单";
  get.desc = "在线玩家，以及白名单、管理员、封禁三份名单。";
  get.level = ops::Level::R;
  get.params = WithInst({});
  get.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<InstArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    auto lists = inst::GetPlayers(**m, a->inst);
    if (!lists) return Fail(lists.error());
    return ops::Json(inst::ToJson(*lists));
  };
  RegisterServerRun(std::move(get));

  for (const PlayerAction& row : kActions) {
    ops::Op op;
    op.name = row.op;
    op.title = row.title;
    op.desc = "服务器运行中走控制台命令；停止时直接改名单文件（踢人要求运行中）。";
    op.level = row.level;
    op.params =
        WithInst({{"player", ops::String("玩家名，1–16 位字母、数字、下划线")}}, {"player"});
    // The row is captured by value; its pointers lead to string literals and stay valid after the
    // loop.
    op.preview = [self, row](const Context&, const ops::Caller&,
                             const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<PlayerArgs>(args);
      if (!a) return Fail(a.error());
      auto sp = self->StatusPre(a->inst);
      if (!sp) return Fail(sp.error());
      ops::Plan plan;
      plan.summary = fmt::format(fmt::runtime(row.summary), a->player, a->inst);
      // Carries the preconditions from StatusPre into the plan; for a stopped server the test sees
      // "stopped" under "服务器状态".
      plan.pre = std::move(sp->pre);
      return plan;
    };
    op.run = [self, row](const Context&, const ops::Caller&,
                         const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<PlayerArgs>(args);
      if (!a) return Fail(a.error());
      auto m = self->Mgr();
      if (!m) return Fail(m.error());
      // All rows share this body; `row.action` alone selects what is done, and a refusal, such as
      // a kick on a stopped server, comes back as the error.
      if (auto st = inst::PlayerAction(**m, a->inst, row.action, a->player); !st) {
        return Fail(st.error());
      }
      return ops::Json("ok");
    };
    RegisterServerRun(std::move(op));
  }
}

}  // namespace qv::catalog

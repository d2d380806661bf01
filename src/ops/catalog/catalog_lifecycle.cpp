// Running a server: start, stop, kill, restart, console commands, removal from the list and
// opening its folder; plus the shared lookups of the instance operations (the server by name,
// the status precondition of previews, the online-players warning).
#include <fmt/format.h>

#include "inst/manager.h"
#include "modcart/modcart.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

struct InstArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

struct CmdArgs {
  std::string inst, cmd;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("cmd", cmd);
  }
};

// Leaving out files keeps the folder, since it starts as false. An empty dir means that the name
// alone selects the server.
struct DeleteArgs {
  std::string inst;
  bool files = false;
  std::string dir;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("files", files);
    f.Get("dir", dir);
  }
};

struct DirArgs {
  std::string inst, sub;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("sub", sub);
  }
};

// The console writes the command and a line end; a line break inside would hand the server a
// second command that neither the preview nor the person confirming it ever saw.
Status CheckCommand(std::string_view cmd) {
  // The bytes must be read as unsigned. Where char is signed, the bytes of Chinese text in UTF-8
  // are negative, would pass as below 0x20, and every such command would be refused.
  for (unsigned char c : cmd) {
    if (c < 0x20 || c == 0x7f) return Fail(BadRequest("命令里不能有换行、制表符这类控制字符"));
  }
  return Ok();
}

ops::Json OkText() { return ops::Json("ok"); }

}  // namespace

// With three players online "停服" becomes "停服：在线的 3 人会掉线"; with none the text is returned as it is.
std::string OnlineWarning(const inst::Instance& inst, std::string_view text) {
  int n = inst.OnlineCount();
  if (n <= 0) return std::string(text);
  return fmt::format("{}：在线的 {} 人会掉线", text, n);
}

// The operations in LifecycleOps are registered even without a manager, so each call asks here and
// gets an internal error. The list and Java operations are simply not registered in that case.
Result<inst::Manager*> Cat::Mgr() const {
  if (!env.mgr) return Fail(Internal("实例管理器没有准备好"));
  return env.mgr;
}

Result<std::shared_ptr<inst::Instance>> Cat::GetInst(std::string_view name) const {
  auto m = Mgr();
  if (!m) return Fail(m.error());
  // A damaged or unavailable server keeps the manager's 409: it is listed, only not usable.
  return (*m)->Get(name);
}

// Wraps the run so that an unknown server is answered with 400 instead of 404. The preview is left
// alone and still gives 404.
void Cat::RegisterServerRun(ops::Op op) {
  op.run = [run = std::move(op.run)](const Context& ctx, const ops::Caller& caller,
                                     const ops::Args& args) -> Result<ops::Json> {
    auto r = run(ctx, caller, args);
    // The case is recognized by its wording, as in 服务器「P」不存在, so a change to that message must be
    // made here as well. Any other 404 passes unchanged.
    if (!r && r.error().status == 404 && r.error().message.starts_with("服务器「") &&
        r.error().message.ends_with("」不存在")) {
      Error e = r.error();
      e.status = 400;
      return Fail(std::move(e));
    }
    return r;
  };
  reg->Register(std::move(op));
}

// Gives a preview the instance together with the status its plan relies on. A proposal confirmed
// after that status has changed is refused with 409, so a start proposed for a stopped server is
// void once someone has started it.
Result<Cat::InstPre> Cat::StatusPre(std::string_view name) const {
  auto i = GetInst(name);
  if (!i) return Fail(i.error());
  InstPre out;
  out.inst = *i;
  out.pre["服务器状态"] = out.inst->Status();
  return out;
}

void Cat::LifecycleOps() {
  auto self = shared_from_this();

  // Start, stop and kill differ only in texts, level and the manager method called, so one loop
  // builds all three. Each summary must hold exactly one {} for the server's name.
  struct Row {
    const char* name;
    const char* title;
    ops::Level level;
    const char* desc;
    Status (inst::Manager::*action)(std::string_view);
    const char* summary;
    const char* warning;  // nullptr: none
  };
  const Row rows[] = {
      {"instance.start", "启动服务器", ops::Level::W,
       "启动实例；绑定在它上面、开了跟随启动的隧道会跟着拉起。", &inst::Manager::Start,
       "启动「{}」", nullptr},
      {"instance.stop", "停止服务器", ops::Level::D,
       "发送 stop 命令，保存世界后停止；30 秒没停下就强制结束。开了跟随启动的隧道随后跟着停。",
       &inst::Manager::Stop, "停止「{}」（先保存世界）", "停服"},
      {"instance.kill", "强制结束服务器", ops::Level::D, "立即结束进程，不保存世界。",
       &inst::Manager::Kill, "强制结束「{}」", "不会保存世界，可能丢失最近的进度"},
  };
  for (const Row& row : rows) {
    ops::Op op;
    op.name = row.name;
    op.title = row.title;
    op.desc = row.desc;
    op.level = row.level;
    op.params = WithInst({});
    // The closure takes a copy of the row, because the table is a local that is gone when this
    // method returns. The texts it points to are literals and remain.
    op.preview = [self, row](const Context&, const ops::Caller&,
                             const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<InstArgs>(args);
      if (!a) return Fail(a.error());
      auto sp = self->StatusPre(a->inst);
      if (!sp) return Fail(sp.error());
      // The status is recorded but not judged here: starting a running server still gets a plan,
      // and the refusal comes from the manager in the run.
      ops::Plan plan;
      // fmt::runtime is needed because the format comes from the table and cannot be checked at
      // compile time.
      plan.summary = fmt::format(fmt::runtime(row.summary), sp->inst->Name());
      if (row.warning) plan.warning = OnlineWarning(*sp->inst, row.warning);
      plan.pre = std::move(sp->pre);
      return plan;
    };
    op.run = [self, row](const Context&, const ops::Caller&,
                         const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstArgs>(args);
      if (!a) return Fail(a.error());
      auto m = self->Mgr();
      if (!m) return Fail(m.error());
      if (auto st = ((*m)->*row.action)(a->inst); !st) return Fail(st.error());
      return OkText();
    };
    RegisterServerRun(std::move(op));
  }

  ops::Op restart;
  restart.name = "instance.restart";
  restart.title = "重启服务器";
  restart.desc =
      "先保存世界并停止（最多等 40 秒），停下来之后再启动。改了配置、换了 Java、禁用了模组之后，"
      "用它让改动生效。服务器要在运行。";
  restart.level = ops::Level::D;
  restart.params = WithInst({});
  restart.preview = [self](const Context&, const ops::Caller&,
                           const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<InstArgs>(args);
    if (!a) return Fail(a.error());
    auto sp = self->StatusPre(a->inst);
    if (!sp) return Fail(sp.error());
    // A reference into the map that is moved into the plan below, so it must not be used after
    // that move. Judging this value rather than asking for the status again makes sure that the
    // status checked is the one pinned.
    const std::string& status = sp->pre["服务器状态"];
    if (status != "running" && status != "starting") {
      return Fail(BadRequest(
          fmt::format("「{}」没在运行，不用重启；要启动请用 instance.start", sp->inst->Name())));
    }
    ops::Plan plan;
    plan.summary = fmt::format("重启「{}」（先保存世界）", sp->inst->Name());
    plan.warning = OnlineWarning(*sp->inst, "重启");
    plan.pre = std::move(sp->pre);
    return plan;
  };
  restart.run = [self](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<InstArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    if (auto st = (*m)->Restart(a->inst); !st) return Fail(st.error());
    return OkText();
  };
  RegisterServerRun(std::move(restart));

  ops::Op command;
  command.name = "instance.command";
  command.title = "执行控制台命令";
  command.desc = "向服务器控制台发送一条命令（不带开头的 /）。控制台命令能做任何事。";
  command.level = ops::Level::D;
  command.params = WithInst({{"cmd", ops::String("命令，如 say hi")}});
  command.preview = [self](const Context&, const ops::Caller&,
                           const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<CmdArgs>(args);
    if (!a) return Fail(a.error());
    auto sp = self->StatusPre(a->inst);
    if (!sp) return Fail(sp.error());
    // Trimmed before the check, so "say tail\r\n" passes while a line break between two words is
    // refused. The summary shows this trimmed text.
    std::string cmd = Trim(a->cmd);
    if (auto st = CheckCommand(cmd); !st) return Fail(st.error());
    ops::Plan plan;
    plan.summary = fmt::format("在「{}」的控制台执行：{}", a->inst, cmd);
    plan.warning = "控制台命令可以做任何事，请确认命令无误";
    plan.pre = std::move(sp->pre);
    return plan;
  };
  command.run = [self](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<CmdArgs>(args);
    if (!a) return Fail(a.error());
    // Surrounding blanks and the line end go anyway; only what stays inside must be clean.
    if (auto st = CheckCommand(Trim(a->cmd)); !st) return Fail(st.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // The manager receives the text untrimmed and deals with the ends itself: "  list  " is echoed
    // as "> list", and a command of blanks only is no error.
    if (auto st = (*m)->Command(a->inst, a->cmd); !st) return Fail(st.error());
    return OkText();
  };
  RegisterServerRun(std::move(command));

  ops::Op del;
  del.name = "instance.delete";
  del.title = "删除服务器";
  del.desc =
      "从列表移除实例；files 为 true 时连实例目录一起删掉。服务器必须已停止。找不到文件夹的服务器"
      "（列表里 unavailable 不为空）只能移出列表，不删任何文件。";
  del.level = ops::Level::H;
  del.params = WithInst({{"files", ops::Boolean("同时删除实例目录")},
                         {"dir", ops::String("列表里这台服务器的文件夹（dir）；给了就只移除这个文件夹的那一台").Len(0, 4096)}});
  del.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<DeleteArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // Taken before the removal for the comparison afterwards. An error here does not end the run,
    // since an unavailable server cannot be fetched and can still be removed from the list.
    auto was = (*m)->Get(a->inst);
    if (auto st = (*m)->Delete(a->inst, a->files, a->dir); !st) return Fail(st.error());
    // The cart and its staged jars go with a server that left the registry. An unavailable one
    // leaves only the list, and a registered server of its name keeps its cart.
    auto now = (*m)->Get(a->inst);
    // True only if the server was usable before and its name now gives nothing or a different
    // instance. If dir picked an unavailable server that shares its name with a registered one,
    // both lookups give the same object and the cart stays. Holding the old pointer keeps its
    // address from being reused by a new instance.
    bool left = was && !(now && *now == *was);
    // The server is already gone at this point, so a failure to clear the cart is dropped and does
    // not turn the removal into an error.
    if (self->modcart && left) (void)self->modcart->ClearAll(a->inst);
    return OkText();
  };
  RegisterServerRun(std::move(del));

  ops::Op open;
  open.name = "instance.opendir";
  open.title = "打开服务器文件夹";
  open.desc =
      "在主机的资源管理器里打开实例目录，或它下面的 mods、plugins、world、logs、crash-reports。";
  open.level = ops::Level::H;
  open.local_only = true;
  open.local_msg = "打开文件夹仅支持在本机操作（远程管理时请在主机上操作）";
  open.no_log = true;
  open.params = WithInst({{"sub", ops::String("子目录；空则打开实例目录本身")}});
  open.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<DirArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // The subfolder is passed on unchecked; a value that climbs out, such as ../x, is refused
    // further down and returned as the error.
    if (auto st = (*m)->OpenDir(a->inst, a->sub); !st) return Fail(st.error());
    return OkText();
  };
  RegisterServerRun(std::move(open));
}

}  // namespace qv::catalog

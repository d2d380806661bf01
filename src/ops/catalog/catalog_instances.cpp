// The server list, a server's switch to another Java, and the views of the instance manager
// that the port and update operations read.
#include <ctime>

#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/serverfolder.h"
#include "base/log.h"
#include "java/runtime.h"
#include "mcsrc/registry.h"
#include "inst/manager.h"
#include "inst/ports.h"
#include "inst/props.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

// Bound by both the preview and the run of instance.java.set. An empty path means the automatic
// choice, and the operation declares 8 to 30 for major, which both narrow to int.
struct JavaArgs {
  std::string inst;
  int64_t major = 0;
  std::string path;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("major", major);
    f.Get("path", path);
  }
};

struct RecheckArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

struct IDArgs {
  std::string id;
  void Read(Fields& f) { f.Get("id", id); }
};

// Either failure is given 404 here: no manager at all, or whatever Get refuses. Cat::GetInst hands
// on the manager's own error instead, so the two are not interchangeable.
Result<std::shared_ptr<inst::Instance>> Lookup(inst::Manager* m, std::string_view name) {
  if (!m) return Fail(Errorf(404, "服务器「{}」不存在", name));
  auto got = m->Get(name);
  if (!got) return Fail(Wrap("", got.error(), 404));
  return *got;
}

// Tells a Java under the runtimes folder ("portable") from one found elsewhere ("local") by
// comparing the cleaned paths as text, without touching the disk. With runtimes in /q/runtimes,
// /q/runtimes/21/bin/java becomes 21/bin/java and is portable; /usr/bin/java becomes
// ../../usr/bin/java and is local.
std::string JavaSource(const std::string& java_path) {
  if (java_path.empty()) return "local";
  auto rel = std::filesystem::path(app::CleanPath(java_path))
                 .lexically_relative(app::CleanPath(app::RuntimesDir().string()));
  // The relative path is empty when the two cannot be related, such as a relative path against an
  // absolute one. Comparing the whole first component keeps a folder named "..x" inside the
  // runtimes folder from being taken for a step upwards.
  if (rel.empty() || *rel.begin() == "..") return "local";
  return "portable";
}

}  // namespace

// The caller passes is_proxy because only the manager can tell it from the core. Keys that apply
// only sometimes, such as lastStartError or worldFrom, are left out rather than set empty.
ops::Json Summarize(const inst::Instance& in, bool is_proxy) {
  auto s = in.SettingsSnapshot();
  std::string motd;
  int max_players = 20;
  // One opening of the folder and one read of server.properties serve the whole row: the
  // editor's view gives the texts, the game's view the ports.
  auto sf = atomicfile::ServerFolder::Open(in.Dir());
  // A folder that did not open passes its error on as the read's error, so the code below has only
  // `text` to test.
  Result<std::string> text = sf ? inst::ReadServerProps(*sf) : Result<std::string>(Fail(sf.error()));
  // A missing file counts as an empty one. Any other failure leaves `text` an error, and the row
  // still comes out, with an empty motd, 20 players and an empty property map.
  if (!text && text.error().Is(code::kNotFound)) text = std::string();
  const std::map<std::string, std::string> java_props =
      text ? inst::JavaProps(*text) : std::map<std::string, std::string>();
  if (text) {
    const inst::Props props = inst::ParseProps(*text);
    motd = props.Get("motd").first;
    if (auto [v, ok] = props.Get("max-players"); ok) {
      std::string t = Trim(v);
      char* end = nullptr;
      long n = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
      // Only a whole number from 1 to 2^30 replaces the default of 20. " 64 " is trimmed and gives
      // 64; "50x" stops strtol at the x and "0" is below the range, so both leave 20. A number too
      // long for strtol comes back as the largest long, which the upper limit rejects.
      if (!t.empty() && end && *end == 0 && n >= 1 && n <= 1 << 30) max_players = static_cast<int>(n);
    }
  }
  auto mem = in.MemSnapshot();
  auto [major, java_path] = in.JavaSnapshot();
  ops::Json o;
  o["name"] = in.Name();
  o["core"] = s.core;
  o["kind"] = mcsrc::KindOf(s.core);
  o["mc"] = s.mc;
  o["build"] = s.build;
  o["javaMajor"] = major;
  o["javaSource"] = JavaSource(java_path);
  o["javaPath"] = java_path;
  o["adopted"] = s.adopted;
  o["xmxMb"] = mem.xmx_mb;
  o["xmsMb"] = mem.xms_mb;
  o["port"] = inst::Instance::PortIn(java_props);
  o["status"] = in.Status();
  o["motd"] = motd;
  o["dir"] = in.Dir().string();
  o["createdAt"] = inst::FormatTimeIn(s.created_at, s.created_offset, "%Y-%m-%d %H:%M");
  o["consoleEncoding"] = mem.console_encoding.empty() ? "auto" : mem.console_encoding;
  o["onlineCount"] = in.OnlineCount();
  o["uptimeSec"] = in.Status() == "running" ? in.UptimeSec() : 0;
  o["maxPlayers"] = max_players;
  o["extraJvm"] = in.ExtraJVMSnapshot();
  // With the folder open, the handle and the properties already read are used again. Without it
  // the overload taking a path has to find the port by itself.
  o["connectPort"] = sf ? inst::ConnectPort(*sf, s.core, is_proxy, java_props)
                        : inst::ConnectPort(in.Dir(), s.core, is_proxy);
  if (auto e = in.LastStartError(); !e.empty()) o["lastStartError"] = e;
  if (auto c = in.LastStartCommand(); !c.empty()) o["lastStartCommand"] = c;
  if (auto b = in.LastStartPortBusy()) o["startPortBusy"] = inst::ToJson(*b);
  // Looks in the row for lastStartError, so it must come after the line that may set that key;
  // startJava never appears without the error it qualifies.
  if (in.LastStartJava() && o.contains("lastStartError")) o["startJava"] = true;
  if (s.adopted && sf) {
    if (auto files = in.QuarvaneFiles(*sf); !files.empty()) o["qvFiles"] = files;
  }
  if (in.JavaMissing()) o["javaMissing"] = true;
  // Only the last component of the name is joined to the backups root: a name such as a/b would
  // give b directly under the root.
  o["backupDir"] = (std::filesystem::path(app::BackupsRoot()) /
                    std::filesystem::path(in.Name()).filename())
                       .string();
  // No snapshot means no worldFrom key. Within it, backup and at are set every time, while label
  // and backupTime appear only when they hold something.
  if (auto wf = in.WorldFromSnapshot()) {
    ops::Json w;
    w["backup"] = wf->backup;
    if (!wf->label.empty()) w["label"] = wf->label;
    if (!wf->backup_time.empty()) w["backupTime"] = wf->backup_time;
    w["at"] = inst::FormatLocalSeconds(wf->at);
    o["worldFrom"] = std::move(w);
  }
  return o;
}

namespace {

// A server that cannot be used (its settings cannot be taken, its folder is not there, or
// another user could change it): the row has every key of a server's row (with empty values, so
// no reader trips over a missing one) and `key` ("damaged", "unavailable" or "untrusted") says
// why. It is never running and cannot be started.
ops::Json UnusableRow(const std::string& name, const std::filesystem::path& dir,
                      const char* key, const std::string& reason, bool adopted = false) {
  // These keys repeat by hand the ones Summarize sets unconditionally, so a key added there
  // without a condition needs its empty value here too.
  ops::Json o;
  o["name"] = name;
  o[key] = reason;
  o["core"] = "";
  o["kind"] = "game";
  o["mc"] = "";
  o["build"] = "";
  o["javaMajor"] = 0;
  o["javaSource"] = "local";
  o["javaPath"] = "";
  o["adopted"] = adopted;
  o["xmxMb"] = 0;
  o["xmsMb"] = 0;
  o["port"] = 0;
  o["status"] = "stopped";
  o["motd"] = "";
  o["dir"] = dir.string();
  o["createdAt"] = "";
  o["consoleEncoding"] = "auto";
  o["onlineCount"] = 0;
  o["uptimeSec"] = 0;
  o["maxPlayers"] = 20;
  // Spelled out as an array because a default Json is null, and readers expect a list here as in a
  // usable server's row.
  o["extraJvm"] = ops::Json::array();
  o["connectPort"] = 0;
  o["backupDir"] = "";
  return o;
}

}  // namespace

void Cat::InstanceListOp() {
  if (!env.mgr) return;
  // The closures below outlive this call, so they hold a shared pointer that keeps the Cat alive.
  // The Cat must already be owned by a shared_ptr when its operations are registered.
  auto self = shared_from_this();
  ops::Op op;
  op.name = "instance.list";
  op.title = "查看服务器列表";
  op.desc =
      "所有实例：核心、版本、Java、内存、端口、状态、在线人数、运行时长、MOTD；connectPort 是玩家连进来用的端口"
      "（代理端以它为准），lastStartError 是上一次没启动起来的原因（端口被占、找不到 Java 等，下次启动成功后清空），"
      "端口被占时 startPortBusy 写着端口、占着它的是哪台服务器（owner，空是别的程序）、可以改成的端口（suggest）；"
      "javaMissing 为 true 表示配的 java.exe 现在找不到了；worldFrom 是现在的世界从哪份备份还原来的（没有就是没还原过，"
      "或者还原以后换过地图）。damaged 不为空的是 instance.json 读不出来的服务器（damaged 写着原因），不能启动也不能改设置，"
      "要用户自己修好文件后重启 Quarvane。unavailable 不为空的是找不到文件夹的服务器（比如移动硬盘没接上，"
      "unavailable 写着原因），同样不能启动也不能改设置，文件夹回来后重启 Quarvane 就能用；不再用它可以用 "
      "instance.delete 移出列表（不删任何文件；adopted 为 false 的在服务器文件夹里，文件夹回来后重启会自己再列出来，"
      "为 true 的是接管的，移出后要重新接管）。untrusted 不为空的是别的用户能改动的服务器（untrusted 写着是哪个"
      "文件夹或文件、归谁、该执行什么命令；untrustedCommand 是那一条命令本身，"
      "只在它全在用户自己的文件夹里时才有），程序没有读它的设置，不能启动也不能改；"
      "改好归属和权限后，启动它或用 instance.recheck 重新检查，它就载入了，不用重启 Quarvane。";
  op.level = ops::Level::R;
  op.run = [self](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    // Starts as an array so that no servers gives [] and not null. Usable servers come first, then
    // the damaged and untrusted ones, then the unavailable.
    ops::Json out = ops::Json::array();
    for (const auto& i : self->env.mgr->List()) {
      out.push_back(Summarize(*i, self->env.mgr->IsProxy(i->SettingsSnapshot().core)));
    }
    for (const auto& d : self->env.mgr->Damaged()) {
      // Damaged() returns two kinds of entry, and the flag picks the key that carries the reason.
      // They keep adopted at false; only the unavailable entries below pass their own value.
      out.push_back(UnusableRow(d.name, d.dir, d.untrusted ? "untrusted" : "damaged", d.reason));
      if (!d.command.empty()) out.back()["untrustedCommand"] = d.command;
    }
    for (const auto& u : self->env.mgr->Unavailable()) {
      out.push_back(UnusableRow(u.name, u.dir, "unavailable", u.reason, u.adopted));
    }
    return out;
  };
  reg->Register(std::move(op));

  // A server not trusted is judged again when it is used; this is that judgement alone, for the
  // card and the page of one, so that a mended folder needs no restart to be managed.
  ops::Op recheck;
  recheck.name = "instance.recheck";
  recheck.title = "重新检查服务器";
  recheck.desc =
      "重新检查一台列成不可信（untrusted）的服务器的文件夹：已经改好的话现在就载入，返回它在列表里的那一行；"
      "还没改好的话，返回现在查到的原因和命令。启动和打开这台服务器时也会这样重新检查，不用重启 Quarvane。";
  recheck.level = ops::Level::R;
  recheck.params = WithInst({});
  recheck.run = [self](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<RecheckArgs>(args);
    if (!a) return Fail(a.error());
    // This Get is the whole recheck: a server whose folder has been mended comes back as an
    // ordinary instance and is summarized below.
    auto in = self->env.mgr->Get(a->inst);
    // Only the untrusted code is turned into a row. An unknown name or any other refusal falls
    // through and is returned as an error.
    if (!in && in.error().Is(inst::kCodeInstanceUntrusted)) {
      // Still refused is this question's answer, not its failure: the row, as the list gives it.
      const Error& e = in.error();
      const ops::Json& d = e.data;
      // The folder comes from the error's free-form data, so its shape is tested before use;
      // without a string there, dir in the row is empty.
      const std::string dir = d.is_object() && d.contains("dir") && d["dir"].is_string()
                                  ? d["dir"].get<std::string>()
                                  : std::string();
      ops::Json row = UnusableRow(a->inst, dir, "untrusted", e.message);
      if (!e.command.empty()) row["untrustedCommand"] = e.command;
      return row;
    }
    if (!in) return Fail(in.error());
    return Summarize(**in, self->env.mgr->IsProxy((*in)->SettingsSnapshot().core));
  };
  reg->Register(std::move(recheck));
}

// A Java that is already known is set at once and the answer is {"java": path}. Otherwise a
// background task fetches one and the answer is {"taskId": id}, so callers must handle both
// shapes.
void Cat::JavaSetOp() {
  if (!env.mgr) return;
  auto self = shared_from_this();
  ops::Op op;
  op.name = "instance.java.set";
  op.title = "给服务器换 Java";
  op.desc =
      "换成指定大版本的 Java，下次启动生效。本机或 Quarvane 已经有这个版本就直接换；没有的话在后台下载便携版"
      "（不改系统环境），返回任务编号（进度见 task.get）。path 可以指定用哪一个（必须是 java.list 里列出来的）。";
  op.level = ops::Level::W;
  op.params = WithInst(
      {
          {"major", ops::Integer("Java 大版本，如 8、17、21").Range(8, 30)},
          {"path", ops::String("用 java.list 里的哪一个 java.exe；空串自动选").Len(0, 500)},
      },
      {"major"});
  op.preview = [self](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<JavaArgs>(args);
    if (!a) return Fail(a.error());
    auto in = Lookup(self->env.mgr, a->inst);
    if (!in) return Fail(in.error());
    int major = static_cast<int>(a->major);
    auto [cur_major, cur_path] = (*in)->JavaSnapshot();
    std::string after = fmt::format("Java {}", major);
    // Three cases, decided in the same order in the run below: a known Java is used, a path that
    // is not known is refused with 400, and no path at all means a download. Keep the two in step,
    // or a plan will promise something the run does not do.
    if (auto known = KnownJava(major, a->path)) {
      after += "（" + *known + "）";
    } else if (!a->path.empty()) {
      return Fail(Errorf(400, "{} 不是已知的 Java {}（见 java.list）", a->path, major));
    } else {
      after += "（本机没有，先在后台下载便携版，约 50 MB）";
    }
    ops::Plan plan;
    plan.summary = fmt::format("把「{}」换成 Java {}（下次启动生效）", a->inst, major);
    plan.changes.push_back({"Java", fmt::format("Java {}（{}）", cur_major, cur_path), after});
    // Pins the Java path the plan was made against. Only the path is pinned, not the major
    // version.
    plan.pre["Java"] = cur_path;
    // Every status but "stopped" gets the warning, so a server still starting is included.
    if ((*in)->Status() != "stopped") plan.warning = "服务器正在运行：换了 Java 要重启才生效";
    return plan;
  };
  op.run = [self](const Context&, const ops::Caller& caller, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<JavaArgs>(args);
    if (!a) return Fail(a.error());
    // The server's Java is a program the host runs: off the host only the automatic choice.
    if (!caller.local && !a->path.empty()) return Fail(Error(403, "Java 路径只能在本机设置"));
    auto in = Lookup(self->env.mgr, a->inst);
    if (!in) return Fail(in.error());
    int major = static_cast<int>(a->major);
    inst::Manager* m = self->env.mgr;
    if (auto known = KnownJava(major, a->path)) {
      if (auto st = m->SetJava(a->inst, major, *known); !st) return Fail(st.error());
      return ops::Json{{"java", *known}};
    }
    if (!a->path.empty()) {
      return Fail(Errorf(400, "{} 不是已知的 Java {}（见 java.list）", a->path, major));
    }
    // The two step titles belong to StartStep(0) and StartStep(1) in the worker; change them
    // together.
    auto [task, ctx] = m->Tasks.New(fmt::format("为「{}」准备 Java {}", a->inst, major),
                                    {"准备 Java 运行时", "换上新的 Java"});
    task->SetKind("java");
    // A download of some 50 MB: the person may stop it from the task page.
    task->EnableCancel();
    // The bound arguments end with this call while the worker runs on, so it gets copies of the
    // name and the function. The manager is captured as a raw pointer and has to outlive the
    // worker.
    std::string name = a->inst;
    auto ensure = self->env.ensure_java;
    self->workers.Spawn([m, task, ctx, name, major, ensure](std::stop_token) {
      task->StartStep(0);
      auto log = task->LogFn();
      auto progress = task->ProgressFn(fmt::format("下载 Java {}", major));
      // A function supplied through env takes the place of java::Ensure; both get the same
      // context, version, log and progress.
      auto path = ensure ? ensure(ctx, major, log, progress)
                         : java::Ensure(ctx, major, log, progress);
      // Nothing of the server has been changed yet, so a failed or stopped download leaves its
      // Java as it was.
      if (!path) return task->EndCancelled(path.error());
      // The last point at which the task can end as cancelled. Once BeginCommit succeeds, the new
      // path is set and a later error is reported as a failure.
      if (!task->BeginCommit()) return task->EndCancelled(Canceled());
      task->StartStep(1);
      if (auto st = m->SetJava(name, major, path->string()); !st) return task->Fail(st.error());
      task->Logf("已换成 Java {}：{}（下次启动生效）", major, path->string());
      task->Finish(name);
    });
    return ops::Json{{"taskId", task->ID()}};
  };
  reg->Register(std::move(op));
}

// Gives the first listed server whose status is anything but "stopped", starting ones included. An
// empty result means that all are stopped or that there is no manager.
std::optional<std::string> Cat::FirstNotStopped() const {
  if (!env.mgr) return std::nullopt;
  for (const auto& i : env.mgr->List()) {
    if (i->Status() != "stopped") return i->Name();
  }
  return std::nullopt;
}

// One entry for each listed server, with no filter: stopped ones are included, and a port of 0 is
// passed on, unlike in PortsInUse.
std::vector<ServerPort> Cat::ServerPorts() const {
  std::vector<ServerPort> out;
  if (!env.mgr) return out;
  for (const auto& i : env.mgr->List()) {
    out.push_back({i->Name(), static_cast<pid_t>(i->PID()), i->Port(), i->Status()});
  }
  return out;
}

// Lists the ports players would connect to, stopped servers included, because a configured port
// counts as taken. The server named by `except` is skipped so that its own port does not stand in
// its way.
std::vector<PortUse> Cat::PortsInUse(const std::string& except) const {
  std::vector<PortUse> out;
  if (!env.mgr) return out;
  std::vector<inst::PortUse> uses;
  for (const auto& i : env.mgr->List()) {
    if (i->Name() == except) continue;
    auto core = i->SettingsSnapshot().core;
    int p = inst::ConnectPort(i->Dir(), core, env.mgr->IsProxy(core));
    // Zero or less means there is no port to claim.
    if (p > 0) uses.push_back({p, i->Name(), i->Status()});
  }
  // A server being created has its port already: a second page is offered another.
  for (auto& u : env.mgr->CreatingPorts()) {
    if (u.instance != except) uses.push_back(std::move(u));
  }
  // Sorted while still in the manager's type, which SortPortUses takes, and then copied to the
  // catalog's. Duplicates stay: two servers set to 25565 give two entries.
  inst::SortPortUses(uses);
  for (auto& u : uses) out.push_back({u.port, u.instance, u.status});
  return out;
}

}  // namespace qv::catalog

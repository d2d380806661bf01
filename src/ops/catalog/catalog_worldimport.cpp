// World import in front of people: scanning a world on this computer or an uploaded archive,
// reading its readme, planning, running and cancelling an import, dropping a scan, and a
// server's world status with its restore points (the one read operation, also for the
// assistant), the return to the old world, deleting a point and retrying a failed recovery.
// Every scan, plan and running import belongs to its caller (source and actor), never to a
// name taken from the arguments.
#include <fmt/format.h>

#include <filesystem>

#include "atomicfile/keptfolder.h"
#include "base/json.h"
#include "inst/manager.h"
#include "ops/catalog/cat.h"
#include "worldimport/service.h"

namespace qv::catalog {

namespace {

namespace fs = std::filesystem;
using worldimport::Service;

// Puts the world service behind named operations that people, other devices and the assistant call
// with JSON arguments. Each handler binds its arguments into one WorldArgs, calls the service, and
// turns a failure into an error reply or the result into JSON. The ids form a chain: a scan gives
// the scan and candidate ids that planning needs, a plan gives the id that running needs, and
// running gives the task id that cancelling needs. Those steps pass the key built here, so a later
// step has to come from the same source and actor; status, restore, point deletion and retry go by
// server name instead.
std::string OwnerOf(const ops::Caller& c) { return c.src + "|" + c.actor; }

// One set of fields serves all the operations here. A field the caller leaves out stays empty or
// false, so a handler that needs an optional one has to test it itself, as planning does with
// inst.
struct WorldArgs {
  std::string path, file, name, scan_id, candidate, inst, core, mc, plan_id, confirm, task_id, id;
  bool new_inst = false, acknowledge = false, stop_first = false;
  std::vector<std::string> settings;
  // These keys have to match the ones in the schemas below, letter for letter. A key spelled
  // differently here would leave its field at the default without an error.
  void Read(Fields& f) {
    f.Get("path", path);
    f.Get("file", file);
    f.Get("name", name);
    f.Get("scanId", scan_id);
    f.Get("candidate", candidate);
    f.Get("inst", inst);
    f.Get("newInst", new_inst);
    f.Get("core", core);
    f.Get("mc", mc);
    f.Get("planId", plan_id);
    f.Get("confirm", confirm);
    f.Get("acknowledge", acknowledge);
    f.Get("settings", settings);
    f.Get("stopFirst", stop_first);
    f.Get("taskId", task_id);
    f.Get("id", id);
  }
};

// The service gives ordered JSON while a handler returns ops::Json, which is another type, so
// results pass through this conversion.
ops::Json FromOrdered(const nlohmann::ordered_json& j) { return JsonAs<ops::Json>(j); }

}  // namespace

// Used when a server is created from a world plan. The plan is asked for under the same owner key
// that planning used, so a plan id alone is not enough for another caller.
Status Cat::WorldCreateCheck(const ops::Caller& caller, const std::string& plan,
                             const std::string& core, const std::string& mc, bool ack) {
  if (!env.world) return Fail(BadRequest("地图导入功能没有准备好"));
  // This comes before the service is asked, so an AI caller gets 403 whether or not the plan id
  // exists.
  if (ops::AI(caller.src)) return Fail(Error(403, "用已有地图开服只能由人操作"));
  return env.world->CheckCreatePlan(OwnerOf(caller), plan, core, mc, ack);
}

// Does nothing when there is no world service, so the caller need not test for it first.
void Cat::ReleaseWorldPlan(const ops::Caller& caller, const std::string& plan) {
  if (env.world) env.world->ReleaseCreate(OwnerOf(caller), plan);
}

void Cat::WorldOps() {
  // Without the service none of these operations is registered, which is why the handlers below
  // use w without a null test.
  if (!env.world) return;
  // Each handler keeps its own copy of this pointer, so the service stays alive as long as a
  // registered operation can still call it.
  std::shared_ptr<Service> w = env.world;
  // It captures nothing, so the handlers can hold copies of it after this function has returned.
  auto bind = [](const ops::Args& args) { return Bind<WorldArgs>(args); };
  // Fills in what the operations have in common and hands the operation back unregistered, so a
  // caller can still set further fields. Note that logged is stored inverted, as no_log.
  auto add = [&](std::string name, std::string title, ops::Level level, bool logged,
                 std::string desc, ops::Schema params, ops::RunFn run) {
    ops::Op op;
    op.name = std::move(name);
    op.title = std::move(title);
    op.desc = std::move(desc);
    op.level = level;
    op.no_log = !logged;
    op.params = std::move(params);
    op.run = std::move(run);
    return op;
  };
  auto str = [](const char* d) { return ops::String(d); };

  {
    ops::Op op = add(
        "world.import.scanpath", "检测本机的地图", ops::Level::H, false,
        "读本机的一个世界文件夹（或 ZIP 文件），认出里面的地图，返回候选和检查结果。",
        ops::Object({{"path", str("本机的文件夹或 ZIP 文件路径")}}, {"path"}),
        [w, bind](const Context& ctx, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
          auto a = bind(args);
          if (!a) return Fail(a.error());
          auto s = w->ScanPathCtx(ctx, OwnerOf(c), a->path);
          if (!s) return Fail(s.error());
          return FromOrdered(worldimport::ToJson(*s));
        });
    // Has to be set before the operation is moved into the registry. A caller on another device
    // then gets 403 with the text below, and the handler does not run.
    op.local_only = true;
    op.local_msg = "选本机的地图文件夹只能在这台电脑上操作；在别的设备上请上传地图的 ZIP 压缩包";
    reg->Register(std::move(op));
  }
  reg->Register(add(
      "world.import.scan", "检测上传的地图", ops::Level::H, false,
      "读已经上传到缓存目录的地图文件，返回候选和检查结果。",
      ops::Object({{"file", str("上传后在缓存目录里的文件")},
                   {"name", str("上传时的文件名（只用来显示和认扩展名）")}},
                  {"file"}),
      [w, bind](const Context& ctx, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        // Only files in the upload folder are looked at, so the answer never tells whether
        // some other path of this computer exists.
        fs::path clean = fs::path(a->file).lexically_normal();
        // The path was normalised as text, without touching the disk. With an upload folder /u,
        // "/u/x/../a" becomes "/u/a" and passes, while "/u/../a" becomes "/a" and is refused. Only
        // the direct parent is compared, so a file in a subfolder of /u is refused too.
        if (clean.parent_path().string() != worldimport::UploadDir().lexically_normal().string()) {
          return Fail(BadRequest("文件不在上传文件夹里"));
        }
        // Two outcomes are kept apart: a failed lookup passes its own error on, and a lookup that
        // finds nothing becomes a 404 asking for a new upload.
        auto at = atomicfile::EntryKept(clean);
        if (!at) return Fail(at.error());
        if (!*at) return Fail(NotFound("上传的文件不在了，请重新上传"));
        // The normalised path goes on, not the argument, so what is scanned is what was checked
        // above.
        auto s = w->ScanUploadCtx(ctx, OwnerOf(c), clean.string(), a->name);
        if (!s) return Fail(s.error());
        return FromOrdered(worldimport::ToJson(*s));
      }));
  reg->Register(add(
      "world.import.readme", "查看地图说明书", ops::Level::H, false, "",
      ops::Object({{"scanId", str("检测编号")},
                   {"candidate", str("候选地图")},
                   {"file", str("说明文件（相对来源）")}},
                  {"scanId", "candidate", "file"}),
      [w, bind](const Context&, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        auto t = w->Readme(OwnerOf(c), a->scan_id, a->candidate, a->file);
        if (!t) return Fail(t.error());
        return ops::Json{{"text", *t}};
      }));
  reg->Register(add(
      "world.import.plan", "预览地图导入", ops::Level::H, false,
      "按选中的地图和目标服务器（或要新建的核心和版本）生成导入计划：版本关系、要替换的世界、会保留的东西、检查结果。不改任何东西。",
      ops::Object({{"scanId", str("检测编号")},
                   {"candidate", str("候选地图编号")},
                   {"inst", str("要替换地图的服务器")},
                   {"newInst", ops::Boolean("新建服务器时用这张地图")},
                   {"core", str("新建时的核心")},
                   {"mc", str("新建时的 Minecraft 版本")}},
                  {"scanId", "candidate"}),
      [w, bind](const Context& ctx, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        // Tested before the service is asked, so a request with no target gets this answer even
        // when its candidate is unknown. With newInst set, no server name is needed.
        if (!a->new_inst && a->inst.empty()) return Fail(BadRequest("请选择要替换地图的服务器"));
        // Filled by position: most members are strings, so two of them swapped would still compile
        // and plan the wrong thing.
        worldimport::PlanReq req{a->scan_id, a->candidate, a->inst, a->new_inst, a->core, a->mc};
        auto p = w->MakePlan(ctx, OwnerOf(c), req);
        if (!p) return Fail(p.error());
        return FromOrdered(worldimport::ToJson(*p));
      }));
  reg->Register(add(
      "world.import.run", "导入并替换当前地图", ops::Level::H, true,
      "按导入计划替换服务器的地图：先把地图复制到暂存区，选了就先停服，再把整个旧世界移进恢复点、"
      "换上新地图。confirm 必须是 replace；计划里有要确认的项时 acknowledge 必须为 true。返回任务编号。",
      ops::Object({{"planId", str("导入计划编号")},
                   {"confirm", str("明确确认：replace")},
                   {"acknowledge", ops::Boolean("已确认预览里要确认的项")},
                   {"settings", ops::Array(str("键名"), "要改的服务器设置（计划里列出的键）")},
                   {"stopFirst", ops::Boolean("服务器在运行时先停服（等它自己退出，不强杀）")}},
                  {"planId", "confirm"}),
      [w, bind](const Context&, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        // Also filled by position. The confirm word and the acknowledge flag go on as given; this
        // handler does not judge them.
        worldimport::ExecReq req{a->plan_id, a->confirm, a->acknowledge, a->settings, a->stop_first};
        auto id = w->Execute(OwnerOf(c), req);
        if (!id) return Fail(id.error());
        return ops::Json{{"taskId", *id}};
      }));
  reg->Register(add(
      "world.import.cancel", "取消地图导入", ops::Level::H, true,
      "取消正在复制的地图导入（已经开始换地图的会做完或退回再结束）。",
      ops::Object({{"taskId", str("任务编号")}}, {"taskId"}),
      [w, bind](const Context&, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        // The service answers only yes or no, so an unknown task id gets the same message as a
        // task that is past cancelling.
        if (!w->Cancel(OwnerOf(c), a->task_id)) return Fail(BadRequest("这个任务已经不能取消了"));
        return ops::Json("ok");
      }));
  reg->Register(add(
      "world.import.discard", "放弃地图检测结果", ops::Level::H, false, "",
      ops::Object({{"scanId", str("检测编号")}}, {"scanId"}),
      [w, bind](const Context&, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        // Nothing is reported back, so dropping an unknown scan id also answers "ok" and a
        // repeated call does no harm.
        w->Discard(OwnerOf(c), a->scan_id);
        return ops::Json("ok");
      }));
  reg->Register(add(
      "world.status", "查看地图与恢复点", ops::Level::R, true,
      "服务器当前的世界名（level-name）、是否正在换地图，以及以前导入地图留下的恢复点（能不能换回导入前的地图）。",
      WithInst({}),
      [w, bind](const Context&, const ops::Caller& c, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        auto s = w->StatusOf(a->inst);
        if (!s) return Fail(s.error());
        // Folder paths stay on this computer: other devices and AI callers get a count.
        if (ops::AI(c.src) || !c.local) {
          // Either condition is enough: an AI caller gets the count even if it is marked as local.
          for (auto& p : s->points) {
            if (!p.stuck.empty()) {
              // The whole list becomes one text, so three folders leave a single entry that names
              // the number 3. Points without stuck folders keep their empty list.
              p.stuck = {fmt::format("（{} 个文件夹，在这台电脑上查看）", p.stuck.size())};
            }
          }
        }
        return FromOrdered(worldimport::ToJson(*s));
      }));
  // The restore handler needs this object's GetInst later, so it holds a shared pointer to it.
  // This needs the object to be owned by a shared_ptr already, so WorldOps cannot be called from
  // the constructor.
  auto self = shared_from_this();
  reg->Register(add(
      "world.restore", "恢复导入前的地图", ops::Level::H, true,
      "把服务器换回某次导入之前的地图。服务器必须先停止；导入后服务器改过的那份地图会留在旁边，不会删除。"
      "confirm 必须是 restore。返回任务编号。",
      WithInst({{"id", str("导入记录编号")}, {"confirm", str("明确确认：restore")}}),
      [w, bind, self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        auto in = self->GetInst(a->inst);
        if (!in) return Fail(in.error());
        // Only the exact state "stopped" passes; any other state gives a conflict before the
        // service is asked to move folders.
        if ((*in)->Status() != "stopped") return Fail(Conflict("请先停止服务器再换回旧地图"));
        auto id = w->Restore(a->inst, a->id, a->confirm);
        if (!id) return Fail(id.error());
        return ops::Json{{"taskId", *id}};
      }));
  reg->Register(add(
      "world.point.delete", "删除地图恢复点", ops::Level::H, true,
      "删掉一次导入留下的恢复点（导入前的旧地图，或换回时留在旁边的导入地图），删了就不能再换回。confirm 必须是 delete。",
      WithInst({{"id", str("导入记录编号")}, {"confirm", str("明确确认：delete")}}),
      [w, bind](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        std::string id = a->id;
        if (auto cut = id.find_last_of("/\\"); cut != std::string::npos) id = id.substr(cut + 1);
        if (auto s = w->DeletePoint(a->inst, id, a->confirm); !s) return Fail(s.error());
        return ops::Json("ok");
      }));
  reg->Register(add(
      "world.recover.retry", "重试恢复地图", ops::Level::H, true,
      "换地图没完成、自动恢复失败时，处理掉占用的程序以后再试一次自动恢复。", WithInst({}),
      [w, bind](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
        auto a = bind(args);
        if (!a) return Fail(a.error());
        // Needs no confirm word, and answers "ok" instead of a task id, unlike the restore above.
        if (auto s = w->Retry(a->inst); !s) return Fail(s.error());
        return ops::Json("ok");
      }));
}

}  // namespace qv::catalog

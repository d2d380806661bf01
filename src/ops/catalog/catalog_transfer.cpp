// Handover packages: the summary of an uploaded package, the export of a stopped server and the
// import of a package as a new server. Packages given by path must lie directly in the upload
// folder, so a caller cannot point the readers at any other file of the machine.
#include <fmt/format.h>

#include <filesystem>

#include "atomicfile/keptfolder.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "inst/manager.h"
#include "inst/realpath.h"
#include "ops/catalog/cat.h"
#include "transfer/transfer.h"

namespace qv::catalog {

namespace fs = std::filesystem;

namespace {

// One set of arguments for the three operations; each schema names just the fields its operation
// takes, and the others keep the defaults given here. A port or Java version of 0 means "as in the
// package", so the zeros must stay the defaults.
struct TransferArgs {
  std::string inst, file, name;
  bool full = false;
  std::string mode, dest;
  int xmx_mb = 0, port = 0;
  bool eula = false;
  int java_major = 0;
  std::string root;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("file", file);
    f.Get("name", name);
    f.Get("full", full);
    f.Get("mode", mode);
    f.Get("dest", dest);
    f.Get("xmxMb", xmx_mb);
    f.Get("port", port);
    f.Get("eula", eula);
    f.Get("javaMajor", java_major);
    f.Get("root", root);
  }
};

// The three checks of a package given by path.
Status InUploadDir(const fs::path& upload_dir, const std::string& path) {
  // Both paths are cleaned first and then compared as text, case included. With upload folder
  // /c/import, /c/import/a.qvpack passes and /c/import/sub/a.qvpack does not, its parent being
  // /c/import/sub. An empty path is refused on its own account.
  fs::path file = fs::path(inst::CleanPath(path));
  if (path.empty() || file.parent_path().string() != fs::path(inst::CleanPath(upload_dir.string())).string())
    return Fail(BadRequest("交接包文件不在上传文件夹里"));
  // Looked up after the folder test, so a path elsewhere is refused without asking the disk about
  // it. A missing entry and one that is not a plain file give the same 404.
  auto at = atomicfile::EntryKept(file);
  if (!at) return Fail(at.error());
  if (!*at || (*at)->kind != atomicfile::EntryKind::kFile)
    return Fail(NotFound("交接包文件不在了，请重新上传"));
  std::string name = file.filename().string();
  std::string ext;
  // Taken from the last dot and lower-cased, so "a.ZIP" counts as .zip. A name without a dot
  // leaves ext empty and is refused below.
  if (auto d = name.rfind('.'); d != std::string::npos) ext = Lower(name.substr(d));
  if (ext != ".qvpack" && ext != ".zip") return Fail(BadRequest("只支持 .qvpack 交接包"));
  return Ok();
}

// What a package in the upload folder holds, once it passed those checks.
Result<transfer::Summary> UploadedSummary(const fs::path& upload_dir, const std::string& path) {
  // The check's error is passed on with its status, so callers can tell 400 from 404.
  if (auto st = InUploadDir(upload_dir, path); !st) return std::unexpected(st.error());
  return transfer::Summarize(path);
}

}  // namespace

void Cat::TransferOps() {
  // The run functions hold this pointer, which keeps the Cat alive while they may be called. The
  // Cat must already be owned by a shared_ptr here, or shared_from_this throws.
  auto self = shared_from_this();
  // The service is looked for at each run and not at registration, so the operations are listed
  // even without one and answer with an error then. The bare pointer it returns stays valid
  // because self is held.
  auto service = [self]() -> Result<transfer::Service*> {
    if (!self->transfer) return Fail(Internal("交接包功能没有准备好"));
    return self->transfer.get();
  };
  const char* file_desc = "已上传到缓存目录的交接包文件";
  {
    ops::Op op;
    op.name = "instance.transfer.scan";
    op.title = "读交接包摘要";
    op.desc =
        "读上传到缓存目录的 .qvpack 交接包，返回包里是什么：核心、版本、世界大小、模组/插件数量、"
        "导出时间。导入向导用。";
    op.level = ops::Level::R;
    op.no_log = true;
    op.params = ops::Object({{"file", ops::String(file_desc)}}, {"file"});
    op.run = [service](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<TransferArgs>(args);
      if (!a) return Fail(a.error());
      auto svc = service();
      if (!svc) return Fail(svc.error());
      auto sum = UploadedSummary((*svc)->UploadDir(), a->file);
      if (!sum) return Fail(sum.error());
      ops::Json out = ops::Json::object();
      // The reply is flat: the file comes first, then the summary's keys are copied in beside it.
      out["file"] = a->file;
      // Kept in a named variable because items() refers to the object it walks; a temporary could
      // be gone before the loop starts.
      auto keys = transfer::ToJson(*sum);
      for (auto& [k, v] : keys.items()) out[k] = v;
      return out;
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.transfer.export";
    op.title = "导出交接包";
    op.desc =
        "把实例打包成 .qvpack 交接包交给接手的人（存档、配置、模组全保留，默认不含核心 "
        "jar）：世界、server.properties、mods/plugins、config、白名单和 OP 名单、eula.txt。默认是"
        "瘦身模式，对方导入时重新下载核心；full 为 true 时核心一起打包。返回任务编号，进度用 "
        "task.get 查看。";
    op.level = ops::Level::W;
    op.params = WithInst(
        {{"full", ops::Boolean("完整模式：连服务端核心一起打包（对方导入时就不用再下载）")},
         {"mode", ops::String("这个包给谁：handover 交给下一任服主（默认），distributable "
                              "发给朋友照着开一台；包里的内容相同，只是对方看到的说法不同")},
         {"dest", ops::String("导出到哪个文件夹（空 = Quarvane 数据缓存目录）；仅本机的请求能指定")}});
    // Builds the plan shown before an export and starts nothing. It fails unless the server is
    // stopped.
    op.preview = [self](const Context&, const ops::Caller&,
                        const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<TransferArgs>(args);
      if (!a) return Fail(a.error());
      // Gives the instance together with the state the plan rests on; the status is read from that
      // same state, so what is checked and what the plan carries agree.
      auto sp = self->StatusPre(a->inst);
      if (!sp) return Fail(sp.error());
      if (sp->pre["服务器状态"] != "stopped") return Fail(BadRequest("交接前请先停止服务器"));
      auto s = sp->inst->SettingsSnapshot();
      ops::Plan plan;
      plan.summary =
          fmt::format("把「{}」打包成交接包{}", a->inst,
                      Bracketed(fmt::format("{} {}，{}", s.core, s.mc,
                                            a->full ? "完整模式（核心一并打包）"
                                                    : "瘦身模式（核心导入时重新下载）")));
      plan.changes.push_back(
          {"交接包内容", "",
           "世界、server.properties 和核心自己的配置（spigot.yml 等）、mods/plugins、config、kubejs "
           "等脚本文件夹、白名单/OP 名单、eula.txt；不含 logs 和崩溃报告，清单之外的文件不带（任务"
           "日志里会列出来）"});
      plan.warning =
          "交接包含玩家数据（世界、白名单）。交接前请征得服务器成员同意。配置文件里写着的密码（如 "
          "server.properties 的 RCON 密码、插件配置里的数据库密码和令牌）也会原样交出去";
      // Moved last, since the status check above still reads it.
      plan.pre = std::move(sp->pre);
      return plan;
    };
    op.run = [service](const Context&, const ops::Caller& caller,
                       const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<TransferArgs>(args);
      if (!a) return Fail(a.error());
      auto svc = service();
      if (!svc) return Fail(svc.error());
      // A destination from a remote or AI caller is dropped without an error, and the package then
      // goes to the default folder. The toolbox's builds answer such a request with 403 instead.
      std::string dest = caller.local && !ops::AI(caller.src) ? a->dest : "";
      // Only starts the export: the reply carries the task's id, and later failures show up in the
      // task.
      auto id = (*svc)->ExportAsync({a->inst, a->full, a->mode, dest});
      if (!id) return Fail(id.error());
      return ops::Json{{"taskId", *id}};
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.transfer.import";
    op.title = "导入交接包";
    op.desc =
        "用上传的 .qvpack 交接包新建实例（存档、配置、模组全保留）：瘦身包按清单重新下载核心，完整包"
        "（核心在包里）不用下载。返回任务编号，进度用 task.get 查看。";
    op.level = ops::Level::H;
    // Only file and name are required; what is left out falls back to the package or to a default.
    op.params = ops::Object(
        {{"file", ops::String(file_desc)},
         {"name", ops::String("实例名称，1–40 个字，不能含 \\ / : * ? \" < > |")},
         {"xmxMb", HeapSchema("最大内存（MB），1024 到本机内存减去 2048（至少可以填 2048）；不传就沿用包里原来分配的")},
         {"port", ops::Integer("端口（1–65535）；0 = 沿用包内 server.properties 的端口；给了且与包内不同则改写").Range(0, 65535)},
         {"eula", ops::Boolean("Minecraft EULA（包里已同意过时不用再勾）")},
         {"javaMajor",
          ops::Integer("Java 大版本；0 = 包里原来用的那个，包里没写就按 Minecraft 版本选")},
         {"root", ops::String("自定义存放根目录（仅本机生效）")}},
        {"file", "name"});
    op.run = [service](const Context&, const ops::Caller& caller,
                       const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<TransferArgs>(args);
      if (!a) return Fail(a.error());
      auto svc = service();
      if (!svc) return Fail(svc.error());
      // Summarised before the task starts, so an unusable package fails this request at once
      // instead of a task later, and the reply can say what the package holds.
      auto sum = UploadedSummary((*svc)->UploadDir(), a->file);
      if (!sum) return Fail(sum.error());
      transfer::ImportReq req;
      req.name = a->name;
      req.xmx_mb = a->xmx_mb;
      req.port = a->port;
      req.eula = a->eula;
      req.java_major = a->java_major;
      // A root from a caller elsewhere is emptied rather than refused. from_host is stricter than
      // this test, as it also needs a source that is not an AI.
      req.root = caller.local ? a->root : "";
      req.from_host = caller.local && !ops::AI(caller.src);
      auto id = (*svc)->ImportAsync(a->file, std::move(req));
      if (!id) return Fail(id.error());
      return ops::Json{{"taskId", *id},
                       {"pack",
                        {{"name", sum->name},
                         {"core", sum->core},
                         {"mc", sum->mc},
                         {"build", sum->build},
                         {"mods", sum->mods},
                         {"plugins", sum->plugins},
                         {"full", sum->full}}}};
    };
    reg->Register(std::move(op));
  }
}

}  // namespace qv::catalog

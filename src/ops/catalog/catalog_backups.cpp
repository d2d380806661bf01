// The world backups of a server: listing, making one now, restoring one (stopping the server
// first when asked) and deleting one.
#include <fmt/format.h>

#include "app/config.h"
#include "base/gbk.h"
#include "inst/backup.h"
#include "inst/hosts.h"
#include "inst/manager.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

// Fields for the list operation, which needs nothing but the server name; the other three run
// functions bind BackupArgs.
struct InstArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

// One set of fields shared by create, restore and delete, each of which reads just the ones it
// needs. A field the caller leaves out keeps its default here: an empty string, or false for the
// two flags, so a restore neither stops nor starts the server unless told to.
struct BackupArgs {
  std::string inst, file, label;
  bool stop_first = false;
  bool start_after = false;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("file", file);
    f.Get("label", label);
    f.Get("stopFirst", stop_first);
    f.Get("startAfter", start_after);
  }
};

// A backup is named by its plain file name as listed; anything with a folder part, a drive,
// or a control character could reach a file the listing never showed.
Status CheckBackupName(std::string_view file) {
  // The size test rejects the bare ".zip", which has four characters, while "a.zip" has five and
  // passes. The colon is refused along with both slashes because on Windows "c:b.zip" means a file
  // on another drive.
  bool ok = file.size() > 4 && file.ends_with(".zip") &&
            file.find_first_of("/\\:") == std::string_view::npos && file != ".zip";
  // The bytes are read as unsigned, so the UTF-8 bytes of a Chinese name (0x80 and up) pass. As
  // signed chars they would be negative, fall below 0x20 and be refused.
  for (unsigned char c : file) {
    if (c < 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) return Fail(BadRequest("非法备份文件名"));
  return Ok();
}

}  // namespace

void Cat::BackupOps() {
  // The lambdas below are stored in the registered operations and run long after this method
  // returns, so they keep the catalog alive through a shared pointer. This needs the catalog to be
  // owned by a shared_ptr already when the method is called.
  auto self = shared_from_this();
  // The backup functions work on a server of the manager; an unknown name keeps the manager's
  // own message.
  auto host = [self](std::string_view name) -> Result<inst::BackupHost> {
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    auto i = (*m)->Get(name);
    if (!i) return Fail(i.error());
    // Looked at each time: the folder may have been given away or opened since it was chosen.
    if (auto st = app::CheckBackupsRoot("备份没有动"); !st) return Fail(st.error());
    // Reached only when the manager, the server and the backup folder have all been accepted, so
    // each run function that gets a host can go straight to its backup work.
    return inst::MakeBackupHost(**m, *i);
  };

  ops::Op list;
  list.name = "instance.backups.list";
  list.title = "查看备份列表";
  list.desc = "实例的全部备份（文件名、大小、时间，做备份时填了标签的带 label），新的在前。";
  list.level = ops::Level::R;
  list.params = WithInst({});
  list.run = [host](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<InstArgs>(args);
    if (!a) return Fail(a.error());
    auto h = host(a->inst);
    if (!h) return Fail(h.error());
    auto l = inst::ListBackups(*h);
    if (!l) return Fail(l.error());
    ops::Json out = ops::Json::array();
    for (const auto& b : *l) out.push_back(inst::ToJson(b));
    return out;
  };
  RegisterServerRun(std::move(list));

  ops::Op create;
  create.name = "instance.backup.create";
  create.title = "立即备份";
  create.desc =
      "备份世界存档；服务器运行中做热备（暂停自动保存 → 保存 → 压缩 → "
      "恢复）。超出保留份数时删掉最旧的。结果的 vanished 是列出后、读到前被删掉或改名而没有包含的文件和文件夹个数，"
      "notStored 列出路径太长、ZIP 写不下名字的文件。";
  create.level = ops::Level::W;
  create.params = WithInst({{"label", ops::String("备注，会写进文件名（最多 20 个字）")}});
  // The preview only proves that the server exists. It leaves the plan's pre empty, since a backup
  // may be made whether the server is running or stopped.
  create.preview = [self](const Context&, const ops::Caller&,
                          const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<BackupArgs>(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    ops::Plan plan;
    plan.summary = fmt::format("立即备份「{}」的世界", a->inst);
    return plan;
  };
  create.run = [host](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<BackupArgs>(args);
    if (!a) return Fail(a.error());
    auto h = host(a->inst);
    if (!h) return Fail(h.error());
    // Filled in by CreateBackup while it packs, and read only once that call has succeeded.
    inst::ZipTally tally;
    auto file = inst::CreateBackup(*h, a->label, {}, &tally);
    if (!file) return Fail(file.error());
    ops::Json out = ops::Json::object();
    out["file"] = *file;
    out["vanished"] = tally.vanished;
    // The first push_back turns the missing key into an array, so notStored appears in the answer
    // only when at least one file could not be stored, whereas vanished is there even when it is
    // 0.
    for (const auto& f : tally.not_stored) out["notStored"].push_back(gbk::Readable(f));
    return out;
  };
  RegisterServerRun(std::move(create));

  ops::Op restore;
  restore.name = "instance.backup.restore";
  restore.title = "还原备份";
  restore.desc =
      "用备份覆盖当前世界。服务器必须已停止；stopFirst 为 true 时先保存世界并停止（最多等 40 秒），"
      "停下来以后再还原。还原前自动再备份一次当前世界。还原后服务器是停着的，startAfter 为 true 时再启动它；"
      "结果的 started 说它是否已在启动，没能启动时 startError 说原因。";
  restore.level = ops::Level::D;
  restore.params =
      WithInst({{"file", ops::String("备份文件名（见 instance.backups.list）")},
                {"stopFirst", ops::Boolean("服务器在运行时先停下来再还原（「停止并还原」）")},
                {"startAfter", ops::Boolean("还原后重新启动服务器")}},
               {"file"});
  restore.preview = [self](const Context&, const ops::Caller&,
                           const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<BackupArgs>(args);
    if (!a) return Fail(a.error());
    // Supplies both the server and its status entry for pre, so the wording below and the
    // precondition of the plan come from the same reading.
    auto sp = self->StatusPre(a->inst);
    if (!sp) return Fail(sp.error());
    if (auto st = CheckBackupName(a->file); !st) return Fail(st.error());
    const std::string warn = "当前世界会被备份覆盖（还原前会自动再备份一次）";
    ops::Plan plan;
    plan.summary = fmt::format("把「{}」的世界还原到备份 {}", a->inst, a->file);
    plan.warning = warn;
    // The stop is mentioned only if it would really happen: with stopFirst set on a server that is
    // already stopped, the plain restore summary stays. The warning about online players is put in
    // front of the overwrite warning, not in its place.
    if (a->stop_first && sp->pre["服务器状态"] != "stopped") {
      plan.summary = fmt::format("停止「{}」，再把世界还原到备份 {}", a->inst, a->file);
      if (sp->inst->OnlineCount() > 0)
        plan.warning = OnlineWarning(*sp->inst, "停止") + "；" + warn;
    }
    if (a->start_after) plan.summary += "，然后重新启动";
    // Moved last, because the status test above still reads from sp->pre.
    plan.pre = std::move(sp->pre);
    return plan;
  };
  restore.run = [self, host](const Context&, const ops::Caller&,
                             const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<BackupArgs>(args);
    if (!a) return Fail(a.error());
    // The name and the host are checked before the stop, so a bad file name or an unknown server
    // is refused while the server keeps running.
    if (auto st = CheckBackupName(a->file); !st) return Fail(st.error());
    auto h = host(a->inst);
    if (!h) return Fail(h.error());
    if (a->stop_first) {
      // A stop that fails ends the operation here, before the world is touched. The text passed in
      // says what was not done.
      if (auto st = (*self->Mgr())->StopWait(a->inst, "没有还原"); !st) return Fail(st.error());
    }
    // An error here returns before the start below, so startAfter takes effect only after a
    // successful restore.
    if (auto st = inst::RestoreBackup(*h, a->file); !st) return Fail(st.error());
    // A restore leaves the server stopped; the answer says so, and whether it is starting again
    // as asked. A start that fails does not undo the restore: it is told beside it.
    ops::Json out{{"file", a->file}, {"started", false}};
    if (a->start_after) {
      if (auto st = (*self->Mgr())->Start(a->inst); !st) {
        out["startError"] = st.error().message;
      } else {
        out["started"] = true;
      }
    }
    return out;
  };
  RegisterServerRun(std::move(restore));

  ops::Op del;
  del.name = "instance.backup.delete";
  del.title = "删除备份";
  del.level = ops::Level::H;
  del.params = WithInst({{"file", ops::String("备份文件名")}}, {"file"});
  // There is no preview for this operation. The file name is checked before the host is looked up,
  // so a bad name gets the 400 even when the server is unknown.
  del.run = [host](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<BackupArgs>(args);
    if (!a) return Fail(a.error());
    if (auto st = CheckBackupName(a->file); !st) return Fail(st.error());
    auto h = host(a->inst);
    if (!h) return Fail(h.error());
    if (auto st = inst::DeleteBackup(*h, a->file); !st) return Fail(st.error());
    return ops::Json("ok");
  };
  RegisterServerRun(std::move(del));
}

}  // namespace qv::catalog

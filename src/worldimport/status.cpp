// A server's world status with its restore points, returning to the world before an import,
// deleting a restore point, and recovery at start and on request.
#include <fmt/format.h>

#include <algorithm>

#include "atomicfile/serverfolder.h"
#include "inst/control.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "tasks/task.h"
#include "worldimport/recovery.h"
#include "worldimport/restore.h"
#include "worldimport/service_impl.h"

namespace qv::worldimport {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// "error" and "stuck" are left out when empty, so a reader must take a missing key as none.
ojson ToJson(const RestorePoint& p) {
  ojson o;
  o["id"] = p.id;
  o["state"] = p.state;
  o["created"] = p.created;
  o["source"] = p.source;
  o["candidate"] = p.candidate;
  o["levelName"] = p.level_name;
  o["hasOld"] = p.has_old;
  o["oldBytes"] = p.old_bytes;
  o["keptBytes"] = p.kept_bytes;
  o["stagedBytes"] = p.staged_bytes;
  if (!p.error.empty()) o["error"] = p.error;
  if (!p.stuck.empty()) o["stuck"] = p.stuck;
  o["canReturn"] = p.can_return;
  return o;
}

ojson ToJson(const WorldStatus& s) {
  ojson o;
  o["levelName"] = s.level_name;
  o["status"] = s.status;
  if (!s.busy.empty()) o["busy"] = s.busy;
  if (!s.blocked.empty()) o["blocked"] = s.blocked;
  // Starts as an explicit array so that a server without restore points yields [] and not null.
  ojson pts = ojson::array();
  for (const auto& p : s.points) pts.push_back(ToJson(p));
  o["points"] = pts;
  o["proxy"] = s.proxy;
  return o;
}

namespace {

bool EqFold(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Returns the first match, so "newest" holds as long as the readable journals are listed newest
// first. The pointer leads into the list, which must outlive it.
const Journal* NewestCommitted(const JournalList& l, const std::string& level) {
  for (const auto& j : l.readable) {
    if (j.state == txstate::kCommitted && EqFold(j.level_name, level)) return &j;
  }
  return nullptr;
}

// Decides whether this import may be undone now. Restore asks twice, before creating the task and
// again under the hold, so it must stay free of side effects.
Status Restorable(const fs::path& dir, const Journal& j) {
  if (j.state != txstate::kCommitted) {
    return Fail(BadRequest(fmt::format("这次导入现在不能换回（状态：{}）", j.state)));
  }
  if (j.old_out.empty()) return Fail(BadRequest("这次导入之前服务器还没有世界，没有可以换回的旧地图"));
  // The strict read matters: with an unreadable level-name there is no telling which world folders
  // the server uses, so the return is refused instead of falling back to a default.
  auto level = inst::LevelNameStrict(dir);
  if (!level) return Fail(Wrap("现在不能换回：", level.error(), 400));
  if (!EqFold(*level, j.level_name)) {
    return Fail(BadRequest(fmt::format(
        "导入以后 level-name 改过了（现在是 {}，导入时是 {}），没法自动换回。先把 level-name 改回去",
        *level, j.level_name)));
  }
  auto list = ListJournals(dir);
  // An unreadable record might belong to a later import, so the order of changes cannot be
  // established and the return is refused.
  if (!list.unreadable.empty()) {
    return Fail(Conflict(
        "这台服务器有换地图的记录读不出来，现在不能换回。请先到「世界与备份 → 换地图」里按提示处理"));
  }
  // Staging and staged are tolerated because the server's own world has not been moved yet, and
  // the other three are finished. A journal in some other state means a change stopped partway and
  // has to be recovered first.
  for (const auto& o : list.readable) {
    const std::string& s = o.state;
    if (s != txstate::kStaging && s != txstate::kStaged && s != txstate::kCommitted &&
        s != txstate::kRestored && s != txstate::kRolledBack) {
      return Fail(Conflict(fmt::format(
          "这台服务器有一次换地图还没走完（状态：{}），现在不能换回。请先到「世界与备份 → 换地图」里点「重试恢复」",
          s)));
    }
  }
  // Imports are undone from the latest backwards. With A and then B committed for one level, A is
  // refused until B is no longer committed.
  const Journal* newest = NewestCommitted(list, j.level_name);
  if (!newest || newest->id != j.id) {
    return Fail(Conflict("这之后又导入过别的地图。请先换回最近那一次导入前的地图，再往前换"));
  }
  return Ok();
}

// Keeps what follows the last slash or backslash: "x/w1" gives "w1", an id without a separator is
// unchanged, and one ending in a separator becomes empty.
std::string BaseName(const std::string& id) {
  auto cut = id.find_last_of("/\\");
  return cut == std::string::npos ? id : id.substr(cut + 1);
}

}  // namespace

Result<WorldStatus> Service::StatusOf(const std::string& name) {
  auto in = m_.Get(name);
  if (!in) return Fail(in.error());
  const fs::path& dir = (*in)->Dir();
  WorldStatus ws;
  auto level = inst::LevelNameStrict(dir);
  // For display an unreadable level-name falls back to "world", whereas Restorable refuses in that
  // case.
  ws.level_name = level ? *level : "world";
  ws.status = (*in)->Status();
  ws.busy = m_.WorldBusy(name);
  ws.proxy = mcsrc::KindOf((*in)->SettingsSnapshot().core) == "proxy";
  auto blocks = m_.WorldBlocked();
  if (auto it = blocks.find(name); it != blocks.end()) ws.blocked = it->second;
  // The manager's reason takes precedence. An import still copying is known from importing_, which
  // is read under mu_.
  if (ws.busy.empty()) {
    std::lock_guard l(mu_);
    if (importing_.count(name)) ws.busy = "正在导入一张地图（还在复制，原来的世界没有动），等它做完";
  }
  auto list = ListJournals(dir);
  const Journal* ret = NewestCommitted(list, ws.level_name);
  for (const auto& j : list.readable) {
    RestorePoint p;
    p.id = j.id;
    p.state = j.state;
    p.created = j.created;
    p.source = j.source;
    p.candidate = j.candidate;
    p.level_name = j.level_name;
    const std::string tx = TxRel(j.id);
    p.old_bytes = DirBytes(dir, tx + "/old");
    p.kept_bytes = DirBytes(dir, tx + "/after-restore");
    p.staged_bytes = DirBytes(dir, tx + "/new");
    // Having an old world takes both a journal that lists one and bytes still on disk, so an
    // emptied "old" folder offers no return.
    p.has_old = j.state == txstate::kCommitted && !j.old_out.empty() && p.old_bytes > 0;
    // Just a hint for the display, set for the newest committed import of the current level.
    // Restorable checks more, such as unreadable records, and may still refuse.
    p.can_return = p.has_old && ret && ret->id == j.id;
    p.error = j.err;
    p.stuck = j.stuck;
    ws.points.push_back(std::move(p));
  }
  // Unreadable records follow the readable ones, ordered by file name on a copy, since no creation
  // time can be read from them.
  auto bad = list.unreadable;
  std::sort(bad.begin(), bad.end(), [](const auto& a, const auto& b) {
    return a.path.filename().string() < b.path.filename().string();
  });
  for (const auto& u : bad) {
    RestorePoint p;
    p.id = u.path.filename().string();
    p.state = "unreadable";
    // A fixed placeholder keeps the field a well-formed timestamp.
    p.created = "0001-01-01T00:00:00Z";
    std::string np = NoPath(u.err);
    p.error = np != u.err.message ? "记录文件打不开：" + np : u.err.message;
    p.stuck = {u.path.string()};
    // An entry named "world-import" is not taken as a change id, so no old size is measured for
    // it.
    if (p.id != "world-import") p.old_bytes = DirBytes(dir, TxRel(p.id) + "/old");
    ws.points.push_back(std::move(p));
  }
  return ws;
}

// Checks the request in the call itself, then hands the work to a task and returns its id.
// Failures after that point show up on the task, not in this result.
Result<std::string> Service::Restore(const std::string& name, const std::string& id,
                                     const std::string& confirm) {
  if (confirm != "restore") return Fail(BadRequest("换回旧地图需要明确确认"));
  auto in = m_.Get(name);
  if (!in) return Fail(in.error());
  if (std::string busy = m_.WorldBusy(name); !busy.empty()) return Fail(Conflict(busy));
  const fs::path dir = (*in)->Dir();
  std::string jid = BaseName(id);
  auto j = LoadJournal(dir, jid);
  if (!j) return Fail(NotFound("找不到这次导入的记录"));
  if (auto s = Restorable(dir, *j); !s) return Fail(s.error());
  auto [task, task_ctx] = m_.Tasks.New(fmt::format("把 {} 换回导入前的地图", name),
                                       {"占用这台服务器", "换回旧地图", "核对"});
  task->SetKind("world");
  // The lambda takes its own shared pointer, so the instance outlives this call for as long as the
  // task needs it.
  std::shared_ptr<inst::Instance> inst = *in;
  Spawn([this, task = task, inst, dir, jid, name] {
    task->StartStep(0);
    auto hold = m_.BeginWorldChangeInstance(inst, "换回旧地图");
    if (!hold) {
      task->Fail(hold.error());
      return;
    }
    inst::Release release = *hold;
    // Loaded and checked again now that the server is held: another import or a deletion may have
    // come between the first check and this point.
    auto j = LoadJournal(dir, jid);
    Status ok = j ? Restorable(dir, *j) : Fail(NotFound("找不到这次导入的记录"));
    if (!ok) {
      task->Fail(ok.error());
      release();
      return;
    }
    task->StartStep(1);
    TxResult tr = RestoreTx(dir, *j);
    if (tr.status) {
      task->StartStep(2);
      std::string msg = "已经换回导入前的地图";
      // The checksum is mentioned only if the journal recorded one for the old level.dat.
      if (!j->old_level_sha.empty()) msg += "，旧地图的 level.dat 核对一致";
      msg += "。导入的那份（包括启动后的改动）留在旁边，确认不要了可以删掉";
      task->Finish(msg);
    } else if (tr.stuck) {
      // Stuck means that undoing the failed return failed too, so starting is blocked until
      // recovery. A failure that was undone leaves the imported world in place and sets no block.
      m_.SetWorldBlock(name,
                       "换回旧地图没有完成，自动恢复也失败了，服务器已暂停启动。请到「世界与备份 → "
                       "换地图」里查看恢复步骤");
      task->Fail(Wrap("恢复未完成，服务器已暂停启动：", tr.status.error()));
    } else {
      task->Fail(Wrap("没能换回旧地图，导入的地图还在原位：", tr.status.error()));
    }
    release();
  });
  return task->ID();
}

// Unlike Restore, this runs to the end within the call. Deleting a committed import also removes
// its "old" folder, and with it the way back to the previous world.
Status Service::DeletePoint(const std::string& name, const std::string& id,
                            const std::string& confirm) {
  if (confirm != "delete") return Fail(BadRequest("删除恢复点需要明确确认"));
  auto in = m_.Get(name);
  if (!in) return Fail(in.error());
  if (std::string busy = m_.WorldBusy(name); !busy.empty()) return Fail(Conflict(busy));
  const fs::path dir = (*in)->Dir();
  std::string jid = BaseName(id);
  // Run before the hold for a quick refusal and again under it, because the state may have changed
  // in between. Changes that are not finished keep their folder, which recovery may still need.
  auto check = [&]() -> Status {
    auto j = LoadJournal(dir, jid);
    if (!j) return Fail(NotFound("找不到这次导入的记录"));
    if (j->state != txstate::kCommitted && j->state != txstate::kRolledBack &&
        j->state != txstate::kRestored) {
      return Fail(Conflict(fmt::format("这次导入还没处理完（状态：{}），现在不能删", j->state)));
    }
    return Ok();
  };
  if (auto s = check(); !s) return s;
  auto hold = m_.BeginWorldChangeInstance(*in, "删除恢复点");
  if (!hold) return Fail(hold.error());
  inst::Release release = *hold;
  // Releases the hold on every return below. It refers to the local release, which is declared
  // earlier and so outlives it.
  struct R {
    inst::Release& r;
    ~R() { r(); }
  } guard{release};
  if (auto s = check(); !s) return s;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(Wrap("删除恢复点失败：", sf.error()));
  // The change folder goes as it is: a link in it is removed, never what it leads to.
  if (auto n = sf->RemoveAll(TxRel(jid)); !n) return Fail(Wrap("删除恢复点失败：", n.error()));
  return Ok();
}

// The callback lets recovery ask whether a change is still being worked on by this service. It
// captures its own copy of the folder path.
void Service::RecoverInstance(const std::shared_ptr<inst::Instance>& in, bool blocked) {
  worldimport::RecoverInstance(m_, in, blocked, [this, dir = in->Dir()](std::string_view, std::string_view id) {
    return IsActive(TxAbs(dir, id));
  });
}

// Recovery itself returns nothing, so its outcome is read from WorldBusy afterwards, once this
// call's own hold is released. Passing true makes it run as for a blocked server.
Status Service::Retry(const std::string& name) {
  auto in = m_.Get(name);
  if (!in) return Fail(in.error());
  if ((*in)->Status() != "stopped") return Fail(BadRequest("请先停止服务器"));
  auto hold = m_.BeginWorldRecovery(name, "恢复地图");
  if (!hold) return Fail(hold.error());
  RecoverInstance(*in, true);
  (*hold)();
  if (std::string busy = m_.WorldBusy(name); !busy.empty()) return Fail(Conflict(busy));
  return Ok();
}

void Service::RecoverAll() {
  ClearUploads();
  // A second call finds the thread joinable and does not start another.
  if (!sweeper_.joinable()) {
    sweeper_ = std::jthread([this](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        std::unique_lock l(mu);
        // The predicate is constantly false, so the wait ends by timeout or by a stop request.
        // That makes it an interruptible sleep, and the first sweep comes one full interval after
        // the start.
        if (cv.wait_for(l, st, sweep_every, [] { return false; }) || st.stop_requested()) return;
        l.unlock();
        Sweep();
      }
    });
  }
  for (const auto& in : m_.List()) RecoverLoaded(in);
}

// Recovers one server if it is blocked or had records when it was loaded. A block entry with empty
// text counts as not blocked.
void Service::RecoverLoaded(const std::shared_ptr<inst::Instance>& in) {
  auto blocks = m_.WorldBlocked();
  auto it = blocks.find(in->Name());
  const bool blocked = it != blocks.end() && !it->second.empty();
  // The load looked into every folder already: one without records is not opened again.
  if (!blocked && !m_.HadWorldRecordsAtLoad(in->Name())) return;
  RecoverInstance(in, blocked);
}

}  // namespace qv::worldimport

// The import task, and the placement of a world into a server being created. Everything is
// checked and the copy made before the server's world is touched; after the swap the old world
// stays behind in the change folder as a restore point.
#include <fmt/format.h>

#include <algorithm>

#include "atomicfile/serverfolder.h"
#include "inst/control.h"
#include "inst/manager.h"
#include "tasks/task.h"
#include "worldimport/folder.h"
#include "worldimport/service_impl.h"
#include "worldimport/stage.h"

namespace qv::worldimport {

namespace fs = std::filesystem;

// Declared ahead of the unnamed namespace so that it names the function with external linkage. Its
// result is the last part of the plan fingerprint that RunImport computes again.
std::string TargetFP(const Target& t);

namespace {

// A previewed candidate tied to the source as it was just reopened.
struct Rebound {
  // Points into the ScanResult and is not owned, so the scan must stay held while this is in use.
  const Candidate* c = nullptr;
  std::vector<SourceEntry> files;
  // Kept so that the source can be compared once more after the copy.
  std::string fp;
};

std::vector<SourceEntry> EntriesOf(const Source& src, const CandInfo& info) {
  // A single empty root stands for the whole source, so no filtering is needed.
  if (info.roots.size() == 1 && info.roots[0].empty()) return src.Files();
  std::vector<SourceEntry> out;
  for (const auto& r : info.roots) {
    auto u = src.Under(r);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The candidate's entries as they are now: a folder is walked again, an archive keeps what was
// read when it was opened again.
Result<std::vector<SourceEntry>> Rescan(const ScanResult& r, const Source& src,
                                        const CandInfo& info) {
  if (src.Kind() != "folder") return EntriesOf(src, info);
  // The walk gets a Context of its own, not the import's, so a cancel does not interrupt it.
  auto fresh = OpenFolder(Context(), r.scan.source.path);
  if (!fresh) return Fail(fresh.error());
  auto out = EntriesOf(**fresh, info);
  (void)(*fresh)->Close();
  return out;
}

// Finds the previewed candidate in the scan and lists its entries from the reopened source. An
// unknown candidate is a bad request; a fingerprint that differs from the preview's is a 409, so
// nobody imports something other than what they were shown.
Result<Rebound> Rebind(const ScanResult& r, const Source& src, const std::string& cand) {
  auto ci = r.cands.find(cand);
  // The index is checked as well, because the next step takes the address of that element.
  if (ci == r.cands.end() || ci->second.index >= r.scan.candidates.size()) {
    return Fail(BadRequest("请选择要导入的地图"));
  }
  Rebound out;
  out.c = &r.scan.candidates[ci->second.index];
  // The reopened source has just listed itself; its entries are what gets staged.
  out.files = EntriesOf(src, ci->second);
  out.fp = Fingerprint(out.files);
  if (out.fp != ci->second.fp) {
    return Fail(Error(409, "地图在预览以后变过了（文件被改动），没有替换任何文件。请重新检测"));
  }
  return out;
}

// The name shown to people and written to the journal; a world without a recorded name goes by its
// folder.
std::string CandidateName(const Candidate& c) {
  return c.meta.level_name.empty() ? c.folder_name : c.meta.level_name;
}

// Go's compact duration form: 2m0s, 1h0m0s, 45s.
std::string Compact(std::chrono::milliseconds d) {
  // Fractions of a second are dropped. For example 3725000 ms is 3725 s, which splits into h = 1,
  // m = 125 / 60 = 2 and sec = 5, giving "1h2m5s".
  int64_t s = d.count() / 1000;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// Twelve names give the first ten with nine separators; the rest are dropped without a mark, to
// keep the log line short.
std::string First10(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 10; ++i) {
    if (i) out += "、";
    out += v[i];
  }
  return out;
}

const Issue* FirstBlock(const std::vector<Issue>& v) {
  for (const auto& i : v) {
    if (i.sev == "block") return &i;
  }
  return nullptr;
}

// A plan held back only by the room on the disk answers as every full disk does (507, with the
// sizes); any other block sends the person back to the preview.
Error Blocked(const std::vector<Issue>& issues, std::string generic) {
  const Issue* full = nullptr;
  for (const auto& i : issues) {
    if (i.sev != "block") continue;
    // Any block other than disk-full wins whatever its position, since freeing disk space alone
    // would not make the import possible.
    if (i.code != "disk-full") return BadRequest(std::move(generic));
    full = &i;
  }
  if (!full) return BadRequest(std::move(generic));
  return Error(507, full->msg).WithCode(code::kNoSpace);
}

}  // namespace

// Checks the request against the stored plan, then uses up the plan, pins the scan and marks the
// server under one lock, and hands the work to a background task whose id it returns. Refusals
// come before the plan is used up, so a refused request can be sent again with the same plan. The
// worker at the end undoes the pin and the mark.
Result<std::string> Service::Execute(const std::string& owner, const ExecReq& req) {
  auto pp = GetPlan(owner, req.plan_id);
  if (!pp) return Fail(pp.error());
  std::shared_ptr<Plan> p = *pp;
  // Such plans go through CheckCreatePlan and PlaceForCreate.
  if (p->new_inst) return Fail(BadRequest("这份计划是给新建服务器用的"));
  if (req.confirm != "replace") return Fail(BadRequest("替换地图需要明确确认"));
  if (p->blocked) return Fail(Blocked(p->issues, "这张地图现在不能导入到这台服务器，先看预览里标红的原因"));
  if (p->need_confirm && !req.acknowledge) {
    return Fail(BadRequest("预览里有需要你确认的项（版本、模组等），确认后再导入"));
  }
  if (p->must_stop && !req.stop_first) {
    return Fail(BadRequest("服务器正在运行。请先停止服务器，或者选「停服并导入」"));
  }
  // The request names only keys; the values come from the plan, so a caller cannot write a value
  // the preview did not offer. A key sent twice just sets the same value again.
  std::map<std::string, std::string> chosen;
  for (const auto& k : req.settings) {
    const SettingChange* hit = nullptr;
    for (const auto& s : p->settings) {
      if (s.key == k) hit = &s;
    }
    if (!hit) return Fail(BadRequest(fmt::format("计划里没有「{}」这项设置", k)));
    chosen[k] = hit->after;
  }
  // An early answer only. RunImport asks again and takes the world intent before it touches
  // anything.
  if (std::string busy = m_.WorldBusy(p->inst); !busy.empty()) return Fail(Conflict(busy));
  auto h = GetScan(owner, p->scan_id);
  if (!h) return Fail(h.error());
  {
    std::lock_guard l(mu_);
    auto it = plans_.find(p->id);
    // GetPlan ran before this lock was taken, so another request may have used the plan since.
    // Comparing the pointer also refuses a different plan stored under the same id.
    if (it == plans_.end() || it->second != p) {
      return Fail(Conflict("这份导入计划已经用过了，请重新检测"));
    }
    if ((*h)->dropped) return Fail(BadRequest("这次检测的结果已经过期，请重新选择地图"));
    if (importing_.count(p->inst)) return Fail(Conflict("这台服务器正在导入另一张地图，等它完成再导入"));
    // From here nothing in this block can refuse, so the three changes happen together: the plan
    // works once, the scan stays until Unpin, and a second import into this server is turned away.
    plans_.erase(it);
    ++(*h)->pins;
    importing_.insert(p->inst);
  }
  // The five names belong to StartStep(0) to StartStep(4) in RunImport; keep number and order in
  // step.
  auto [task, task_ctx] = m_.Tasks.New(fmt::format("导入地图到 {}", p->inst),
                                       {"核对地图和服务器", "复制地图到暂存区", "停服并占用这台服务器",
                                        "换上新地图", "完成"});
  task->SetKind("world");
  auto stop = std::make_shared<std::stop_source>();
  std::string id = task->ID();
  {
    std::lock_guard l(mu_);
    // Registered before the worker is spawned, so that the worker's own removal of the entry
    // cannot come first and leave a stale one behind. The owner is stored with it for the check in
    // Cancel.
    cancels_[id] = {owner, [stop] { stop->request_stop(); }};
  }
  std::shared_ptr<Held> held = *h;
  bool stop_first = req.stop_first;
  // Everything is captured by value or shared pointer, because the request is gone while the
  // worker still runs.
  Spawn([this, task = task, task_ctx = task_ctx, stop, held, p, chosen, stop_first, id] {
    // Passes a stop of the task on to the import's own stop source, so both ways of cancelling
    // reach the same Context.
    std::stop_callback link(task_ctx.token(), [stop] { stop->request_stop(); });
    Context work(stop->get_token());
    auto r = RunImport(work, *task, held, *p, chosen, stop_first);
    if (r) {
      task->Finish(*r);
    } else if (task->Cancelled()) {
      // The task still ends as cancelled, but a different error met on the way is logged so that
      // it is not lost.
      if (!r.error().Is(kErrCancelled)) task->Log("取消的同时还遇到：" + r.error().message);
      task->EndCancelled(ErrCancelled());
    } else {
      task->Fail(r.error());
    }
    {
      // Runs after success, failure and cancel alike; without it the server would keep refusing
      // further imports.
      std::lock_guard l(mu_);
      cancels_.erase(id);
      importing_.erase(p->inst);
    }
    stop->request_stop();
    // Matches the pin taken in Execute.
    Unpin(held);
  });
  return id;
}

// Looks up and stops under the same lock as CloseCancel, so a cancel either lands before the
// import passes its last cancel point or finds no entry and returns false. Another owner's task
// gets the same false as an unknown id.
bool Service::Cancel(const std::string& owner, const std::string& task_id) {
  std::lock_guard l(mu_);
  auto it = cancels_.find(task_id);
  if (it == cancels_.end() || it->second.first != owner) return false;
  // The task is told first, so the worker cannot end in answer to the stop before the cancel is
  // noted.
  if (auto t = m_.Tasks.Get(task_id)) t->NoteCancel();
  // Stop callbacks run on this thread with mu_ held, so they must not need that lock.
  it->second.second();
  return true;
}

// Closes the time in which the import can be cancelled. If a stop has already arrived it returns
// false and the caller gives up; otherwise the entry goes and later calls to Cancel return false.
bool Service::CloseCancel(const Context& ctx, const std::string& task_id) {
  std::lock_guard l(mu_);
  if (ctx.Canceled()) return false;
  cancels_.erase(task_id);
  return true;
}

// Runs the import in the order of the task's steps. Until the journal exists, errors are simply
// returned; from then up to the swap they go through abandon; after that CommitTx does its own
// recovery. The returned text is what the task finishes with.
Result<std::string> Service::RunImport(const Context& ctx, tasks::Task& task,
                                       const std::shared_ptr<Held>& h, const Plan& p,
                                       const std::map<std::string, std::string>& settings,
                                       bool stop_first) {
  const ScanResult& r = *h->r;
  // Step 0: check the map and the server.
  task.StartStep(0);
  // The target is read afresh, since the server may have changed since the preview.
  auto tg = TargetOf(p.inst);
  if (!tg) return Fail(tg.error());
  Target& t = tg->t;
  if (const Issue* b = FirstBlock(WorldRootChecks(t))) return Fail(BadRequest(b->msg));
  auto src = Reopen(ctx, r);
  if (!src) {
    // A cancel can surface as a failed open, so it is told apart before the source is blamed.
    if (ctx.Canceled()) return Fail(ErrCancelled());
    return Fail(Wrap("来源打不开了：", src.error()));
  }
  // Closes the source on every return. It is declared after src, so it is destroyed first, while
  // the source still exists.
  struct Closer {
    Source* s;
    ~Closer() { (void)s->Close(); }
  } closer{src->get()};
  auto rb = Rebind(r, **src, p.candidate_id);
  if (!rb) return Fail(rb.error());
  // Scan, candidate and target are joined in a fixed order with "|"; the plan's fingerprint has to
  // be built the same way, or each import would be refused as changed.
  if (r.scan.fingerprint + "|" + rb->fp + "|" + TargetFP(t) != p.fingerprint) {
    return Fail(Error(409,
                      "地图或服务器在预览以后变过了（文件被改动、level-name "
                      "或版本改了），没有替换任何文件。请重新检测"));
  }
  if (t.level_name != p.level_name || t.core != p.core || t.mc != p.mc) {
    return Fail(Error(409, "服务器的设置在预览以后变过了，没有替换任何文件。请重新检测"));
  }
  auto [modern, known] = IsModern(ctx, order, t.mc);
  // A version that cannot be placed is treated as the old format, as it is in PlaceForCreate.
  if (!known) modern = false;
  // The mapping is worked out again from the present candidate and level name, not taken over from
  // the plan.
  auto [mapping, blocks] = PlanMapping(*rb->c, CoreFamily(t.core), modern, t.level_name);
  auto resolved = ResolveMoves(rb->files, mapping.moves, mapping.exclusions);
  if (!resolved) return Fail(resolved.error());
  if (!resolved->left_out.empty()) {
    task.Log("这些文件属于旧 Bukkit 布局的服务器专用数据，不带过去：" + First10(resolved->left_out));
  }

  // Step 1: copy into the staging area.
  task.StartStep(1);
  const fs::path& dir = t.dir;
  Journal j;
  j.id = NewID("w");
  j.inst = p.inst;
  j.state = std::string(txstate::kStaging);
  j.created = inst::FormatTime(now(), 0);
  j.source = r.scan.source.name;
  j.candidate = CandidateName(*rb->c);
  j.level_name = t.level_name;
  // Saved before the first file is copied, so an interrupted copy already has a journal beside it.
  if (auto s = SaveJournal(dir, j); !s) {
    return Fail(Wrap("没能在服务器文件夹里建暂存区：", s.error()));
  }
  fs::path tx = TxAbs(dir, j.id);
  std::string rel = TxRel(j.id);
  // Relative to the server folder. The staged world lies in it under its final name, so the swap
  // only has to move whole folders.
  const std::string stage = rel + "/new";
  // Marks the change folder as in use; the returned function ends that, and the guard calls it on
  // every way out, after the swap too.
  auto inactive = SetActive(tx);
  struct Inactive {
    std::function<void()> f;
    ~Inactive() { f(); }
  } inactive_guard{inactive};
  // Gives up before the swap: removes the staged copy, records the state as rolled back and
  // returns the given error. Failures in this clean-up are ignored so that the first error is the
  // one reported. It must not be used once CommitTx has run, because it moves no world folder
  // back.
  auto abandon = [&](Error e) -> Result<std::string> {
    if (auto sf = atomicfile::ServerFolder::Open(dir)) (void)sf->RemoveAll(stage);
    j.state = std::string(txstate::kRolledBack);
    j.err = e.message;
    (void)SaveJournal(dir, j);
    return Fail(std::move(e));
  };
  StageOptions so;
  so.progress = task.ProgressFn("复制地图");
  so.on_wait = [&task] {
    task.Log("同一个磁盘上有其他文件正在写入，等它完成再复制地图；现在仍可取消");
  };
  // Copying without knowing the free space is allowed only when the plan already carried that
  // issue.
  so.allow_unknown = p.HasIssue("disk-unknown");
  if (auto s = StageFiles(ctx, **src, resolved->staged, dir, stage, so); !s) {
    if (ctx.Canceled() || s.error().Is(code::kCanceled)) return abandon(ErrCancelled());
    return abandon(s.error());
  }
  // A file changed during the copy could leave a staged world mixed from two states. A folder is
  // therefore walked again and its fingerprint compared with the one taken before the copy.
  auto now_files = Rescan(r, **src, r.cands.at(p.candidate_id));
  if (!now_files || Fingerprint(*now_files) != rb->fp) {
    return abandon(Error(409,
                         "来源在复制期间变了，没有替换任何文件。请先关掉正在使用这张地图的程序，再重新检测"));
  }
  auto sha = FileSHAStrict(dir, stage + "/" + t.level_name + "/level.dat");
  if (!sha) return abandon(WithSuffix("", sha.error(), "，没有替换任何文件"));
  // An empty hash means there is no level.dat, which is an answer here and not an error.
  if (sha->empty()) return abandon(Error(422, "暂存的新地图少了 level.dat，没有替换任何文件"));
  j.new_level_sha = *sha;
  auto [bytes, bst] = DirBytesStrict(dir, stage);
  if (!bst) return abandon(Wrap("数不清暂存区的大小，没有替换任何文件：", bst.error()));
  j.new_bytes = bytes;
  auto dirs = StagedDirs(dir, stage, t.level_name, resolved->staged);
  if (!dirs) return abandon(dirs.error());
  RememberStagedDirs(dir, stage, *dirs, j);
  // One move per staged top folder: for "world", from new/world in the change folder to world in
  // the server folder.
  for (const auto& n : *dirs) j.new_in.push_back({rel + "/new/" + n, n});
  j.state = std::string(txstate::kStaged);
  if (auto s = SaveJournal(dir, j); !s) return abandon(s.error());
  task.Log("地图已复制到暂存区（" + FmtBytes(j.new_bytes) + "）");
  // The last point where a cancel counts. It comes before the server is stopped, so a cancelled
  // import never costs the players a shutdown.
  if (!CloseCancel(ctx, task.ID())) return abandon(ErrCancelled());

  // Step 2: stop the server and take its world.
  task.StartStep(2);
  // Asked before the stop, so that the server is not shut down for an import that would have to
  // wait anyway.
  if (std::string users = m_.WorldUsers(p.inst); !users.empty()) {
    return abandon(Error(409, "这台服务器正在" + users +
                                  "，等它完成以后再导入。服务器没有被停，没有替换任何文件"));
  }
  auto intent = m_.BeginWorldIntentInstance(tg->in, "准备换地图");
  if (!intent) return abandon(intent.error());
  // Holds the intent through the swap and releases it on every return.
  struct Releaser {
    std::shared_ptr<inst::Manager::WorldIntent> i;
    ~Releaser() { i->Release(); }
  } releaser{*intent};
  // Anything but "stopped" counts as running. Execute checked the plan's must_stop, but the server
  // may have been started since then.
  if (tg->in->Status() != "stopped") {
    if (!stop_first) return abandon(Error(409, "服务器正在运行，没有替换任何文件"));
    task.Log("正在停止服务器（等它自己保存退出，不会强制结束）…");
    if (auto s = m_.StopAndWait(p.inst, stop_timeout); !s) {
      // On a timeout the server is still closing down by itself, so the message says so and the
      // import gives up without forcing it.
      if (s.error().Is(inst::kCodeStopTimeout)) {
        return abandon(Error(504, "服务器在 " + Compact(stop_timeout) +
                                      " 内没有停下，导入已取消，没有替换任何文件。服务器会继续自己关闭，可以在控制台看情况"));
      }
      return abandon(Wrap("没能停下服务器，导入已取消，没有替换任何文件：", s.error()));
    }
  }
  if (auto s = (*intent)->Change(); !s) return abandon(s.error());
  {
    auto again = TargetOf(p.inst);
    if (!again) return abandon(again.error());
    if (const Issue* b = FirstBlock(WorldRootChecks(again->t))) return abandon(BadRequest(b->msg));
    const Target& a = again->t;
    // Stopping can take long, so the target is read again. A different instance object, or any
    // value that decides where the world lies or how it is mapped, ends the import while the old
    // world is still in place.
    if (again->in != tg->in || a.level_name != t.level_name || a.core != t.core ||
        a.mc != t.mc || a.launch != t.launch || a.root_config != t.root_config) {
      return abandon(Error(409, "服务器的设置在导入过程中变了，没有替换任何文件。请重新检测"));
    }
  }
  j.last_exit = tg->in->LastExit();
  for (const auto& name : WorldDirNames(t.level_name)) {
    auto pr = Present(dir, name);
    if (!pr) return abandon(WithSuffix("", pr.error(), "，没有替换任何文件"));
    // A dimension folder the server does not have gets no entry, so the swap will not look for it.
    if (!*pr) continue;
    auto sf = atomicfile::ServerFolder::Open(dir);
    if (!sf) return abandon(WithSuffix("", sf.error(), "，没有替换任何文件"));
    // A probe that fails cannot tell that nobody holds the world, so it counts as held.
    auto held = SessionLockHeld(*sf, name);
    if (!held || *held) {
      return abandon(Error(409, "「" + name +
                                    "」正被别的程序使用（可能是在 Quarvane 之外手动启动的服务器），没有替换任何文件。先关掉它再试"));
    }
    // Only a plan for the move; the folders stay where they are until CommitTx.
    j.old_out.push_back({name, rel + "/old/" + name});
  }
  auto old_sha = FileSHAStrict(dir, t.level_name + "/level.dat");
  // Only a failed read stops the import here; unlike the staged copy, the old world is not refused
  // for an empty hash.
  if (!old_sha) return abandon(WithSuffix("", old_sha.error(), "，没有替换任何文件"));
  j.old_level_sha = *old_sha;
  j.old_bytes = 0;
  for (const auto& s : j.old_out) j.old_bytes += DirBytes(dir, s.from);

  // Step 3: swap.
  task.StartStep(3);
  // Carries out the moves listed in the journal and applies the chosen settings. On failure,
  // tr.stuck tells whether its recovery failed as well.
  TxResult tr = CommitTx(dir, j, settings);
  if (!tr.status) {
    // The world may be half moved, so the server is kept from starting and the person is pointed
    // to the recovery steps.
    if (tr.stuck) {
      m_.SetWorldBlock(p.inst,
                       "换地图没有完成，自动恢复也失败了，服务器已暂停启动。请到「世界与备份 → "
                       "换地图」里查看恢复步骤");
      // The folder is named inside the server folder: task texts reach LAN and AI callers.
      return Fail(Error(500, "恢复未完成，服务器已暂停启动：" + tr.status.error().message +
                                 "。所有文件都还在，查看恢复步骤：" + rel));
    }
    return Fail(Wrap("导入中断，已恢复到导入前的世界：", tr.status.error()));
  }

  // Step 4: done.
  task.StartStep(4);
  // A server that had no world has nothing to switch back to.
  if (!j.old_out.empty()) {
    task.Log("导入前的世界留在恢复点里（" + FmtBytes(j.old_bytes) +
             "），随时可以在「世界与备份 → 换地图」里换回来");
  }
  return std::string("地图文件已导入，还没开服试过。服务器保持停止，启动后进服看看是不是这张地图");
}

// ---------------------------------------------------------------------------------------------
// Worlds for new servers

Status Service::CheckCreatePlan(const std::string& owner, const std::string& plan_id,
                                const std::string& core, const std::string& mc, bool ack) {
  auto pp = GetPlan(owner, plan_id);
  if (!pp) return Fail(pp.error());
  std::shared_ptr<Plan> p = *pp;
  if (!p->new_inst) return Fail(BadRequest("这份计划不是给新建服务器用的"));
  // The preview's findings hold only for the core and version it was made for.
  if (p->core != core || p->mc != mc) {
    return Fail(BadRequest("选的核心或版本和检测地图时不一样了，请重新检测"));
  }
  if (p->blocked) return Fail(Blocked(p->issues, "这张地图不能用这个核心和版本开服，先看预览里标红的原因"));
  if (p->need_confirm && !ack) {
    return Fail(BadRequest("预览里有需要你确认的项（版本、模组等），确认后再开服"));
  }
  auto h = GetScan(owner, p->scan_id);
  if (!h) return Fail(h.error());
  std::lock_guard l(mu_);
  auto it = plans_.find(plan_id);
  // A plan that is already claimed counts as used, so two creations cannot share it.
  if (it == plans_.end() || it->second != p || claims_.count(plan_id)) {
    return Fail(Conflict("这份导入计划已经用过了，请重新检测"));
  }
  if ((*h)->dropped) return Fail(BadRequest("这次检测的结果已经过期，请重新选择地图"));
  plans_.erase(it);
  ++(*h)->pins;
  auto c = std::make_shared<Claim>();
  c->owner = owner;
  c->p = p;
  c->r = *h;
  c->until = now() + std::chrono::hours(3);
  claims_[plan_id] = c;
  return Ok();
}

// Ends a claim. A plan that PlaceForCreate never picked up goes back to plans_, so a creation that
// failed early can be tried again without a new scan. An unknown id or another owner's claim is
// left alone.
void Service::ReleaseCreate(const std::string& owner, const std::string& plan_id) {
  std::shared_ptr<Claim> c;
  {
    std::lock_guard l(mu_);
    auto it = claims_.find(plan_id);
    if (it == claims_.end() || it->second->owner != owner) return;
    c = it->second;
    claims_.erase(it);
    SysTime t = now();
    // Both the plan and its scan must still be valid; a time exactly equal to the expiry still
    // counts as valid.
    if (!c->used && !(t > c->p->expires_at) && !(c->r->expires < t) && !c->r->dropped) {
      plans_[plan_id] = c->p;
    }
  }
  // Matches the pin from CheckCreatePlan.
  Unpin(c->r);
}

// Puts the world into a new server's folder, following RunImport without stopping a server or
// setting an old world aside. Needs the claim made by CheckCreatePlan and leaves it in place for
// ReleaseCreate.
Status Service::PlaceForCreate(const Context& ctx, tasks::Task& task, const std::string& owner,
                               const std::string& plan_id, const fs::path& dir) {
  std::shared_ptr<Claim> c;
  {
    std::lock_guard l(mu_);
    auto it = claims_.find(plan_id);
    if (it == claims_.end() || it->second->owner != owner) {
      return Fail(NotFound("找不到这份导入计划，请重新检测"));
    }
    c = it->second;
    // Set before any work, so that even a failed placement keeps ReleaseCreate from offering the
    // plan again.
    c->used = true;
  }
  // These references stay valid because c shares ownership of the claim.
  const Plan& p = *c->p;
  const ScanResult& r = *c->r->r;
  auto src = Reopen(ctx, r);
  if (!src) return Fail(Wrap("地图来源打不开了：", src.error()));
  struct Closer {
    Source* s;
    ~Closer() { (void)s->Close(); }
  } closer{src->get()};
  auto rb = Rebind(r, **src, p.candidate_id);
  if (!rb) return Fail(rb.error());
  // The level name comes from the new server's own settings, and it decides where the mapping puts
  // the world.
  auto level = inst::LevelNameStrict(dir);
  if (!level) return Fail(level.error());
  auto [modern, known] = IsModern(ctx, order, p.mc);
  if (!known) modern = false;
  auto [mapping, blocks] = PlanMapping(*rb->c, CoreFamily(p.core), modern, *level);
  auto resolved = ResolveMoves(rb->files, mapping.moves, mapping.exclusions);
  if (!resolved) return Fail(resolved.error());
  Journal j;
  j.id = NewID("w");
  j.inst = p.inst;
  j.state = std::string(txstate::kStaging);
  j.created = inst::FormatTime(now(), 0);
  j.source = r.scan.source.name;
  j.candidate = CandidateName(*rb->c);
  j.level_name = *level;
  if (auto s = SaveJournal(dir, j); !s) return s;
  task.Log("复制地图「" + j.candidate + "」…");
  std::string rel = TxRel(j.id);
  const std::string stage = rel + "/new";
  StageOptions so;
  so.progress = task.ProgressFn("复制地图");
  so.on_wait = [&task] { task.Log("同一个磁盘上有其他文件正在写入，等它完成再复制地图"); };
  so.allow_unknown = p.HasIssue("disk-unknown");
  if (auto s = StageFiles(ctx, **src, resolved->staged, dir, stage, so); !s) return s;
  // The same second look at the source as in RunImport, for the same reason.
  auto now_files = Rescan(r, **src, r.cands.at(p.candidate_id));
  if (!now_files || Fingerprint(*now_files) != rb->fp) {
    return Fail(Error(409, "地图来源在复制期间变了。请先关掉正在使用这张地图的程序，再重新检测"));
  }
  auto sha = FileSHAStrict(dir, stage + "/" + *level + "/level.dat");
  if (!sha) return Fail(sha.error());
  if (sha->empty()) return Fail(Error(422, "暂存的新地图少了 level.dat"));
  j.new_level_sha = *sha;
  auto [bytes, bst] = DirBytesStrict(dir, stage);
  if (!bst) return Fail(Wrap("数不清暂存区的大小：", bst.error()));
  j.new_bytes = bytes;
  auto dirs = StagedDirs(dir, stage, *level, resolved->staged);
  if (!dirs) return Fail(dirs.error());
  RememberStagedDirs(dir, stage, *dirs, j);
  for (const auto& n : *dirs) {
    auto pr = Present(dir, n);
    if (!pr) return Fail(pr.error());
    // No old folders are listed in this journal, so the swap would have nowhere to put an existing
    // one; it is refused instead.
    if (*pr) return Fail(Error(409, "新服务器的文件夹里已经有「" + n + "」了"));
    j.new_in.push_back({rel + "/new/" + n, n});
  }
  // The empty map means that no server settings are changed here.
  TxResult tr = CommitTx(dir, j, {});
  if (!tr.status) return tr.status;
  task.Log("地图已放进新服务器");
  return Ok();
}

}  // namespace qv::worldimport

// The world guards: shared uses, the exclusive hold, the world intent and the start block,
// kept per server name under the manager's lock.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "atomicfile/nofollow.h"
#include "atomicfile/serverfolder.h"
#include "base/json.h"
#include "inst/control.h"
#include "inst/fileio.h"
#include "inst/manager.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

// Every refusal below carries one of these texts or one built in place, so the wording is what the
// caller gets back as the reason.
constexpr const char* kNoInstance = "服务器不存在";
constexpr const char* kReplaced = "服务器已经删除或重新创建，请刷新后重试";
constexpr const char* kIntent = "这台服务器正在准备换地图，请等它完成";
constexpr const char* kNotStopped = "服务器还没停下，没有替换任何文件";

// An empty state counts as stopped too, so an instance whose state was never set can be changed.
bool Stopped(const std::string& state) { return state.empty() || state == "stopped"; }

// A release that acts once, from any thread.
Release Once(std::function<void()> fn) {
  // Flag and function sit on the heap because a Release can be copied: the copies share one flag,
  // so whichever runs first does the work and the others do nothing.
  auto flag = std::make_shared<std::once_flag>();
  auto f = std::make_shared<std::function<void()>>(std::move(fn));
  return [flag, f] { std::call_once(*flag, [&] { (*f)(); }); };
}

// Compares the exact reason text. A hold taken for one of these four leaves the world-from record
// alone when it ends; any other reason clears it, so rewording a reason at a call site changes
// what the release does.
bool KeepsWorldFrom(const std::string& reason) {
  return reason == "还原备份" || reason == "删除" || reason == "删除恢复点" || reason == "删除插件或模组";
}

}  // namespace

// Adds one shared use. Uses may overlap freely with each other, but an intent, a hold or a block
// refuses new ones. The server may be running, so neither proc_mu nor the state is looked at.
Result<Release> Manager::UseWorldInstance(const std::shared_ptr<Instance>& inst,
                                          const std::string& reason) {
  if (!inst) return Fail(NotFound(kNoInstance));
  std::string name = inst->Name();
  {
    std::lock_guard l(mu_);
    // The maps are keyed by name, so this must be checked under the same lock as the entry is
    // made: a server deleted and created again would otherwise collect a use meant for the old
    // one.
    if (!IsRegisteredLocked(inst)) return Fail(BadRequest(kReplaced));
    if (world_intent_.count(name)) return Fail(BadRequest(kIntent));
    if (auto it = world_hold_.find(name); it != world_hold_.end()) {
      return Fail(BadRequest("这台服务器正在" + it->second + "，请等它完成"));
    }
    if (auto it = world_block_.find(name); it != world_block_.end() && !it->second.empty()) {
      return Fail(BadRequest(it->second));
    }
    // Counted per reason: two backups at once make 2, and the reason stays listed until both
    // releases have run.
    world_use_[name][reason]++;
  }
  // Holds a plain pointer to the manager, so the manager must outlive the release.
  return Once([this, name, reason] {
    std::lock_guard l(mu_);
    auto it = world_use_.find(name);
    if (it == world_use_.end()) return;
    auto r = it->second.find(reason);
    // A count of 2 drops to 1 and stays; 1 drops to 0 and the reason goes, then the name once no
    // reason is left.
    if (r != it->second.end() && --r->second < 1) it->second.erase(r);
    if (it->second.empty()) world_use_.erase(it);
  });
}

std::string Manager::WorldUsers(std::string_view name) const {
  std::lock_guard l(mu_);
  auto it = world_use_.find(name);
  if (it == world_use_.end()) return {};
  std::string out;
  for (auto& [reason, n] : it->second) {  // std::map: byte order
    if (n < 1) continue;
    if (!out.empty()) out += "、";
    out += reason;
  }
  return out;
}

// Gives the text to show, or an empty string when no hold, intent or block stands. Shared uses are
// not reported here. The hold is asked first because a changed intent has both entries under the
// name.
std::string Manager::WorldBusy(std::string_view name) const {
  std::lock_guard l(mu_);
  if (auto it = world_hold_.find(name); it != world_hold_.end()) {
    return "这台服务器正在" + it->second + "，请等它完成";
  }
  if (auto it = world_intent_.find(name); it != world_intent_.end()) {
    return "这台服务器正在" + it->second->Why() + "，请等它完成";
  }
  if (auto it = world_block_.find(name); it != world_block_.end()) return it->second;
  return {};
}

// Takes the exclusive hold. Locks go proc_mu first, then mu_, as in the intent's methods; the
// reverse order could deadlock. With force only the block is passed over: a running server, an
// intent, packing, another hold and shared uses still refuse.
Result<Release> Manager::BeginWorldChangeInstanceForce(const std::shared_ptr<Instance>& inst,
                                                       const std::string& reason, bool force) {
  if (!inst) return Fail(NotFound(kNoInstance));
  std::string name = inst->Name();
  {
    // Kept until the hold is entered, so the stopped check and the hold are one step for whoever
    // takes proc_mu.
    std::lock_guard pl(inst->proc_mu);
    if (!Stopped(inst->state)) return Fail(BadRequest(kNotStopped));
    std::lock_guard l(mu_);
    if (!IsRegisteredLocked(inst)) return Fail(BadRequest(kReplaced));
    if (world_intent_.count(name)) return Fail(BadRequest(kIntent));
    if (packing_.count(name)) return Fail(BadRequest("这台服务器正在打包交接包，等打包完成后再换地图"));
    if (world_hold_.count(name)) return Fail(BadRequest("这台服务器正在换地图或还原备份，请等它完成"));
    if (auto it = world_block_.find(name); !force && it != world_block_.end() && !it->second.empty()) {
      return Fail(BadRequest(it->second));
    }
    if (auto it = world_use_.find(name); it != world_use_.end() && !it->second.empty()) {
      std::string users;
      for (auto& [r, n] : it->second) {
        if (n < 1) continue;
        if (!users.empty()) users += "、";
        users += r;
      }
      if (!users.empty()) return Fail(BadRequest("这台服务器正在" + users + "，等它完成后再试"));
    }
    // The reason is also the wording that refused callers see while the hold lasts.
    world_hold_[name] = reason;
  }
  return Once([this, inst, name, reason] {
    // The record is cleared before the hold is dropped, so the next holder cannot have its own
    // record wiped by this release.
    if (!KeepsWorldFrom(reason)) {
      std::lock_guard pl(inst->proc_mu);
      bool current;
      {
        std::lock_guard l(mu_);
        // The server may have been deleted or replaced during the hold; then no record is written,
        // but the hold is still erased below. mu_ is let go before SetWorldFromLocked, which runs
        // under proc_mu alone.
        current = IsRegisteredLocked(inst);
      }
      if (current) SetWorldFromLocked(*inst, std::nullopt);
    }
    std::lock_guard l(mu_);
    world_hold_.erase(name);
  });
}

Result<Release> Manager::BeginWorldChangeInstance(const std::shared_ptr<Instance>& inst,
                                                  const std::string& reason) {
  return BeginWorldChangeInstanceForce(inst, reason, false);
}

Result<Release> Manager::BeginWorldChange(std::string_view name, const std::string& reason, bool force) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  return BeginWorldChangeInstanceForce(*got, reason, force);
}

// Recovery has to get past the block that an unfinished change leaves, hence force.
Result<Release> Manager::BeginWorldRecovery(std::string_view name, const std::string& reason) {
  return BeginWorldChange(name, reason, true);
}

// Reserves the name while the server may still be running; the stopped check waits for Change.
// From here on new uses, holds and intents are refused.
Result<std::shared_ptr<Manager::WorldIntent>> Manager::BeginWorldIntentInstance(
    const std::shared_ptr<Instance>& inst, const std::string& reason) {
  if (!inst) return Fail(NotFound(kNoInstance));
  std::string name = inst->Name();
  std::lock_guard l(mu_);
  if (!IsRegisteredLocked(inst)) return Fail(BadRequest(kReplaced));
  if (world_intent_.count(name) || world_hold_.count(name) || packing_.count(name)) {
    return Fail(BadRequest("这台服务器正在换地图或打包，请等它完成"));
  }
  if (auto it = world_block_.find(name); it != world_block_.end() && !it->second.empty()) {
    return Fail(BadRequest(it->second));
  }
  if (auto it = world_use_.find(name); it != world_use_.end() && !it->second.empty()) {
    std::string users;
    for (auto& [r, n] : it->second) {
      if (n < 1) continue;
      if (!users.empty()) users += "、";
      users += r;
    }
    if (!users.empty()) return Fail(BadRequest(fmt::format("这台服务器正在{}，等它完成后再试", users)));
  }
  auto intent = std::make_shared<WorldIntent>(this, inst, reason);
  world_intent_[name] = intent;
  return intent;
}

// Turns the intent into a hold. Calling it again once held is fine, though the server must still
// be stopped.
Status Manager::WorldIntent::Change() {
  std::lock_guard pl(i_->proc_mu);
  std::lock_guard l(m_->mu_);
  std::string name = i_->Name();
  auto it = m_->world_intent_.find(name);
  // Comparing the pointer catches an intent that was released and followed by a newer one under
  // the same name.
  if (!m_->IsRegisteredLocked(i_) || it == m_->world_intent_.end() || it->second.get() != this) {
    return Fail(BadRequest("换地图的准备已结束，请重新导入"));
  }
  if (!Stopped(i_->state)) return Fail(BadRequest(kNotStopped));
  if (held_) return Ok();
  // A block may have been set since the intent began. Shared uses need no second look: none
  // existed then, and the intent has refused new ones since.
  if (auto b = m_->world_block_.find(name); b != m_->world_block_.end() && !b->second.empty()) {
    return Fail(BadRequest(b->second));
  }
  m_->world_hold_[name] = why_;
  held_ = true;
  return Ok();
}

// Ends the intent and, if Change succeeded, its hold. A second call finds no entry of its own and
// returns.
void Manager::WorldIntent::Release() {
  std::lock_guard pl(i_->proc_mu);
  std::string name = i_->Name();
  bool held, registered;
  {
    std::lock_guard l(m_->mu_);
    auto it = m_->world_intent_.find(name);
    if (it == m_->world_intent_.end() || it->second.get() != this) return;
    held = held_;
    registered = m_->IsRegisteredLocked(i_);
  }
  // Needs mu_ free, so the lock is taken twice and the entry looked up again afterwards, as the
  // first iterator may be stale.
  if (held && registered) m_->SetWorldFromLocked(*i_, std::nullopt);
  std::lock_guard l(m_->mu_);
  auto it = m_->world_intent_.find(name);
  if (it == m_->world_intent_.end() || it->second.get() != this) return;
  m_->world_intent_.erase(it);
  if (held) m_->world_hold_.erase(name);
}

// An empty message lifts the block, so no empty text is stored by this method.
void Manager::SetWorldBlock(std::string_view name, std::string message) {
  std::lock_guard l(mu_);
  if (message.empty()) {
    if (auto it = world_block_.find(name); it != world_block_.end()) world_block_.erase(it);
  } else {
    world_block_[std::string(name)] = std::move(message);
  }
}

std::map<std::string, std::string> Manager::WorldBlocked() const {
  std::lock_guard l(mu_);
  return {world_block_.begin(), world_block_.end()};
}

bool Manager::HadWorldRecordsAtLoad(std::string_view name) const {
  std::lock_guard l(mu_);
  return world_records_.contains(name);
}

namespace {

const std::string kUnreadable =
    "换地图的记录读不出来，为了不在半成品的世界上启动，已暂停启动。请到「世界与备份 → 换地图」里查看";

}  // namespace

// An empty result lets the server start. A missing folder gives that; any other failure to open it
// holds the start back.
std::string PendingWorldTx(const fs::path& dir) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return sf.error().Is(code::kNotFound) ? std::string() : kUnreadable;
  return PendingWorldTx(*sf);
}

// Returns the text of the first record that holds back the start, or empty. What cannot be read or
// understood counts as holding back.
std::string PendingWorldTx(const atomicfile::ServerFolder& sf, bool* records) {
  const std::string root = ".quarvane/world-import";
  // Through the door: a record folder behind a link that leads out is never read. No change
  // was ever written through it either (every write goes through the door), so it holds back
  // nothing; what tries to write there next says why it cannot.
  auto list = sf.List(root);
  // Set before any return. A list that fails for another reason counts as having records, since
  // there may be some.
  if (records) *records = !list ? !list.error().Is(code::kNotFound) && !list.error().Is(atomicfile::kCodeOutside)
                                : !list->empty();
  if (!list) {
    if (list.error().Is(code::kNotFound) || list.error().Is(atomicfile::kCodeOutside)) return {};
    return kUnreadable;
  }
  std::vector<std::string> entries;
  for (const auto& e : *list) {
    bool inside_link = e.kind == atomicfile::EntryKind::kLink && !e.leads_out &&
                       e.target == atomicfile::EntryKind::kDir;
    if (e.kind == atomicfile::EntryKind::kDir || inside_link) entries.push_back(e.name);
  }
  for (auto& name : entries) {
    // A folder without a journal is passed over; any other read failure stops the start.
    auto data = sf.Read(root + "/" + name + "/journal.json", kJsonStoredMax);
    if (!data) {
      if (data.error().Is(code::kNotFound)) continue;
      return kUnreadable;
    }
    auto j = ParseJsonOrDiscarded(*data, kJsonStoredMax);
    if (j.is_discarded() || !j.is_object()) return kUnreadable;
    // A missing or null field is accepted and leaves the text empty; only a wrong type returns
    // false.
    auto text = [&](const char* key, std::string& out) {
      auto f = j.find(key);
      if (f == j.end() || f->is_null()) return true;
      if (!f->is_string()) return false;
      out = f->get<std::string>();
      return true;
    };
    std::string id, state, level;
    if (!text("id", id) || !text("state", state) || !text("levelName", level)) return kUnreadable;
    // A missing id is empty and so never matches its folder name.
    if (id != name || !SafeLevelName(level)) return kUnreadable;
    if (state == "stuck") {
      return "上次换地图没能自动恢复，服务器已暂停启动。请到「世界与备份 → 换地图」里查看恢复步骤";
    }
    if (state == "committing" || state == "rolling-back" || state == "restoring") {
      return "上次换地图没有完成，正在恢复到换图前的世界，完成前不能启动";
    }
    // These states hold nothing back, but a later folder still may, so the loop goes on.
    if (state == "committed" || state == "rolled-back" || state == "restored" || state == "staging" ||
        state == "staged") {
      continue;
    }
    // An unknown or missing state ends here.
    return kUnreadable;
  }
  return {};
}

}  // namespace qv::inst

/*
 * Builds the host structs through which the backup and log4j code reach a server, and runs the
 * log4j migrations on background threads. The lambdas hold the Instance by shared pointer where
 * they use it and the Manager by reference, so a host keeps its server alive while the manager
 * must outlive every host. The instance's proc_mu guards its process, state and settings, and the
 * functions with Locked in their names expect it held. At a start, StartNoteLocked works out the
 * note and hands a worker to Spawn; Stop ends the workers.
 */
#include "inst/hosts.h"

#include <mutex>

#include "inst/control.h"
#include "inst/launch.h"

namespace qv::inst {
namespace {

// Answers from the manager's own log4j_plan hook when one is set, else from the cached plan. The
// hook is looked up at each call, so one set after the host was made still counts.
Log4jPlanFn PlanOf(Manager& m) {
  return [&m](std::string_view mc) -> std::optional<std::pair<bool, std::string>> {
    if (!m.log4j_plan) return Log4jPlanCached(std::string(mc));
    // The hook takes whole settings, but only the Minecraft version is known here; the other
    // fields keep their defaults.
    Settings s;
    s.mc = std::string(mc);
    return m.log4j_plan(s);
  };
}

}  // namespace

BackupHost MakeBackupHost(Manager& m, const std::shared_ptr<Instance>& inst) {
  BackupHost h;
  h.name = inst->Name();
  h.dir = inst->Dir();
  // Plain pointers into the instance; the shared pointers in the lambdas below keep them valid for
  // as long as the host exists.
  h.backup_mu = &inst->backup_mu;
  h.console = &inst->Console();
  // The three values are taken under one lock, so they belong to the same run.
  h.run = [inst] {
    std::lock_guard lk(inst->proc_mu);
    return RunNote{inst->proc.get(), inst->run_gen, inst->state};
  };
  // The process is copied under the lock and written to after it is released, so a slow pipe does
  // not hold up others that need proc_mu; the shared pointer keeps the Proc alive meanwhile.
  h.write_line = [inst](std::string_view line) -> Status {
    std::shared_ptr<Proc> p;
    {
      std::lock_guard lk(inst->proc_mu);
      p = inst->proc;
    }
    if (!p) return Fail(BadRequest("服务器没有在运行"));
    return WriteLine(*p, line);
  };
  h.level_name = [dir = inst->Dir()] { return LevelNameStrict(dir); };
  h.use_world = [&m, inst](const std::string& reason) -> Result<GuardRelease> {
    auto r = m.UseWorldInstance(inst, reason);
    if (!r) return Fail(r.error());
    return GuardRelease(*r);
  };
  h.begin_world_change = [&m, inst](const std::string& reason) -> Result<GuardRelease> {
    auto r = m.BeginWorldChangeInstance(inst, reason);
    if (!r) return Fail(r.error());
    return GuardRelease(*r);
  };
  h.world_busy = [&m, inst] { return m.WorldBusy(inst->Name()); };
  h.set_world_from = [&m, inst](const RestoreRecord& r) {
    WorldFrom wf;
    wf.backup = r.backup;
    wf.label = r.label;
    wf.backup_time = r.backup_time;
    wf.at = r.at;
    m.SetWorldFrom(*inst, wf);
  };
  // Event data holds only strings: a JSON string gives its bare text, anything else its JSON form,
  // so 5 becomes "5" and "a.zip" stays without quotes.
  h.publish = [&m](const std::string& type, nlohmann::json data) {
    events::Data d;
    for (auto it = data.begin(); it != data.end(); ++it)
      d[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    m.Bus().Publish(type, std::move(d));
  };
  return h;
}

Log4jHost MakeLog4jHost(Manager& m, const std::shared_ptr<Instance>& inst) {
  Log4jHost h;
  h.name = inst->Name();
  h.dir = inst->Dir();
  h.console = &inst->Console();
  h.plan = PlanOf(m);
  h.snapshot = [&m, inst] {
    Settings s = inst->SettingsSnapshot();
    return Log4jView{s.mc, m.IsProxy(s.core), s.extra_jvm};
  };
  // Runs fn with proc_mu held for the whole call, so its reads, changes and saves form one step.
  // The Log4jLocked is a local that ends with the call; fn must not keep it.
  h.locked = [&m, inst](const std::function<void(Log4jLocked&)>& fn) {
    std::lock_guard lk(inst->proc_mu);
    Log4jLocked l{inst->settings.extra_jvm,
                  inst->settings.mc,
                  m.IsProxy(inst->settings.core),
                  inst->state,
                  [&m, inst] { return m.SaveInstance(*inst); },
                  [inst] { return WriteRunBat(inst->settings, inst->Dir()); }};
    fn(l);
  };
  h.use_world = [&m, inst](const std::string& reason) -> Result<std::function<void()>> {
    auto r = m.UseWorldInstance(inst, reason);
    if (!r) return Fail(r.error());
    return std::function<void()>(*r);
  };
  return h;
}

std::string Log4jStartNoteLocked(Manager& m, const Instance& inst) {
  return Log4jStartNote({inst.settings.mc, m.IsProxy(inst.settings.core), inst.settings.extra_jvm},
                        PlanOf(m));
}

Log4jMigrations::Log4jMigrations(Manager& m, Log4jStore store) : m_(m), store_(std::move(store)) {}

Log4jMigrations::~Log4jMigrations() { Stop(); }

void Log4jMigrations::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // Dropping a finished worker joins its thread, which is short because done is set as the
  // thread's last act. Without this the list would grow with each start.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread has its own share of the flag, so the flag does not depend on where the Worker is
  // moved to.
  workers_.push_back({done, std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                        fn(stop);
                        done->store(true);
                      })});
}

void Log4jMigrations::StartAll() {
  Spawn([this](std::stop_token stop) {
    for (const auto& inst : m_.List()) {
      // Checked between servers; within one migration the Context carries the same stop token.
      if (stop.stop_requested()) return;
      MigrateLog4jOne(Context(stop), MakeLog4jHost(m_, inst), store_);
    }
  });
}

std::string Log4jMigrations::StartNoteLocked(const std::shared_ptr<Instance>& inst) {
  std::string note = Log4jStartNoteLocked(m_, *inst);
  if (!note.empty()) {
    // The host is built here, but its calls take proc_mu only on the migration's own thread.
    Spawn([this, inst](std::stop_token stop) {
      MigrateLog4jOne(Context(stop), MakeLog4jHost(m_, inst), store_);
    });
  }
  return note;
}

// May be called again: the second call finds an empty list.
void Log4jMigrations::Stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard lk(mu_);
    // Set under the lock Spawn takes, so no worker can be added after the list is taken. The join
    // happens outside the lock.
    stopped_ = true;
    workers.swap(workers_);
  }
  // All are asked first and joined after, so they wind down side by side.
  for (auto& w : workers) w.thread.request_stop();
  workers.clear();  // joins
}

void InstallPortHooks(Manager& m) {
  m.port_check = [&m](Instance& inst, const std::vector<PortPeer>& peers) -> Status {
    // Called with proc_mu held: the settings are read directly.
    auto plan = StartPort(inst.Dir(), m.IsProxy(inst.settings.core), inst.settings.extra_jvm);
    std::vector<PortNeighbor> others;
    for (const auto& p : peers) others.push_back({p.name, p.port, p.running});
    // A value here is a conflict, and its error refuses the start; an empty result lets it go on.
    if (auto busy = CheckStartPort(plan, others)) return Fail(busy->ToError());
    return Ok();
  };
  // Works from a snapshot of the settings, where port_check reads them directly under the lock its
  // caller holds.
  m.wait_port_free = [&m](Instance& inst) {
    Settings s = inst.SettingsSnapshot();
    auto plan = StartPort(inst.Dir(), m.IsProxy(s.core), s.extra_jvm);
    WaitPortFree(plan, {.status = [&inst] { return inst.Status(); },
                        .note = [&inst](const std::string& line) { inst.Console().Append(line); }});
  };
}

}  // namespace qv::inst

/*
 * Keeps a server's automatic tasks and carries them out. A patch is decoded from JSON, applied to
 * a copy, and saved under the instance's proc_mu. StartAutomation sets the manager's crash hook
 * and spawns the loop, which compares task times with the local minute and spawns one job for each
 * due task. Both kinds of restart note run_gen and hand it to StartAfterRun, so that a start made
 * by someone else in between is recognised. Waits go through a Context built on the stop token,
 * and a sleep that returns false ends the wait.
 */
#include "inst/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "app/config.h"
#include "base/brackets.h"
#include "base/context.h"
#include "inst/hosts.h"
#include "inst/ports.h"

namespace qv::inst {

using namespace std::chrono;
using json = nlohmann::json;

namespace {

system_clock::time_point Now(const AutomationOptions& o) {
  return o.now ? o.now() : system_clock::now();
}

// An empty status counts as stopped, so callers can compare with one word.
std::string StateOf(const Instance& inst) {
  std::string s = inst.Status();
  return s.empty() ? "stopped" : s;
}

// Takes digits alone, so a sign or a blank fails. The limit of nine digits keeps v at 999999999 or
// less, which fits a 32-bit int. `out` is untouched on failure.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string LocalFormat(system_clock::time_point t, const char* fmt_text) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct; localtime would share one static buffer between
  // threads.
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt_text, &tm);
  return buf;
}

// A start that failed on a busy port is not tried again: the user frees the port first.
std::string StartFailText(const Error& e) {
  std::string text = e.message;
  if (e.Is(kCodePortBusy)) text += "。不再自动重试，端口放开以后请手动启动";
  return text;
}

// A wait_port_free set on the manager replaces the whole wait. Otherwise the port is worked out
// from a snapshot of the settings, and the hooks hold the instance by shared pointer so it
// outlives the wait.
void WaitPort(Manager& m, const std::shared_ptr<Instance>& inst) {
  if (m.wait_port_free) {
    m.wait_port_free(*inst);
    return;
  }
  Settings s = inst->SettingsSnapshot();
  PortWaitHooks hooks;
  hooks.status = [inst] { return inst->Status(); };
  hooks.note = [inst](const std::string& line) { inst->Console().Append(line); };
  WaitPortFree(StartPort(inst->Dir(), m.IsProxy(s.core), s.extra_jvm), hooks);
}

milliseconds Since(steady_clock::time_point t0) {
  return duration_cast<milliseconds>(steady_clock::now() - t0);
}

// In an AutoAction an empty optional stands for success.
std::optional<Error> ErrOf(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

Result<std::vector<Schedule>> DecodeList(const json& j, const char* key) {
  std::vector<Schedule> out;
  if (!j.is_array()) return Fail(BadRequest(fmt::format("{} 应该是列表", key)));
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(BadRequest(fmt::format("{} 里的每一项应该是对象", key)));
    Schedule s;
    // A missing or null field leaves the member empty and is not an error here. A task without a
    // type gets through decoding and is refused later by CheckSchedules.
    auto text = [&](const char* k, std::string& dst) -> Status {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return Ok();
      if (!it->is_string()) return Fail(BadRequest(fmt::format("{} 里的 {} 应该是文字", key, k)));
      dst = it->get<std::string>();
      return Ok();
    };
    if (auto st = text("type", s.type); !st) return Fail(st.error());
    if (auto st = text("at", s.at); !st) return Fail(st.error());
    if (auto st = text("args", s.args); !st) return Fail(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

// The sentence for a daily task asked for while the same one is there: it would run twice at once.
Error TwiceError(const Schedule& s) {
  std::string what = s.type == "command"   ? fmt::format("执行「{}」", s.args)
                     : s.type == "restart" ? std::string("重启")
                                           : std::string("备份");
  return BadRequest(fmt::format("已经有每天 {} {}的任务了，同样的任务不用加两次", s.at, what));
}

// Appends the checked tasks, refusing one that is already in `out` (or earlier in `add`).
Status AppendOnce(std::vector<Schedule>& out, const std::vector<Schedule>& add) {
  // All of `add` is checked before anything is appended. A duplicate found further down can still
  // leave `out` partly extended, so the caller drops its copy on failure.
  auto checked = CheckSchedules(add);
  if (!checked) return Fail(checked.error());
  for (auto& a : *checked) {
    if (std::any_of(out.begin(), out.end(), [&](const Schedule& s) { return SameSchedule(a, s); }))
      return Fail(TwiceError(a));
    out.push_back(std::move(a));
  }
  return Ok();
}

}  // namespace

// Splits off hours and minutes and leaves the rest in milliseconds. 90500 ms gives 1 minute and
// 30500 ms, printed as "30.500s", trimmed to "30.5s" and returned as "1m30.5s".
std::string DurationText(milliseconds d) {
  if (d == milliseconds(0)) return "0s";
  if (d < seconds(1)) return fmt::format("{}ms", d.count());
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  auto ms = d - h - m;
  std::string sec = ms.count() % 1000 == 0
                        ? fmt::format("{}s", ms.count() / 1000)
                        : fmt::format("{}s", fmt::format("{:.3f}", ms.count() / 1000.0));
  // Zeros just before the "s" are cut. The fraction is not zero in this branch, so the trimming
  // stops before it reaches the point.
  if (sec.find('.') != std::string::npos) {
    while (sec[sec.size() - 2] == '0') sec.erase(sec.size() - 2, 1);
  }
  // Once hours are shown, zero minutes are kept too: 3600 s is "1h0m0s".
  if (h.count() > 0) return fmt::format("{}h{}m{}", h.count(), m.count(), sec);
  if (m.count() > 0) return fmt::format("{}m{}", m.count(), sec);
  return sec;
}

// ---------------------------------------------------------------------------------------
// Times, lists and patches

std::pair<std::string, bool> NormHHMM(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Splits at the first colon. "1:2:3" leaves "2:3" as the minutes, which ParseInt refuses.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {"", false};
  int h = 0, m = 0;
  if (!ParseInt(text.substr(0, colon), h) || !ParseInt(text.substr(colon + 1), m))
    return {"", false};
  if (h > 23 || m > 59) return {"", false};
  return {fmt::format("{:02d}:{:02d}", h, m), true};
}

// Within a task the type is checked first, then the time, then the command text. The fault named
// is the first in list order, and the caller's list is left alone.
Result<std::vector<Schedule>> CheckSchedules(const std::vector<Schedule>& list) {
  std::vector<Schedule> out = list;
  for (auto& s : out) {
    if (s.type != "restart" && s.type != "command" && s.type != "backup") {
      return Fail(BadRequest(fmt::format("未知任务类型: {}", s.type)));
    }
    auto [norm, ok] = NormHHMM(s.at);
    if (!ok) return Fail(BadRequest(fmt::format("时间格式应为 HH:MM: {}", s.at)));
    s.at = norm;
    if (s.type == "command" && s.args.empty()) return Fail(BadRequest("定时命令不能为空"));
  }
  return out;
}

// A pattern with a bad time matches nothing. A stored bad time normalises to "", which cannot
// equal a valid "HH:MM", so it is not matched either.
bool SameSchedule(const Schedule& a, const Schedule& b) {
  auto [na, ok] = NormHHMM(a.at);
  if (!ok || a.type != b.type) return false;
  return na == NormHHMM(b.at).first && a.args == b.args;
}

nlohmann::ordered_json ToJson(const Schedule& s) {
  nlohmann::ordered_json j{{"type", s.type}, {"at", s.at}};
  // Empty args are left out, and DecodeList reads a missing field as empty.
  if (!s.args.empty()) j["args"] = s.args;
  return j;
}

nlohmann::ordered_json ToJson(const Policies& p) {
  nlohmann::ordered_json j{{"crashRestart", p.crash_restart}};
  if (!p.schedules.empty()) {
    j["schedules"] = nlohmann::ordered_json::array();
    for (auto& s : p.schedules) j["schedules"].push_back(ToJson(s));
  }
  return j;
}

// The order is replace, remove, add. One patch can therefore move a backup from 04:00 to 05:00, or
// remove a task and add the same one again.
Result<PolicyPatch::Applied> PolicyPatch::Apply(bool crash,
                                                const std::vector<Schedule>& current) const {
  Applied out{crash_restart.value_or(crash), current};
  // A list that is present but empty clears the tasks; an absent one keeps them.
  if (schedules) {
    out.schedules.clear();
    if (auto st = AppendOnce(out.schedules, *schedules); !st) return Fail(st.error());
  }
  for (const auto& r : remove_schedules) {
    // Each pattern removes the first match and no more, so two equal stored tasks need two
    // patterns. A pattern without a match is ignored.
    auto it = std::find_if(out.schedules.begin(), out.schedules.end(),
                           [&](const Schedule& s) { return SameSchedule(r, s); });
    if (it != out.schedules.end()) out.schedules.erase(it);
  }
  if (auto st = AppendOnce(out.schedules, add_schedules); !st) return Fail(st.error());
  return out;
}

Result<PolicyPatch> DecodePolicyPatch(const json& j) {
  PolicyPatch p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail(BadRequest("策略改动应该是对象"));
  if (auto it = j.find("crashRestart"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(BadRequest("crashRestart 应该是 true 或 false"));
    p.crash_restart = it->get<bool>();
  }
  if (auto it = j.find("schedules"); it != j.end() && !it->is_null()) {
    auto l = DecodeList(*it, "schedules");
    if (!l) return Fail(l.error());
    p.schedules = std::move(*l);
  }
  // The pointers lead into the local `p`, so both keys share one decoding path and write straight
  // to its members.
  for (auto [key, dst] : {std::pair{"removeSchedules", &p.remove_schedules},
                          std::pair{"addSchedules", &p.add_schedules}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      auto l = DecodeList(*it, key);
      if (!l) return Fail(l.error());
      *dst = std::move(*l);
    }
  }
  return p;
}

Result<PolicyPatch::Applied> PatchPolicies(Manager& m, std::string_view name,
                                           const PolicyPatch& patch) {
  auto got = m.Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  // A trial run on empty policies finds bad tasks and repeats inside the patch before the world is
  // asked for. A clash with a stored task can only show in the second Apply, under the lock.
  if (auto dry = patch.Apply(false, {}); !dry) return Fail(dry.error());
  auto use = m.UseWorldInstance(inst, "保存实例设置");
  if (!use) return Fail(use.error());
  // Gives the world back on every return path. It is declared before the lock guard, so proc_mu is
  // unlocked first and the release runs without it.
  struct Releaser {
    Release fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{*use};

  // Held from reading the old policies to the end of the save. Without it, two patches could start
  // from the same list and one change would be lost.
  std::lock_guard l(inst->proc_mu);
  Policies old = inst->settings.policies;
  auto applied = patch.Apply(old.crash_restart, old.schedules);
  if (!applied) return Fail(applied.error());
  inst->settings.policies.crash_restart = applied->crash_restart;
  inst->settings.policies.schedules = applied->schedules;
  if (auto st = m.SaveInstance(*inst); !st) {
    // A failed save puts the old policies back, so memory does not keep a change the caller is
    // told has failed.
    inst->settings.policies = old;
    return Fail(st.error());
  }
  return *applied;
}

// ---------------------------------------------------------------------------------------
// Crash restart

void CrashRestart(Manager& m, const std::shared_ptr<Instance>& inst, int64_t gen,
                  const AutomationOptions& o, std::stop_token stop) {
  int n;
  {
    std::lock_guard l(inst->proc_mu);
    // A different run_gen means a newer run has begun, and this crash no longer counts.
    if (inst->run_gen != gen) return;
    // The comparison is strict: with the default of 600 s, a run of exactly 600 s keeps the count
    // and one of 601 s clears it.
    if (Now(o) - inst->started_at > o.crash_reset) inst->crash_count = 0;
    n = inst->crash_count;
    inst->crash_count = n + 1;
  }
  // n is the count before this crash, so 0, 1 and 2 lead to a restart and 3 gives the warning. The
  // return also keeps n inside the three entries of crash_delays.
  if (n + 1 > 3) {
    inst->Console().Append("[Quarvane] ⚠ 连续崩溃 3 次，已停止自动重启。请检查上方日志排查原因。");
    return;
  }
  auto delay = o.crash_delays[n];
  inst->Console().Append(
      fmt::format("[Quarvane] 检测到服务器异常退出，{} 后自动重启（第 {}/3 次）...",
                  DurationText(delay), n + 1));
  Context ctx(stop);
  if (!ctx.SleepFor(delay)) return;
  // True while no other run has begun and the server is still down. Both fields are read under one
  // lock so that they belong together.
  auto unchanged = [&] {
    std::lock_guard l(inst->proc_mu);
    return inst->run_gen == gen && (inst->state.empty() || inst->state == "stopped");
  };
  if (!unchanged() || m.Closing()) return;
  WaitPort(m, inst);
  // Asked again because the wait for the port can take time, in which a person may start the
  // server or the manager may close.
  if (!unchanged() || m.Closing() || stop.stop_requested()) return;

  auto t0 = steady_clock::now();
  // A person's start between the check above and this one wins: nothing to restart or report.
  auto st = m.StartAfterRun(inst->Name(), gen);
  if (!st && st.error().Is(kCodeSuperseded)) return;
  if (!st) inst->Console().Append("[Quarvane] 自动重启失败: " + StartFailText(st.error()));
  m.NoteAuto(AutoAction{"instance.start", "崩溃自动重启",
                        json{{"inst", inst->Name()}, {"attempt", n + 1}}, ErrOf(st), Since(t0)});
}

// ---------------------------------------------------------------------------------------
// Timed tasks

bool WaitSettled(Manager& m, const std::shared_ptr<Instance>& inst, const AutomationOptions& o,
                 std::stop_token stop) {
  Context ctx(stop);
  auto began = steady_clock::now();
  // The run number is part of the comparison. A server that goes from running to running through a
  // restart between two polls still counts as changed.
  auto read = [&] {
    std::lock_guard l(inst->proc_mu);
    return std::pair{inst->state.empty() ? std::string("stopped") : inst->state, inst->run_gen};
  };
  auto last = read();
  auto since = steady_clock::now();
  while (true) {
    if (m.Closing() || ctx.Done()) return false;
    auto got = m.Get(inst->Name());
    // The name may now belong to another instance, or to none. Waiting on the old object would
    // then have no meaning.
    if (!got || *got != inst) return false;
    auto now = read();
    if (now != last) {
      last = now;
      since = steady_clock::now();
    }
    bool steady = last.first == "running" || last.first == "stopped";
    if (steady && steady_clock::now() - since >= o.settle_for) return true;
    // Looked at after the success test, so a server that has just settled at the limit still
    // counts. The default is 900000 ms, or 15 minutes.
    if (steady_clock::now() - began >= o.settle_limit) return false;
    if (!ctx.SleepFor(o.settle_poll)) return false;
  }
}

void ExecSchedule(Manager& m, const std::shared_ptr<Instance>& inst, const Schedule& s,
                  const AutomationOptions& o, std::stop_token stop) {
  const std::string name = inst->Name();
  auto& console = inst->Console();
  Context ctx(stop);

  // Handled ahead of the running check, so a stopped server is backed up too.
  if (s.type == "backup") {
    auto t0 = steady_clock::now();
    auto backup = [&]() -> Result<std::string> {
      if (o.backup) return o.backup(inst, "定时");
      if (auto st = app::CheckBackupsRoot("这次定时备份没有做"); !st) return Fail(st.error());
      return CreateBackup(MakeBackupHost(m, inst), "定时");
    };
    auto r = backup();
    // Two retries make three attempts at most, and only the unsettled error leads to another. Any
    // other failure is reported at once.
    for (int retries = 0; !r && IsBackupUnsettled(r.error()) && retries < 2; ++retries) {
      console.Append("[Quarvane] 定时备份这一次没有做成" + Bracketed(r.error().message) +
                     "，等服务器启动或停止完再试");
      // Leaving the loop keeps the last failure in `r`, so it is still written to the console and
      // noted.
      if (!WaitSettled(m, inst, o, stop)) break;
      r = backup();
    }
    console.Append(r ? "[Quarvane] 定时备份完成" : "[Quarvane] 定时备份失败: " + r.error().message);
    std::optional<Error> err;
    if (!r) err = r.error();
    m.NoteAuto(AutoAction{"instance.backup.create", "定时任务",
                          json{{"label", "定时"}, {"inst", name}, {"at", s.at}}, err, Since(t0)});
    return;
  }

  if (StateOf(*inst) != "running") return;
  auto t0 = steady_clock::now();
  if (s.type == "command") {
    auto st = m.CommandEcho(name, s.args, "");
    m.NoteAuto(AutoAction{"instance.command", "定时任务",
                          json{{"cmd", s.args}, {"inst", name}, {"at", s.at}}, ErrOf(st),
                          Since(t0)});
    return;
  }
  // The scheduler checks a stored task's time but not its type, so an unknown type ends here.
  if (s.type != "restart") return;

  json args{{"inst", name}, {"at", s.at}};
  console.Append("[Quarvane] 定时重启：60 秒后重启服务器");
  (void)m.Command(name, "say §c服务器将在 60 秒后定时重启，请注意安全下线！");
  // The two waits, 50 s and 10 s by default, add up to the announced 60. A stop request during
  // either leaves the server running and notes nothing.
  if (!ctx.SleepFor(o.restart_warn)) return;
  (void)m.Command(name, "say §c10 秒后重启！");
  if (!ctx.SleepFor(o.restart_final)) return;

  int64_t gen;
  {
    // Read just before the stop, so that StartAfterRun refers to the run being ended here.
    std::lock_guard l(inst->proc_mu);
    gen = inst->run_gen;
  }
  if (auto st = m.Stop(name); !st) {
    m.NoteAuto(AutoAction{"instance.restart", "定时任务", args, st.error(), Since(t0)});
    return;
  }
  bool stopped = false;
  // By default 80 checks of 500 ms make 40 s. The error text below spells out that number, so the
  // two must be changed together.
  for (int i = 0; i < o.stop_checks; ++i) {
    if (StateOf(*inst) == "stopped") {
      stopped = true;
      break;
    }
    if (!ctx.SleepFor(o.stop_check)) return;
  }
  // The loop sleeps after its last check, so the state is read once more.
  if (!stopped) stopped = StateOf(*inst) == "stopped";
  std::optional<Error> err;
  if (!stopped) {
    err = Error(504, "等了 40 秒服务器还没停下来，没有重新启动");
  } else {
    WaitPort(m, inst);
    // Started by someone else meanwhile: the restart is done all the same.
    auto st = m.StartAfterRun(name, gen);
    // A superseded start leaves `err` empty and is noted as a success.
    if (!st && !st.error().Is(kCodeSuperseded)) {
      err = st.error();
      console.Append("[Quarvane] 定时重启失败: " + StartFailText(st.error()));
    }
  }
  m.NoteAuto(AutoAction{"instance.restart", "定时任务", args, err, Since(t0)});
}

void RunScheduler(Manager& m, const AutomationOptions& o, const Spawner& spawn,
                  std::stop_token stop) {
  Context ctx(stop);
  // The minute each task last fired, so a minute with several ticks runs it once.
  std::map<std::string, std::string> fired;
  // The default tick of 20 s looks at each minute about three times, so a late tick does not
  // easily miss one. The first look comes one tick after the start.
  while (ctx.SleepFor(o.tick)) {
    auto now = Now(o);
    std::string hhmm = LocalFormat(now, "%H:%M");
    // The date is part of the stamp; with the time alone, tomorrow's 04:00 would look as if it had
    // already fired.
    std::string stamp = LocalFormat(now, "%Y-%m-%d %H:%M");
    for (const auto& inst : m.List()) {
      std::vector<Schedule> list = inst->PoliciesSnapshot().schedules;
      for (size_t i = 0; i < list.size(); ++i) {
        auto [at, ok] = NormHHMM(list[i].at);
        if (!ok || at != hhmm) continue;
        // The index keeps two equal tasks in one list apart, so each of them fires.
        std::string key = fmt::format("{}|{}|{}", inst->Name(), i, list[i].type);
        if (fired[key] == stamp) continue;
        // Marked before the job is spawned, so a job still at work is not started again by the
        // next tick.
        fired[key] = stamp;
        list[i].at = at;
        // The job owns copies of the options, the instance pointer and the task, so later edits of
        // the list do not reach it. The manager is held by reference and must outlive the job.
        spawn([&m, o, inst, task = list[i]](std::stop_token st) {
          ExecSchedule(m, inst, task, o, st);
        });
      }
    }
  }
}

void StartAutomation(Manager& m, const Spawner& spawn, AutomationOptions o) {
  // Crash restarts end with the scheduler's thread, which the manager stops when it goes.
  auto ending = std::make_shared<std::stop_source>();
  m.crash_restart = [&m, o, ending](const std::shared_ptr<Instance>& inst, int64_t gen) {
    CrashRestart(m, inst, gen, o, ending->get_token());
  };
  spawn([&m, o, spawn, ending](std::stop_token stop) {
    // Passes the loop's stop request on to crash restarts, which run on other threads. If the
    // request came before this line, the callback runs at once.
    std::stop_callback relay(stop, [ending] { ending->request_stop(); });
    RunScheduler(m, o, spawn, stop);
  });
}

}  // namespace qv::inst

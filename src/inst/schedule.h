// A server's policies: crash restart (started again after a crash, with growing delays and a
// limit) and daily timed tasks (restart, console command, backup) run by one scheduler thread
// for the life of the manager. Changes come as small patches; every automatic action reaches
// the manager's automatic-action hook, so it ends up in the operation log.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "inst/backup.h"
#include "inst/manager.h"

namespace qv::inst {

// "7:5" -> {"07:05", true}; anything but hour:minute in range is invalid.
std::pair<std::string, bool> NormHHMM(std::string_view text);
// A checked copy with normalised times; the first fault is the error.
Result<std::vector<Schedule>> CheckSchedules(const std::vector<Schedule>& list);
// `a` is the pattern given by a caller, `b` a stored task.
bool SameSchedule(const Schedule& a, const Schedule& b);

nlohmann::ordered_json ToJson(const Schedule& s);
nlohmann::ordered_json ToJson(const Policies& p);

// A partial change of the policies; absent keys keep what is stored.
struct PolicyPatch {
  std::optional<bool> crash_restart;
  std::optional<std::vector<Schedule>> schedules;  // replaces the whole list (even when empty)
  std::vector<Schedule> remove_schedules;
  std::vector<Schedule> add_schedules;

  struct Applied {
    bool crash_restart = false;
    std::vector<Schedule> schedules;
  };
  // Pure: the inputs are never changed.
  Result<Applied> Apply(bool crash_restart, const std::vector<Schedule>& current) const;
};
// From the JSON keys crashRestart, schedules, removeSchedules, addSchedules (null = absent).
Result<PolicyPatch> DecodePolicyPatch(const nlohmann::json& j);

// Validates, applies and saves the patch; returns the new values.
Result<PolicyPatch::Applied> PatchPolicies(Manager& m, std::string_view name,
                                           const PolicyPatch& patch);

// Timings and seams; the defaults are the program's.
struct AutomationOptions {
  std::array<std::chrono::milliseconds, 3> crash_delays{
      std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
  std::chrono::seconds crash_reset{600};  // a run longer than this starts the count again
  std::chrono::milliseconds tick{20000};
  std::chrono::milliseconds restart_warn{50000};   // after the 60-second warning
  std::chrono::milliseconds restart_final{10000};  // after the 10-second warning
  int stop_checks = 80;
  std::chrono::milliseconds stop_check{500};
  std::chrono::milliseconds settle_poll{2000};
  std::chrono::milliseconds settle_for{30000};
  std::chrono::milliseconds settle_limit{900000};
  // The wall clock (local time of day, run lengths). Null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // One backup with the label. Null: CreateBackup through the manager's backup host.
  std::function<Result<std::string>(const std::shared_ptr<Instance>&, std::string_view label)>
      backup;
};

// Runs on its own thread after a crash of the run `gen` while crash restart is on.
void CrashRestart(Manager& m, const std::shared_ptr<Instance>& inst, int64_t gen,
                  const AutomationOptions& o, std::stop_token stop);

// The scheduler loop; each due task runs through `spawn` on a thread of its own. Returns when
// `stop` is requested.
using Spawner = std::function<void(std::function<void(std::stop_token)>)>;
void RunScheduler(Manager& m, const AutomationOptions& o, const Spawner& spawn,
                  std::stop_token stop);

// One timed task (restart, command, backup) of the server.
void ExecSchedule(Manager& m, const std::shared_ptr<Instance>& inst, const Schedule& s,
                  const AutomationOptions& o, std::stop_token stop);

// Waits until the server has stayed running or stopped through one run for `settle_for`.
bool WaitSettled(Manager& m, const std::shared_ptr<Instance>& inst, const AutomationOptions& o,
                 std::stop_token stop);

// The manager's wiring, called once as it is made: the crash-restart hook and the scheduler
// thread, both ending with the threads `spawn` gives them.
void StartAutomation(Manager& m, const Spawner& spawn, AutomationOptions o = {});

// Go-style duration text for console lines: 10s, 1m0s, 250ms.
std::string DurationText(std::chrono::milliseconds d);

}  // namespace qv::inst

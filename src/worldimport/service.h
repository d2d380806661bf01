// The world-import service: what ties one import together between the page's steps. Scans of a
// local path or an uploaded archive are kept in memory for their owner (the caller's source and
// actor) for a limited time; plans are made from them against a server or a server still to be
// created; an import runs as a background task that copies first, stops the server only when
// the person allowed it, and swaps the world folders through the journal; a creation claims a
// plan and has its world placed while the server is made. Afterwards the change folders are the
// restore points the status lists, returns to and deletes, and recovery puts unfinished changes
// right at start and on request. A restart forgets every scan, plan and claim.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atomicfile/ownfolder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "worldimport/compat.h"
#include "worldimport/journal.h"
#include "worldimport/scan.h"

namespace qv::inst {
class Manager;
class Instance;
}  // namespace qv::inst
namespace qv::tasks {
class Task;
}

namespace qv::worldimport {

using SysTime = std::chrono::system_clock::time_point;

// The folder of uploaded archives: <data folder>/cache/worldimport/uploads.
std::filesystem::path UploadDir();
// The name the world upload route gives what it receives.
inline constexpr atomicfile::OwnName kUploadName = atomicfile::HexName("u", 18, ".upload");
inline constexpr int64_t kUploadLimit = 8589934592LL;  // 8 GiB
inline constexpr int64_t kUploadReserve = 1LL << 30;

// "<prefix>" + 18 lower-case hex digits of 9 random bytes.
std::string NewID(std::string_view prefix);

struct Plan {
  std::string id;
  std::string scan_id;
  std::string candidate_id;
  std::string owner;
  std::string inst;
  bool new_inst = false;
  std::string core;
  std::string mc;
  std::string level_name;
  std::string relation;
  std::string layout;
  std::vector<Move> moves;
  std::vector<std::string> replace;
  std::vector<std::string> missing;
  std::vector<SettingChange> settings;
  std::vector<Issue> issues;
  int64_t need_bytes = 0;
  int64_t free_bytes = 0;
  bool must_stop = false;
  bool blocked = false;
  bool need_confirm = false;
  std::string fingerprint;
  SysTime created_at{};
  SysTime expires_at{};
  bool HasIssue(std::string_view code) const;
};
nlohmann::ordered_json ToJson(const Plan& p);

struct PlanReq {
  std::string scan_id;
  std::string candidate;
  std::string inst;
  bool new_inst = false;
  std::string core;
  std::string mc;
};

struct ExecReq {
  std::string plan_id;
  std::string confirm;
  bool acknowledge = false;
  std::vector<std::string> settings;
  bool stop_first = false;
};

struct RestorePoint {
  std::string id;
  std::string state;
  std::string created;
  std::string source;
  std::string candidate;
  std::string level_name;
  bool has_old = false;
  int64_t old_bytes = 0;
  int64_t kept_bytes = 0;
  int64_t staged_bytes = 0;
  std::string error;
  std::vector<std::string> stuck;
  bool can_return = false;
};
nlohmann::ordered_json ToJson(const RestorePoint& p);

struct WorldStatus {
  std::string level_name;
  std::string status;
  std::string busy;
  std::string blocked;
  std::vector<RestorePoint> points;
  bool proxy = false;
};
nlohmann::ordered_json ToJson(const WorldStatus& s);

// Machine codes of the import's own refusals, for callers that map them to statuses.
inline constexpr std::string_view kErrCancelled = "world_cancelled";
Error ErrCancelled();  // "已取消，没有替换任何文件"

class Service {
 public:
  explicit Service(inst::Manager& m);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Scans.
  Result<Scan> ScanPathCtx(const Context& ctx, const std::string& owner, const std::string& path);
  Result<Scan> ScanUploadCtx(const Context& ctx, const std::string& owner, const std::string& file,
                             const std::string& name);
  Result<std::string> Readme(const std::string& owner, const std::string& scan_id,
                             const std::string& cand, const std::string& file);
  void Discard(const std::string& owner, const std::string& scan_id);

  // Plans and imports.
  Result<Plan> MakePlan(const Context& ctx, const std::string& owner, const PlanReq& req);
  Result<std::string> Execute(const std::string& owner, const ExecReq& req);
  bool Cancel(const std::string& owner, const std::string& task_id);

  // Worlds for new servers.
  Status CheckCreatePlan(const std::string& owner, const std::string& plan_id,
                         const std::string& core, const std::string& mc, bool ack);
  void ReleaseCreate(const std::string& owner, const std::string& plan_id);

  // Restore points and recovery.
  Result<WorldStatus> StatusOf(const std::string& name);
  Result<std::string> Restore(const std::string& name, const std::string& id,
                              const std::string& confirm);
  qv::Status DeletePoint(const std::string& name, const std::string& id,
                         const std::string& confirm);
  qv::Status Retry(const std::string& name);
  // Once at start: clears stray uploads, starts the sweeper, recovers every server.
  void RecoverAll();
  // What RecoverAll does for one server, for one loaded after the start.
  void RecoverLoaded(const std::shared_ptr<inst::Instance>& in);

  // Drops expired scans, plans, claims and stray uploads.
  void Sweep();

  // What tests change; the program keeps the defaults.
  VersionOrder order;
  std::function<SysTime()> now;
  std::chrono::milliseconds stop_timeout{120000};
  std::chrono::minutes sweep_every{30};
  // The free space of a folder's volume (plans); empty: the disk guard's query.
  std::function<Result<int64_t>(const std::filesystem::path&)> free_space;

 private:
  struct Held;
  struct Claim;
  struct Target2;
  class Import;

  Result<Scan> DoScan(const Context& ctx, const std::string& owner, const std::filesystem::path& p,
                      const std::string& display, bool uploaded);
  Result<std::shared_ptr<Held>> GetScan(const std::string& owner, const std::string& id);
  Result<std::shared_ptr<Plan>> GetPlan(const std::string& owner, const std::string& id);
  void Unpin(const std::shared_ptr<Held>& h);
  std::string DropLocked(const std::string& id, const std::shared_ptr<Held>& h);
  std::function<void()> SetActive(const std::filesystem::path& folder);
  bool IsActive(const std::filesystem::path& folder);

  Result<std::string> HoldUpload(const std::filesystem::path& p);
  qv::Status ReleaseUpload(const std::string& key);
  void RemoveUnusedUpload(const std::filesystem::path& p, std::optional<SysTime> cutoff);
  void ClearUploads();

  Result<Target2> TargetOf(const std::string& name);
  void Evaluate(const Context& ctx, const Held& h, const Candidate& c, const CandInfo& info,
                Target& t, const std::shared_ptr<inst::Instance>& in, Plan& p);
  Result<std::string> RunImport(const Context& ctx, tasks::Task& task,
                                const std::shared_ptr<Held>& h, const Plan& p,
                                const std::map<std::string, std::string>& settings,
                                bool stop_first);
  bool CloseCancel(const Context& ctx, const std::string& task_id);
  qv::Status PlaceForCreate(const Context& ctx, tasks::Task& task, const std::string& owner,
                            const std::string& plan_id, const std::filesystem::path& dir);
  void RecoverInstance(const std::shared_ptr<inst::Instance>& in, bool blocked);
  void Spawn(std::function<void()> fn);

  inst::Manager& m_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Held>> scans_;
  std::optional<std::map<std::string, std::pair<std::filesystem::path, int>>> uploads_;
  std::map<std::string, std::shared_ptr<Plan>> plans_;
  std::map<std::string, std::pair<std::string, std::function<void()>>> cancels_;
  std::map<std::string, std::shared_ptr<Claim>> claims_;
  std::set<std::string> active_;
  std::set<std::string> importing_;

  // Two scan places.
  std::mutex slot_mu_;
  std::condition_variable_any slot_cv_;
  int slots_free_ = 2;

  // Task threads and the sweeper; joined at destruction.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
  bool closed_ = false;
  std::jthread sweeper_;
};

}  // namespace qv::worldimport

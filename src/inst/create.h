// Server creation: a new server from a chosen software, game version and build. The name and
// a fresh folder are reserved at once; a cancellable background task then resolves the game
// version and its Java, downloads the software (verified, through the download cache), runs
// the Forge/NeoForge installer, writes "eula.txt", the first "server.properties", the log4j
// protection, the launch scripts and "instance.json", and registers the server. Every way out
// before the point of no return removes the half-made folder and gives the reservations back.
//
// The imports reuse the pieces: CheckInstanceReq, ReserveInstanceDir, RunCreateWith (with an
// extra step before registration), FailCreate/DiscardCreating and FetchToInstance.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "dl/fetch.h"
#include "inst/log4jmigrate.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "tasks/task.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::inst {

struct CreateReq {
  std::string name;
  std::string core;
  std::string mc;
  std::string build;
  int xmx_mb = 0;
  int port = 0;
  // "portOffered": the port is what the page offered (or none was given), not the person's
  // choice; one another server got meanwhile is exchanged for a free one.
  bool port_offered = false;
  // Never serialised: the port offered was another server's, and what the creation took instead.
  std::string port_note;
  bool eula = false;
  bool online_mode = false;
  bool allow_flight = false;
  std::string motd;
  std::string difficulty;
  std::string gamemode;
  bool whitelist = false;
  std::string local_source;  // "localSource", left out when empty
  std::string root;          // empty: the servers folder
  std::string world_plan;    // "worldPlan", left out when empty
  bool world_ack = false;    // "worldAck", left out when false
  // Never serialised: who holds the world plan ("source|actor"), set by the catalog.
  std::string world_owner;
  // Never serialised: the caller sits at this machine. Only such a caller may put a server
  // into a folder outside the servers folders.
  bool from_host = false;
};

// The request from its JSON object (keys as the page sends them; missing keys stay default).
Result<CreateReq> CreateReqFromJson(const nlohmann::json& j);
nlohmann::ordered_json ToJson(const CreateReq& r);

inline constexpr const char* kCreateSteps[] = {"解析版本信息", "准备 Java 运行时", "下载服务端核心",
                                               "安装服务端",   "写入配置文件",     "生成启动脚本"};
inline constexpr std::string_view kEulaUrl = "https://aka.ms/MinecraftEULA";

using ResolveJavaFn = std::function<Result<std::filesystem::path>(
    const Context& ctx, int major, const std::function<void(std::string_view)>& log,
    const dl::Progress& progress)>;

// What tests may change; the defaults are the program's.
struct CreateOptions {
  std::chrono::milliseconds limit{std::chrono::minutes(90)};            // up to the world
  std::chrono::milliseconds installer_limit{std::chrono::minutes(40)};  // one installer run
  std::chrono::milliseconds installer_retry_wait{3000};
  Log4jStore log4j;                        // where the official log4j configurations come from
  ResolveJavaFn resolve_java;              // nullptr: java::Resolve
  std::filesystem::path cache_dir;         // empty: app::CacheDir()
  std::vector<std::string> allowed_roots;  // empty: ServersRoot and InstanceRoots
};

// An extra step run just before registration (the modpack import passes one).
using ExtraStep = std::function<Status(Instance& inst)>;

// Runs server creations on threads of their own; the catalog keeps one beside the manager.
// Destroying it cancels the creations still running and waits for them.
class Creator {
 public:
  explicit Creator(Manager& m, CreateOptions opt = {});
  ~Creator();
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  // Checks and reserves at once (their errors come back here and no task is made), then
  // starts the creation task and returns its id.
  Result<std::string> CreateAsync(CreateReq req);

  // The request checks; the name is trimmed in place.
  Status CheckInstanceReq(CreateReq& req, bool check_core) const;
  // The reservation of the name (Manager::ReserveName: a name that differs from a server's
  // only in letter case is refused) and of a new folder (not made yet); normalises port and
  // memory in place. The folder key and the name are held until ReleaseCreate.
  Result<std::filesystem::path> ReserveInstanceDir(CreateReq& req);
  // Checks and reservation together (also offered to packaging).
  Result<std::filesystem::path> ValidateCreate(CreateReq& req);
  void ReleaseCreate(const std::string& name, const std::filesystem::path& dir);

  // The whole creation after the reservation.
  Status RunCreateWith(const Context& ctx, tasks::Task& task, const std::filesystem::path& dir,
                       const ExtraStep& extra, CreateReq req);
  // Registration: extra step, point of no return, scripts, instance.json, registry.
  Status CompleteCreate(const Context& ctx, tasks::Task& task, std::shared_ptr<Instance> inst,
                        const ExtraStep& extra);
  // Registers a server whose folder packaging has unpacked (the name was reserved with
  // ValidateCreate and is given back with ReleaseCreate by the caller).
  Result<std::shared_ptr<Instance>> FinalizeCreate(const std::filesystem::path& dir, Settings s);
  // Removes the half-made folder when that is safe.
  Status DiscardCreating(const std::string& name, const std::filesystem::path& dir);

  // Download into the cache, then copy into the server folder.
  Status FetchToInstance(const Context& ctx, tasks::Task& task, const std::string& cache_sub,
                         const std::filesystem::path& dir, const std::string& rel,
                         const mcsrc::Artifact& a);

  Manager& manager() { return m_; }
  const CreateOptions& options() const { return opt_; }

 private:
  // The folder half of ReserveInstanceDir, with the name already reserved.
  Result<std::filesystem::path> ReserveDirFor(CreateReq& req);
  Status CreateSteps(const Context& lim, const Context& ctx, tasks::Task& task,
                     const std::filesystem::path& dir, const ExtraStep& extra, CreateReq& req);

  Manager& m_;
  CreateOptions opt_;
  std::mutex mu_;
  struct Job {
    std::string id;  // the task's
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Job> jobs_;
};

// The folder name of a server name.
std::string Slugify(std::string_view name);

// The task's end after a failure.
void FailCreate(tasks::Task& task, const Error& err, const Status& cleanup);
Error CancelledOr(const tasks::Task& task, const Error& err);

// Writes the white-list switch into server.properties and logs what it means.
Status WriteCreateWhitelist(tasks::Task& task, const std::filesystem::path& dir, bool on);

// Copies what `from` holds into `rel` of the server folder through its door, under a temporary
// name renamed into place when whole; the context stops it.
Status CopyFileContext(const Context& ctx, int from, const atomicfile::ServerFolder& sf,
                       const std::string& rel);

// The Forge/NeoForge installer: up to three runs.
struct InstallerOptions {
  std::chrono::milliseconds limit{std::chrono::minutes(40)};
  std::chrono::milliseconds retry_wait{3000};
};
Status RunInstaller(const Context& ctx, tasks::Task& task, const std::filesystem::path& java,
                    const std::filesystem::path& dir, const std::string& installer,
                    const InstallerOptions& opt = {});

// Watches installer output for network trouble; each exception is reported once.
class NetWatch {
 public:
  // The report ("连接超时" or "连不上") for this line, or empty.
  std::string Line(std::string_view line);
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  bool reported_ = false;
};

// "args:<path>" of an installer's argument file (win_args.txt, else this platform's
// unix_args.txt), else "jar:forge-*.jar".
Result<std::string> LocateLaunchTarget(const std::filesystem::path& dir);

// The log4j protection of a server that is not registered yet: the managed flags of its game
// version are merged into the settings' extra JVM arguments and the configuration fetched. A
// failed fetch is only logged; errors of the version manifest are returned.
Status ApplyLog4jMitigation(const Context& ctx, tasks::Task& task, Settings& s,
                            const std::filesystem::path& dir, const Log4jStore& store = {});

}  // namespace qv::inst

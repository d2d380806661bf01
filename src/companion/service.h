// The program's side of the AI companions: one service per program keeps a room per server
// (the control link to that server's companion mod, what the mod last said about itself and
// its companions, the recent events, and who asked for which task), follows servers through
// start, stop, crash and program exit, carries out the page's commands and the in-game chat AI's
// actions, and installs the companion mod with the two outside mods it needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/client.h"
#include "companion/config.h"
#include "companion/manifest.h"
#include "companion/wire.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::dl {
class Client;
}
namespace qv::events {
struct Event;
}

namespace qv::companion {

struct InstInfo {
  std::string name;
  std::filesystem::path dir;
  std::string core, mc, build;
  std::string status;  // stopped, starting, running, stopping
  std::vector<std::string> online;
};

class Instances {
 public:
  virtual ~Instances() = default;
  virtual Result<InstInfo> Info(const std::string& name) = 0;
  virtual void Log(const std::string& name, const std::string& text) = 0;
  virtual std::vector<std::string> Names() = 0;
};

struct Origin {
  std::string player;
  std::string companion;
};

struct Finished {
  std::string inst;
  Origin origin;
  std::string companion;
  int64_t task = 0;
  std::string op, result, text;
};
OJson FinishedJSON(const Finished& f);

struct EventView {
  SysClock::time_point t;
  std::string event;
  int64_t companion = 0;
  std::string name, level, text;
};

struct ActResult {
  bool ok = false;
  std::string code, error;
  std::optional<Companion> companion;
  std::optional<Task> task;
  nlohmann::json sent;
  Response reply;  // not serialised
};
OJson ActResultJSON(const ActResult& r);

struct LiveInfo {
  std::vector<Companion> companions;
  std::vector<std::string> ops;
  bool live = false;
};

// Install state of one server (JSON as the page reads it) and what an install would do.
struct InstallPlan {
  std::string inst;
  std::vector<std::string> write, download, remove;
  int64_t bytes = 0;
  bool running = false, noop = true;
  std::string status, files;
  OJson view;
  OJson ToJSON() const;
};

struct Deps {
  std::shared_ptr<Instances> instances;
  std::string client_name;  // "Quarvane" when empty
  std::shared_ptr<dl::Client> http;
  std::string api;  // the mod site's API v2 address; its public one when empty
  // Where the user places the companion mod's jars and "manifest.json": the data folder's
  // "runtimes/mods".
  std::filesystem::path bundle;
  // Tests: this manifest instead of the folder's (the jars still come from the folder).
  std::optional<Manifest> manifest;
  std::function<void(const Finished&)> on_finish;
  std::function<void(std::function<void(const events::Event&)>)> subscribe;
  std::function<void(const std::string&)> logf;
  std::function<void(Options&)> client_opts;
  ms tick{0};  // 1 s
  // Waits before the second and third download attempts.
  ms retry1{1000}, retry2{2000};
};

class Service {
 public:
  static std::shared_ptr<Service> New(Deps d);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void HandleEvent(const events::Event& e);
  void BeforeStart(const std::string& name);
  void Shutdown(const std::string& reason);
  static void ShutdownAll(const std::string& reason);

  Result<OJson> Status(const std::string& name);
  Result<OJson> SetSettings(const std::string& name, std::optional<bool> enabled, const Patch& p);
  static qv::Status CheckName(const std::string& name);
  Result<Companion> Spawn(const Context& ctx, const std::string& inst, const std::string& name,
                          const std::string& owner, const std::string& near);
  Result<std::vector<int64_t>> Despawn(const Context& ctx, const std::string& inst, int64_t id,
                                       bool all, bool drop);
  Result<std::vector<int64_t>> StopTasks(const Context& ctx, const std::string& inst, int64_t id,
                                         bool all);
  std::optional<Companion> CompanionOf(const std::string& inst, int64_t id);

  // For the in-game chat AI.
  LiveInfo Live(const std::string& inst);
  Result<ActResult> Act(const Context& ctx, const std::string& inst, const std::string& op,
                        const nlohmann::json& args, const Origin& origin);

  Result<InstallPlan> PreviewInstall(const std::string& name);
  Result<OJson> Install(const Context& ctx, const std::string& name);
  OJson InstallView(const InstInfo& info);
  // The folder's manifest, read again whenever the file changes; `jar` names the jar the server
  // at hand would need, for the sentence of a missing manifest.
  std::pair<std::shared_ptr<const Manifest>, std::optional<Error>> GetManifest(
      const std::string& jar = "");

  // Tests: the link thread's client of a server, if any.
  std::shared_ptr<Client> ClientOf(const std::string& name);

 private:
  struct Link;
  struct Room;
  explicit Service(Deps d);
  Room& RoomLocked(const std::string& name);
  std::function<bool(int)> PortsInUse(const std::string& name);
  void Ensure(const std::string& name);
  void Drop(const std::string& name, const std::string& reason, bool reset);
  void DropLink(const std::string& name, const std::shared_ptr<Link>& link,
                const std::string& reason);
  void FireStop(const std::shared_ptr<Link>& link, const std::string& reason);
  void StartLink(const std::string& name, const std::filesystem::path& dir,
                 std::shared_ptr<Link> link);
  void OnDown(const std::string& name, const std::shared_ptr<Link>& link, const Error& err);
  void OnWelcome(const std::string& name, const Welcome& w);
  void OnStatus(const std::string& name, const std::vector<Companion>& list);
  void OnEvent(const std::string& name, const Event& e);
  void SettleLocked(const std::string& name, Room& r, const std::vector<Companion>& list,
                    const std::string& suffix);
  void FinishLocked(const std::string& name, const std::string& comp_name, const Origin& origin,
                    const Event& e);
  void Log(const std::string& name, const std::string& text);
  std::pair<std::shared_ptr<Client>, Room*> LiveClient(const std::string& name);
  Result<std::shared_ptr<Client>> MustLive(const std::string& name);
  void MarkRestart(const std::string& name);
  void NoticeLoop(std::stop_token st);

  // Install helpers.
  Result<std::string> InstallDep(const Context& ctx, const atomicfile::ServerFolder& sf,
                                 const Dependency& d, std::string& note);
  Result<std::string> Download(const Context& ctx, const std::string& url, int64_t size,
                               const std::string& sha512);
  Result<std::string> Get(const Context& ctx, const std::string& url, int64_t limit);

  Deps d_;
  std::mutex manifest_mu_;
  std::shared_ptr<const Manifest> manifest_;
  std::optional<Error> manifest_err_;
  std::string manifest_key_;  // size and time of the file the cached result came from
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Room>> rooms_;
  std::unique_ptr<Loop> loop_;

  std::mutex nmu_;
  std::condition_variable_any ncv_;
  std::deque<Finished> notify_;
  std::jthread notice_thread_;
};

}  // namespace qv::companion

// The catalog's one record: the services after construction filled the gaps, the registry, and
// the registration functions of every group of operations (each group in a source file of its
// own). Built once by New and never changed afterwards; the operations' closures keep it alive.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/catalog/bind.h"
#include "ops/catalog/catalog.h"
#include "ops/registry.h"

namespace qv::inst {
class Instance;
}
namespace qv::modcart {
class Service;
}
namespace qv::transfer {
class Service;
}
namespace qv::toolbox {
class Service;
}

namespace qv::gameai {
class Service;
}

namespace qv::catalog {

// A managed server as the port operations see it.
struct ServerPort {
  std::string name;
  pid_t pid = 0;  // 0 while it has no process
  int port = 0;   // its server-port
  std::string status;
};
// A port another managed server uses (for a proxy the port of its own configuration).
struct PortUse {
  int port = 0;
  std::string instance;
  std::string status;
};
struct SuggestResult {
  int port = 0;
  std::string used_by;  // the server using the wanted port
};
// The lowest port from `from` (25565 outside 1..65535) up to 65535 that no server uses and
// `busy` does not report; the wanted port itself when there is none.
SuggestResult SuggestPort(const std::vector<PortUse>& uses, int64_t from,
                          const std::function<bool(int)>& busy);

// The Java `instance.java.set` may use without downloading: a portable runtime, then a scanned
// Java, of that major whose file exists; with `path`, only the one at that path.
std::optional<std::string> KnownJava(int major, const std::string& path);

// "%s：在线的 %d 人会掉线" while players are online, else the text unchanged.
std::string OnlineWarning(const inst::Instance& inst, std::string_view text);

// The list row of one server.
ops::Json Summarize(const inst::Instance& in, bool is_proxy);

struct Cat : std::enable_shared_from_this<Cat> {
  Env env;
  ops::Registry* reg = nullptr;
  std::shared_ptr<ops::Log> log;
  Workers workers;
  // The mod cart service (carts in data/modcart of the data folder).
  std::shared_ptr<modcart::Service> modcart;
  // Handover packages (made when the instance manager and the creator are given).
  std::shared_ptr<transfer::Service> transfer;

  // Registration groups, in the order construction calls them.
  void AppOps();
  void InstanceOps();
  void TaskCancelOps();
  void TaskViewOps();
  void LogOps();
  void AIOps();
  void PortOps();
  void PortSuggestOps();
  void McOps();
  void TunnelOps();
  void AccountOps();
  void JavaSetOp();
  void InstanceListOp();

  void CreateOps();
  void ImportOps();
  void LifecycleOps();
  void SettingsOps();
  void TransferOps();
  void BackupOps();
  void PlayerOps();
  void TroubleshootOps();
  void ResourceOps();
  void FileOps();
  void GameChatOps();
  // The in-game chat AI (made by GameChatOps when an instance manager exists).
  std::shared_ptr<gameai::Service> gamechat;
  void CompanionOps();
  void MusicOps();
  // The start hook: music sharing, then the companion service, repair their mods' settings
  // files (and music sharing voice_host) before a server starts.
  void PrepareInstanceStart(const std::string& name);
  Status CheckCompanionName(const std::string& inst, const std::string& name);
  void ModcartOps();
  void WorldOps();
  // The world-plan check of a creation: claims the plan for the caller.
  Status WorldCreateCheck(const ops::Caller& caller, const std::string& plan,
                          const std::string& core, const std::string& mc, bool ack);
  // Gives a claimed plan back when the creation did not start.
  void ReleaseWorldPlan(const ops::Caller& caller, const std::string& plan);
  // The toolbox service (made over the instance manager and the mod cart) and its operations.
  std::shared_ptr<toolbox::Service> toolbox;
  void ToolboxOps();
  // Registers an operation on one server whose run answers an unknown server name as bad input
  // (400); its preview keeps answering 404.
  void RegisterServerRun(ops::Op op);

  // The instance manager, or an error when the program runs without one.
  Result<inst::Manager*> Mgr() const;
  // The server of that exact name; 404 when there is none.
  Result<std::shared_ptr<inst::Instance>> GetInst(std::string_view name) const;
  // The server and the precondition {"服务器状态": its status} of a preview.
  struct InstPre {
    std::shared_ptr<inst::Instance> inst;
    std::map<std::string, std::string> pre;
  };
  Result<InstPre> StatusPre(std::string_view name) const;

  // Views of the instance manager for the port operations.
  std::vector<ServerPort> ServerPorts() const;
  std::vector<PortUse> PortsInUse(const std::string& except) const;
  // The first managed server, in list order, whose status is not "stopped".
  std::optional<std::string> FirstNotStopped() const;
  // Whether a finished task of this run gave the path (cleaned) as its result.
  bool GaveOut(const std::string& path) const;
};

}  // namespace qv::catalog

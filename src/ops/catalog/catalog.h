// The operations catalog: builds the one operation registry of the process with its operation
// log, wires the services the operations work on, and registers every operation of the program
// in one fixed order (which is also the order of the AI tool lists).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/registry.h"

namespace qv::tasks {
class Manager;
}

namespace qv::inst {
class Manager;
class Creator;
class Importer;
}

namespace qv::tunnel {
class Manager;
class CredentialSource;
class Accounts;
}

namespace qv::assistant {
struct Redactor;
class Service;
}

namespace qv::ai {
class Service;
}

namespace qv::mcp {
class Service;
struct ToolSupport;
}

namespace qv::companion {
class Service;
struct Finished;
}

namespace qv::music {
class Service;
}

namespace qv::transfer {
class Service;
}

namespace qv::worldimport {
class Service;
}

namespace qv::catalog {

// What the companion operations need of the in-game chat AI's settings of one server.
struct GameAISettings {
  bool enabled = false;
  std::string prefix = "@AI";
  std::vector<std::string> aliases;
  std::vector<std::string> allowed;
};
// The in-game chat AI's defaults (off, prefix "@AI", no aliases, nobody allowed).
GameAISettings DefaultGameAI();

// The services the catalog works on. Start-up fills what it has; empty services leave their
// operations out (or are made by the catalog where that is its job).
struct Env {
  // The process's task manager (the instance manager's).
  tasks::Manager* tasks = nullptr;
  // The instance manager; its task manager stands in for `tasks` when that is empty.
  inst::Manager* mgr = nullptr;
  // Runs server creations beside the instance manager; empty: creation is refused.
  inst::Creator* creator = nullptr;
  // Runs modpack imports and settles their unresolved files; empty: imports are refused.
  inst::Importer* importer = nullptr;
  // The tunnel manager; its automatic actions are written to the operation log.
  tunnel::Manager* tunnels = nullptr;
  // The tunnel-platform accounts; empty: no account operations.
  tunnel::Accounts* accounts = nullptr;
  // The port the web server really listens on.
  int port = 0;
  // Asks the program to quit through start-up's quit path.
  std::function<void()> shutdown;
  // The web server's access token of this run.
  std::string token;
  // Whether this run listens on all interfaces (decided once at start-up).
  bool lan_listening = false;
  // Where the operation log lives; empty: logs/ops of the data folder.
  std::filesystem::path log_dir;
  // Opens a folder on the host's desktop without waiting; empty: the desktop's opener.
  std::function<void(const std::filesystem::path&)> open_folder;
  // Installs the portable Java of a major and gives its java (tests); empty: the real download.
  std::function<Result<std::filesystem::path>(const Context&, int major,
                                              std::function<void(std::string_view)> log,
                                              std::function<void(int64_t, int64_t)> progress)>
      ensure_java;
  // The AI provider service; empty: the catalog makes one on the data folder.
  std::shared_ptr<ai::Service> ai;
  // The companion service; empty: the catalog makes one over the instance manager.
  std::shared_ptr<companion::Service> companion;
  // The music-sharing service; empty: the catalog makes one over the instance manager.
  std::shared_ptr<music::Service> music;
  // The in-game chat AI's settings of a server (nullopt when it cannot give them); empty: the
  // chat AI's defaults.
  std::function<std::optional<GameAISettings>(const std::string& inst)> gameai;
  // Handover packages; empty: the catalog makes the service over the manager and creator.
  std::shared_ptr<transfer::Service> transfer;
  // Finished companion tasks a player asked for, towards the in-game chat AI.
  std::function<void(const companion::Finished&)> companion_notify;
  // The world-import service (start-up makes it and runs its recovery first); empty: no world
  // operations, and creations with a world plan are refused.
  std::shared_ptr<worldimport::Service> world;
};

// The AI provider service on the data folder's data/ai and secrets.json, its price list through
// the GitHub mirrors (QUARVANE_AI_PRICES_URL moves the list's address).
std::shared_ptr<ai::Service> NewAI();

// A redactor over this machine's private data and the program's live secrets (the access token
// of this run, the stored keys and password hash, and the tunnels' credentials when given).
std::shared_ptr<assistant::Redactor> NewRedactor(const std::string& token,
                                                 tunnel::CredentialSource* tunnels);

// The in-app assistant over the registry and the AI provider service, its sessions in
// data/ai/sessions of the data folder, masking through a redactor of its own.
std::shared_ptr<assistant::Service> NewAssistant(ops::Registry& reg, std::shared_ptr<ai::Service> ai,
                                                 const std::string& token,
                                                 tunnel::CredentialSource* tunnels);

// The program version.
inline constexpr const char* kVersion = "3.2.2";

// The player action words of the players page and the operation each one names.
const std::map<std::string, std::string>& PlayerActionOps();

// The running executable's full path; empty when the system does not tell it.
std::string ExecutablePath();

// The MCP service on the data folder's mcp folder and secrets.json, with the mcp.* operations
// registered after the catalog's own.
std::shared_ptr<mcp::Service> NewMCP(ops::Registry& reg, const std::string& token,
                                     tunnel::CredentialSource* tunnels, mcp::ToolSupport tools);
void McpOps(ops::Registry& reg, std::shared_ptr<mcp::Service> svc);

// Builds the registry and registers every operation. Called once, after the web listener is
// open and before the web server serves.
std::unique_ptr<ops::Registry> New(Env env);

}  // namespace qv::catalog

// Public tunnels: the user's list of frp tunnels in "tunnels.json" of the data folder, one frpc
// process per running tunnel with a console, the public address found in frpc's output, and
// tunnels that start and stop with the server they are bound to.
//
// The Manager owns the list, the run states and the consoles under one mutex, which is never
// held while writing to a console, publishing an event, killing a process or calling the hook.
// Each run has one watcher thread (the only reader of frpc's output and writer of its input);
// each pending follow-start and follow-stop check is a thread of its own. All of them belong
// to the manager, which joins them when it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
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

#include "base/error.h"
#include "base/nlohmann.h"
#include "events/event_bus.h"
#include "procutil/console.h"
#include "tunnel/provider.h"

namespace qv::platform {
class Process;
}

namespace qv::tunnel {

inline constexpr const char* kOpenFrp = "openfrp";
inline constexpr const char* kNatFrp = "natfrp";
inline constexpr const char* kCustom = "custom";

// Machine codes of the store's two failures.
inline constexpr std::string_view kLoadError = "tunnel.load";
inline constexpr std::string_view kSaveError = "tunnel.save";

struct Tunnel {
  std::string id;
  std::string provider;
  std::string name;
  std::string credential;  // sealed (or, when sealing failed at load, plain)
  std::string proxy_id;
  std::string server_addr;
  int server_port = 0;
  int remote_port = 0;
  int local_port = 0;
  std::string bound;
  bool auto_start = false;
  std::string public_addr;
  std::string purpose;
  std::string proto;

  bool IsVoice() const { return purpose == "voice"; }
  bool operator==(const Tunnel&) const = default;
};

// The document's form of a tunnel, members in their fixed order.
nlohmann::ordered_json ToJson(const Tunnel& t);

struct TunnelStatus : Tunnel {
  bool running = false;
  std::string last_error;
  bool cred_broken = false;
  bool online = false;
  bool has_credential = false;
};
nlohmann::ordered_json ToJson(const TunnelStatus& s);

// A partial change: absent fields stay as stored.
struct Patch {
  std::optional<std::string> provider, name, credential, proxy_id, server_addr;
  std::optional<int> server_port, remote_port, local_port;
  std::optional<std::string> bound;
  std::optional<bool> auto_start;
  std::optional<std::string> purpose, proto;
};
// Reads a patch from its JSON keys; a member of the wrong type is a 400.
Result<Patch> PatchFromJson(const nlohmann::json& j);

// One automatic start or stop, for the operation log.
struct AutoAction {
  std::string op;     // "tunnel.start" or "tunnel.stop"
  std::string actor;  // "跟随服务器"
  nlohmann::json args = nlohmann::json::object();
  std::optional<Error> err;
  std::chrono::milliseconds dur{0};
};

struct ManagerOptions {
  std::filesystem::path data_dir;  // holds tunnels.json; empty: the program's data folder
  ProviderEnv providers;           // empty folders: the data folder's runtimes and cache
  events::Bus* bus = nullptr;      // null: the process's bus
  // The follow delays; tests shorten them.
  std::chrono::milliseconds start_delay{2000};
  std::chrono::milliseconds stop_delay{5000};
  // Pause between the reads at construction while the document is unreadable.
  std::chrono::milliseconds load_retry{200};
};

// The tunnel credentials in plain text, for masking them in whatever is handed to an AI model.
// Never shown, logged or stored.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual std::vector<std::string> Credentials() = 0;
};

class Manager : public CredentialSource {
 public:
  explicit Manager(ManagerOptions opt = {});
  // Stops every run and joins every thread of the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The standing read failure of tunnels.json after one more read, or success.
  Status LoadErr();
  std::vector<TunnelStatus> List();
  // Every stored credential that can be unsealed (a credential kept plain is taken as it is).
  std::vector<std::string> Credentials() override;
  // The stored record with its credential blanked.
  Result<Tunnel> Add(Tunnel t);
  Status PatchOpt(const std::string& id, bool clear_credential, const Patch& patch);
  Status Delete(const std::string& id);
  // The tunnel's console, made on first use for any id and kept for the program's life.
  std::shared_ptr<procutil::Console> Console(const std::string& id);
  void SetGuardPort(int port);

  // Starts frpc for the tunnel; returns once it runs (or failed to start).
  Status Start(const std::string& id);
  // Kills the tunnel's frpc; the watcher finishes the run.
  Status Stop(const std::string& id);
  void StopAll();

  void SetAutoHook(std::function<void(const AutoAction&)> hook);
  // The bus handler that makes bound tunnels follow their server. statusOf answers an
  // instance's state ("stopped" for an unknown name).
  events::Bus::Callback FollowInstances(std::function<std::string(const std::string&)> status_of);
  void StartBound(const std::string& inst);
  int StopBound(const std::string& inst);

  const std::filesystem::path& File() const { return file_; }

 private:
  // One frpc run. `stopped` and `online` are guarded by mu_; `saw_domain` belongs to the
  // run's watcher.
  struct RunState {
    std::shared_ptr<platform::Process> proc;
    bool stopped = false;
    bool online = false;
    bool saw_domain = false;
  };

  // store
  std::optional<Error> LoadLocked();
  std::optional<Error> RetryLoadLocked();
  Status SaveLocked();
  Tunnel* GetLocked(const std::string& id);
  void SetLastErr(const std::string& id, const std::string& text);
  void ScrubCustomConfigs();
  Status ReplaceLocked(const std::string& id, const std::string& sealed_new, bool clear,
                       Tunnel merged);

  // runs
  Status StartWith(const std::string& id, const std::string& prefix);
  void Watch(Tunnel rec, std::shared_ptr<RunState> run, std::shared_ptr<procutil::Console> con,
             std::function<std::string(const std::string&)> mask, std::filesystem::path exe,
             std::string id);
  void HandleLine(const Tunnel& rec, RunState& run, const std::string& line,
                  const std::function<std::string(const std::string&)>& mask,
                  procutil::Console& con);
  void SetPublicAddr(const Tunnel& rec, const std::string& addr, procutil::Console& con);
  void Publish(std::string type, events::Data data);

  // following
  std::vector<std::string> BoundIDs(const std::string& inst);
  nlohmann::json FollowArgs(const std::string& id, const std::string& inst);
  void NoteAuto(const AutoAction& a);
  void Spawn(std::function<void(std::stop_token)> fn);

  ManagerOptions opt_;
  std::filesystem::path file_;

  std::mutex mu_;
  std::vector<Tunnel> tunnels_;
  long long seq_ = 0;
  std::map<std::string, std::shared_ptr<RunState>> running_;
  std::set<std::string> starting_;
  std::map<std::string, std::shared_ptr<procutil::Console>> consoles_;
  std::map<std::string, std::string> last_err_;
  std::set<std::string> broken_;
  int guard_port_ = 0;
  std::optional<Error> load_err_;

  // The bus outlives the manager: its handler reaches the manager only through this, which
  // the destructor empties first.
  struct Alive {
    std::mutex mu;
    Manager* m = nullptr;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  void Follow(const events::Event& ev,
              const std::function<std::string(const std::string&)>& status_of);

  std::mutex auto_mu_;
  std::function<void(const AutoAction&)> auto_hook_;

  // Threads of the manager: watchers and follow timers. Finished ones are dropped on the next
  // spawn; the destructor stops and joins the rest.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
  bool closing_ = false;
};

// Helpers shared with the tests.
// More than 300 characters become the first 300 and "…".
std::string ClipLastErr(const std::string& text);
// Keeps the line unchanged, or hides every form of the credential in it.
std::function<std::string(const std::string&)> CredMasker(const std::string& plain);
// The address candidates of one output line, in order, before the masker and loopback filter.
std::vector<std::string> PublicAddrCandidates(const std::string& line);
// The usable addresses of one output line.
std::vector<std::string> UsablePublicAddrs(
    const std::string& line, const std::function<std::string(const std::string&)>& mask);
bool IsIPAddr(const std::string& addr);
// frps host names and IP literals; the error when the address is neither.
Status CheckServerAddr(const std::string& addr);
std::string NormServerAddr(const std::string& addr);
// The environment without the four proxy variables, order kept.
std::vector<std::string> DropProxyEnv(std::vector<std::string> env);

}  // namespace qv::tunnel

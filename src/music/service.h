// The one object that owns music sharing in the program: at most one broadcast across all
// servers (the capture of one program or of a whole playback device, pumped into the voice-bridge
// link of one server), the per-server restart marks, the console watches that learn Simple Voice
// Chat's facts from the server log, "settings.json" of the music data folder, the voice_host of
// Simple Voice Chat kept in step with the server's voice tunnels, and the music tab's status.
// The catalog makes it once; the start hook calls BeforeStart; the bus delivers events to
// HandleEvent; start-up's shutdown calls ShutdownAll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "bridge/jar.h"
#include "bridge/link.h"
#include "bridge/props.h"
#include "bridge/svc.h"
#include "music/capture.h"
#include "platform/audio.h"

namespace qv::procutil {
class Console;
}
namespace qv::events {
struct Event;
}

namespace qv::music {

using OJson = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

struct InstInfo {
  std::string name;
  std::filesystem::path dir;
  std::string core, mc;
  std::string status;  // stopped, starting, running, stopping
  std::vector<std::string> online;
};

class Instances {
 public:
  virtual ~Instances() = default;
  virtual Result<std::shared_ptr<procutil::Console>> Console(const std::string& name) = 0;
  virtual Result<InstInfo> Info(const std::string& name) = 0;
  virtual std::vector<std::string> Names() = 0;
};

// One public tunnel as music sharing reads it.
struct TunnelInfo {
  std::string id, name, provider, bound, purpose, public_addr, last_error;
  bool running = false, auto_start = false;
  int local_port = 0;
};
class Tunnels {
 public:
  virtual ~Tunnels() = default;
  virtual std::vector<TunnelInfo> List() = 0;
  // Why the tunnel list cannot be read (with a hint), or nothing.
  virtual std::optional<Error> LoadErr() { return std::nullopt; }
};

// A running capture as the broadcast consumes it.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual std::optional<Error> Err() const = 0;
  virtual FrameQueue& Frames() = 0;
  virtual StreamInfo Info() const = 0;
  virtual std::optional<Error> Stop() = 0;
};

struct Deps {
  std::shared_ptr<Instances> instances;
  std::shared_ptr<Tunnels> tunnels;  // none: no voice tunnels
  std::filesystem::path dir;         // of settings.json; empty: settings in memory only
  // Where the user places the voice-bridge mod's jars and their manifest: the data folder's
  // "runtimes/mods".
  std::filesystem::path bundle;
  std::string modrinth_api;
  std::function<Capability()> detect;
  std::function<Result<std::vector<platform::audio::Player>>()> list_sources;
  std::function<Result<std::vector<platform::audio::Sink>>()> list_devices;
  std::function<Result<std::unique_ptr<Capturer>>(Options)> start_capture;
  // After every broadcast that ended by itself: (server, reason, is a failure).
  std::function<void(const std::string&, const std::string&, bool)> on_auto_stop;
  std::function<void(std::function<void(const events::Event&)>)> subscribe;
  std::chrono::milliseconds tick{0};    // supervision period; 1 s
  std::chrono::milliseconds settle{0};  // wait after the bridge settings changed; 2.5 s
  // Tests shorten the link's waits here.
  std::function<void(bridge::LinkOptions&)> link_options;
};

struct InstallPreview {
  bridge::JarStatus current;
  std::string file;
  std::vector<std::string> remove;
  bool noop = false, running = false;
  std::string status;
};

struct VoiceConfig {
  bool found = false;
  int port = 24454;
  std::string voice_host;
};
OJson VoiceConfigJSON(const VoiceConfig& v);

struct VoiceHostChange {
  std::string before, after;
  bool changed = false, restart = false;
};
OJson VoiceHostChangeJSON(const VoiceHostChange& c);

inline constexpr const char* kSVCConfigRel = "config/voicechat/voicechat-server.properties";
inline constexpr const char* kConsent =
    "这台电脑只能录整机的声音。游戏声音和语音聊天（好友说的话）也会一起播出去。好友会听到自己说话的"
    "回声。确认之后才能开始。";

std::filesystem::path SVCConfigPath(const std::filesystem::path& server_dir);
VoiceConfig ReadVoiceConfig(const std::filesystem::path& server_dir);
Status ValidVoiceHost(const std::string& value);
// Backs the server folder's voice chat configuration up to "<file>.bak" and sets voice_host,
// every other line unchanged; both through the folder's door.
Status WriteVoiceHost(const std::filesystem::path& server_dir, bridge::Props file,
                      const std::string& value);
// The volume arithmetic of the pump: sample × volume ÷ 100, truncated, clamped to 16 bits.
int16_t Scale(int16_t sample, int volume);
// The players' guide of a status document.
std::string Guide(const OJson& status);

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Deps d);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static void ShutdownAll(const std::string& reason);
  void Shutdown(const std::string& reason);
  void HandleEvent(const events::Event& e);
  void BeforeStart(const std::string& name);

  Result<OJson> Status(const std::string& name);
  Result<OJson> Start(const std::string& inst, const std::string& mode, uint32_t pid,
                      const std::string& exe, const std::string& device);
  qv::Status Stop(const std::string& inst);
  OJson Sources();
  qv::Status SetSettings(const std::string& inst, const std::optional<std::string>& exclude,
                         std::optional<int64_t> volume);
  qv::Status ConfirmSystem();
  OJson CapView();

  Result<InstallPreview> PreviewInstall(const std::string& inst, std::string variant);
  Result<OJson> InstallBridge(const std::string& inst, std::string variant);
  Result<bridge::SVCPlan> PreviewSVC(const std::string& inst);
  Result<bridge::SVCResult> InstallSVC(const Context& ctx, const std::string& inst);

  // The change and the SHA-256 of the file the plan saw.
  Result<std::pair<VoiceHostChange, std::string>> VoiceHostPlan(const std::string& inst,
                                                                 const std::string& value,
                                                                 bool from_tunnel);
  Result<VoiceHostChange> SetVoiceHost(const std::string& inst, const std::string& value,
                                       bool from_tunnel);

  // Tests: the running broadcast's server, or empty.
  std::string Broadcasting();

  // The service's own records (service_internal.h).
  struct Broadcast;
  struct Watch;
  struct Waker;

 private:
  struct InstSettings {
    std::optional<int> volume;
    std::string mode, exe, voice_host_written;
  };
  struct Settings {
    bool system_confirmed = false;
    std::string device;
    std::map<std::string, InstSettings> instances;
  };
  enum class Kind { kUser, kAuto, kFailure };

  explicit Service(Deps d);
  void LoadSettings();
  qv::Status SaveSettingsLocked();
  std::function<bool(int)> PortsInUse(const std::string& name);
  void MarkRestart(const std::string& name, const std::string& word);
  void Log(const std::string& name, const std::string& text);

  // broadcast
  void Run(std::shared_ptr<Broadcast> b);
  void StopBroadcast(const std::shared_ptr<Broadcast>& b, const std::string& reason, Kind kind);
  OJson View(Broadcast& b);
  void ReapLocked(std::vector<std::shared_ptr<Broadcast>>& out);

  // console watch
  std::shared_ptr<Watch> StartWatch(const std::string& name, bool replace);
  void StopWatch(const std::string& name);
  void WatchLoop(std::stop_token st);
  OJson Players(Watch* w, const std::vector<std::string>& online,
                const std::vector<std::string>& exclude);

  // voice host
  std::vector<TunnelInfo> VoiceTunnels(const std::string& name);
  std::optional<Error> TunnelsUnknown();
  OJson RemoteView(const std::string& name, const VoiceConfig& vc);
  void SyncVoiceHost(const std::string& name, bool for_start);

  Deps d_;
  bridge::SVCDetector svc_detector_;
  std::mutex mu_;
  std::shared_ptr<Broadcast> cur_;
  bool starting_ = false;
  std::map<std::string, OJson> last_;
  std::map<std::string, std::set<std::string>> restart_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  Settings set_;
  std::vector<std::shared_ptr<Broadcast>> ended_;

  // Set while the service is destroyed: whoever the hook reports to may already be gone.
  std::atomic<bool> closing_{false};
  std::shared_ptr<Waker> waker_;
  std::jthread watch_thread_;
};

}  // namespace qv::music

// What music sharing needs of a server and of this computer, and the music tab's status: the
// voice-bridge mod's preview and installation, Simple Voice Chat's installation, the per-server
// settings (exclude list and volume), the once-per-computer consent to whole-computer
// recording, the recording capability, the sound sources and playback devices, and the one
// status document the tab reloads every two seconds.
#include <fmt/format.h>

#include <algorithm>

#include "atomicfile/pathlock.h"
#include "base/ascii.h"
#include "base/json.h"
#include "bridge/config.h"
#include "music/service.h"
#include "music/service_internal.h"

namespace qv::music {

namespace {

// Turns the keys given to MarkRestart, such as "bridge" and "svc", into the words the tab shows.
// Status skips a key that has no entry here, so a new kind of mark stays invisible until it gets a
// label.
const std::map<std::string, std::string>& RestartLabels() {
  static const std::map<std::string, std::string> m = {
      {"bridge", "桥接模组"}, {"svc", "Simple Voice Chat"}, {"voicehost", "voice_host"}};
  return m;
}

}  // namespace

// Reads inst, svc and voice from a status document that is already partly built, so all three must
// be set before the call.
std::string Guide(const OJson& st) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "「{}」开了「Quarvane 音乐共享」：服主在自己电脑上放的歌，会通过 Simple Voice "
      "Chat（简单语音聊天）播给服务器里的每个人。",
      st.value("inst", "")));
  const auto& svc = st["svc"];
  // An installed copy whose version is empty is worded like a missing one: the player is told to
  // match the server or ask the owner.
  std::string version = svc.value("installed", false) ? svc.value("version", "") : "";
  if (!version.empty())
    lines.push_back(fmt::format(
        "1. 在自己的游戏里装上 Simple Voice Chat，和服务器一样的 {} 版最稳妥。", version));
  else
    lines.push_back("1. 在自己的游戏里装上 Simple Voice Chat，版本要和服务器的一样，不知道就问服主。");
  lines.push_back(
      "2. 进游戏后按 V 打开语音菜单，选「调整音量」，找到「Quarvane 音乐共享」：调到 0 "
      "只把音乐静音，别人说话照常能听到。");
  // Without a voice host the third line is left out, so the guide has two or three lines.
  std::string host = st["voice"].value("voiceHost", "");
  if (!host.empty())
    lines.push_back(fmt::format(
        "3. 从外网进服的朋友：语音走 {}，不用另外设置；语音连不上的话告诉服主。", host));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A mode of 0 leaves os and mode as empty strings, so both keys are there in either case. The
// consent text is sent whatever warn says; the page gets both and can choose.
OJson Service::CapView() {
  music::Capability c = d_.detect();
  OJson j;
  j["os"] = "";
  j["mode"] = "";
  j["warn"] = c.warn;
  j["warning"] = kConsent;
  if (c.mode != 0) {
    std::string t = c.Text();
    // Only the part before the arrow goes into os. The search gives a byte offset at the start of
    // the arrow, so the cut cannot split a character; a text without an arrow is used whole.
    auto arrow = t.find("→");
    j["os"] = arrow == std::string::npos ? t : t.substr(0, arrow);
    j["mode"] = c.mode == kModeProcess ? "process" : "system";
  }
  return j;
}

OJson Service::Sources() {
  bool confirmed;
  std::string device;
  {
    // Both values are copied out in one short locked block, so the detection and the two listings
    // below run without holding mu_.
    std::lock_guard lk(mu_);
    confirmed = set_.system_confirmed;
    device = set_.device;
  }
  OJson j;
  j["capability"] = CapView();
  j["systemConfirmed"] = confirmed;
  OJson sources = OJson::array(), devices = OJson::array();
  std::string error;
  // A failed listing does not fail the call. Its array stays empty, the other list is still
  // filled, and the message goes into "error"; if both fail, the message of the sources is the one
  // kept.
  auto list = d_.list_sources();
  if (!list) {
    error = list.error().message;
  } else {
    for (const auto& p : *list) {
      // The lower-case copy serves the comparison alone; the reply carries the name as it was
      // reported.
      std::string exe = Lower(p.exe);
      // The servers themselves play nothing worth sharing.
      if (exe == "java" || exe == "java.exe" || exe == "javaw.exe") continue;
      OJson s{{"pid", p.pid}, {"exe", p.exe}};
      if (!p.name.empty()) s["name"] = p.name;
      s["playing"] = p.playing;
      s["peak"] = p.peak;
      if (!p.devices.empty()) s["devices"] = p.devices;
      sources.push_back(s);
    }
  }
  auto devs = d_.list_devices();
  if (!devs) {
    if (error.empty()) error = devs.error().message;
  } else {
    for (const auto& d : *devs)
      devices.push_back(OJson{{"id", d.id}, {"name", d.name}, {"default", d.is_default}});
  }
  j["sources"] = sources;
  j["devices"] = devices;
  j["device"] = device;
  if (!error.empty()) j["error"] = error;
  return j;
}

// Either setting may be left out and is then untouched. The volume's range is checked before the
// exclude list is written, so a request with a volume of 201 changes nothing on disk.
qv::Status Service::SetSettings(const std::string& inst, const std::optional<std::string>& exclude,
                                std::optional<int64_t> volume) {
  auto info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  if (volume && (*volume < 0 || *volume > 200))
    return Fail(BadRequest(fmt::format("音量要在 0 到 {} 之间", 200)));
  if (exclude) {
    auto norm = bridge::NormalizeExclude(*exclude);
    if (!norm) return Fail(BadRequest(norm.error().message));
    auto set = bridge::SetExclude(info->dir, *norm);
    if (!set) {
      // A server that has no configuration yet cannot have its list replaced, so this case goes to
      // EnsureConfig with the list and the ports in use. Other errors are reported.
      if (set.error().Is(code::kNotFound)) {
        auto e = bridge::EnsureConfig(info->dir, *norm, PortsInUse(inst), nullptr);
        if (!e) return Fail(Internal("写桥接模组的配置失败：" + e.error().message));
      } else {
        return Fail(Internal("写桥接模组的配置失败：" + set.error().message));
      }
    }
  }
  if (volume) {
    std::lock_guard lk(mu_);
    // Indexing adds an entry for a server that had no settings. Its volume is then empty, and
    // "before" keeps that emptiness apart from a stored number.
    auto& s = set_.instances[inst];
    std::optional<int> before = s.volume;
    s.volume = static_cast<int>(*volume);
    // A broadcast running on this same server takes the new volume at once, while one on another
    // server is left alone. The 100 in live_before is a filler that is not read unless live is
    // true.
    bool live = cur_ && cur_->inst == inst;
    int live_before = live ? cur_->volume.load() : 100;
    if (live) cur_->volume = static_cast<int>(*volume);
    if (auto st = SaveSettingsLocked(); !st) {
      // A volume the file does not hold would come back different at the next start.
      s.volume = before;
      if (live) cur_->volume = live_before;
      return Fail(Internal("保存设置失败：" + st.error().message));
    }
  }
  return Ok();
}

qv::Status Service::ConfirmSystem() {
  std::lock_guard lk(mu_);
  set_.system_confirmed = true;
  if (auto st = SaveSettingsLocked(); !st)
    return Fail(Internal("保存设置失败：" + st.error().message));
  return Ok();
}

// Works out what an install would do or why it is refused. InstallBridge calls it again under its
// lock, so a refusal added here also binds the installation. The checks run in order and the first
// failure is the one the user sees.
Result<InstallPreview> Service::PreviewInstall(const std::string& inst, std::string variant) {
  if (variant.empty()) variant = "main";
  auto info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  auto [ok, why] = bridge::SupportOf(info->core, info->mc);
  if (!ok) return Fail(BadRequest(why));
  if (variant != "main" && variant != "javafml")
    return Fail(BadRequest("加载方式只能是 main（默认）或 javafml（备用）"));
  // Without the jar in the folder of the program's mods there is nothing to install.
  if (auto why = bridge::Unavailable(d_.bundle, variant)) return Fail(Conflict(*why));
  auto jar = bridge::InspectJar(d_.bundle, info->dir / "mods");
  if (!jar) return Fail(Internal("读取 mods 文件夹失败：" + jar.error().message));
  if (!svc_detector_.Detect(info->dir).installed)
    return Fail(BadRequest("先装 Simple Voice Chat。桥接模组需要它。没装的话服务器起不来。"));
  InstallPreview p;
  p.current = *jar;
  p.file = bridge::JarName(variant);
  // Every status other than "stopped" counts as running, so a server that is still starting or
  // stopping is treated as holding its files.
  p.running = info->status != "stopped";
  p.status = info->status;
  p.remove = jar->others;
  // The installed jar has to go when its name differs from the wanted one. With an empty folder
  // jar->file is empty, so nothing is added here, and noop is false because the empty name does
  // not equal p.file.
  if (!jar->file.empty() && jar->file != p.file) p.remove.push_back(jar->file);
  std::sort(p.remove.begin(), p.remove.end());
  p.noop = jar->file == p.file && p.remove.empty();
  // Only a removal is refused while the server runs. A first installation with nothing to remove
  // passes and takes effect at the next start.
  if (p.running && !p.remove.empty())
    return Fail(Conflict(
        "服务器运行中不能替换已经装着的桥接模组（文件被服务器占用）：先停服再安装"));
  return p;
}

Result<OJson> Service::InstallBridge(const std::string& inst, std::string variant) {
  if (variant.empty()) variant = "main";
  auto info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  // Held until the function returns and taken before the preview, so another operation using this
  // lock cannot change the folder between the decision and the installation.
  auto unlock = atomicfile::LockPath(info->dir / "mods" / ".quarvane-bridge-operation");
  auto p = PreviewInstall(inst, variant);
  if (!p) return Fail(p.error());
  auto result = [](const bridge::JarStatus& s, const std::vector<std::string>& removed,
                   bool restart) {
    OJson j = JsonAs<OJson>(bridge::JarStatusJSON(s));
    if (!removed.empty()) j["removed"] = removed;
    j["restart"] = restart;
    return j;
  };
  // A running server that already has the right jar is left as it is, with no restart asked for. A
  // stopped one goes on even when noop is true, so its jar and configuration are ensured again.
  if (p->running && p->noop) return result(p->current, {}, false);
  // The first lookup was made before waiting for the lock, so the facts are read afresh.
  info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  auto ins = bridge::InstallJar(d_.bundle, info->dir / "mods", variant);
  // A conflict keeps its own status and message; any other failure is reported as an internal
  // error.
  if (!ins) return Fail(ins.error().status == 409 ? ins.error() : Internal(ins.error().message));
  auto ens = bridge::EnsureConfig(info->dir, std::nullopt, PortsInUse(inst), nullptr);
  if (!ens) return Fail(Internal("写桥接模组的配置失败：" + ens.error().message));
  // A stopped server needs no mark, since it loads the mod when it next starts.
  if (p->running) MarkRestart(inst, "bridge");
  Log(inst, fmt::format("已安装桥接模组 {}{}", ins->outcome.status.file,
                        p->running ? "，重启服务器后生效" : ""));
  return result(ins->outcome.status, ins->outcome.removed, p->running);
}

namespace {

// Hands the bridge code its view of the program as callbacks. The result keeps the raw pointers
// "in" and "det", so it must not outlive the service that owns them.
bridge::SVCDeps SVCDepsOf(Service* s, Instances* in, bridge::SVCDetector* det,
                          const std::string& api,
                          std::function<void(const std::string&, const std::string&)> log,
                          std::function<void(const std::string&, const std::string&)> mark) {
  (void)s;
  bridge::SVCDeps d;
  d.lookup = [in](const std::string& name) -> Result<bridge::ServerFacts> {
    auto i = in->Info(name);
    if (!i) return Fail(i.error());
    return bridge::ServerFacts{i->name, i->dir, i->core, i->mc, i->status};
  };
  d.detector = det;
  d.modrinth_api = api;
  d.console = std::move(log);
  d.mark_restart = std::move(mark);
  return d;
}

}  // namespace

Result<bridge::SVCPlan> Service::PreviewSVC(const std::string& inst) {
  // Both callbacks are empty here, and calling an empty std::function throws, so the preview path
  // must not write to the console or mark a restart.
  auto d = SVCDepsOf(this, d_.instances.get(), &svc_detector_, d_.modrinth_api, nullptr, nullptr);
  return bridge::PreviewSVC(d, inst);
}

Result<bridge::SVCResult> Service::InstallSVC(const Context& ctx, const std::string& inst) {
  auto d = SVCDepsOf(
      this, d_.instances.get(), &svc_detector_, d_.modrinth_api,
      [this](const std::string& n, const std::string& line) { Log(n, line); },
      [this](const std::string& n, const std::string&) { MarkRestart(n, "svc"); });
  return bridge::InstallSVC(ctx, d, inst);
}

// Only an unknown server makes this fail. A jar or configuration that cannot be read leaves
// default or absent fields, so the tab still gets a document.
Result<OJson> Service::Status(const std::string& name) {
  auto info = d_.instances->Info(name);
  if (!info) return Fail(Error(404, info.error().message));
  OJson st;
  st["inst"] = info->name.empty() ? name : info->name;
  auto [ok, why] = bridge::SupportOf(info->core, info->mc);
  st["supported"] = ok;
  if (!ok) st["reason"] = why;
  if (ok && info->core == "mohist") st["note"] = "Mohist 上还没测过音乐共享";
  st["serverStatus"] = info->status;
  st["svc"] = JsonAs<OJson>(bridge::SVCInfoJSON(svc_detector_.Detect(info->dir)));
  bridge::JarStatus jar;
  if (auto j = bridge::InspectJar(d_.bundle, info->dir / "mods")) jar = *j;
  OJson bridge_view = JsonAs<OJson>(bridge::JarStatusJSON(jar));
  if (ok) {
    // The variants the user has not given the program: the page shows them as not included.
    OJson missing = OJson::object();
    for (const char* v : {"main", "javafml"})
      if (auto why = bridge::Unavailable(d_.bundle, v)) missing[v] = *why;
    if (!missing.empty()) bridge_view["notIncluded"] = missing;
  }
  std::string exclude;
  if (auto c = bridge::ReadConfig(info->dir)) {
    bridge_view["config"] = JsonAs<OJson>(bridge::ConfigJSON(*c));
    exclude = c->exclude;
  }
  VoiceConfig vc = ReadVoiceConfig(info->dir);
  std::shared_ptr<Watch> w;
  // In any other state w stays null, and Players below is handed that null pointer.
  if (info->status == "running" || info->status == "starting") w = StartWatch(name, false);
  int voice_port = 0;
  if (w) {
    // "loaded" has three outcomes: true, false, or no key at all. False needs w->full,
    // plugins_loaded and an installed jar together; short of that the key is left out, so that
    // "not known" is not shown as "not loaded".
    std::lock_guard lk(w->mu);
    voice_port = w->voice_port;
    if (w->bridge_loaded)
      bridge_view["loaded"] = true;
    else if (w->full && w->plugins_loaded && jar.installed)
      bridge_view["loaded"] = false;
  }
  st["bridge"] = bridge_view;
  st["voice"] = VoiceConfigJSON(vc);
  if (voice_port) st["voicePort"] = voice_port;
  st["remote"] = RemoteView(name, vc);
  st["players"] = Players(w.get(), info->online, bridge::ExcludeNames(exclude));
  st["capability"] = CapView();
  bool confirmed;
  OJson settings{{"exclude", exclude}, {"volume", 100}};
  std::shared_ptr<Broadcast> b;
  std::optional<OJson> last;
  std::vector<std::string> labels;
  {
    // Copies what the rest needs and lets go of mu_ before View runs. The shared pointer keeps the
    // broadcast alive even if cur_ is replaced meanwhile. The watch's lock was released earlier,
    // so the two are not held together here.
    std::lock_guard lk(mu_);
    confirmed = set_.system_confirmed;
    if (auto it = set_.instances.find(name); it != set_.instances.end()) {
      if (it->second.volume) settings["volume"] = *it->second.volume;
      if (!it->second.mode.empty()) settings["mode"] = it->second.mode;
      if (!it->second.exe.empty()) settings["exe"] = it->second.exe;
    }
    b = cur_;
    if (auto it = last_.find(name); it != last_.end()) last = it->second;
    if (auto it = restart_.find(name); it != restart_.end())
      for (const auto& m : it->second)
        if (auto l = RestartLabels().find(m); l != RestartLabels().end()) labels.push_back(l->second);
  }
  // A fixed order keeps the labels from changing places between reloads.
  std::sort(labels.begin(), labels.end());
  st["systemConfirmed"] = confirmed;
  st["settings"] = settings;
  // There is one current broadcast, so a document carries "broadcast" or "elsewhere", or neither,
  // but not both.
  if (b && b->inst == name) st["broadcast"] = View(*b);
  if (b && b->inst != name) st["elsewhere"] = b->inst;
  if (last) st["last"] = *last;
  if (!labels.empty()) st["restart"] = labels;
  // Must come after inst, svc and voice are set, because the guide is written from them.
  st["guide"] = Guide(st);
  st["local"] = false;
  return st;
}

}  // namespace qv::music

/*
 * Runs the one music broadcast from its checks to its end and stores the settings behind it. Start
 * reserves the slot, checks the server and its mods, opens the capture and the link, publishes the
 * record in cur_ and hands it to a thread in Run. Run moves frames from the capture's queue to the
 * link and looks for reasons to end; its own endings, server events, the user's stop and shutdown
 * go through StopBroadcast. Ended records wait in ended_ until the next Start or the destructor
 * joins their threads. mu_ is released before a stop or a join, because both can wait.
 */
#include "music/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "atomicfile/aside.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "bridge/config.h"
#include "events/event_bus.h"
#include "music/service_internal.h"
#include "procutil/console.h"

namespace qv::music {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_services_mu;
// Weak, so that the registry does not keep a service alive; New sweeps out the expired entries.
std::vector<std::weak_ptr<Service>> g_services;

// The real capture as the broadcast consumes it.
class RealCapturer : public Capturer {
 public:
  explicit RealCapturer(std::unique_ptr<Capture> c) : c_(std::move(c)) {}
  std::optional<Error> Err() const override { return c_->Err(); }
  FrameQueue& Frames() override { return c_->Frames(); }
  StreamInfo Info() const override { return c_->Info(); }
  std::optional<Error> Stop() override { return c_->Stop(); }

 private:
  std::unique_ptr<Capture> c_;
};

}  // namespace

std::string LocalTime(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char off[8];
  std::strftime(off, sizeof off, "%z", &tm);
  std::string o = off;
  // strftime gives the offset without a colon: "+0800" becomes "+08:00", and a zero offset is then
  // shortened to "Z".
  if (o.size() == 5) o = o.substr(0, 3) + ":" + o.substr(3);
  if (o == "+00:00") o = "Z";
  return std::string(buf) + o;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because a signed char would make the bytes of UTF-8 text negative, so below 0x20,
  // and they would be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int16_t Scale(int16_t sample, int volume) {
  // Sample 20000 at volume 200 gives 40000, which is clamped to 32767; sample -3 at volume 50
  // gives -1, since the division truncates towards zero.
  int32_t v = static_cast<int32_t>(sample) * volume / 100;
  return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

// Works in two steps because a weak_ptr to the service exists only once a shared_ptr owns it. The
// settings are loaded before subscribing, so that a handler does not see them empty, and the
// subscription holds only the weak pointer, so that the bus does not prolong the service's life.
std::shared_ptr<Service> Service::New(Deps d) {
  std::shared_ptr<Service> s(new Service(std::move(d)));
  s->LoadSettings();
  std::weak_ptr<Service> w = s;
  s->d_.subscribe([w](const events::Event& e) {
    if (auto svc = w.lock()) svc->HandleEvent(e);
  });
  std::lock_guard lk(g_services_mu);
  std::erase_if(g_services, [](const auto& p) { return p.expired(); });
  g_services.push_back(s);
  return s;
}

Service::Service(Deps d) : d_(std::move(d)), waker_(std::make_shared<Waker>()) {
  if (!d_.detect) d_.detect = [] { return Detect(); };
  if (!d_.list_sources)
    d_.list_sources = [] { return platform::audio::ListPlayers(std::chrono::milliseconds(250)); };
  if (!d_.list_devices) d_.list_devices = [] { return platform::audio::ListSinks(); };
  if (!d_.start_capture) {
    d_.start_capture = [](Options o) -> Result<std::unique_ptr<Capturer>> {
      auto c = music::Start(std::move(o));
      if (!c) return Fail(c.error());
      return std::unique_ptr<Capturer>(new RealCapturer(std::move(*c)));
    };
  }
  if (!d_.subscribe) d_.subscribe = [](std::function<void(const events::Event&)> f) {
    events::Subscribe(std::move(f));
  };
  if (d_.tick <= 0ms) d_.tick = 1000ms;
  if (d_.settle <= 0ms) d_.settle = 2500ms;
  // Started last, after the defaults are filled in, since the loop works on this object.
  // watch_thread_ is also the last member, so it is destroyed, and thereby joined, before the
  // members it may use.
  watch_thread_ = std::jthread([this](std::stop_token st) { WatchLoop(st); });
}

// Order matters: closing_ silences the on_auto_stop hook, the stop moves the running broadcast
// into ended_, and only then are the ended ones collected, so that the last one is joined too. The
// watch thread is asked to stop before it is woken, so that it finds the request on waking.
Service::~Service() {
  closing_ = true;
  std::shared_ptr<Broadcast> b;
  {
    std::lock_guard lk(mu_);
    b = cur_;
  }
  if (b) StopBroadcast(b, "Quarvane 已退出", Kind::kAuto);
  std::vector<std::shared_ptr<Broadcast>> old;
  {
    std::lock_guard lk(mu_);
    ReapLocked(old);
    for (auto& [n, w] : watches_) w->Cancel();
    watches_.clear();
  }
  for (auto& o : old) Join(*o);
  watch_thread_.request_stop();
  waker_->Wake();
}

// Takes strong references under the registry lock and stops outside it: a stop waits for a pump
// thread, and New would be blocked for that long.
void Service::ShutdownAll(const std::string& reason) {
  std::vector<std::shared_ptr<Service>> list;
  {
    std::lock_guard lk(g_services_mu);
    for (auto& w : g_services)
      if (auto s = w.lock()) list.push_back(s);
  }
  for (auto& s : list) s->Shutdown(reason);
}

void Service::Shutdown(const std::string& reason) {
  std::shared_ptr<Broadcast> b;
  {
    std::lock_guard lk(mu_);
    b = cur_;
  }
  if (b) StopBroadcast(b, reason, Kind::kAuto);
}

// ---- settings ----

namespace {

// Leaves unset values out of the document instead of writing them empty; a missing volume reads
// back as unset, which Start takes as 100.
OJson InstSettingsJSON(const std::optional<int>& volume, const std::string& mode,
                       const std::string& exe, const std::string& written) {
  OJson j = OJson::object();
  if (volume) j["volume"] = *volume;
  if (!mode.empty()) j["mode"] = mode;
  if (!exe.empty()) j["exe"] = exe;
  if (!written.empty()) j["voiceHostWritten"] = written;
  return j;
}

// A missing key or a value of another type gives an empty string; get<std::string>() alone would
// throw on a number.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Service::LoadSettings() {
  if (d_.dir.empty()) return;
  fs::path p = d_.dir / "settings.json";
  // Never through a link, never waiting on a pipe at the name; either is set aside like a
  // document that does not decode.
  auto bytes = atomicfile::ReadRegular(p, kJsonStoredMax);
  if (!bytes) {
    // Other read errors leave the file where it is and the settings at their defaults.
    if (atomicfile::NotADocument(bytes.error())) (void)atomicfile::MoveAside(p);
    return;
  }
  nlohmann::json j = ParseJsonOrDiscarded(*bytes, kJsonStoredMax);
  if (j.is_discarded() || !j.is_object()) {
    // Kept beside, so that the next save does not destroy what the user may still need.
    (void)atomicfile::MoveAside(p);
    return;
  }
  if (auto it = j.find("systemConfirmed"); it != j.end() && it->is_boolean())
    set_.system_confirmed = it->get<bool>();
  set_.device = Str(j, "device");
  if (auto it = j.find("instances"); it != j.end() && it->is_object()) {
    for (auto& [name, v] : it->items()) {
      // Damage stays local: an entry that is no object is skipped, and a volume such as 80.5 or
      // "80" stays unset while the rest of its entry is still read.
      if (!v.is_object()) continue;
      InstSettings s;
      if (auto vol = v.find("volume"); vol != v.end() && vol->is_number_integer())
        s.volume = vol->get<int>();
      s.mode = Str(v, "mode");
      s.exe = Str(v, "exe");
      s.voice_host_written = Str(v, "voiceHostWritten");
      set_.instances[name] = s;
    }
  }
}

// The caller holds mu_. The document is rebuilt from set_ alone, so a new setting has to be added
// both here and in LoadSettings, or the next save drops it.
qv::Status Service::SaveSettingsLocked() {
  if (d_.dir.empty()) return Ok();
  OJson j = OJson::object();
  if (set_.system_confirmed) j["systemConfirmed"] = true;
  if (!set_.device.empty()) j["device"] = set_.device;
  if (!set_.instances.empty()) {
    OJson in = OJson::object();
    for (auto& [n, s] : set_.instances)
      in[n] = InstSettingsJSON(s.volume, s.mode, s.exe, s.voice_host_written);
    j["instances"] = in;
  }
  return bridge::WriteFileAtomic(d_.dir / "settings.json", j.dump(2));
}

// ---- shared routines ----

std::function<bool(int)> Service::PortsInUse(const std::string& name) {
  std::set<int> ports;
  for (const auto& n : d_.instances->Names()) {
    if (n == name) continue;
    auto i = d_.instances->Info(n);
    if (!i) continue;
    auto c = bridge::ReadConfig(i->dir);
    if (c && c->port > 0) ports.insert(c->port);
  }
  return [ports](int p) { return ports.count(p) > 0; };
}

// Start looks for the words "svc" and "bridge" and refuses while one is set; BeforeStart clears
// them. A repeated mark changes nothing.
void Service::MarkRestart(const std::string& name, const std::string& word) {
  std::lock_guard lk(mu_);
  restart_[name].insert(word);
}

void Service::Log(const std::string& name, const std::string& text) {
  auto c = d_.instances->Console(name);
  if (c && *c) (*c)->Append("[Quarvane] 音乐共享：" + text);
}

// ---- events and the start hook ----

void Service::HandleEvent(const events::Event& e) {
  if (e.type == events::kInstanceStart) {
    const auto& name = e.Get("instance");
    if (!name.empty()) StartWatch(name, true);
  } else if (e.type == events::kInstanceStop || e.type == events::kInstanceCrash) {
    const auto& name = e.Get("instance");
    StopWatch(name);
    std::shared_ptr<Broadcast> b;
    {
      std::lock_guard lk(mu_);
      if (cur_ && cur_->inst == name) b = cur_;
    }
    // Called after mu_ is released, since StopBroadcast locks it itself and the mutex is not
    // recursive. The call returns only when the broadcast has ended.
    if (b) StopBroadcast(b, "服务器已停止", Kind::kAuto);
  } else if (e.type == events::kTunnelUp) {
    if (!d_.tunnels) return;
    const auto& id = e.Get("id");
    for (const auto& t : d_.tunnels->List()) {
      if (t.id == id && t.purpose == "voice" && !t.bound.empty()) SyncVoiceHost(t.bound, false);
    }
  }
}

void Service::BeforeStart(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    // This start is the restart the marks were waiting for, so they go before anything below can
    // return early.
    restart_.erase(name);
  }
  auto info = d_.instances->Info(name);
  if (!info) return;
  if (info->core != "neoforge" && info->core != "forge" && info->core != "mohist") return;
  auto jar = bridge::InspectJar(d_.bundle, info->dir / "mods");
  if (jar && jar->installed) {
    auto e = bridge::EnsureConfig(info->dir, std::nullopt, PortsInUse(name), nullptr);
    // Only logged: a failed config write does not hold up the server's start, and the voice host
    // is still synchronised.
    if (!e) Log(name, "写桥接模组的配置失败：" + e.error().message);
  }
  SyncVoiceHost(name, true);
}

// ---- broadcast ----

std::string Service::Broadcasting() {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->inst : std::string();
}

// The caller holds mu_ and joins the records after releasing it. A pump that ended its own
// broadcast may still be inside the on_auto_stop hook, and joining it under mu_ would deadlock if
// that hook called back into the service.
void Service::ReapLocked(std::vector<std::shared_ptr<Broadcast>>& out) {
  out.insert(out.end(), ended_.begin(), ended_.end());
  ended_.clear();
}

// Checks what can be refused before it opens the capture. After the capture has started there is
// no failing return, so no error path leaves one running.
Result<OJson> Service::Start(const std::string& inst, const std::string& mode, uint32_t pid,
                             const std::string& exe, const std::string& device) {
  bool confirmed = false, mark_svc = false, mark_bridge = false;
  std::string saved_device;
  int volume = 100;
  std::vector<std::shared_ptr<Broadcast>> old;
  {
    std::lock_guard lk(mu_);
    if (cur_) {
      if (cur_->inst == inst) return Fail(Conflict(fmt::format("已经在给「{}」广播了", inst)));
      return Fail(Conflict(fmt::format(
          "正在给「{}」广播。同一时间只能有一个。先停掉正在进行的。", cur_->inst)));
    }
    if (starting_) return Fail(Conflict("正在开始广播，请稍候"));
    // Holds the slot while mu_ is released for the slow checks below; a second Start in that time
    // finds cur_ empty but is refused by this flag.
    starting_ = true;
    confirmed = set_.system_confirmed;
    saved_device = set_.device;
    if (auto it = restart_.find(inst); it != restart_.end()) {
      mark_svc = it->second.count("svc") > 0;
      mark_bridge = it->second.count("bridge") > 0;
    }
    if (auto it = set_.instances.find(inst); it != set_.instances.end() && it->second.volume)
      volume = *it->second.volume;
    ReapLocked(old);
  }
  for (auto& o : old) Join(*o);
  // Frees the reservation on every return from here on. On success it runs after cur_ is set, so
  // there is no moment at which another Start finds the slot free.
  struct Clear {
    Service* s;
    ~Clear() {
      std::lock_guard lk(s->mu_);
      s->starting_ = false;
    }
  } clear{this};

  auto info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  auto [ok, why] = bridge::SupportOf(info->core, info->mc);
  if (!ok) return Fail(BadRequest(why));
  auto jar = bridge::InspectJar(d_.bundle, info->dir / "mods");
  if (!jar) return Fail(Internal("读取 mods 文件夹失败：" + jar.error().message));
  // A jar that the manifest in the folder of the program's mods cannot vouch for is never
  // taken for the mod.
  if (jar->file.empty())
    if (auto why = bridge::Unavailable(d_.bundle, "main")) return Fail(Conflict(*why));
  if (info->status != "running")
    return Fail(BadRequest("服务器没在运行：先开服，等它启动完成再开始广播"));
  if (jar->file.empty()) return Fail(BadRequest("还没装桥接模组：先在检查清单里安装，然后重启服务器"));
  // A mark means that the jar lies in mods but the running server was started before it was put
  // there, so finding the file is not enough.
  if (mark_svc) return Fail(BadRequest("Simple Voice Chat 装好以后还没重启服务器：重启后才能广播"));
  if (mark_bridge) return Fail(BadRequest("桥接模组装好以后还没重启服务器：重启后才能广播"));
  if (!svc_detector_.Detect(info->dir).installed)
    return Fail(BadRequest("mods 里没有 Simple Voice Chat：音乐要靠它推给玩家"));

  Options opts;
  opts.queue = 50;
  if (mode == "system") {
    if (!confirmed) return Fail(Conflict(kConsent));
    opts.mode = kModeSystem;
    // A device named in the call wins over the remembered one; if both are empty, the capture gets
    // no device name.
    opts.device = device.empty() ? saved_device : device;
  } else if (mode == "process") {
    if (pid == 0) return Fail(BadRequest("先在列表里选一个正在出声的程序"));
    opts.mode = kModeProcess;
    opts.pid = pid;
  } else {
    return Fail(BadRequest("采集方式只能是 process（只录一个程序）或 system（整机录音）"));
  }

  auto ens = bridge::EnsureConfig(info->dir, std::nullopt, PortsInUse(inst), nullptr);
  if (!ens) return Fail(Internal("写桥接模组的配置失败：" + ens.error().message));
  // A changed config puts the link's earliest time at now plus settle, 2500 ms by default; an
  // unchanged one gives the clock's epoch, long past, so there is no wait.
  auto not_before = ens->changed ? SysClock::now() + d_.settle : SysClock::time_point{};

  auto cap = d_.start_capture(opts);
  if (!cap) {
    if (opts.mode == kModeProcess)
      return Fail(BadRequest("只录这个程序没成功：" + cap.error().message +
                             "。可以换一个程序试试，或者在高级选项里改用整机录音"));
    return Fail(BadRequest("整机录音没成功：" + cap.error().message));
  }

  auto b = std::make_shared<Broadcast>();
  b->inst = inst;
  b->mode = mode;
  b->since = SysClock::now();
  b->cap = std::move(*cap);
  StreamInfo si = b->cap->Info();
  b->input = si.input;
  b->volume = volume;
  std::string label;
  if (opts.mode == kModeProcess) {
    label = exe.empty() ? "程序" : exe;
    b->source = fmt::format("{}（PID {}）", label, pid);
  } else {
    label = "整机声音";
    b->source = "整机声音：" + (si.device.empty() ? std::string("默认播放设备") : si.device);
    b->warning = kSystemWarning;
  }
  bridge::LinkOptions lo;
  lo.dir = info->dir;
  lo.name = "Quarvane：" + label;
  lo.not_before = not_before;
  // Weak, because the service owns the broadcast, which owns the link, which keeps this callback:
  // a strong pointer would close a cycle and the service would never be destroyed.
  std::weak_ptr<Service> self = weak_from_this();
  lo.log = [self, inst](const std::string& line) {
    if (auto s = self.lock()) s->Log(inst, line);
  };
  // Applied after the fields above, so that the hook can override them.
  if (d_.link_options) d_.link_options(lo);
  b->link = bridge::Client::Start(std::move(lo));

  {
    std::lock_guard lk(mu_);
    cur_ = b;
    // The reason of the previous ending no longer applies once a new broadcast runs.
    last_.erase(inst);
    auto& s = set_.instances[inst];
    s.mode = mode;
    if (!exe.empty()) s.exe = exe;
    if (mode == "system" && !device.empty()) set_.device = device;
    (void)SaveSettingsLocked();
  }
  Log(inst, "开始广播：" + b->source);
  // Only after cur_ is set: a capture that dies at once makes Run stop the broadcast, and if that
  // came first, cur_ would afterwards be set to one that had already ended. A stop arriving before
  // this line waits until the thread reports itself pumped.
  b->thread = std::thread([this, b] { Run(b); });
  return View(*b);
}

// Loops until stopping is set or a reason to end is found. The reason stays empty when someone
// else asked for the stop, and then Run only reports that it has finished pumping.
void Service::Run(std::shared_ptr<Broadcast> b) {
  std::optional<std::pair<std::string, Kind>> why;
  auto next_tick = std::chrono::steady_clock::now() + d_.tick;
  std::vector<int16_t> scaled(kFrameSamples);
  while (!b->stopping) {
    // At most 50 ms, so that a stop is noticed soon, and less when the tick is near: with 20 ms
    // left it waits 20. Past the tick it is zero, so supervision gets its turn once the queue is
    // drained, even though each frame received jumps back to the top.
    auto wait = std::min<std::chrono::milliseconds>(
        50ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::max(next_tick - std::chrono::steady_clock::now(),
                           std::chrono::steady_clock::duration::zero())));
    auto f = b->cap->Frames().Pop(wait);
    if (f) {
      const auto& s = f->samples;
      // Frames of pure zeros are counted and not sent. The test is on the captured samples, before
      // scaling, so volume 0 still sends frames.
      if (std::all_of(s.begin(), s.end(), [](int16_t x) { return x == 0; })) {
        ++b->silent;
      } else {
        int vol = b->volume;
        if (vol == 100) {
          b->link->Send(s);
        } else {
          scaled.resize(s.size());
          for (size_t i = 0; i < s.size(); ++i) scaled[i] = Scale(s[i], vol);
          b->link->Send(scaled);
        }
      }
      continue;
    }
    // Checked before the queue, so that a queue closed by a deliberate stop is not reported as a
    // capture failure.
    if (b->stopping) break;
    if (b->cap->Frames().Closed()) {
      auto err = b->cap->Err();
      if (!err)
        why = {"采集停了", Kind::kFailure};
      else if (IsProcessExited(*err))
        why = {"音乐软件退出了", Kind::kAuto};
      else
        why = {"采集出错：" + err->message, Kind::kFailure};
      break;
    }
    if (b->link->Done()) {
      auto err = b->link->Err();
      why = {"连不上桥接模组：" + (err ? err->message : std::string("未知原因")), Kind::kFailure};
      break;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + d_.tick;
      auto info = d_.instances->Info(b->inst);
      if (!info)
        why = {"服务器已不存在", Kind::kAuto};
      else if (info->status == "stopping")
        why = {"服务器正在停止", Kind::kAuto};
      else if (info->status != "running")
        why = {"服务器已停止", Kind::kAuto};
      if (why) break;
    }
  }
  {
    // Must come before the StopBroadcast below, which waits for pumped: called from this thread
    // without it, the wait would never end.
    std::lock_guard lk(b->mu);
    b->pumped = true;
  }
  b->cv.notify_all();
  if (why) StopBroadcast(b, why->first, why->second);
}

// Ends a broadcast once, whoever asks. The first caller does the work; later callers wait until it
// is done, so for them too the broadcast is over on return. The caller must not hold mu_ or b->mu,
// which are both locked here.
void Service::StopBroadcast(const std::shared_ptr<Broadcast>& b, const std::string& reason,
                            Kind kind) {
  bool first = false;
  std::call_once(b->stop_once, [&] { first = true; });
  if (!first) {
    std::unique_lock lk(b->mu);
    b->cv.wait(lk, [&] { return b->done; });
    return;
  }
  b->stopping = true;
  b->link->Stop(reason);
  b->cap->Stop();
  {
    std::unique_lock lk(b->mu);
    // From here the pump touches neither the capture nor the link again.
    b->cv.wait(lk, [&] { return b->pumped; });
  }
  {
    std::lock_guard lk(mu_);
    if (cur_ == b) cur_.reset();
    last_[b->inst] = OJson{{"reason", reason},
                           {"at", LocalTime(SysClock::now())},
                           {"error", kind == Kind::kFailure}};
    // Stored before done is set, so that the destructor, after waiting out another thread's stop,
    // still finds the record to join.
    ended_.push_back(b);
  }
  Log(b->inst, "停止广播" + Bracketed(reason));
  // A stop by the user is not reported. The hook runs with no lock held.
  if (kind != Kind::kUser && d_.on_auto_stop && !closing_)
    d_.on_auto_stop(b->inst, reason, kind == Kind::kFailure);
  {
    std::lock_guard lk(b->mu);
    b->done = true;
  }
  b->cv.notify_all();
}

qv::Status Service::Stop(const std::string& inst) {
  std::shared_ptr<Broadcast> b;
  {
    std::lock_guard lk(mu_);
    if (cur_ && cur_->inst == inst) b = cur_;
  }
  if (!b) return Fail(BadRequest(fmt::format("没在给「{}」广播", inst)));
  StopBroadcast(b, "用户停止", Kind::kUser);
  return Ok();
}

OJson Service::View(Broadcast& b) {
  auto st = b.link->State();
  // A link that has stopped while its broadcast is still shown appears as retrying, so "stopped"
  // does not reach the caller as a phase.
  std::string phase = st.phase == "stopped" ? "retrying" : st.phase;
  bool live = phase == "live" && st.status.has_value();
  OJson j;
  j["inst"] = b.inst;
  j["phase"] = phase;
  j["since"] = LocalTime(b.since);
  j["mode"] = b.mode;
  j["source"] = b.source;
  j["volume"] = b.volume.load();
  // -1 means that the number is not known, as opposed to 0 for nobody listening.
  j["listeners"] = live ? st.status->listeners : -1;
  j["buffered"] = live ? st.status->buffered : 0;
  j["rttMs"] = st.rtt_ms;
  j["sent"] = st.sent;
  j["dropped"] = st.dropped;
  j["silent"] = b.silent.load();
  j["modDropped"] = live ? st.status->dropped : 0u;
  j["underruns"] = live ? st.status->underruns : 0u;
  if (phase != "live" && !st.last_error.empty()) j["lastError"] = st.last_error;
  if (st.busy) j["busy"] = true;
  if (!b.warning.empty()) j["warning"] = b.warning;
  if (!b.input.empty()) j["input"] = b.input;
  return j;
}

}  // namespace qv::music

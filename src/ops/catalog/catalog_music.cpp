// The music-sharing operations behind a server's music tab: status, the sound sources, start
// and stop of the one broadcast, its settings, the whole-computer consent, and the three
// installations (voice-bridge mod, Simple Voice Chat, voice_host); the service's adapters over
// the instance manager and the tunnel manager; and the automatic stop written to the
// operation log.
#include <fmt/format.h>

#include "app/datadir.h"
#include "base/json.h"
#include "companion/service.h"
#include "inst/manager.h"
#include "music/service.h"
#include "ops/catalog/cat.h"
#include "tunnel/tunnel.h"

namespace qv::catalog {

namespace {

// Lets the music service reach game servers through the instance manager. Each call looks the
// instance up by name again and keeps nothing between calls, so a removed or renamed instance
// shows up as the manager's own error on the next call.
class MusicInstances : public music::Instances {
 public:
  explicit MusicInstances(inst::Manager* m) : m_(m) {}
  // The console comes back as a shared_ptr, so the caller's copy keeps the object alive for as
  // long as it is held.
  Result<std::shared_ptr<procutil::Console>> Console(const std::string& name) override {
    auto in = m_->Get(name);
    if (!in) return Fail(in.error());
    return (*in)->ConsolePtr();
  }
  Result<music::InstInfo> Info(const std::string& name) override {
    auto in = m_->Get(name);
    if (!in) return Fail(in.error());
    // One snapshot supplies name, core and mc, so those three belong together. Status and players
    // are read afterwards and may be slightly newer.
    auto s = (*in)->SettingsSnapshot();
    music::InstInfo i;
    // The name from the settings wins, and an empty one falls back to Name(). Names() below
    // returns Name() directly, so the two can differ for the same instance.
    i.name = s.name.empty() ? (*in)->Name() : s.name;
    i.dir = (*in)->Dir();
    i.core = s.core;
    i.mc = s.mc;
    i.status = (*in)->Status();
    i.online = (*in)->OnlinePlayers();
    return i;
  }
  std::vector<std::string> Names() override {
    std::vector<std::string> out;
    for (const auto& i : m_->List()) out.push_back(i->Name());
    return out;
  }

 private:
  // Not owned: the adapter never deletes the manager, which therefore has to outlive the service
  // holding this adapter.
  inst::Manager* m_;
};

// Does the same for tunnels, copying each entry field by field into the music side's own struct. A
// field added to TunnelInfo stays at its default until it is copied in List().
class MusicTunnels : public music::Tunnels {
 public:
  explicit MusicTunnels(tunnel::Manager* t) : t_(t) {}
  std::vector<music::TunnelInfo> List() override {
    std::vector<music::TunnelInfo> out;
    for (const auto& s : t_->List()) {
      music::TunnelInfo i;
      i.id = s.id;
      i.name = s.name;
      i.provider = s.provider;
      i.bound = s.bound;
      i.purpose = s.purpose;
      i.public_addr = s.public_addr;
      i.last_error = s.last_error;
      i.running = s.running;
      i.auto_start = s.auto_start;
      i.local_port = s.local_port;
      out.push_back(std::move(i));
    }
    return out;
  }
  // Turns the result round: a successful load gives nullopt and a failed one gives the error, so a
  // value here means trouble.
  std::optional<Error> LoadErr() override {
    auto st = t_->LoadErr();
    if (st) return std::nullopt;
    return st.error();
  }

 private:
  // Borrowed like the instance manager above, with the same lifetime rule.
  tunnel::Manager* t_;
};

struct InstOnlyArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

// pid is 64 bits wide because the largest process number the operation accepts, 4294967295, does
// not fit a signed 32-bit integer. It is narrowed only when Start is called.
struct StartArgs {
  std::string inst, mode, exe, device;
  int64_t pid = 0;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("mode", mode);
    f.Get("pid", pid);
    f.Get("exe", exe);
    f.Get("device", device);
  }
};

// The optionals keep "not sent" apart from a real value: an absent exclude leaves the names alone
// while an empty string clears them, and a volume of 0 is a setting rather than a missing one.
struct SettingsArgs {
  std::string inst;
  std::optional<std::string> exclude;
  std::optional<int64_t> volume;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("exclude", exclude);
    f.Get("volume", volume);
  }
};

struct InstallArgs {
  std::string inst, variant;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("variant", variant);
  }
};

// from_tunnel starts as false, so a call that leaves it out is about the typed value.
struct VoiceHostArgs {
  std::string inst, value;
  bool from_tunnel = false;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("value", value);
    f.Get("fromTunnel", from_tunnel);
  }
};

ops::Json ToJson(const music::OJson& j) { return JsonAs<ops::Json>(j); }

// Makes an empty address visible in plan texts, where it would otherwise read as a pair of quotes
// with nothing between them.
std::string Empty(const std::string& s) { return s.empty() ? "（空）" : s; }

// Begins with a semicolon because it is appended to a finished summary sentence.
constexpr const char* kRunning = "；服务器正在运行，重启后生效";

}  // namespace

// Builds the service with its adapters, folders and stop callback. mgr must not be null, as
// MusicInstances uses it unchecked; tunnels may be null, and then d.tunnels is simply left unset.
std::shared_ptr<music::Service> NewMusic(
    inst::Manager* mgr, tunnel::Manager* tunnels,
    std::function<void(const std::string&, const std::string&, bool)> on_auto_stop) {
  music::Deps d;
  d.instances = std::make_shared<MusicInstances>(mgr);
  if (tunnels) d.tunnels = std::make_shared<MusicTunnels>(tunnels);
  d.dir = app::DataDir() / "data" / "music";
  d.bundle = app::RuntimesDir() / "mods";
  // An unset and an empty variable are treated alike: both keep the address that Deps starts with.
  // The null test has to come first, since *u reads through the pointer.
  if (const char* u = std::getenv("QUARVANE_MODRINTH_API"); u && *u) d.modrinth_api = u;
  d.on_auto_stop = std::move(on_auto_stop);
  return music::Service::New(std::move(d));
}

// Gives both services their turn before an instance starts, music first and companion second.
// Either may be absent.
void Cat::PrepareInstanceStart(const std::string& name) {
  if (env.music) env.music->BeforeStart(name);
  if (env.companion) env.companion->BeforeStart(name);
}

// Registers the music operations, creating the service first if needed. Registration goes ahead
// even without a service; the handlers then answer with the error from `need`.
void Cat::MusicOps() {
  // A service already placed in env is kept. Without an instance manager none is created, and
  // env.music stays null.
  if (!env.music && env.mgr) {
    // The callback copies reg instead of capturing `this`, so a broadcast that ends by itself can
    // be logged without touching this Cat.
    env.music = NewMusic(env.mgr, env.tunnels,
                         [r = reg](const std::string& inst, const std::string& reason, bool failed) {
                           ops::Caller caller{.src = "schedule", .actor = "自动停止", .local = true};
                           // The error is built every time but passed on only when the stop was a
                           // failure. An ordinary automatic stop is recorded as a success, with
                           // its reason still among the arguments.
                           Error err(500, reason);
                           r->Record(caller, "music.stop",
                                     ops::ArgsOf({{"inst", inst}, {"reason", reason}}),
                                     failed ? &err : nullptr, std::chrono::nanoseconds(0));
                         });
  }
  std::shared_ptr<music::Service> svc = env.music;
  // Each handler copies this lambda and with it the shared_ptr, so the raw pointer it returns
  // stays valid during the call, even if env.music is reset later.
  auto need = [svc]() -> Result<music::Service*> {
    if (!svc) return Fail(Internal("音乐共享没有启用：程序没有实例管理器"));
    return svc.get();
  };
  const std::string remote = "音乐广播录的是这台电脑的声音，只能在这台电脑上开始";

  {
    ops::Op op;
    op.name = "music.status";
    op.title = "查看音乐共享";
    op.desc =
        "服务器「扩展 → 音乐共享」页的内容：服务端支不支持，Simple Voice Chat "
        "和桥接模组装没装，语音端口，远程好友用的语音隧道和 voice_host，谁连上了语音（谁没装 Simple "
        "Voice Chat、谁的版本不兼容），这台电脑能怎么录音，有没有正在进行的广播，上次广播是怎么停的，"
        "还有要发给好友的说明。不改任何东西。";
    op.level = ops::Level::R;
    op.params = WithInst({}, {});
    op.run = [need](const Context&, const ops::Caller& c,
                    const ops::Args& args) -> Result<ops::Json> {
      // The handlers that take arguments share this order: bind them, ask for the service, then
      // call it. Bad arguments are therefore reported before a missing service.
      auto a = Bind<InstOnlyArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      // Status() is given only the instance name, so whether the caller sits at this computer is
      // added to its result afterwards.
      auto v = (*s)->Status(a->inst);
      if (!v) return Fail(v.error());
      (*v)["local"] = c.local;
      return ToJson(*v);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.sources";
    op.title = "列出音源";
    op.desc = "这台电脑上正在用声音的程序（带当时的电平）和播放设备，开始广播前选音源用。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = remote;
    op.no_log = true;
    op.run = [need](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      auto s = need();
      if (!s) return Fail(s.error());
      // Sources() returns plain JSON rather than a Result, so there is no error branch, and it
      // takes no instance because sound sources belong to the computer.
      return ToJson((*s)->Sources());
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.start";
    op.title = "开始音乐广播";
    op.desc =
        "录这台电脑上一个程序的声音（PulseAudio 或 PipeWire）或者整机的声音，通过桥接模组和 Simple "
        "Voice Chat 播给服务器里的玩家。同一时间只能有一个广播；整机录音要先确认提醒"
        "（music.system.confirm）。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = remote;
    // Of the fields listed here only mode is required. That process mode needs a pid is not
    // expressed in these parameters, so the combination is left to Start().
    op.params = WithInst(
        {{"mode", ops::String("采集方式：process 只录一个程序，system 整机录音")
                      .OneOf({"process", "system"})},
         {"pid", ops::Integer("只录一个程序时：它的进程号（见 music.sources）").Range(0, 4294967295.0)},
         {"exe", ops::String("只录一个程序时：程序名（只用来显示，下次默认选它）").Len(0, 260)},
         {"device", ops::String("整机录音时：播放设备的 ID（见 music.sources）；不填用上次选的，没选"
                                "过用系统默认")
                        .Len(0, 512)}},
        {"mode"});
    op.run = [need](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<StartArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      // The cast loses nothing within the declared range, whose top, 4294967295, is the largest
      // uint32_t. If the range were widened, 4294967296 would turn into 0.
      auto v = (*s)->Start(a->inst, a->mode, static_cast<uint32_t>(a->pid), a->exe, a->device);
      if (!v) return Fail(v.error());
      return ToJson(*v);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.stop";
    op.title = "停止音乐广播";
    op.desc = "停止给这个实例的广播：通知桥接模组放完缓冲里的一点点就停，停掉采集。";
    // Unlike music.start this is not marked local_only: recording has to begin at this computer,
    // but ending it does not.
    op.level = ops::Level::H;
    op.params = WithInst({}, {});
    op.run = [need](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnlyArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      if (auto st = (*s)->Stop(a->inst); !st) return Fail(st.error());
      return ops::Json("ok");
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.settings.set";
    op.title = "修改音乐共享设置";
    op.desc =
        "只改传了的字段。exclude 是你自己在游戏里的名字，几个用逗号隔开，空字符串表示清空：写进桥接"
        "模组的配置，这些玩家不再收到音乐（他们就在音源旁边，已经听得到），2 秒内生效。volume "
        "是广播的音量（%），正在广播时马上生效。";
    op.level = ops::Level::H;
    op.params = WithInst({{"exclude", ops::String("我在游戏里的名字（不把音乐发给这些人）").Len(0, 400)},
                          {"volume", ops::Integer("音量（%），100 为原样").Range(0, 200)}},
                         {});
    op.run = [need](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<SettingsArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      // Both optionals go through untouched, so the service can tell which fields were sent.
      if (auto st = (*s)->SetSettings(a->inst, a->exclude, a->volume); !st) return Fail(st.error());
      return ops::Json("ok");
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.system.confirm";
    op.title = "确认整机录音";
    op.desc = "确认过「这台电脑只能录整机的声音：游戏声音、语音聊天也会一起播出去」，每台电脑一次。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = "整机录音的提醒要在这台电脑上确认";
    op.run = [need](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      auto s = need();
      if (!s) return Fail(s.error());
      // Takes no instance, since the consent covers the whole computer.
      if (auto st = (*s)->ConfirmSystem(); !st) return Fail(st.error());
      return ops::Json("ok");
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.bridge.install";
    op.title = "安装音乐桥接模组";
    op.desc =
        "把用户放在数据文件夹 runtimes/mods 里的桥接模组（按清单核对过）装进服务器的 mods 文件夹，"
        "删掉它的其他版本，写好它的配置（打开共享、端口、令牌）。Quarvane 本身不附带这个模组，"
        "runtimes/mods 里没有时不装。要先装 Simple Voice Chat。服务器运行中装的，重启后生效；运行中"
        "不能替换已经装着的那份。";
    op.level = ops::Level::W;
    op.params = WithInst(
        {{"variant",
          ops::String("加载方式：main 默认；javafml 备用（默认的在服务器上没被 SVC 加载时换这个）")
              .OneOf({"", "main", "javafml"})}},
        {});
    // Only describes the installation. The run below calls InstallBridge with the same arguments
    // and does not reuse this plan, so the state may have changed in between.
    op.preview = [need](const Context&, const ops::Caller&,
                        const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<InstallArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      auto p = (*s)->PreviewInstall(a->inst, a->variant);
      if (!p) return Fail(p.error());
      std::string have = p->current.file;
      // Joins the current jar and any others without a leading separator: a.jar with b.jar gives
      // "a.jar、b.jar", and with no current jar just "b.jar".
      for (const auto& o : p->current.others) have += (have.empty() ? "" : "、") + o;
      ops::Plan plan;
      plan.pre = {{"服务器状态", p->status}, {"mods 里的桥接模组", have}};
      // Returns before any changes are listed, so the plan shows the present state and an empty
      // change list.
      if (p->noop) {
        plan.summary =
            fmt::format("「{}」已经装着桥接模组 {}，只检查一遍它的配置", a->inst, p->current.file);
        return plan;
      }
      plan.summary = fmt::format("给「{}」装桥接模组 {}（runtimes/mods 里的 {} 版），写好它的配置",
                                 a->inst, p->file, bridge::kBridgeVersion);
      // Compares with "stopped" rather than "running", so a server in between, such as one
      // starting up, gets the restart remark too.
      if (p->status != "stopped") plan.summary += kRunning;
      // When the wanted jar is already there it is not listed as new, yet the plan can still
      // contain removals of other copies.
      if (p->current.file != p->file) plan.changes.push_back({"mods/" + p->file, "无", "安装"});
      for (const auto& r : p->remove) plan.changes.push_back({"mods/" + r, "有", "删除"});
      return plan;
    };
    op.run = [need](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstallArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      auto r = (*s)->InstallBridge(a->inst, a->variant);
      if (!r) return Fail(r.error());
      return ToJson(*r);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.svc.install";
    op.title = "安装 Simple Voice Chat";
    op.desc =
        "从 Modrinth 下载 Simple Voice Chat 装进服务器的 mods 文件夹（要联网）：服务端加载器和 MC "
        "版本对应的最新正式版，先核对 SHA-1、确认它真是 Simple Voice Chat 再装。音乐共享靠它把音乐"
        "送到玩家那里，桥接模组也需要它。mods 里已经有 Simple Voice Chat 时什么都不装。服务器运行中"
        "装的，重启后生效。";
    op.level = ops::Level::W;
    op.params = WithInst({}, {});
    op.preview = [need](const Context&, const ops::Caller&,
                        const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<InstOnlyArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      auto p = (*s)->PreviewSVC(a->inst);
      if (!p) return Fail(p.error());
      ops::Plan plan;
      plan.summary = fmt::format("给「{}」从 Modrinth 安装 Simple Voice Chat（{} {} 版里最新的正式版）",
                                 a->inst, p->loader, p->mc);
      if (p->running) plan.summary += kRunning;
      plan.pre = {{"mods 里的 SVC", "无"}, {"服务器状态", p->status}};
      // The row names the mod instead of a jar, as the plan goes no further than loader and game
      // version.
      plan.changes.push_back({"mods/（Simple Voice Chat）", "无", "从 Modrinth 下载安装"});
      return plan;
    };
    // The one handler here that passes its Context on, because InstallSVC has to download.
    op.run = [need](const Context& ctx, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<InstOnlyArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      auto r = (*s)->InstallSVC(ctx, a->inst);
      if (!r) return Fail(r.error());
      return JsonAs<ops::Json>(bridge::SVCResultJSON(*r));
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "music.voicehost.set";
    op.title = "修改语音地址（voice_host）";
    op.desc =
        "改 Simple Voice Chat 配置里的 voice_host，也就是远程好友连语音用的地址；只改这一行，改之前先"
        "备份。fromTunnel 为 true 时用这个服务器的语音隧道的公网地址，以后隧道地址变了会自动跟着改。"
        "否则用 value：手填的地址，Quarvane 不会自己改掉它；空字符串表示清空，好友都在局域网时这样就"
        "够了。Simple Voice Chat 只在启动时读这个文件，服务器运行中改的，重启后生效。";
    op.level = ops::Level::W;
    op.params = WithInst(
        {{"value", ops::String("语音地址：域名或 IP，可以带端口，比如隧道的公网地址；用 fromTunnel "
                               "时不用填")
                       .Len(0, 300)},
         {"fromTunnel", ops::Boolean("用语音隧道的公网地址")}},
        {});
    // StatusPre is a Cat method, so the preview holds a shared_ptr to this Cat and keeps it alive
    // while the operation stays registered. shared_from_this() also means the Cat must already be
    // owned by a shared_ptr when MusicOps runs.
    op.preview = [self = shared_from_this(), need](
                     const Context&, const ops::Caller&,
                     const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<VoiceHostArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      auto p = (*s)->VoiceHostPlan(a->inst, a->value, a->from_tunnel);
      if (!p) return Fail(p.error());
      auto pre = self->StatusPre(a->inst);
      if (!pre) return Fail(pre.error());
      // A reference into p, which lives until the lambda returns. first is the change itself and
      // second is what the plan shows as the config file.
      const auto& c = p->first;
      ops::Plan plan;
      // The address is listed here as well because with fromTunnel the user never typed it, and
      // the plan should show which one would be written.
      plan.pre = {{"SVC 的配置文件", p->second},
                  {"服务器状态", (*pre).pre["服务器状态"]},
                  {"要写的地址", c.after}};
      // The restart remark and the change row appear only when the value really differs; otherwise
      // the plan just says that nothing needs doing.
      if (c.changed) {
        plan.summary = fmt::format("把「{}」的 voice_host 从「{}」改成「{}」", a->inst,
                                   Empty(c.before), Empty(c.after));
        if (c.restart) plan.summary += kRunning;
        plan.changes.push_back({"voice_host", Empty(c.before), Empty(c.after)});
      } else {
        plan.summary =
            fmt::format("「{}」的 voice_host 已经是「{}」，不用改", a->inst, Empty(c.after));
      }
      return plan;
    };
    op.run = [need](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<VoiceHostArgs>(args);
      if (!a) return Fail(a.error());
      auto s = need();
      if (!s) return Fail(s.error());
      // Works the change out again from the same three arguments, so with fromTunnel the tunnel's
      // address may have moved on since the preview.
      auto r = (*s)->SetVoiceHost(a->inst, a->value, a->from_tunnel);
      if (!r) return Fail(r.error());
      return ToJson(music::VoiceHostChangeJSON(*r));
    };
    reg->Register(std::move(op));
  }
}

}  // namespace qv::catalog

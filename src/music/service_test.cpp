/*
 * Drives the music Service through its own calls, with fake instances, tunnels and capture behind
 * it and a fakebridge::Peer receiving what it sends. A test lays out server folders with Server(),
 * builds the service with Make(), then changes the fakes or hands an event to the handler the
 * service subscribed. Results are read back from the status JSON, the files on disk, the peer's
 * frames and the recorded automatic stops. Event() needs Make() first, because only Make() fills
 * handler_. Much of the service's work runs on its own threads, so tests poll with Eventually or
 * WaitFrames for those results.
 */
#include "music/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "base/json.h"
#include "bridge/config.h"
#include "bridge/wire.h"
#include "events/event_bus.h"
#include "fixtures/fakebridge/fakebridge.h"
#include "procutil/console.h"
#include "support/modbundle.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace qv::music {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The mutex is there because the service's threads look servers up while a test changes their
// status.
struct FakeInstances : Instances {
  std::mutex mu;
  std::map<std::string, InstInfo> infos;
  std::map<std::string, std::shared_ptr<procutil::Console>> consoles;

  Result<std::shared_ptr<procutil::Console>> Console(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = consoles.find(name);
    if (it == consoles.end()) return Fail(NotFound("没有这个实例：" + name));
    return it->second;
  }
  // Fails with the same NotFound text as Console, so an unknown name gives one message whichever
  // call comes first; the "ghost" case expects it word for word.
  Result<InstInfo> Info(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = infos.find(name);
    if (it == infos.end()) return Fail(NotFound("没有这个实例：" + name));
    return it->second;
  }
  std::vector<std::string> Names() override {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, i] : infos) out.push_back(n);
    return out;
  }
  // Adding a name again replaces its console as well, so lines appended before are gone.
  void Add(const std::string& name, const fs::path& dir, std::string core, std::string mc,
           std::string status) {
    std::lock_guard lk(mu);
    infos[name] = InstInfo{name, dir, core, mc, status, {}};
    consoles[name] = procutil::NewConsole();
  }
  // Changes the state silently: no event is sent, so a test chooses whether the service learns of
  // it from its tick or from Event(). Call it only for a name already added, since operator[]
  // would create an entry that has no console.
  void SetStatus(const std::string& name, const std::string& status) {
    std::lock_guard lk(mu);
    infos[name].status = status;
  }
  std::vector<std::string> Lines(const std::string& name) { return consoles[name]->Lines(); }
};

struct FakeTunnels : Tunnels {
  std::mutex mu;
  // Editing this tells the service nothing by itself; tests follow up with a kTunnelUp event or
  // BeforeStart.
  std::vector<TunnelInfo> list;
  // When set, the tunnel list counts as unreadable: the service then reports the state "unknown"
  // and skips synchronising, whatever the list holds.
  std::optional<Error> load_err;
  std::vector<TunnelInfo> List() override {
    std::lock_guard lk(mu);
    return list;
  }
  std::optional<Error> LoadErr() override { return load_err; }
};

// A capture that plays a constant sample (or a 440 Hz tone) every 20 ms until stopped or told
// that its program exited.
class FakeCapturer : public Capturer {
 public:
  // The thread is assigned in the constructor body, when all members already exist, so its loop
  // can use q_ and ended_ at once.
  explicit FakeCapturer(int16_t level) : level_(level), q_(50) {
    feed_ = std::jthread([this](std::stop_token st) {
      uint64_t seq = 0;
      while (!st.stop_requested() && !ended_) {
        // The level is read anew for each frame, so a test can change the sound in the middle of a
        // broadcast.
        std::vector<int16_t> s(kFrameSamples, level_.load());
        // seq advances on each attempt, whether or not the queue takes the frame.
        q_.TryPush(Frame{seq++, std::move(s)});
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The feeding thread uses q_ and ended_, so it has to be joined before the members go away.
  ~FakeCapturer() override { Stop(); }
  std::optional<Error> Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  FrameQueue& Frames() override { return q_; }
  StreamInfo Info() const override { return StreamInfo{kModeProcess, "", "float", "float32", "", true, 0, ""}; }
  // Joins before closing the queue, so nothing is pushed after the close. A second call, such as
  // the destructor's, finds feed_ no longer joinable and skips the join. Returns whatever error
  // Exit() stored, or nothing after an ordinary stop.
  std::optional<Error> Stop() override {
    ended_ = true;
    if (feed_.joinable()) feed_.join();
    q_.Close();
    return Err();
  }
  // Plays the end of the recorded program. The error is stored before the queue closes, so a
  // reader that sees the queue end already finds the reason in Err().
  void Exit() {
    {
      std::lock_guard lk(mu_);
      err_ = Error(500, "目标进程已退出（PID 7）").WithCode(platform::audio::code::kProcessExited);
    }
    ended_ = true;
    if (feed_.joinable()) feed_.join();
    q_.Close();
  }
  // Public and atomic because tests write it through cap_ while the feeding thread reads it.
  std::atomic<int16_t> level_;

 private:
  FrameQueue q_;
  // Guards err_ only; mutable so that the const Err() can lock it.
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::atomic<bool> ended_{false};
  std::jthread feed_;
};

// Builds the smallest jar that declares the mod id "voicechat". Server() stores it under a name
// without that word, so the service can only recognise it by this metadata, and version 2.5.26 in
// the status must come from here too. The bytes are returned by value, so the temporary folder may
// vanish on return.
std::string SVCJar() {
  testsupport::TempDir dir;
  testsupport::ZipBuilder z;
  z.File("META-INF/neoforge.mods.toml",
         "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"2.5.26\"\n");
  return z.Bytes(dir.path() / "x.jar");
}

class MusicService : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_shared<FakeInstances>();
    tunnels_ = std::make_shared<FakeTunnels>();
    bundle_ = testsupport::LayModsInto(root_.path() / "runtimes" / "mods");
  }
  // The service's callbacks capture this fixture and write to autos_ under mu_, and both are
  // declared after svc_. Without this reset they would be destroyed before the service that still
  // uses them.
  void TearDown() override { svc_.reset(); }

  // A NeoForge server with Simple Voice Chat (a jar whose name does not say so) and the bridge.
  fs::path Server(const std::string& name, std::string status = "running",
                  std::string mc = "1.21.1", bool bridge_jar = true) {
    fs::path dir = root_.path() / name;
    WriteFile(dir / "mods" / "sv-neoforge-2.5.26.jar", SVCJar());
    // Without the jar the server gets no bridge port either, which is the state the
    // first-installation tests start from.
    if (bridge_jar) {
      auto r = bridge::InstallJar(bundle_, dir / "mods", "main");
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_NE(fakebridge::GivePortOfItsOwn(dir), 0);
    }
    inst_->Add(name, dir, "neoforge", mc, status);
    return dir;
  }

  // Tests that inspect settings.json pass a folder; the others leave dir empty. Everything the
  // service would ask of the real machine is replaced by a function here.
  void Make(fs::path dir = {}) {
    Deps d;
    d.instances = inst_;
    d.tunnels = tunnels_;
    d.dir = dir;
    d.bundle = bundle_;
    // Only major 16 and minor 1 are set, and the sources test expects them shown as "16.1.0".
    d.detect = [] {
      Capability c;
      c.system = "PulseAudio";
      c.major = 16;
      c.minor = 1;
      c.mode = kModeProcess;
      return c;
    };
    // One entry is a java process titled Minecraft, the other an ordinary player; Sources() has to
    // drop the first and keep the second.
    d.list_sources = [] {
      return std::vector<platform::audio::Player>{
          {1, "/usr/bin/java", "java", "Minecraft", true, 0.5f, {}},
          {42, "/usr/bin/paplay", "paplay", "paplay", true, 0.3f, {"QVNull"}}};
    };
    d.list_devices = [] { return std::vector<platform::audio::Sink>{{"qvnull", "QVNull", true}}; };
    // Records the options, so an empty last_opts_ proves that no capture was ever started. The
    // service owns the capturer and cap_ only borrows it: use cap_ while that broadcast runs, not
    // after it has ended.
    d.start_capture = [this](Options o) -> Result<std::unique_ptr<Capturer>> {
      last_opts_ = o;
      auto c = std::make_unique<FakeCapturer>(level_);
      cap_ = c.get();
      return std::unique_ptr<Capturer>(std::move(c));
    };
    // Can be called from a thread of the service, hence the lock here and in Autos().
    d.on_auto_stop = [this](const std::string& n, const std::string& r, bool err) {
      std::lock_guard lk(mu_);
      autos_.push_back({n, r, err});
    };
    // Keeps the handler instead of using a bus. Event() therefore runs it on the test's own
    // thread, and whatever it does directly is finished when Event() returns.
    d.subscribe = [this](std::function<void(const events::Event&)> f) { handler_ = f; };
    // Short, so that a status change is noticed quickly; the 300 ms sleeps in the tests span about
    // three ticks.
    d.tick = 100ms;
    d.settle = 300ms;
    d.link_options = [](bridge::LinkOptions& o) { o.retry_delay = 200ms; };
    svc_ = Service::New(std::move(d));
  }
  void Event(const std::string& type, events::Data data) {
    events::Event e;
    e.type = type;
    e.time = std::chrono::system_clock::now();
    e.data = std::make_shared<const events::Data>(std::move(data));
    handler_(e);
  }
  static size_t Count(const std::vector<fakebridge::Received>& f, uint8_t type) {
    return std::count_if(f.begin(), f.end(), [&](auto& r) { return r.type == type; });
  }
  // The first sample of the last sound frame received.
  static int16_t LastSample(const std::vector<fakebridge::Received>& f) {
    // Walks backwards to the newest sound frame, skipping other frame types.
    for (auto it = f.rbegin(); it != f.rend(); ++it) {
      if (it->type != bridge::kPCM) continue;
      // Sound starts after the first four payload bytes, low byte first: 1500 is 0x05DC, so
      // payload[4] is 0xDC and payload[5] is 0x05. The uint8_t casts stop a byte such as 0xDC from
      // being sign-extended and spoiling the high byte.
      return static_cast<int16_t>(static_cast<uint8_t>(it->payload[4]) |
                                  (static_cast<uint8_t>(it->payload[5]) << 8));
    }
    // Means no sound frame yet; no test expects a sample of -1, so it cannot pass for a match.
    return -1;
  }
  struct Auto {
    std::string inst, reason;
    bool err;
  };
  // Returns a copy, so assertions can look at it while the service may still add entries.
  std::vector<Auto> Autos() {
    std::lock_guard lk(mu_);
    return autos_;
  }

  testsupport::TempDir root_;
  fs::path bundle_;
  std::shared_ptr<FakeInstances> inst_;
  std::shared_ptr<FakeTunnels> tunnels_;
  std::shared_ptr<Service> svc_;
  std::function<void(const events::Event&)> handler_;
  std::optional<Options> last_opts_;
  FakeCapturer* cap_ = nullptr;
  int16_t level_ = 3000;
  std::mutex mu_;
  std::vector<Auto> autos_;
};

TEST(MusicScale, TruncatesAndClamps) {
  // 3 at 50 % is 1.5 and gives 1, and -3 gives -1, so rounding goes toward zero on both sides.
  // 20000 at 200 % would be 40000 and is held at 32767, the int16_t limit.
  struct Case {
    int16_t in;
    int vol;
    int16_t out;
  } cases[] = {{3, 50, 1}, {-3, 50, -1}, {20000, 200, 32767}, {-20000, 200, -32768},
               {1000, 0, 0}, {-32768, 100, -32768}};
  for (auto c : cases) EXPECT_EQ(Scale(c.in, c.vol), c.out) << c.in << " × " << c.vol;
}

TEST(MusicVoiceHost, AcceptsHostsWithOptionalPorts) {
  for (const char* ok : {"", "frp.example.net", "frp.example.net:12345", "1.2.3.4:24454",
                         "[2001:db8::1]:24454"})
    EXPECT_TRUE(ValidVoiceHost(ok)) << ok;
  // An IPv6 address passes only in brackets and with a port, so both forms without one are
  // refused. The others fail for a trailing hyphen, an empty port, a port outside 1 to 65535, or a
  // space.
  for (const char* bad : {"2001:db8::1", "[2001:db8::1]", "host-", "host:", "host:0",
                          "host:65536", "a b", "host-:80"}) {
    auto r = ValidVoiceHost(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().status, 400);
    }
  }
  // A wrong port has its own message quoting just the port, while a malformed host quotes the
  // whole value.
  EXPECT_EQ(ValidVoiceHost("host:0").error().message, "语音地址的端口不对：\"0\"");
  EXPECT_TRUE(ValidVoiceHost("host-").error().message.starts_with("语音地址写得不对：\"host-\""));
}

TEST_F(MusicService, StartRefusalsLeaveNoTrace) {
  Server("neo");
  Server("old", "running", "1.20.4");
  Server("off", "stopped");
  Server("nobridge", "running", "1.21.1", false);
  Make();
  // Each row differs from a startable request in one point, so its message shows which check
  // refused it. Pid 0 means nothing was chosen, and "Process" shows that the mode is
  // case-sensitive.
  struct Case {
    std::string inst, mode;
    uint32_t pid;
    int status;
    std::string text;
  } cases[] = {
      {"ghost", "process", 7, 404, "没有这个实例：ghost"},
      {"old", "process", 7, 400,
       "桥接模组要 NeoForge 1.20.5 或更新（这台是 1.20.4）：更早的 NeoForge 读的是旧的 mods.toml，"
       "模组会加载失败"},
      {"off", "process", 7, 400, "服务器没在运行：先开服，等它启动完成再开始广播"},
      {"nobridge", "process", 7, 400, "还没装桥接模组：先在检查清单里安装，然后重启服务器"},
      {"neo", "process", 0, 400, "先在列表里选一个正在出声的程序"},
      {"neo", "Process", 7, 400, "采集方式只能是 process（只录一个程序）或 system（整机录音）"},
      {"neo", "system", 0, 409, kConsent},
  };
  for (const auto& c : cases) {
    auto r = svc_->Start(c.inst, c.mode, c.pid, "paplay", "");
    ASSERT_FALSE(r) << c.inst;
    EXPECT_EQ(r.error().status, c.status) << c.inst;
    EXPECT_EQ(r.error().message, c.text);
  }
  // None of the refusals reached start_capture, which would have filled last_opts_.
  EXPECT_EQ(svc_->Broadcasting(), "");
  EXPECT_FALSE(last_opts_.has_value());
  // After the consent the whole-computer start passes the mode check, with the saved device.
  ASSERT_TRUE(svc_->ConfirmSystem());
  // Pid 0, refused above for a single program, is accepted here because the whole computer is
  // recorded.
  auto r = svc_->Start("neo", "system", 0, "", "qvnull");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(last_opts_->mode, kModeSystem);
  EXPECT_EQ(last_opts_->device, "qvnull");
  EXPECT_EQ((*r)["source"], "整机声音：默认播放设备");
  ASSERT_TRUE(svc_->Stop("neo"));
}

TEST_F(MusicService, BroadcastPumpsVolumeAndStops) {
  fs::path dir = Server("neo");
  Server("other");
  // A real settings folder, because the end of the test reads the saved file.
  fs::path data = root_.path() / "music";
  Make(data);
  fakebridge::Peer peer(dir);
  auto view = svc_->Start("neo", "process", 4242, "paplay", "");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["source"], "paplay（PID 4242）");
  EXPECT_EQ(last_opts_->pid, 4242u);
  EXPECT_EQ(last_opts_->queue, 50);

  // The limit is one broadcast for the whole service, not one per server, and the refusal names
  // the server that holds it.
  auto second = svc_->Start("other", "process", 5, "x", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  EXPECT_EQ(second.error().message, "正在给「neo」广播。同一时间只能有一个。先停掉正在进行的。");
  // Starting the same server again is refused with a sentence of its own and leaves the running
  // broadcast alone.
  auto again = svc_->Start("neo", "process", 5, "x", "");
  EXPECT_EQ(again.error().message, "已经在给「neo」广播了");

  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, bridge::kPCM) >= 5; }, 20s));
  // No volume has been set yet, so the samples arrive at the level they were captured.
  EXPECT_EQ(LastSample(peer.Frames()), 3000);
  auto st = svc_->Status("neo");
  ASSERT_TRUE(st);
  // The listener count may come in later than the first sound, so it is polled.
  ASSERT_TRUE(Eventually([&] { return (*svc_->Status("neo"))["broadcast"]["listeners"] == 2; }, 10s));
  EXPECT_EQ((*svc_->Status("neo"))["broadcast"]["phase"], "live");
  EXPECT_EQ((*svc_->Status("other"))["elsewhere"], "neo");

  ASSERT_TRUE(svc_->SetSettings("neo", std::nullopt, 50));
  // Frames scaled with the old volume may still be on their way, so the test waits for more than
  // three new ones before trusting the last sample: 3000 at 50 % is 1500.
  size_t n = peer.Frames().size();
  ASSERT_TRUE(peer.WaitFrames(
      [&](auto& f) { return f.size() > n + 3 && LastSample(f) == 1500; }, 10s));
  cap_->level_ = 0;  // silence is not sent
  // The first pause lets frames already queued drain before counting. The second would bring about
  // 15 sound frames at 20 ms each if silence were sent; a margin of two is allowed for stragglers.
  std::this_thread::sleep_for(300ms);
  n = Count(peer.Frames(), bridge::kPCM);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(Count(peer.Frames(), bridge::kPCM), n + 2);
  // Skipped frames are still counted: the 600 ms of silence produce about 30.
  EXPECT_GT((*svc_->Status("neo"))["broadcast"]["silent"].get<uint64_t>(), 5u);

  ASSERT_TRUE(svc_->Stop("neo"));
  // Exactly one end frame has to arrive, and its payload is the reason, the same text the status
  // then keeps under "last".
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, bridge::kEnd) == 1; }, 10s));
  for (auto& f : peer.Frames()) {
    if (f.type == bridge::kEnd) {
      EXPECT_EQ(f.payload, "用户停止");
    }
  }
  auto after = svc_->Status("neo");
  EXPECT_EQ((*after)["last"]["reason"], "用户停止");
  EXPECT_EQ((*after)["last"]["error"], false);
  EXPECT_FALSE(after->contains("broadcast"));
  // A stop the user asked for is not reported through on_auto_stop.
  EXPECT_TRUE(Autos().empty());
  // Stopping twice is an error, not a silent success.
  EXPECT_EQ(svc_->Stop("neo").error().message, "没在给「neo」广播");
  // The volume and the last mode survive in settings.json.
  auto saved = qv::ParseJsonOrDiscarded(ReadFile(data / "settings.json"));
  EXPECT_EQ(saved["instances"]["neo"]["volume"], 50);
  EXPECT_EQ(saved["instances"]["neo"]["mode"], "process");
  EXPECT_EQ(saved["instances"]["neo"]["exe"], "paplay");
}

TEST_F(MusicService, EndsByItself) {
  fs::path dir = Server("neo");
  Make();
  fakebridge::Peer peer(dir);
  // The recorded program exits.
  ASSERT_TRUE(svc_->Start("neo", "process", 7, "paplay", ""));
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, bridge::kPCM) >= 2; }, 20s));
  // The peer already has sound by now, so this ends a live broadcast and not one still connecting.
  cap_->Exit();
  ASSERT_TRUE(Eventually([&] { return Autos().size() == 1; }, 10s));
  EXPECT_EQ(Autos()[0].reason, "音乐软件退出了");
  // The program going away counts as an ordinary end, so err stays false even though the capturer
  // reported an error.
  EXPECT_FALSE(Autos()[0].err);
  // The server crashes: the event ends it, once, even with the next tick racing it.
  ASSERT_TRUE(svc_->Start("neo", "process", 7, "paplay", ""));
  // The status is changed before the event, so the tick and the event can both notice the stop.
  inst_->SetStatus("neo", "stopped");
  Event(events::kInstanceCrash, {{"instance", "neo"}});
  ASSERT_TRUE(Eventually([&] { return Autos().size() == 2; }, 10s));
  // About three ticks, enough for a second report of the same stop to show up.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Autos().size(), 2u);
  EXPECT_EQ(Autos()[1].reason, "服务器已停止");
  EXPECT_FALSE(Autos()[1].err);
  EXPECT_EQ((*svc_->Status("neo"))["last"]["reason"], "服务器已停止");
  // Stopping by the program: the next tick sees it.
  inst_->SetStatus("neo", "running");
  ASSERT_TRUE(svc_->Start("neo", "process", 7, "paplay", ""));
  // No event this time, so only the tick can find out, and "stopping" gives a different reason
  // from "stopped".
  inst_->SetStatus("neo", "stopping");
  ASSERT_TRUE(Eventually([&] { return Autos().size() == 3; }, 10s));
  EXPECT_EQ(Autos()[2].reason, "服务器正在停止");
}

TEST_F(MusicService, BridgeMarksAndChecks) {
  fs::path dir = Server("neo", "running", "1.21.1", false);
  Make();
  // A first installation is allowed while the server runs; it waits for a restart.
  auto r = svc_->InstallBridge("neo", "");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["restart"], true);
  EXPECT_TRUE(fs::exists(bridge::ConfigPath(dir)));
  EXPECT_EQ((*svc_->Status("neo"))["restart"], OJson::array({"桥接模组"}));
  // The files are in place, but the running server has not loaded them, so Start refuses until the
  // restart mark is gone.
  EXPECT_EQ(svc_->Start("neo", "process", 7, "x", "").error().message,
            "桥接模组装好以后还没重启服务器：重启后才能广播");
  // Clears the marks, because the launch that follows will load the new files.
  svc_->BeforeStart("neo");
  EXPECT_FALSE((*svc_->Status("neo")).contains("restart"));
  // An outdated copy cannot be replaced while the server holds it.
  WriteFile(dir / "mods" / "quarvane-voicebridge-0.1.0.jar", "old");
  auto p = svc_->PreviewInstall("neo", "main");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().status, 409);
  inst_->SetStatus("neo", "stopped");
  // With the server stopped the preview goes through. The old file's content is just the text
  // "old", so it must have been recognised by its name.
  p = svc_->PreviewInstall("neo", "main");
  ASSERT_TRUE(p) << p.error().message;
  // Only the outdated copy is listed; the one installed at the top of this test is current and
  // stays.
  EXPECT_EQ(p->remove, std::vector<std::string>{"quarvane-voicebridge-0.1.0.jar"});
  EXPECT_EQ(svc_->PreviewInstall("neo", "fabric").error().message,
            "加载方式只能是 main（默认）或 javafml（备用）");
  // The status names Simple Voice Chat found under a name without "voice".
  auto st = svc_->Status("neo");
  EXPECT_EQ((*st)["svc"]["file"], "sv-neoforge-2.5.26.jar");
  EXPECT_EQ((*st)["svc"]["version"], "2.5.26");
}

// The files of a folder, name → bytes, every level down.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  // Folders are entered as "<dir>", so even an empty folder left behind makes two snapshots
  // differ.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); ++it)
    out[fs::relative(it->path(), dir).string()] =
        it->is_regular_file() ? ReadFile(it->path()) : std::string("<dir>");
  return out;
}

TEST_F(MusicService, WithoutTheModInTheFolderEveryStepRefuses) {
  fs::path dir = Server("neo", "running", "1.21.1", false);
  // A jar of ours the user put in by hand: without the manifest it is never taken for the mod.
  WriteFile(dir / "mods" / "quarvane-voicebridge-0.2.0.jar",
            testsupport::ModBundleFile("quarvane-voicebridge.jar"));
  fs::remove_all(bundle_);
  Make();
  const std::string sentence =
      "这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge.jar 和 voicebridge-manifest.json "
      "放进 " + bundle_.string() + " 后再试";
  // Taken before the first refused call and compared after the last, to show that a refusal
  // changes nothing in the server folder.
  auto before = Tree(dir);
  auto start = svc_->Start("neo", "process", 7, "paplay", "");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().status, 409);
  EXPECT_EQ(start.error().message, sentence);
  // The empty variant must be refused with the same sentence as "main".
  for (const char* v : {"", "main"}) {
    auto ins = svc_->InstallBridge("neo", v);
    ASSERT_FALSE(ins) << v;
    EXPECT_EQ(ins.error().message, sentence) << v;
    EXPECT_EQ(svc_->PreviewInstall("neo", v).error().message, sentence) << v;
  }
  // Stopped first, so that the refusal below comes from the missing jar and not from the running
  // server.
  inst_->SetStatus("neo", "stopped");
  auto swap = svc_->InstallBridge("neo", "javafml");
  ASSERT_FALSE(swap);
  EXPECT_NE(swap.error().message.find("quarvane-voicebridge-javafml.jar"), std::string::npos);
  EXPECT_EQ(Tree(dir), before);
  auto st = svc_->Status("neo");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["bridge"]["notIncluded"]["main"], sentence);
  // The jar placed by hand is not reported as the bridge, since nothing is there to identify it
  // against.
  EXPECT_EQ((*st)["bridge"].value("file", ""), "");

  // With the folder filled, the same server installs and its jar is identified.
  testsupport::LayModsInto(bundle_);
  // The same service object succeeds now, so the folder is looked at again on each call and not
  // only at construction.
  auto ok = svc_->InstallBridge("neo", "main");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["file"], "quarvane-voicebridge-0.2.0.jar");
  EXPECT_FALSE((*svc_->Status("neo"))["bridge"].contains("notIncluded"));
}

TEST_F(MusicService, ConsoleWatchLearnsFromTheLog) {
  Server("neo");
  Make();
  auto con = *inst_->Console("neo");
  // The start marker has to be in the console before the event: it tells the watch that it sees
  // this run from its beginning.
  con->Append("[Quarvane] 启动: neo");
  {
    std::lock_guard lk(inst_->mu);
    // Each player ends in a different group: Bob connects to voice, Alex connects but is excluded,
    // Carl has a wrong version, and Dora is online without any voice line.
    inst_->infos["neo"].online = {"Alex", "Bob", "Carl", "Dora"};
  }
  Event(events::kInstanceStart, {{"instance", "neo"}});
  con->Append("[12:00:00] [Server thread/INFO]: Voice chat server started at port 24454");
  con->Append("Loaded 1 plugin(s)");
  con->Append("Registering events for 'quarvane_voicebridge'");
  con->Append("Player Bob (0a1b2c3d-0000-0000-0000-000000000001) successfully connected to voice chat");
  con->Append("Player Alex (0a1b2c3d-0000-0000-0000-000000000002) successfully connected to voice chat");
  con->Append("Connected client Carl has incompatible voice chat version (server=18, client=17)");
  // Written in lower case on purpose; the status must still match it to "Alex" and move that
  // player from "voice" to "excluded".
  ASSERT_TRUE(svc_->SetSettings("neo", std::string("alex"), std::nullopt));
  ASSERT_TRUE(Eventually([&] { return (*svc_->Status("neo"))["voicePort"] == 24454; }, 10s));
  auto st = *svc_->Status("neo");
  EXPECT_EQ(st["bridge"]["loaded"], true);
  EXPECT_EQ(st["players"]["known"], true);
  EXPECT_EQ(st["players"]["voice"], OJson::array({"Bob"}));
  EXPECT_EQ(st["players"]["excluded"], OJson::array({"Alex"}));
  EXPECT_EQ(st["players"]["noVoice"], OJson::array({"Dora"}));
  EXPECT_EQ(st["players"]["incompatible"][0]["client"], 17);
  // A restart forgets the last run; a watch made without the start marker says so.
  Event(events::kInstanceStop, {{"instance", "neo"}});
  inst_->SetStatus("neo", "stopped");
  EXPECT_EQ((*svc_->Status("neo"))["players"]["known"], false);
  inst_->SetStatus("neo", "running");
  // Enough lines to push the start marker out of what the console keeps, so the new watch cannot
  // know who joined earlier and must report "known" as false.
  for (int i = 0; i < 3000; ++i) con->Append("filler");
  auto again = *svc_->Status("neo");
  EXPECT_EQ(again["players"]["known"], false);
  EXPECT_EQ(again["players"]["voice"], OJson::array());
}

TEST_F(MusicService, VoiceHostFollowsTheTunnel) {
  fs::path dir = Server("neo", "running");
  fs::path data = root_.path() / "music";
  Make(data);
  fs::path svc = dir / kSVCConfigRel;
  WriteFile(svc, "# Simple Voice Chat\nport=24460\nvoice_host=\n");
  tunnels_->list = {{"t1", "voice", "openfrp", "neo", "voice", "frp-a.example.net:31001", "",
                     true, true, 0}};
  // The file can be read right after this, because the handler runs on this thread and writes
  // before it returns.
  Event(events::kTunnelUp, {{"id", "t1"}});
  EXPECT_NE(ReadFile(svc).find("voice_host=frp-a.example.net:31001"), std::string::npos);
  EXPECT_EQ(ReadFile(fs::path(svc.string() + ".bak")), "# Simple Voice Chat\nport=24460\nvoice_host=\n");
  auto st = *svc_->Status("neo");
  EXPECT_EQ(st["voice"]["port"], 24460);
  // The file now holds the tunnel's address, and the service remembers having written it; the
  // second fact is what makes it "managed".
  EXPECT_EQ(st["remote"]["state"], "same");
  EXPECT_EQ(st["remote"]["managed"], true);
  EXPECT_EQ(st["restart"], OJson::array({"voice_host"}));
  auto lines = inst_->Lines("neo");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Quarvane] 音乐共享：语音隧道的公网地址变了：已写进 "
                      "voice_host=frp-a.example.net:31001，重启服务器后远程好友才连得上语音"),
            lines.end());
  // A platform address that is no address is noted, not written.
  tunnels_->list[0].public_addr = "frp-b.example.net:31001 extra";
  // The single colon makes "31001 extra" the port, which fails the digits check, so the sync logs
  // this and returns before touching the file.
  Event(events::kTunnelUp, {{"id", "t1"}});
  EXPECT_NE(ReadFile(svc).find("voice_host=frp-a.example.net:31001"), std::string::npos);
  // A hand-set value stays, whatever the tunnel does.
  auto set = svc_->SetVoiceHost("neo", "  my.host:5000 ", false);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->after, "my.host:5000");
  tunnels_->list[0].public_addr = "frp-c.example.net:31002";
  Event(events::kTunnelUp, {{"id", "t1"}});
  EXPECT_NE(ReadFile(svc).find("voice_host=my.host:5000"), std::string::npos);
  EXPECT_EQ((*svc_->Status("neo"))["remote"]["state"], "differ");
  EXPECT_EQ(svc_->SetVoiceHost("neo", "host-", false).error().status, 400);
  // Back to the tunnel; then a start without an active tunnel clears the program's own value,
  // but only records that once the file really was cleared.
  ASSERT_TRUE(svc_->SetVoiceHost("neo", "", true));
  tunnels_->list[0].running = false;
  // Has to be off too: before a start, a tunnel that follows the server counts as active even when
  // it is not running.
  tunnels_->list[0].auto_start = false;
  // A backup that cannot be written makes the clearing fail.
  fs::remove(fs::path(svc.string() + ".bak"));
  // A folder with something in it cannot be replaced by a file, so the backup fails and the
  // settings file is never reached.
  fs::create_directories(fs::path(svc.string() + ".bak") / "blocked");
  inst_->SetStatus("neo", "stopped");
  svc_->BeforeStart("neo");
  EXPECT_NE(ReadFile(svc).find("voice_host=frp-c.example.net:31002"), std::string::npos);
  auto saved = qv::ParseJsonOrDiscarded(ReadFile(data / "settings.json"));
  // The record survives the failed clearing, and this is what lets the next BeforeStart try again.
  EXPECT_EQ(saved["instances"]["neo"]["voiceHostWritten"], "frp-c.example.net:31002");
  fs::remove_all(fs::path(svc.string() + ".bak"));
  svc_->BeforeStart("neo");
  EXPECT_NE(ReadFile(svc).find("voice_host=\n"), std::string::npos);
  saved = qv::ParseJsonOrDiscarded(ReadFile(data / "settings.json"));
  // After the clearing the key is left out of the file altogether.
  EXPECT_FALSE(saved["instances"]["neo"].contains("voiceHostWritten"));
  // An unreadable tunnel list: unknown, and no synchronisation.
  tunnels_->load_err = Error(500, "tunnels.json 读不出来").WithHint("修好它再试");
  st = *svc_->Status("neo");
  EXPECT_EQ(st["remote"]["state"], "unknown");
  EXPECT_EQ(st["remote"]["loadHint"], "修好它再试");
}

TEST_F(MusicService, SettingsFileFaults) {
  Server("neo");
  fs::path data = root_.path() / "music";
  // Cut off in the middle of a value, as after an interrupted write.
  WriteFile(data / "settings.json", "{\"systemConfirmed\": tru");
  Make(data);
  // The damaged document was kept beside, not replaced.
  bool kept = false;
  for (auto& e : fs::directory_iterator(data))
    kept |= e.path().filename().string().starts_with("settings.json.broken-");
  EXPECT_TRUE(kept);
  EXPECT_EQ((*svc_->Status("neo"))["systemConfirmed"], false);
  // Zero is a real volume and must be stored as such, not taken for "unset".
  ASSERT_TRUE(svc_->SetSettings("neo", std::nullopt, 0));
  EXPECT_EQ(
      qv::ParseJsonOrDiscarded(ReadFile(data / "settings.json"))["instances"]["neo"]["volume"], 0);
  EXPECT_EQ(svc_->SetSettings("neo", std::nullopt, 201).error().message, "音量要在 0 到 200 之间");
  // A volume that could not be saved is not kept, in memory or on the running broadcast.
  fakebridge::Peer peer(inst_->infos["neo"].dir);
  ASSERT_TRUE(svc_->Start("neo", "process", 7, "x", ""));
  // Putting a non-empty folder where the file belongs makes the next save fail.
  fs::remove(data / "settings.json");
  fs::create_directories(data / "settings.json" / "x");
  auto r = svc_->SetSettings("neo", std::nullopt, 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500);
  EXPECT_TRUE(r.error().message.starts_with("保存设置失败："));
  auto st = *svc_->Status("neo");
  // The volume before the failed call was 0, and both the stored setting and the running broadcast
  // must still show it, not 150.
  EXPECT_EQ(st["settings"]["volume"], 0);
  EXPECT_EQ(st["broadcast"]["volume"], 0);
  ASSERT_TRUE(svc_->Stop("neo"));
}

TEST_F(MusicService, SourcesLeaveTheServersOut) {
  Make();
  auto s = svc_->Sources();
  // Of the two programs that list_sources returns, the Minecraft java process is missing.
  ASSERT_EQ(s["sources"].size(), 1u);
  EXPECT_EQ(s["sources"][0]["exe"], "paplay");
  EXPECT_EQ(s["devices"][0]["default"], true);
  EXPECT_EQ(s["capability"]["os"], "PulseAudio（16.1.0）");
  EXPECT_EQ(s["capability"]["mode"], "process");
}

}  // namespace
}  // namespace qv::music

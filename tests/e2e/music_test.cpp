// Music sharing through the built program: a NeoForge 1.21.1 server (the fake server in the JVM)
// with Simple Voice Chat and the voice-bridge mod (the test-made jars in runtimes/mods of the
// data folder), the fake voice-bridge mod listening beside it,
// a headless PulseAudio of the test's own with paplay playing a 440 Hz tone, the tunnel manager
// with the fake frpc for the voice tunnel, and a second caller that is not on this computer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "base/nlohmann.h"
#include "bridge/jar.h"
#include "bridge/wire.h"
#include "fixtures/fakebridge/fakebridge.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"
#include "support/modbundle.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/pulse.h"
#include "support/testing.h"
#include "support/zipfile.h"
#include "web/sessions.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::fakebridge::Received;
using qv::testsupport::Eventually;
using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;

// The same password is used on both sides: SetUp stores its bcrypt hash in config.json, and Lan()
// posts the plain text to /api/login.
constexpr const char* kPassword = "music-lan-pass";

// The jar holds nothing but the NeoForge metadata, so modId and version in that text are what can
// identify it as Simple Voice Chat. The bytes are returned by value, so the scratch folder may go
// when the function ends.
std::string SVCJar() {
  qv::testsupport::TempDir scratch;
  qv::testsupport::ZipBuilder z;
  z.File("META-INF/neoforge.mods.toml",
         "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"2.5.26\"\n");
  return z.Bytes(scratch.path() / "svc.jar");
}

// Skips the first four payload bytes and reads the rest as little-endian 16-bit samples. The casts
// to uint8_t prevent sign extension from spoiling the other byte: 0x34 0xFF gives 0xFF34, which is
// -204. A payload of five bytes or fewer gives an empty list, and an odd last byte is dropped.
std::vector<int16_t> Samples(const Received& r) {
  std::vector<int16_t> out;
  for (size_t i = 4; i + 1 < r.payload.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(r.payload[i]) |
                                       (static_cast<uint8_t>(r.payload[i + 1]) << 8)));
  return out;
}

// The sound frames of one connection, the last `n` of them.
std::vector<int16_t> Tail(const std::vector<Received>& f, int conn, size_t n) {
  // Pointers into `f` save copying the payloads; they hold because `f` outlives this call, also
  // when the caller passes a temporary.
  std::vector<const Received*> pcm;
  for (const auto& r : f)
    if (r.type == qv::bridge::kPCM && r.connection == conn) pcm.push_back(&r);
  std::vector<int16_t> out;
  // The comparison comes before the subtraction because size_t would wrap around. With 40 frames
  // and n = 25 the loop starts at index 15; with 10 frames it starts at 0 and takes them all.
  for (size_t i = pcm.size() > n ? pcm.size() - n : 0; i < pcm.size(); ++i) {
    auto s = Samples(*pcm[i]);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

size_t Count(const std::vector<Received>& f, uint8_t type, int conn) {
  return std::count_if(f.begin(), f.end(),
                       [&](const Received& r) { return r.type == type && r.connection == conn; });
}

// The frequency (10 Hz steps) with the most energy, by Goertzel over 48 kHz samples.
int Dominant(const std::vector<int16_t>& s) {
  int best = 0;
  double most = -1;
  // The 10 Hz grid contains 440 exactly, so a good capture of the test tone can win at its own
  // frequency.
  for (int f = 100; f <= 2000; f += 10) {
    // For 440 Hz, w is about 0.0576 radians per sample and c about 1.9967. s1 and s2 hold the two
    // previous filter values and start from zero for each frequency.
    double w = 2 * M_PI * f / 48000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (int16_t x : s) {
      double s0 = x + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // This is the squared magnitude. Leaving out the square root does not change which frequency
    // wins.
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    // Starting from -1 lets the first frequency win even with zero energy, so silence or an empty
    // list gives 100, well outside the 440 ± 10 the test accepts.
    if (p > most) most = p, best = f;
  }
  return best;
}

// The root mean square scales linearly with the samples, so halving each sample halves the result.
// The volume check depends on this. An empty list gives 0 instead of dividing by zero.
double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t x : s) sum += double(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

class MusicE2E : public ::testing::Test {
 protected:
  // Only files are laid out here. The test body creates p_ afterwards, because the program must
  // find the configuration at its start; helpers that go through p_ may not be called before that.
  void SetUp() override {
    ASSERT_TRUE(pulse_.Up()) << pulse_.Log();
    qv::testsupport::LayModBundle(data_.path());
    // A carries the whole flow. B is never started and shows how a second server is refused, and C
    // has the Minecraft version the music check turns down.
    a_ = Server("A", "1.21.1");
    ASSERT_NE(qv::fakebridge::GivePortOfItsOwn(a_), 0);
    Server("B", "1.21.1");
    Server("C", "1.20.4");
    // The test later compares the .bak file with exactly this text, so a change here needs the
    // same change there. The empty voice_host is what the tunnel's address fills in.
    WriteFile(a_ / "config" / "voicechat" / "voicechat-server.properties",
              "# Simple Voice Chat server config\nport=24454\nvoice_host=\n");
    fs::path frpc = data_.path() / "runtimes" / "frpc" / "custom";
    fs::create_directories(frpc);
    fs::copy_file(QV_FAKEFRPC, frpc / "frpc");
    // serverAddr and remotePort together make frp.example.com:31001, the value expected in
    // voice_host. localPort matches the port in the properties file, and autoStart is off so that
    // voice_host stays empty until the test starts the tunnel.
    WriteFile(data_.path() / "tunnels.json",
              R"({"seq":1,"tunnels":[{"id":"v1","provider":"custom","name":"语音",
      "credential":"frps-token-1","serverAddr":"frp.example.com","serverPort":7000,
      "remotePort":31001,"localPort":24454,"boundInstance":"A","autoStart":false,
      "purpose":"voice","proto":"udp"}]})");
    // Four is the lowest cost bcrypt allows, which keeps the sign-in quick.
    auto hash = qv::web::BcryptHash(kPassword, 4);
    ASSERT_TRUE(hash);
    WriteFile(data_.path() / "config.json",
              json{{"source", "auto"}, {"listenLan", true}, {"accessPasswordHash", *hash}}.dump());
  }

  fs::path Server(const std::string& name, const std::string& mc) {
    fs::path dir = qv::testsupport::MakeFakeServer(
        data_.path() / "servers", name,
        {.core = "neoforge", .mc = mc, .build = "21.1.265", .java_major = 21});
    WriteFile(dir / "mods" / "sv-neoforge-2.5.26.jar", SVCJar());
    return dir;
  }

  // A server that is not listed gives an empty string, so a polling caller just sees a state other
  // than "running".
  std::string StatusOf(const std::string& name) {
    auto list = p_->Call("GET", "/api/instances");
    for (const auto& i : list.body["data"])
      if (i.value("name", "") == name) return i.value("status", "");
    return "";
  }
  bool Running(const std::string& name) {
    return Eventually([&] { return StatusOf(name) == "running"; }, 120s, 200ms);
  }
  json Music(const std::string& name = "A") {
    return p_->Call("GET", "/api/instances/" + name + "/music").body["data"];
  }
  // Returns the reply without asserting on it, since the test wants refusals with 400 and 409 as
  // well as successes.
  qv::testsupport::Reply Start(const json& body, const std::string& name = "A") {
    return p_->Call("POST", "/api/instances/" + name + "/music/start", body.dump());
  }
  // The fatal assertion leaves this helper but not the test that called it, so the test body goes
  // on after a failed command.
  void Command(const std::string& cmd) {
    auto r = p_->Call("POST", "/api/instances/A/command", json{{"cmd", cmd}}.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }

  // A caller on another machine: signed in with the password, without the run token.
  qv::testsupport::Reply Lan(const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", p_->port());
    c.set_read_timeout(30, 0);
    // Signs in once and keeps the cookie for later calls. If the sign-in fails, cookie_ stays
    // empty and the next call tries again.
    if (cookie_.empty()) {
      auto r = c.Post("/api/login", json{{"password", kPassword}}.dump(), "application/json");
      if (r && r->has_header("Set-Cookie")) {
        std::string v = r->get_header_value("Set-Cookie");
        // Keeps the name and value and drops the attributes: "sid=abc; Path=/" becomes "sid=abc".
        // Without a semicolon, find gives npos and the whole text stays.
        cookie_ = v.substr(0, v.find(';'));
      }
    }
    httplib::Headers h{{"Cookie", cookie_}};
    auto r = method == "POST" ? c.Post(path.c_str(), h, "{}", "application/json")
                              : c.Get(path.c_str(), h);
    qv::testsupport::Reply out;
    if (!r) return out;
    out.status = r->status;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
    // fails at its own check and not by a throw.
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  // Members are destroyed in reverse order, so the program goes before the data folder it works in
  // and the PulseAudio it records from.
  qv::testsupport::HeadlessPulse pulse_;
  qv::testsupport::TempDir data_;
  fs::path a_;
  std::unique_ptr<qv::testsupport::Program> p_;
  std::string cookie_;
};

TEST_F(MusicE2E, ChecksVoiceHostAndBroadcasts) {
  p_ = std::make_unique<qv::testsupport::Program>(
      data_.path(), std::map<std::string, std::string>{
                        {"XDG_CONFIG_HOME", (data_.path() / "cfg").string()}});
  ASSERT_TRUE(p_->Up());

  // Checks: an old NeoForge is refused by name; Simple Voice Chat is found under any name.
  auto c = Music("C");
  EXPECT_EQ(c["supported"], false);
  EXPECT_NE(c.value("reason", "").find("1.20.4"), std::string::npos) << c.dump();
  auto a = Music();
  EXPECT_EQ(a["svc"]["file"], "sv-neoforge-2.5.26.jar");
  EXPECT_EQ(a["bridge"]["installed"], false);

  // The bridge installed on a running server waits for a restart.
  ASSERT_EQ(p_->Call("POST", "/api/instances/A/start").status, 200);
  ASSERT_TRUE(Running("A"));
  auto inst = p_->Call("POST", "/api/instances/A/music/install", R"({"variant":""})");
  ASSERT_EQ(inst.status, 200) << inst.body.dump();
  EXPECT_EQ(inst.body["data"]["restart"], true);
  // Neither the pid nor the exe names a playing program. The answer is still about the restart, so
  // that check has to come before one on the source.
  auto early = Start({{"mode", "process"}, {"pid", 1}, {"exe", "x"}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body["error"], "桥接模组装好以后还没重启服务器：重启后才能广播");
  // With this stray jar of another bridge version in mods, a repeated install must answer 409. It
  // is removed before the restart so that the server does not come up with it.
  WriteFile(a_ / "mods" / "quarvane-voicebridge-0.1.0.jar", "old");
  EXPECT_EQ(p_->Call("POST", "/api/instances/A/music/install", "{}").status, 409);
  fs::remove(a_ / "mods" / "quarvane-voicebridge-0.1.0.jar");
  ASSERT_EQ(p_->Call("POST", "/api/instances/A/restart").status, 200);
  // This wait comes before the one for "running", because the status alone could still be that of
  // the run before the restart.
  ASSERT_TRUE(Eventually([&] { return !Music().contains("restart"); }, 60s, 200ms));
  ASSERT_TRUE(Running("A"));

  // Voice host: the voice tunnel's address goes into voice_host, with a backup of the file.
  fs::path svc = a_ / "config" / "voicechat" / "voicechat-server.properties";
  ASSERT_EQ(p_->Call("POST", "/api/tunnels/v1/start").status, 200);
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(svc).find("voice_host=frp.example.com:31001") != std::string::npos; },
      30s, 200ms))
      << ReadFile(svc);
  EXPECT_EQ(ReadFile(fs::path(svc.string() + ".bak")),
            "# Simple Voice Chat server config\nport=24454\nvoice_host=\n");
  EXPECT_EQ(Music()["remote"]["state"], "same");
  auto bad = p_->Call("PUT", "/api/instances/A/music/voicehost", R"({"value":"host-"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(p_->Call("PUT", "/api/instances/A/music/voicehost", R"({"value":"my.host:5000"})")
                .status,
            200);
  // The hand-set address is valid but is not the tunnel's frp.example.com:31001, so the state
  // changes from "same" to "differ".
  EXPECT_EQ(Music()["remote"]["state"], "differ");
  EXPECT_NE(ReadFile(svc).find("voice_host=my.host:5000"), std::string::npos);

  // The console watch learns from the server's log.
  Command("fake:join Bob");
  Command("fake:print Player Bob (0a1b2c3d-1111-2222-3333-444455556666) successfully connected to "
          "voice chat");
  Command("fake:print Registering events for 'quarvane_voicebridge'");
  // The list must equal an array holding just Bob, so an extra name would fail the wait too. The
  // loaded check below relies on the "Registering events" line, which was sent before this wait.
  ASSERT_TRUE(Eventually([&] { return Music()["players"]["voice"] == json{"Bob"}; }, 30s, 200ms))
      << Music()["players"].dump();
  EXPECT_EQ(Music()["bridge"]["loaded"], true);

  // The sources: paplay with its pid, the null sink as default, never java.
  int player = pulse_.Play(pulse_.Tone(440, 120));
  ASSERT_TRUE(pulse_.Playing(player));
  json sources;
  // `sources` is captured by reference and keeps the last answer polled. The checks below
  // therefore look at the very list in which the player was seen playing.
  ASSERT_TRUE(Eventually(
      [&] {
        sources = p_->Call("GET", "/api/music/sources").body["data"];
        for (const auto& s : sources["sources"])
          if (s["pid"] == player && s["playing"] == true) return true;
        return false;
      },
      30s, 300ms))
      << sources.dump();
  for (const auto& s : sources["sources"]) {
    EXPECT_NE(s["exe"], "java");
    if (s["pid"] == player) {
      // paplay is pacat under another name; the image behind /proc/<pid>/exe names it.
      EXPECT_TRUE(s["exe"] == "paplay" || s["exe"] == "pacat") << s.dump();
    }
  }
  EXPECT_EQ(sources["devices"][0]["id"], "qvnull");
  EXPECT_EQ(sources["devices"][0]["default"], true);

  // A process broadcast: HELLO, then the tone; volume 50 halves it.
  qv::fakebridge::Peer peer(a_);
  // What the program says of the broadcast and what reached the mod, for a wait that failed.
  auto why = [&] {
    std::map<std::pair<int, int>, int> n;
    for (const auto& f : peer.Frames()) ++n[{f.connection, f.type}];
    std::string s = Music().dump() + "\nframes (connection, type: count):";
    for (const auto& [k, v] : n) {
      s += " (" + std::to_string(k.first) + ", " + std::to_string(k.second) + ": " +
           std::to_string(v) + ")";
    }
    return s + "\npulse: " + pulse_.Log();
  };
  auto go = Start({{"mode", "process"}, {"pid", player}, {"exe", "paplay"}});
  ASSERT_EQ(go.status, 200) << go.body.dump();
  // B is not running either, yet the answer names A's broadcast, so the one-at-a-time check comes
  // first. Once A has stopped, the same request gets 400 for the server that is not running.
  auto other = Start({{"mode", "process"}, {"pid", player}}, "B");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], "正在给「A」广播。同一时间只能有一个。先停掉正在进行的。");
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, qv::bridge::kPCM, 1) >= 60; }, 60s))
      << why();
  EXPECT_EQ(peer.Frames().front().type, qv::bridge::kHello);
  // Kept as the reference level for the ratio below, so it has to be taken before the volume
  // changes.
  auto full = Tail(peer.Frames(), 1, 25);
  EXPECT_NEAR(Dominant(full), 440, 10);
  ASSERT_TRUE(Eventually(
      [&] {
        auto b = Music()["broadcast"];
        return b["phase"] == "live" && b["listeners"] == 2;
      },
      30s, 200ms))
      << Music().dump();
  ASSERT_EQ(p_->Call("PUT", "/api/instances/A/music/settings", R"({"volume":50})").status, 200);
  // Counted after the new volume was accepted. Waiting for 60 more frames and measuring the last
  // 25 leaves at least 35 frames in between, so sound still on its way at the old volume stays out
  // of the measurement.
  size_t mark = Count(peer.Frames(), qv::bridge::kPCM, 1);
  ASSERT_TRUE(peer.WaitFrames([&](auto& f) { return Count(f, qv::bridge::kPCM, 1) >= mark + 60; },
                              30s))
      << why();
  double ratio = Rms(Tail(peer.Frames(), 1, 25)) / Rms(full);
  EXPECT_NEAR(ratio, 0.5, 0.06);

  // From the LAN: no sources and no start, but the stop works.
  auto ls = Lan("GET", "/api/music/sources");
  EXPECT_EQ(ls.status, 403);
  EXPECT_EQ(ls.body["error"], "音乐广播录的是这台电脑的声音，只能在这台电脑上开始");
  auto lstart = Lan("POST", "/api/instances/A/music/start");
  EXPECT_EQ(lstart.status, 403);
  EXPECT_EQ(lstart.body["error"], "音乐广播录的是这台电脑的声音，只能在这台电脑上开始");
  auto lstop = Lan("POST", "/api/instances/A/music/stop");
  ASSERT_EQ(lstop.status, 200) << lstop.body.dump();
  // The wait asks for exactly one END frame on connection 1; its payload carries the reason that
  // the status also shows as "last".
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, qv::bridge::kEnd, 1) == 1; }, 20s));
  for (const auto& f : peer.Frames()) {
    if (f.type == qv::bridge::kEnd && f.connection == 1) {
      EXPECT_EQ(f.payload, "用户停止");
    }
  }
  EXPECT_EQ(Music()["last"]["reason"], "用户停止");
  auto stopped = Start({{"mode", "process"}, {"pid", player}}, "B");
  EXPECT_EQ(stopped.status, 400);
  EXPECT_EQ(stopped.body["error"], "服务器没在运行：先开服，等它启动完成再开始广播");

  // The whole computer: the consent first, then the default sink's monitor.
  ASSERT_EQ(p_->Call("PUT", "/api/instances/A/music/settings", R"({"volume":100})").status, 200);
  // The same request is sent twice: the first gets 409 for want of consent, and the second passes
  // once confirm-system has been called.
  auto sys = Start({{"mode", "system"}});
  EXPECT_EQ(sys.status, 409);
  EXPECT_NE(sys.body.value("error", "").find("确认之后才能开始"), std::string::npos);
  ASSERT_EQ(p_->Call("POST", "/api/music/confirm-system").status, 200);
  sys = Start({{"mode", "system"}});
  ASSERT_EQ(sys.status, 200) << sys.body.dump();
  EXPECT_EQ(sys.body["data"]["mode"], "system");
  // The broadcast is expected on connection 2, so the refused starts in between must not have
  // opened a connection to the mod.
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, qv::bridge::kPCM, 2) >= 30; }, 60s))
      << why();
  EXPECT_NEAR(Dominant(Tail(peer.Frames(), 2, 25)), 440, 10);
  ASSERT_EQ(p_->Call("POST", "/api/instances/A/music/stop").status, 200);
  // The next wait takes any sink input as a sign that the shell's child plays, so this player has
  // to be gone first.
  pulse_.Kill(player);

  // A shell whose child plays: the child's end ends the broadcast by itself.
  int shell = pulse_.Spawn("paplay " + pulse_.Tone(440, 4).string() + "; true");
  ASSERT_TRUE(Eventually(
      [&] {
        return qv::testsupport::HeadlessPulse::Run(
                   "pactl list short sink-inputs | grep -q .") == 0;
      },
      30s, 100ms));
  // The pid is the shell's, which makes no sound itself, so the recording has to include its
  // child. The "; true" in the command keeps the shell alive as the parent instead of letting it
  // turn into paplay.
  ASSERT_EQ(Start({{"mode", "process"}, {"pid", shell}, {"exe", "sh"}}).status, 200);
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, qv::bridge::kPCM, 3) >= 20; }, 60s))
      << why();
  ASSERT_TRUE(Eventually([&] { return Music()["last"]["reason"] == "音乐软件退出了"; }, 60s, 300ms))
      << Music().dump();
  EXPECT_EQ(Music()["last"]["error"], false);
  auto log = p_->Call("GET", "/api/ops/log?op=music.stop");
  bool found = false;
  for (const auto& r : log.body["data"]) {
    // Earlier stops were asked for by a caller and are skipped. `found` makes the test fail if no
    // automatic stop was logged, when the loop would otherwise check nothing.
    if (r.value("src", "") != "schedule") continue;
    found = true;
    EXPECT_EQ(r["actor"], "自动停止");
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_NE(r.dump().find("音乐软件退出了"), std::string::npos) << r.dump();
  }
  EXPECT_TRUE(found) << log.body.dump();

  // A crash ends it as "the server stopped".
  int again = pulse_.Play(pulse_.Tone(440, 120));
  ASSERT_TRUE(pulse_.Playing(again));
  ASSERT_EQ(Start({{"mode", "process"}, {"pid", again}, {"exe", "paplay"}}).status, 200);
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, qv::bridge::kPCM, 4) >= 5; }, 60s))
      << why();
  // The tone lasts 120 seconds, so the player is still running when the server dies, and the
  // reason must name the server and not the music program.
  Command("fake:crash");
  ASSERT_TRUE(Eventually([&] { return Music()["last"]["reason"] == "服务器已停止"; }, 60s, 300ms))
      << Music().dump();
  EXPECT_FALSE(Music().contains("broadcast"));
}

}  // namespace

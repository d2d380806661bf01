/*
 * Drives a real Client, mostly against a fake bridge mod, and checks what both sides saw. The
 * fixture gives each test its own folder, writes the settings there and collects the client's log
 * lines; the fake peer gets the same folder and records the frames it receives. Tests call
 * WriteConfig first, since the client reads its port and token from that folder. Short delays in
 * the options keep the retry and give-up paths quick.
 */
#include "bridge/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "bridge/config.h"
#include "bridge/props.h"
#include "fixtures/fakebridge/fakebridge.h"
#include "support/files.h"
#include "support/pace.h"
#include "support/testing.h"

namespace qv::bridge {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakebridge::Received;

class LinkTest : public ::testing::Test {
 protected:
  void WriteConfig() {
    ASSERT_NE(fakebridge::GivePortOfItsOwn(dir_.path()), 0);
    auto e = EnsureConfig(dir_.path(), std::nullopt, nullptr, nullptr);
    ASSERT_TRUE(e) << e.error().message;
    cfg_ = e->config;
  }
  // The log callback runs on the client's thread while the test may read logs_, hence the lock.
  // The 200 ms retry delay shows up in an expected log line.
  LinkOptions Opts() {
    LinkOptions o;
    o.dir = dir_.path();
    o.name = "Alex";
    o.retry_delay = 200ms;
    o.log = [this](const std::string& l) {
      std::lock_guard lk(mu_);
      logs_.push_back(l);
    };
    return o;
  }
  // Polls every 10 ms, so a shorter phase can be missed; retrying lasts at least as long as the
  // retry delay.
  bool WaitPhase(Client& c, const std::string& phase, std::chrono::milliseconds t = 15s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      if (c.State().phase == phase) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  static size_t Count(const std::vector<Received>& f, uint8_t type) {
    return std::count_if(f.begin(), f.end(), [&](auto& r) { return r.type == type; });
  }
  testsupport::TempDir dir_;
  Config cfg_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(LinkTest, StreamsFramesWithPingsAndEndsWithTheReason) {
  WriteConfig();
  fakebridge::Peer peer(dir_.path());
  auto c = Client::Start(Opts());
  ASSERT_TRUE(WaitPhase(*c, "live"));
  auto frames = peer.Frames();
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames[0].type, kHello);
  // HELLO holds the 32-character token from byte 3 and the name right after it, at 3 + 32 = 35.
  EXPECT_EQ(frames[0].payload.substr(3, 32), cfg_.token);
  EXPECT_EQ(frames[0].payload.substr(35), "Alex");
  std::vector<int16_t> samples(960, 3);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(c->Send(samples));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(
      peer.WaitFrames([](auto& f) { return Count(f, kPCM) == 5 && Count(f, kPing) >= 1; }, 10s));
  frames = peer.Frames();
  uint32_t seq_want = 0;
  for (auto& f : frames) {
    if (f.type != kPCM) continue;
    // A 4-byte sequence number and 960 samples of 2 bytes: 4 + 1920 = 1924.
    EXPECT_EQ(f.payload.size(), 1924u);
    EXPECT_EQ(GetU32(f.payload, 0), seq_want++);
  }
  // STATUS and PONG reach the state.
  auto until = std::chrono::steady_clock::now() + 10s;
  // These values arrive through the client's reader thread some time after the ping, so they are
  // polled for.
  while ((c->State().rtt_ms == 0 || !c->State().status || c->State().status->received == 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  auto st = c->State();
  EXPECT_GT(st.rtt_ms, 0);
  EXPECT_EQ(st.status->listeners, 2);
  EXPECT_EQ(st.sent, 5u);
  EXPECT_EQ(st.connects, 1);
  EXPECT_EQ(st.mod_version, "0.2.0");
  c->Stop("用户停止了广播");
  EXPECT_EQ(c->State().phase, "stopped");
  EXPECT_FALSE(c->Err());
  // Stop returns once the client is done, but the peer may still be reading, so its last frame is
  // waited for.
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return !f.empty() && f.back().type == kEnd; }, 5s));
  EXPECT_EQ(peer.Frames().back().payload, "用户停止了广播");
  auto logs = Logs();
  auto want = fmt::format("已连上桥接模组（127.0.0.1:{}，模组 0.2.0），当前听众 2 位", cfg_.port);
  EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end());
}

TEST_F(LinkTest, SendBeforeLiveDropsAndAStalledWriterKeepsTheNewestTen) {
  WriteConfig();
  fakebridge::Peer peer(dir_.path());
  std::mutex gate;
  std::unique_lock hold(gate, std::defer_lock);
  std::atomic<bool> holding{false};
  std::atomic<bool> at_gate{false};
  auto o = Opts();
  // The hook runs after the writer has taken a frame off the queue, so a writer held here has one
  // frame in hand and leaves the queue to fill.
  o.before_pcm_write = [&] {
    if (holding) {
      at_gate = true;
      std::lock_guard lk(gate);
    }
  };
  auto c = Client::Start(o);
  std::vector<int16_t> s(960, 1);
  EXPECT_FALSE(c->Send(s));
  EXPECT_EQ(c->State().dropped, 1u);
  ASSERT_TRUE(WaitPhase(*c, "live"));
  hold.lock();
  holding = true;
  EXPECT_TRUE(c->Send(s));             // taken by the writer, which then waits at the gate
  // The writer has taken it from the queue: the queue is empty for the twelve below.
  ASSERT_TRUE(testsupport::Eventually([&] { return at_gate.load(); }, 10s));
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(c->Send(s));
  // One from the refused Send, two evicted when twelve frames met the limit of ten.
  EXPECT_EQ(c->State().dropped, 1u + 2u);
  holding = false;
  hold.unlock();
  // The frame held at the gate plus the ten still queued.
  ASSERT_TRUE(peer.WaitFrames([](auto& f) { return Count(f, kPCM) == 11; }, 10s));
  c->Stop("");
}

TEST_F(LinkTest, BusyModIsWaitedForThenGivenUp) {
  WriteConfig();
  fakebridge::Script busy;
  busy.error_code = kBusy;
  fakebridge::Peer peer(dir_.path(), busy);
  auto o = Opts();
  o.busy_wait = 1000ms;
  auto c = Client::Start(o);
  ASSERT_TRUE(c->WaitDone(20s));
  auto st = c->State();
  EXPECT_EQ(st.phase, "stopped");
  EXPECT_TRUE(st.busy);
  ASSERT_TRUE(c->Err());
  EXPECT_EQ(c->Err()->message,
            "已经有别的广播连接（可能是另一台电脑上的 Quarvane）。等了 1s 还没结束。");
  // More than one connection proves that busy is retried and not treated as fatal.
  EXPECT_GE(peer.Connections(), 2);
}

TEST_F(LinkTest, WrongAudioFormatGivesUpAtOnce) {
  WriteConfig();
  fakebridge::Script s;
  s.sample_rate = 44100;
  fakebridge::Peer peer(dir_.path(), s);
  auto c = Client::Start(Opts());
  ASSERT_TRUE(c->WaitDone(15s));
  ASSERT_TRUE(c->Err());
  EXPECT_EQ(c->Err()->message,
            "桥接模组的欢迎信息不对。：协议 1、44100 Hz、每帧 960 个采样、1 声道（Quarvane "
            "要的是协议 1、48000 Hz、960 "
            "个采样、单声道）");
  // A format mismatch is fatal, so no second attempt is made.
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(LinkTest, ReconnectsAfterTheModClosesAndMissingSettingsGiveUpAfterGrace) {
  WriteConfig();
  fakebridge::Script s;
  s.close_after = 600ms;
  fakebridge::Peer peer(dir_.path(), s);
  auto c = Client::Start(Opts());
  ASSERT_TRUE(WaitPhase(*c, "live"));
  ASSERT_TRUE(WaitPhase(*c, "retrying"));
  EXPECT_EQ(c->State().last_error, "桥接模组关闭了连接");
  // A connection closed after a live session is retried without a time limit, so the client comes
  // back by itself.
  ASSERT_TRUE(WaitPhase(*c, "live"));
  EXPECT_GE(c->State().connects, 2);
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "桥接模组关闭了连接；200ms 后重连"), logs.end());
  c->Stop("");

  testsupport::TempDir empty;
  auto o = Opts();
  o.dir = empty.path();
  // With no settings file each attempt fails quickly, near 0, 200, 400 and 600 ms; the last of
  // these is the first past the grace time.
  o.grace = 500ms;
  auto lost = Client::Start(o);
  ASSERT_TRUE(lost->WaitDone(15s));
  EXPECT_EQ(lost->Err()->message, "没有桥接模组的配置文件 config/quarvane/voicebridge.properties");
}

TEST_F(LinkTest, StopDuringTheHandshakeReturnsAtOnce) {
  WriteConfig();
  // A listener that accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 so that the system picks a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto p = *LoadProps(ConfigPath(dir_.path()));
  p.Set("port", std::to_string(ntohs(a.sin_port)));
  // Points the client at this listener; it has to be written before Start, as the run thread reads
  // the file on its first attempt.
  ASSERT_TRUE(WriteFileAtomic(ConfigPath(dir_.path()), p.Bytes()));
  auto c = Client::Start(Opts());
  // Gives the client time to connect, send HELLO and block waiting for the answer.
  std::this_thread::sleep_for(300ms);
  // A stop that waited for the handshake's 5 s read deadline would return at about 4.7 s
  // however fast the machine; a busy one stretches the stop itself, by the machine's pace, but
  // never past that wait.
  const auto bound = std::min<std::chrono::milliseconds>(testsupport::PacedBound(3s, 100), 4500ms);
  auto t0 = std::chrono::steady_clock::now();
  c->Stop("bye");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_EQ(c->State().phase, "stopped");
  EXPECT_FALSE(c->Err());
  ::close(fd);
}

TEST_F(LinkTest, TheFakeModAsAProcessTakesABroadcast) {
  WriteConfig();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(QV_FAKEBRIDGE_PEER, QV_FAKEBRIDGE_PEER, dir_.path().c_str(), "listeners=5", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The child may not be listening yet; failed connections are retried during the default 10 s
  // grace.
  auto c = Client::Start(Opts());
  // Kept in a variable instead of asserted, because a failed assertion would return here and leave
  // the child process running.
  bool live = WaitPhase(*c, "live");
  std::vector<int16_t> s(960, 9);
  if (live) c->Send(s);
  std::this_thread::sleep_for(300ms);
  c->Stop("done");
  std::string log;
  for (int i = 0; i < 250; ++i) {  // the fake writes its log every 50 ms
    log = testsupport::ReadFile(dir_.path() / "fakebridge-frames.log");
    // Connection 1, type 64, 4 bytes: the END frame carrying the reason "done".
    if (log.find(" 1 64 4") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(live);
  EXPECT_EQ(c->State().status->listeners, 5);
  // "<ms> <connection> <type> <bytes>" per frame: HELLO, PCM and END arrived.
  EXPECT_NE(log.find(" 1 1 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 1 16 1924"), std::string::npos) << log;
  EXPECT_NE(log.find(" 1 64 4"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::bridge

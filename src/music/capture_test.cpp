/*
 * Checks captures from start to end against a headless PulseAudio server, with paplay as the sound
 * source. Most recording tests play a 440 Hz tone, collect frames through the queue and measure
 * the pitch, which shows that format, down-mix and resampling fit together. The tests outside the
 * fixture need no running server: they cover refused options and the error when none answers.
 */
#include "music/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio.h"
#include "support/pulse.h"
#include "support/tone.h"

namespace qv::music {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::HeadlessPulse;

// Reads frames until `n` non-silent ones were collected (or the limit passed).
std::vector<int16_t> Collect(Capture& c, size_t n, std::chrono::seconds limit = 30s) {
  // Holds fewer than n * 960 samples if the limit passes or the capture ends first, so the size
  // tells whether enough sound came.
  std::vector<int16_t> all;
  size_t got = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got < n && std::chrono::steady_clock::now() < until) {
    auto f = c.Frames().Pop(200ms);
    if (!f) {
      // An empty Pop is either a timeout, worth another try, or the end of the stream.
      if (c.Frames().Closed()) break;
      continue;
    }
    // Silence before the tone would spoil the pitch measurement, so quiet frames are skipped and
    // don't count towards n.
    if (testsupport::Rms(f->samples) < 100) continue;
    all.insert(all.end(), f->samples.begin(), f->samples.end());
    ++got;
  }
  return all;
}

class PulseTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can take the server as
  // running.
  void SetUp() override { ASSERT_TRUE(pa_.Up()) << pa_.Log(); }
  HeadlessPulse pa_;
};

TEST_F(PulseTest, ListsDevicesAndPlayers) {
  auto sinks = platform::audio::ListSinks();
  ASSERT_TRUE(sinks) << sinks.error().message;
  ASSERT_FALSE(sinks->empty());
  EXPECT_EQ((*sinks)[0].id, "qvnull");
  EXPECT_EQ((*sinks)[0].name, "QVNull");
  EXPECT_TRUE((*sinks)[0].is_default);

  auto cap = Detect();
  EXPECT_EQ(cap.system, "PulseAudio");
  EXPECT_EQ(cap.mode, kModeProcess);
  EXPECT_GT(cap.major, 0u);
  EXPECT_TRUE(cap.Text().starts_with("PulseAudio（")) << cap.Text();

  int pid = pa_.Play(pa_.Tone(440, 20));
  ASSERT_TRUE(pa_.Playing(pid));
  // The server plays a new stream after its buffer filled, so its level shows a moment later.
  Result<std::vector<platform::audio::Player>> players;
  // `it` points into `players`, so both live outside the lambda, and each refill of the list needs
  // a new search.
  std::vector<platform::audio::Player>::iterator it;
  ASSERT_TRUE(Eventually(
      [&] {
        players = platform::audio::ListPlayers(200ms);
        if (!players) return false;
        it = std::find_if(players->begin(), players->end(),
                          [&](const auto& p) { return p.pid == static_cast<uint32_t>(pid); });
        return it != players->end() && it->peak > 0.05f;
      },
      30s));
  EXPECT_EQ(it->name, "paplay");
  // /usr/bin/paplay may be a link; the expected exe is the name of the file behind it.
  EXPECT_EQ(it->exe, std::filesystem::canonical("/usr/bin/paplay").filename().string());
  EXPECT_TRUE(it->playing);
  ASSERT_EQ(it->devices.size(), 1u);
  EXPECT_EQ(it->devices[0], "QVNull（默认）");
}

TEST_F(PulseTest, OneProgramUntilItExits) {
  int pid = pa_.Play(pa_.Tone(440, 3));
  ASSERT_TRUE(pa_.Playing(pid));
  // Declared before the capture and so destroyed after it: its thread may call the logger until it
  // is stopped.
  std::vector<std::string> log;
  std::mutex log_mu;
  auto c = Start({.mode = kModeProcess,
                  .pid = static_cast<uint32_t>(pid),
                  .queue = 50,
                  .log = [&](const std::string& l) {
                    std::lock_guard lk(log_mu);
                    log.push_back(l);
                  }});
  ASSERT_TRUE(c) << c.error().message;
  auto info = (*c)->Info();
  EXPECT_EQ(info.format, "float");
  EXPECT_EQ(info.input, "float32 2 声道 48000Hz");
  EXPECT_EQ(info.convert, "下混 2→1，float32→int16");
  // 25 frames of 960 samples make 24,000, half a second at 48 kHz.
  auto s = Collect(**c, 25);
  ASSERT_GE(s.size(), 25u * 960);
  EXPECT_NEAR(testsupport::ToneHz(s), 440, 3);
  // paplay exits when its three seconds are played; the capture ends by itself.
  ASSERT_TRUE((*c)->WaitDone(30s));
  auto err = (*c)->Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsProcessExited(*err)) << err->message;
  EXPECT_NE(err->message.find(std::to_string(pid)), std::string::npos);
  // Closed() stays false while frames are left, so the queue is emptied first.
  while ((*c)->Frames().Pop(10ms)) {
  }
  EXPECT_TRUE((*c)->Frames().Closed());
  // Stop after the end returns the same ending error.
  auto again = (*c)->Stop();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, err->message);
}

TEST_F(PulseTest, AShellWhoseChildPlays) {
  auto wav = pa_.Tone(440, 30);
  // The recorded pid is the shell's. The trailing sleep keeps it a parent: a shell may replace
  // itself with its last command, and paplay would then run under the recorded pid itself.
  int sh = pa_.Spawn("paplay " + wav.string() + "; sleep 1");
  auto c = Start({.mode = kModeProcess, .pid = static_cast<uint32_t>(sh)});
  ASSERT_TRUE(c) << c.error().message;
  auto s = Collect(**c, 10);
  ASSERT_GE(s.size(), 10u * 960);
  EXPECT_NEAR(testsupport::ToneHz(s), 440, 3);
  EXPECT_FALSE((*c)->Stop());  // stopped: no ending error
  EXPECT_TRUE((*c)->Done());
}

TEST_F(PulseTest, WholeComputerRecordsTheDefaultDevice) {
  int pid = pa_.Play(pa_.Tone(440, 30, 48000));
  ASSERT_TRUE(pa_.Playing(pid));
  auto c = Start({.mode = kModeSystem});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)->Info().device, "QVNull");
  EXPECT_EQ((*c)->Info().warning, kSystemWarning);
  auto s = Collect(**c, 10);
  ASSERT_GE(s.size(), 10u * 960);
  EXPECT_NEAR(testsupport::ToneHz(s), 440, 3);
  (*c)->Stop();

  // A named device that does not exist.
  auto gone = Start({.mode = kModeSystem, .device = "nosuchsink"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(
      gone.error().message.starts_with("找不到指定的播放设备（可能被拔掉或禁用了，请重新选择）："))
      << gone.error().message;
  EXPECT_NE(gone.error().message.find("PA_ERR_NOENTITY（找不到设备）"), std::string::npos);

  // The native format with a resampling converter: a 44.1 kHz device.
  auto native = Start({.mode = kModeSystem, .format = "pcm16-44k"});
  ASSERT_TRUE(native) << native.error().message;
  // No float step is listed because the samples arrive as 16-bit. Without the resampling, 440 Hz
  // taken at 44,100 and read at 48,000 would measure about 479 Hz.
  EXPECT_EQ((*native)->Info().convert, "下混 2→1，重采样 44100→48000Hz");
  auto s2 = Collect(**native, 10);
  EXPECT_NEAR(testsupport::ToneHz(s2), 440, 3);
}

TEST_F(PulseTest, AFullQueueDropsAndNumbersShowTheGap) {
  int pid = pa_.Play(pa_.Tone(440, 30));
  ASSERT_TRUE(pa_.Playing(pid));
  auto c = Start({.mode = kModeProcess, .pid = static_cast<uint32_t>(pid), .queue = 5});
  ASSERT_TRUE(c) << c.error().message;
  // Nothing is popped until at least four frames were lost. The five queued before that are
  // consecutive, so ten pops must cross the gap.
  ASSERT_TRUE(Eventually([&] { return (*c)->GetStats().dropped > 3; }, 30s));
  uint64_t prev = 0;
  bool gap = false;
  for (int i = 0; i < 10; ++i) {
    auto f = (*c)->Frames().Pop(5s);
    ASSERT_TRUE(f);
    if (i > 0 && f->seq != prev + 1) gap = true;
    prev = f->seq;
  }
  EXPECT_TRUE(gap);
}

TEST(Capture, OptionChecksTable) {
  struct Case {
    Options o;
    std::string err;
  };
  // Each row satisfies the checks that come before the one it breaks, such as a pid of 1 to get as
  // far as the device. Start refuses all of them before it starts a recorder, so no fixture is
  // needed.
  std::vector<Case> cases = {
      {{.mode = kModeProcess}, "按进程录音要指定进程 ID"},
      {{.mode = 3}, "未知的采集方式 3"},
      {{.mode = kModeProcess, .pid = 1, .device = "x"}, "只有整机录音才能指定播放设备"},
      {{.mode = kModeSystem, .gain = -1}, "音量增益不能为负：-1"},
      {{.mode = kModeSystem, .format = "mp3"},
       "未知的初始化格式 \"mp3\"（可选 float / pcm16 / pcm16-44k / native）"},
      {{.mode = kModeProcess, .pid = 1, .format = "native"},
       "按进程录音不支持读取播放设备的格式，不能用 native 格式"},
  };
  for (auto& c : cases) {
    auto r = Start(c.o);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message, c.err);
  }
}

TEST(Capture, NoSoundServer) {
  // PulseAudio clients take their server from this variable, so the connection fails even on a
  // machine where a server is running.
  setenv("PULSE_SERVER", "unix:/nonexistent/qv-socket", 1);
  auto cap = Detect();
  EXPECT_EQ(cap.mode, 0);
  EXPECT_NE(cap.error.find("PA_ERR_CONNECTIONREFUSED（音频服务没有运行）"), std::string::npos)
      << cap.error;
  auto r = Start({.mode = kModeSystem});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pa_context_connect → PA_ERR_CONNECTIONREFUSED（音频服务没有运行）");
}

TEST_F(PulseTest, ProgramThatDoesNotExist) {
  // Linux process ids stay below 4,194,304 (2^22), so this one can't exist.
  auto r = Start({.mode = kModeProcess, .pid = 999999999});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("进程 999999999 不存在")) << r.error().message;
}

}  // namespace
}  // namespace qv::music

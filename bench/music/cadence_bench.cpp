// A whole broadcast at its real pace: a headless PulseAudio of its own, paplay playing a 440 Hz
// tone (44.1 kHz stereo), the music-sharing service recording it with the real capture and
// pumping into the fake voice-bridge mod. Prints how many sound frames the mod received in a
// window of the steady part and the spread of the gaps between them; the targets are 50 frames
// a second ± 1 % and 99 % of the gaps under 45 ms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/jar.h"
#include "bridge/wire.h"
#include "fixtures/fakebridge/fakebridge.h"
#include "music/service.h"
#include "procutil/console.h"
#include "support/modbundle.h"
#include "support/pulse.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct OneServer : qv::music::Instances {
  qv::music::InstInfo info;
  std::shared_ptr<qv::procutil::Console> con = qv::procutil::NewConsole();
  qv::Result<std::shared_ptr<qv::procutil::Console>> Console(const std::string&) override { return con; }
  qv::Result<qv::music::InstInfo> Info(const std::string&) override { return info; }
  std::vector<std::string> Names() override { return {info.name}; }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  qv::testsupport::HeadlessPulse pulse;
  if (!pulse.Up()) {
    std::fprintf(stderr, "no PulseAudio: %s\n", pulse.Log().c_str());
    return 1;
  }
  qv::testsupport::TempDir root;
  fs::path dir = root.path() / "A";
  qv::testsupport::ZipBuilder z;
  z.File("META-INF/neoforge.mods.toml",
         "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"2.5.26\"\n");
  qv::testsupport::WriteFile(dir / "mods" / "voicechat-neoforge.jar", z.Bytes(root.path() / "x.jar"));
  fs::path bundle = qv::testsupport::LayModsInto(root.path() / "runtimes" / "mods");
  if (!qv::bridge::InstallJar(bundle, dir / "mods", "main")) return 1;
  auto inst = std::make_shared<OneServer>();
  inst->info = qv::music::InstInfo{"A", dir, "neoforge", "1.21.1", "running", {}};
  qv::music::Deps d;
  d.instances = inst;
  d.subscribe = [](auto) {};
  d.settle = 200ms;
  d.bundle = bundle;
  auto svc = qv::music::Service::New(d);
  qv::fakebridge::Peer peer(dir);

  // The player runs before the broadcast starts; the window opens two seconds after the first
  // sound frame arrived, so the link's connection and the stream's start stay outside it.
  auto tone = pulse.Tone(440, seconds + 15, 44100, 2, 0.5);
  int player = pulse.Play(tone);
  if (!pulse.Playing(player)) {
    std::fprintf(stderr, "paplay does not play\n");
    return 1;
  }
  auto view = svc->Start("A", "process", static_cast<uint32_t>(player), "paplay", "");
  if (!view) {
    std::fprintf(stderr, "start: %s\n", view.error().message.c_str());
    return 1;
  }
  auto first_pcm = [&] {
    for (const auto& f : peer.Frames())
      if (f.type == qv::bridge::kPCM) return true;
    return false;
  };
  qv::testsupport::Eventually(first_pcm, 30s, 10ms);
  std::this_thread::sleep_for(2s);
  auto from = std::chrono::steady_clock::now();
  auto to = from + std::chrono::seconds(seconds);
  std::this_thread::sleep_until(to + 500ms);
  auto b = (*svc->Status("A"))["broadcast"];
  std::printf("link: sent %s, dropped %s, silent frames skipped %s, input %s\n",
              b["sent"].dump().c_str(), b["dropped"].dump().c_str(), b["silent"].dump().c_str(),
              b.value("input", "").c_str());
  (void)svc->Stop("A");
  pulse.Kill(player);

  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& f : peer.Frames())
    if (f.type == qv::bridge::kPCM && f.at >= from && f.at < to) at.push_back(f.at);
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  auto pct = [&](double p) { return gaps.empty() ? 0.0 : gaps[std::min(gaps.size() - 1, size_t(p * gaps.size()))]; };
  size_t under45 = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 45; });
  std::printf("window: %d s, sound frames received: %zu (expected %d)\n", seconds, at.size(), seconds * 50);
  std::printf("gaps: median %.1f ms, p99 %.1f ms, max %.1f ms, under 45 ms: %.2f %%\n", pct(0.5),
              pct(0.99), gaps.empty() ? 0.0 : gaps.back(),
              gaps.empty() ? 0.0 : 100.0 * under45 / gaps.size());
  return 0;
}

// The in-game chat AI on the console reader: a child floods chat lines through the manager's own
// start and reader while the chat AI's OnLine is the line hook. The reader's throughput with the
// AI switched on and a custom chat pattern set (every line matched, none addressing the AI) is
// compared with the AI switched off; the on run must stay within 20 % of the off run.
//
//   gameai_online_bench [seconds per run]     (default 5; three runs each, alternating)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/flood_server.h"
#include "gameai/service.h"
#include "inst/manager.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class ManagerBackend : public qv::gameai::Backend {
 public:
  explicit ManagerBackend(qv::inst::Manager& m) : m_(m) {}
  qv::Result<fs::path> Dir(const std::string& n) override {
    auto i = m_.Get(n);
    if (!i) return qv::Fail(i.error());
    return (*i)->Dir();
  }
  qv::Result<qv::gameai::Info> Info(const std::string&) override { return qv::gameai::Info{}; }
  std::vector<std::string> Online(const std::string& n) override {
    auto i = m_.Get(n);
    return i ? (*i)->OnlinePlayers() : std::vector<std::string>{};
  }
  qv::Result<qv::gameai::Players> Players(const std::string&) override { return qv::gameai::Players{}; }
  qv::Status Send(const std::string& n, const std::string& c, const std::string& note) override {
    return m_.CommandEcho(n, c, note);
  }
  void Note(const std::string&, const std::string&) override {}

 private:
  qv::inst::Manager& m_;
};

// Lines per second the reader moved with the chat AI hooked in, its settings file as given.
double Run(const fs::path& yes, int secs, const std::string& settings) {
  fs::path root = fs::temp_directory_path() / ("qv-gameai-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path dir = qv::bench::WriteFloodServer(
      root, yes, "[12:00:00] [Server thread/INFO]: <Steve> anyone up for the nether fortress tonight?");
  if (!settings.empty()) std::ofstream(dir / "gameai.json") << settings;
  double rate = 0;
  {
    qv::events::Bus bus;
    qv::inst::Manager m(qv::bench::FloodManagerOptions(root, &bus));
    qv::gameai::Options go;
    go.backend = std::make_shared<ManagerBackend>(m);
    qv::gameai::Service svc(std::move(go));
    std::atomic<uint64_t> count{0};
    m.SetLineHook([&](const std::string& n, const std::string& l) {
      svc.OnLine(n, l);
      count.fetch_add(1, std::memory_order_relaxed);
    });
    if (auto st = m.Start("flood"); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
      std::exit(1);
    }
    auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(secs));
    uint64_t lines = count.load();
    rate = lines / duration<double>(steady_clock::now() - t0).count();
    (void)m.Kill("flood");
    auto inst = *m.Get("flood");
    while (inst->Status() != "stopped") std::this_thread::sleep_for(milliseconds(10));
    m.SetLineHook(nullptr);
  }
  fs::remove_all(root);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto yes = qv::platform::LookPath("yes");
  if (!yes) {
    std::fprintf(stderr, "yes not found\n");
    return 1;
  }
  // The machine is shared: the runs alternate and each side keeps its best.
  const std::string on_settings =
      R"({"v":2,"enabled":true,"pattern":"^\\[[^\\]]+\\] \\[[^\\]]+\\]: <(?P<name>\\w+)> (?P<msg>.*)$"})";
  double off = 0, on = 0;
  // "on" or "off" as a second argument runs that side alone (for a profiler).
  if (argc > 2) {
    bool want_on = std::string(argv[2]) == "on";
    std::printf("%.0f lines/s\n", Run(*yes, secs, want_on ? on_settings : ""));
    return 0;
  }
  for (int i = 0; i < 3; i++) {
    off = std::max(off, Run(*yes, secs, ""));
    on = std::max(on, Run(*yes, secs, on_settings));
  }
  std::printf("AI off: %.0f lines/s\nAI on, custom pattern: %.0f lines/s (%.1f %% of off)\n", off, on,
              100.0 * on / off);
  return on >= 0.8 * off ? 0 : 2;
}

// The console reader under a flood: a child that prints as fast as it can for a while, read
// through the manager's own start and reader into the server's console. Reports the lines
// per second the reader moved and the resident memory over the run, which must stay flat
// (the console keeps 3000 lines, the reader one buffer).
//
//   inst_console_bench [seconds]     (default 10)
//
// The child is a script in the place of java that runs `yes` with a server log line (about
// 90 bytes), written into the pipe as fast as the reader takes it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "common/flood_server.h"
#include "inst/manager.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 10;
  auto yes = qv::platform::LookPath("yes");
  if (!yes) {
    std::fprintf(stderr, "yes not found\n");
    return 1;
  }
  fs::path root = fs::temp_directory_path() / ("qv-inst-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  qv::bench::WriteFloodServer(
      root, *yes, "[12:00:00] [Server thread/INFO]: Preparing spawn area: 42% of a busy server log");

  long rss_start = 0, rss_max = 0, rss_end = 0;
  uint64_t lines = 0;
  double elapsed = 0;
  {
    qv::events::Bus bus;
    qv::inst::Manager m(qv::bench::FloodManagerOptions(root, &bus));
    std::atomic<uint64_t> count{0};
    m.SetLineHook([&](const std::string&, const std::string&) { count.fetch_add(1, std::memory_order_relaxed); });
    rss_start = RssKiB();
    auto t0 = steady_clock::now();
    if (auto st = m.Start("flood"); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
      return 1;
    }
    auto end = t0 + seconds(secs);
    while (steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(250));
      rss_max = std::max(rss_max, RssKiB());
    }
    lines = count.load();
    elapsed = duration<double>(steady_clock::now() - t0).count();
    (void)m.Kill("flood");
    auto inst = *m.Get("flood");
    while (inst->Status() != "stopped") std::this_thread::sleep_for(milliseconds(10));
    rss_end = RssKiB();
    std::printf("console kept %zu lines\n", inst->Console().Lines().size());
  }
  fs::remove_all(root);
  std::printf("lines read: %llu in %.2f s = %.0f lines/s\n", static_cast<unsigned long long>(lines), elapsed,
              lines / elapsed);
  std::printf("resident memory: start %ld KiB, max %ld KiB, end %ld KiB\n", rss_start, rss_max, rss_end);
  return lines / elapsed >= 200000 ? 0 : 2;
}

// The console tab re-runs the diagnosis after every burst of telling lines, and the assistant
// reads logs of servers that ran for weeks: a full console (3,000 lines that wake every rule)
// must be diagnosed in under 5 ms, a log searched at 200 MB/s or more, and the end of a 1 GiB
// log read in under 20 ms. QV_BENCH_DIR chooses the disk for the log files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "ops/catalog/troubleshoot.h"

namespace {

namespace fs = std::filesystem;

// QV_SOURCE_DIR is fixed when the benchmark is built, so the fixtures come from the source tree
// and not from the working directory.
const fs::path kLogs = fs::path(QV_SOURCE_DIR) / "tests" / "fixtures" / "logs";

// An empty QV_BENCH_DIR counts as unset. The folder name is the same for every run, so the big
// logs made below are found again next time instead of being rebuilt.
fs::path BenchDir() {
  const char* d = std::getenv("QV_BENCH_DIR");
  fs::path p = fs::path(d && *d ? d : fs::temp_directory_path().c_str()) / "qv_diag_bench";
  fs::create_directories(p);
  return p;
}

// Every fixture log, then ordinary lines, chat and warnings up to 3,000 lines.
std::vector<std::string> FullConsole() {
  std::vector<std::string> lines = {"[Quarvane] 启动: java -Xmx4096M -jar server.jar nogui"};
  for (const auto& e : fs::directory_iterator(kLogs)) {
    if (e.path().extension() != ".log" || e.path().filename().string().starts_with("hs_err"))
      continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const std::vector<std::string> filler = {
      "[12:00:01] [Server thread/INFO]: Preparing spawn area: 47%",
      "[12:00:09] [Server thread/INFO]: Steve joined the game",
      "[12:00:15] [Server thread/INFO]: <Steve> hello everyone, the port is busy?",
      "[12:00:20] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running 2041ms or "
      "40 ticks behind",
      "[12:00:22] [Server thread/INFO]: Steve has made the advancement [Stone Age]",
      "\tat net.minecraft.server.MinecraftServer.tickServer(MinecraftServer.java:903) "
      "~[server-1.20.1.jar:?]",
  };
  // Stops at 2,999 to leave room for the exit line below, which makes 3,000. Fixtures that already
  // reach that many lines get no filler, and the total is then larger.
  for (size_t i = 0; lines.size() < 2999; ++i) lines.push_back(filler[i % filler.size()]);
  lines.push_back("[Quarvane] 服务器进程已退出（退出码 1）");
  return lines;
}

// The input is built once, outside the timed loop, so only Analyze is measured.
void BM_AnalyzeFullConsole(benchmark::State& state) {
  qv::diag::Input in;
  in.lines = FullConsole();
  in.core = "forge";
  in.xmx_mb = 4096;
  in.ram_mb = 16384;
  in.avail_mb = 6000;
  in.port = 25565;
  in.mods.resize(200);
  // Each mod gets its own file name and id, so the list holds 200 distinct mods.
  for (size_t i = 0; i < in.mods.size(); ++i) {
    in.mods[i].file = "mod" + std::to_string(i) + ".jar";
    in.mods[i].id = "mod" + std::to_string(i);
  }
  size_t findings = 0;
  for (auto _ : state) {
    auto r = qv::diag::Analyze(in);
    findings = r.findings.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["lines"] = static_cast<double>(in.lines.size());
}
BENCHMARK(BM_AnalyzeFullConsole)->Unit(benchmark::kMillisecond);

fs::path SearchLog() {
  fs::path p = BenchDir() / "search.log";
  // A log cut short by an interrupted run is under 60 MiB and is written again from the start.
  if (fs::exists(p) && fs::file_size(p) >= 60u << 20) return p;
  std::ofstream out(p, std::ios::binary);
  std::string block;
  for (int i = 0; i < 1000; ++i) {
    // 10 + i % 50 runs from 10 to 59, so the seconds have two digits without padding.
    block += "[12:00:" + std::to_string(10 + i % 50) +
             "] [Server thread/INFO]: Steve has made the advancement [Stone Age] while exploring "
             "chunk " +
             std::to_string(i) + "\n";
  }
  while (out.tellp() < (60 << 20)) out << block;
  return p;
}

void BM_SearchLog(benchmark::State& state) {
  fs::path p = SearchLog();
  auto size = fs::file_size(p);
  for (auto _ : state) {
    // The phrase occurs in no line of the log, so no match can end the search early.
    auto r = qv::catalog::SearchFile(p.parent_path(), p, "no such words anywhere", 50, 2);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // Iterations times file size lets the library print bytes per second, the figure to hold against
  // the 200 MB/s target.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_SearchLog)->Unit(benchmark::kMillisecond);

// 1 GiB, sparse up to the last 16 MiB of log lines.
fs::path HugeLog() {
  fs::path p = BenchDir() / "huge.log";
  if (fs::exists(p) && fs::file_size(p) == (1ull << 30)) return p;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Leaves a hole of 1,008 MiB that takes almost no disk space; the 16 writes of 1 MiB below bring
  // the file to exactly 1 GiB, the size the reuse check asks for.
  if (ftruncate(fd, (1ll << 30) - (16 << 20)) != 0) std::abort();
  ::lseek(fd, 0, SEEK_END);
  std::string line = "[12:00:01] [Server thread/INFO]: 服务器正在运行，玩家 Steve 在线 ok\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  // The line is 80 bytes, so 1 MiB holds 13,107 whole lines and 16 bytes of another. The last of
  // those becomes the newline, which keeps the cut line from running into the next block.
  block.resize(1 << 20);
  block.back() = '\n';
  for (int i = 0; i < 16; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
  return p;
}

void BM_TailHugeLog(benchmark::State& state) {
  fs::path p = HugeLog();
  for (auto _ : state) {
    auto r = qv::catalog::TailFile(p.parent_path(), p, static_cast<int>(state.range(0)));
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
// Each Arg value reaches the benchmark as state.range(0), giving two separate results.
BENCHMARK(BM_TailHugeLog)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Staging a world of region files (2 GiB by default) out of a folder source, side by side with
// `cp -r` of the same folder on the same disk; the two alternate round by round so both see the
// same disk and page-cache weather, and medians are reported. Then the swap of the staged world
// into a server folder (a journaled rename of whole folders) and the return, each timed.
//
//   worldimport_bench [rounds] [MiB]     (QV_BENCH_DIR: where the files go; default the temp folder)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "worldimport/journal.h"
#include "worldimport/restore.h"
#include "worldimport/source.h"
#include "worldimport/stage.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::worldimport;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void MakeWorld(const fs::path& dir, int64_t mib) {
  fs::create_directories(dir / "region");
  std::ofstream(dir / "level.dat", std::ios::binary) << "LEVEL";
  // Region files of 4 MiB with varied bytes, as a played world has them.
  std::string block(4 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int64_t i = 0; i * 4 < mib; ++i) {
    block[0] = static_cast<char>(i);
    std::ofstream(dir / "region" / ("r." + std::to_string(i) + ".0.mca"), std::ios::binary) << block;
  }
}

int Run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Sync() { ::sync(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  int64_t mib = argc > 2 ? std::atoll(argv[2]) : 2048;
  const char* base_env = std::getenv("QV_BENCH_DIR");
  fs::path base = fs::path(base_env ? base_env : fs::temp_directory_path().string()) /
                  ("qv_worldimport_bench_" + std::to_string(::getpid()));
  fs::create_directories(base);
  fs::path src = base / "src" / "world";
  MakeWorld(src, mib);
  Sync();
  std::printf("world: %lld MiB of region files in %s\n", static_cast<long long>(mib), src.c_str());

  std::vector<double> cp_ms, stage_ms;
  for (int r = 0; r < rounds; ++r) {
    fs::path cp_dst = base / ("cp" + std::to_string(r));
    auto t0 = Clock::now();
    if (Run({"cp", "-r", src.string(), cp_dst.string()}) != 0) return 1;
    Sync();
    cp_ms.push_back(Ms(Clock::now() - t0));
    fs::remove_all(cp_dst);
    Sync();

    fs::path stage = base / ("stage" + std::to_string(r)) / "new";
    auto t1 = Clock::now();
    auto s = OpenFolder(qv::Context(), src);
    if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
    auto res = ResolveMoves((*s)->Files(), {{"", "world"}}, {});
    if (!res) return 1;
    auto st = StageFiles(qv::Context(), **s, res->staged, stage);
    if (!st) return std::fprintf(stderr, "%s\n", st.error().message.c_str()), 1;
    Sync();
    stage_ms.push_back(Ms(Clock::now() - t1));
    fs::remove_all(stage.parent_path());
    Sync();
    std::printf("round %d: cp -r %.0f ms, staging %.0f ms\n", r + 1, cp_ms.back(), stage_ms.back());
  }
  std::printf("median: cp -r %.0f ms (%.0f MiB/s), staging %.0f ms (%.0f MiB/s)\n", Median(cp_ms),
              mib / Median(cp_ms) * 1000, Median(stage_ms), mib / Median(stage_ms) * 1000);

  // The swap: a server with a small world and the big one staged in its change folder.
  fs::path server = base / "server";
  fs::create_directories(server / "world");
  std::ofstream(server / "world" / "level.dat", std::ios::binary) << "OLD";
  std::ofstream(server / "server.properties", std::ios::binary) << "level-name=world\n";
  Journal j;
  j.id = "w000000000000000001";
  j.inst = "bench";
  j.state = std::string(txstate::kStaging);
  j.level_name = "world";
  fs::path stage = TxAbs(server, j.id) / "new";
  {
    auto s = OpenFolder(qv::Context(), src);
    auto res = ResolveMoves((*s)->Files(), {{"", "world"}}, {});
    if (!StageFiles(qv::Context(), **s, res->staged, stage)) return 1;
  }
  Sync();
  std::string tx = TxRel(j.id);
  j.old_out = {{"world", tx + "/old/world"}};
  j.new_in = {{tx + "/new/world", "world"}};
  j.old_level_sha = FileSHA(server / "world" / "level.dat");
  j.new_level_sha = FileSHA(stage / "world" / "level.dat");
  RememberStagedDirs(stage, {"world"}, j);
  j.state = std::string(txstate::kStaged);
  if (!SaveJournal(server, j)) return 1;
  auto t2 = Clock::now();
  auto c = CommitTx(server, j, {});
  double swap = Ms(Clock::now() - t2);
  if (!c.status) return std::fprintf(stderr, "%s\n", c.status.error().message.c_str()), 1;
  auto t3 = Clock::now();
  auto back = RestoreTx(server, j);
  double ret = Ms(Clock::now() - t3);
  if (!back.status) return std::fprintf(stderr, "%s\n", back.status.error().message.c_str()), 1;
  std::printf("swap of the staged world: %.1f ms; return to the previous world: %.1f ms\n", swap, ret);
  fs::remove_all(base);
  return 0;
}

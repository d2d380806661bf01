// The import of a world folder that looks like a played world (800 MiB by default: region files
// of many sizes, entity and point-of-interest files, thousands of small player and data files)
// as the import task does it: the journal in "staging", the copy into the change's "new" folder
// (StageFiles, with its free-space lease), the source walked again and compared, the staged
// level.dat digested and the staged bytes counted, the journal in "staged", then the swap into a
// server folder. Side by side with `cp -a` of the same folder on the same disk followed by
// `sync`; the two alternate round by round so both see the same disk and page-cache weather,
// and medians are reported. Then the swap and the return, each timed.
//
//   worldimport_bench [rounds=3] [MiB=800]     (QV_BENCH_DIR: where the files go)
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

#include "common/run_command.h"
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

// A world of about `mib` MiB with a fixed mix of file sizes; returns the number of files.
int MakeWorld(const fs::path& dir, int64_t mib) {
  std::string pool(16 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (auto& c : pool) c = static_cast<char>(next() >> 56);
  auto rnd = [&](int64_t n) { return static_cast<int64_t>(next() % static_cast<std::uint64_t>(n)); };
  int64_t left = mib << 20;
  int files = 0;
  auto put = [&](const std::string& rel, int64_t size) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (int64_t at = 0; at < size;) {
      int64_t n = std::min<int64_t>(size - at, static_cast<int64_t>(pool.size()));
      out.write(pool.data() + rnd(static_cast<int64_t>(pool.size()) - n + 1), n);
      at += n;
    }
    left -= size;
    ++files;
  };
  fs::create_directories(dir);
  put("level.dat", 1200);
  for (int i = 0; i < 1500; ++i) put("playerdata/" + std::to_string(i * 7919) + ".dat", 2048 + rnd(6144));
  for (int i = 0; i < 1500; ++i) put("stats/" + std::to_string(i) + ".json", 512 + rnd(3072));
  for (int i = 0; i < 1500; ++i) put("advancements/" + std::to_string(i) + ".json", 1024 + rnd(8192));
  for (int i = 0; i < 60; ++i) put("data/d" + std::to_string(i) + ".dat", 256 + rnd(65536));
  const char* dims[] = {"", "DIM-1/", "DIM1/"};
  for (int i = 0; left > 0; ++i) {
    std::string dim = dims[i % 7 == 0 ? 1 + i % 2 : 0];
    std::string xz = std::to_string(i % 40 - 20) + "." + std::to_string(i / 40 - 10) + ".mca";
    put(dim + "poi/r." + xz, std::min<int64_t>(left, 4096 + rnd(60000)));
    if (left <= 0) break;
    put(dim + "entities/r." + xz, std::min<int64_t>(left, 8192 + rnd(200000)));
    if (left <= 0) break;
    int64_t r = rnd(10);
    int64_t size = r < 2 ? 8192 + rnd(100000) : r < 9 ? (1 << 20) + rnd(5 << 20) : (8 << 20) + rnd(8 << 20);
    put(dim + "region/r." + xz, std::min<int64_t>(left, size));
  }
  return files;
}

using qv::bench::RunCommand;

int Fail(const std::string& what, const qv::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  int64_t mib = argc > 2 ? std::atoll(argv[2]) : 800;
  const char* base_env = std::getenv("QV_BENCH_DIR");
  fs::path base = fs::path(base_env ? base_env : fs::temp_directory_path().string()) /
                  ("qv_worldimport_bench_" + std::to_string(::getpid()));
  fs::create_directories(base);
  fs::path src = base / "src" / "world";
  int files = MakeWorld(src, mib);
  ::sync();
  std::printf("world: %lld MiB in %d files in %s\n", static_cast<long long>(mib), files, src.c_str());

  std::vector<double> cp_ms, cp_sync_ms, imp_ms, imp_sync_ms;
  double swap = 0, ret = 0;
  for (int r = 0; r < rounds; ++r) {
    fs::path cp_dst = base / ("cp" + std::to_string(r));
    auto t0 = Clock::now();
    if (RunCommand({"cp", "-a", src.string(), cp_dst.string()}) != 0) return 1;
    cp_ms.push_back(Ms(Clock::now() - t0));
    ::sync();
    cp_sync_ms.push_back(Ms(Clock::now() - t0));
    fs::remove_all(cp_dst);
    ::sync();

    // A server with a small world, and the import into it.
    fs::path server = base / ("server" + std::to_string(r));
    fs::create_directories(server / "world");
    std::ofstream(server / "world" / "level.dat", std::ios::binary) << "OLD";
    std::ofstream(server / "server.properties", std::ios::binary) << "level-name=world\n";
    ::sync();
    auto t1 = Clock::now();
    Journal j;
    j.id = "w00000000000000000" + std::to_string(r);
    j.inst = "bench";
    j.state = std::string(txstate::kStaging);
    j.level_name = "world";
    if (auto s = SaveJournal(server, j); !s) return Fail("journal", s.error());
    fs::path stage = TxAbs(server, j.id) / "new";
    auto s = OpenFolder(qv::Context(), src);
    if (!s) return Fail("open", s.error());
    std::string fp = Fingerprint((*s)->Files());
    auto res = ResolveMoves((*s)->Files(), {{"", "world"}}, {});
    if (!res) return Fail("moves", res.error());
    if (auto st = StageFiles(qv::Context(), **s, res->staged, stage); !st) return Fail("staging", st.error());
    auto again = OpenFolder(qv::Context(), src);
    if (!again || Fingerprint((*again)->Files()) != fp) return 1;
    std::string tx = TxRel(j.id);
    j.new_level_sha = FileSHA(stage / "world" / "level.dat");
    j.new_bytes = DirBytesStrict(stage).first;
    auto dirs = StagedDirs(stage, "world", res->staged);
    if (!dirs) return Fail("staged folders", dirs.error());
    RememberStagedDirs(stage, *dirs, j);
    for (const auto& n : *dirs) j.new_in.push_back({tx + "/new/" + n, n});
    j.state = std::string(txstate::kStaged);
    if (auto st = SaveJournal(server, j); !st) return Fail("journal", st.error());
    j.old_out = {{"world", tx + "/old/world"}};
    j.old_level_sha = FileSHA(server / "world" / "level.dat");
    auto t2 = Clock::now();
    auto c = CommitTx(server, j, {});
    if (!c.status) return Fail("swap", c.status.error());
    swap = Ms(Clock::now() - t2);
    imp_ms.push_back(Ms(Clock::now() - t1));
    ::sync();
    imp_sync_ms.push_back(Ms(Clock::now() - t1));
    if (r == rounds - 1) {
      auto t3 = Clock::now();
      auto back = RestoreTx(server, j);
      ret = Ms(Clock::now() - t3);
      if (!back.status) return Fail("return", back.status.error());
    }
    fs::remove_all(server);
    ::sync();
    std::printf("round %d: cp -a %.0f ms (+ sync %.0f ms), import %.0f ms (+ sync %.0f ms)\n", r + 1,
                cp_ms.back(), cp_sync_ms.back(), imp_ms.back(), imp_sync_ms.back());
    std::fflush(stdout);
  }
  double cp = Median(cp_sync_ms);
  std::printf("median of %d: cp -a %.0f ms, cp -a + sync %.0f ms; import %.0f ms (%.2fx cp -a + sync), "
              "import + sync %.0f ms (%.2fx)\n",
              rounds, Median(cp_ms), cp, Median(imp_ms), Median(imp_ms) / cp, Median(imp_sync_ms),
              Median(imp_sync_ms) / cp);
  std::printf("swap of the staged world: %.1f ms; return to the previous world: %.1f ms\n", swap, ret);
  fs::remove_all(base);
  return 0;
}

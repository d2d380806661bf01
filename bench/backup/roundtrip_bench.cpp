// Backup and restore of a world as a server keeps it: a few large region files and many small
// ones (player data, advancements, stats, data files), 2,000 files in all. Each round backs the
// world up and restores that backup (the restore makes its own backup of the world first, as it
// always does); the times of every round and their medians are printed, so two builds of the
// program can be run one after the other on the same disk and compared.
//   roundtrip_bench [MiB] [rounds]; QV_BENCH_DIR chooses the disk.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/against_zip.h"
#include "inst/backup.h"

namespace fs = std::filesystem;
using qv::bench::FillSector;

namespace {

constexpr int kFiles = 2000;
constexpr int kRegions = 100;

void WriteFile(const fs::path& p, std::mt19937_64& rng, int64_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string sector(4096, '\0');
  for (int64_t left = bytes; left > 0; left -= 4096) {
    FillSector(rng, sector, rng() % 100 < 45);
    out.write(sector.data(), static_cast<std::streamsize>(std::min<int64_t>(left, 4096)));
  }
}

void MakeWorld(const fs::path& server, int64_t mib) {
  std::mt19937_64 rng(42);
  const int64_t total = mib << 20;
  // Nine tenths in region files, the rest spread over the small ones.
  const int64_t region = total * 9 / 10 / kRegions;
  const int64_t small = (total - region * kRegions) / (kFiles - kRegions);
  for (int f = 0; f < kRegions; ++f) {
    std::string dim = f % 8 == 7 ? "world_nether/DIM-1/region" : "world/region";
    WriteFile(server / dim / fmt::format("r.{}.{}.mca", f % 16, f / 16), rng, region);
  }
  const char* kinds[] = {"playerdata", "advancements", "stats", "data"};
  for (int f = 0; f < kFiles - kRegions; ++f) {
    WriteFile(server / "world" / kinds[f % 4] / fmt::format("{:08x}-file-{}.dat", rng(), f), rng,
              small + static_cast<int64_t>(rng() % 4096));
  }
  std::ofstream(server / "world" / "level.dat") << "level";
  std::ofstream(server / "server.properties") << "level-name=world\n";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 611;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  fs::path base = qv::bench::BenchDir("qv-roundtrip-bench");
  fs::path server = base / "server";
  fs::create_directories(server);
  MakeWorld(server, mib);

  qv::inst::BackupHost h;
  h.name = "bench";
  h.dir = server;
  qv::inst::BackupOptions o;
  o.roots = {(base / "backups").string()};
  o.keep = 3;
  std::vector<double> backups, restores;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto file = qv::inst::CreateBackup(h, "bench", o);
    auto t1 = std::chrono::steady_clock::now();
    if (!file) {
      fmt::print(stderr, "backup failed: {}\n", file.error().message);
      return 2;
    }
    auto st = qv::inst::RestoreBackup(h, *file, o);
    auto t2 = std::chrono::steady_clock::now();
    if (!st) {
      fmt::print(stderr, "restore failed: {}\n", st.error().message);
      return 2;
    }
    backups.push_back(qv::bench::Seconds(t0, t1));
    restores.push_back(qv::bench::Seconds(t1, t2));
    fmt::print("round {}: backup {:.2f} s, restore {:.2f} s\n", i + 1, backups.back(),
               restores.back());
  }
  fmt::print("{} MiB, {} files: backup median {:.2f} s, restore median {:.2f} s\n", mib, kFiles,
             Median(backups), Median(restores));
  fs::remove_all(base);
  return 0;
}

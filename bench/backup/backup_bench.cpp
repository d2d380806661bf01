// Writes a world of region files (sectors of compressible chunk data mixed with random
// sectors, as real worlds mix compressed chunks and repetitive data), then backs it up with
// the program's backup and with `zip -r -6` side by side in one run. The backup runs in a
// child process so that its peak resident memory can be read on its own.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/against_zip.h"
#include "inst/backup.h"

namespace fs = std::filesystem;
using qv::bench::FillSector;

namespace {

void MakeWorld(const fs::path& server, int64_t mib) {
  std::mt19937_64 rng(42);
  const int64_t file_mib = 8;
  int64_t files = (mib + file_mib - 1) / file_mib;
  std::string sector(4096, '\0');
  for (int64_t f = 0; f < files; ++f) {
    std::string dim = f % 8 == 7 ? "world_nether/DIM-1/region" : "world/region";
    fs::create_directories(server / dim);
    std::ofstream out(server / dim / fmt::format("r.{}.{}.mca", f % 16, f / 16), std::ios::binary);
    for (int64_t s = 0; s < file_mib * 256; ++s) {
      FillSector(rng, sector, rng() % 100 < 45);
      out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
  }
  fs::create_directories(server / "world");
  std::ofstream(server / "world" / "level.dat") << "level";
  std::ofstream(server / "world" / "session.lock") << "lock";
  std::ofstream(server / "server.properties") << "level-name=world\n";
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  fs::path base = qv::bench::BenchDir("qv-backup-bench");
  fs::path server = base / "server";
  fs::create_directories(server);
  fmt::print("writing a {} MiB world in {}\n", mib, server.string());
  MakeWorld(server, mib);
  // Both contenders read from a warm cache.
  std::system(fmt::format("cat {}/world/region/* {}/world_nether/DIM-1/region/* > /dev/null",
                          server.string(), server.string())
                  .c_str());

  qv::bench::Side zip{"zip -r -6"};
  zip.run = qv::bench::TimeShell(fmt::format("cd {} && zip -q -r -6 {} world world_nether",
                                             server.string(), (base / "infozip.zip").string()));

  qv::bench::Side ours{"backup"};
  ours.run = qv::bench::TimeChild([&] {
    qv::inst::BackupHost h;
    h.name = "bench";
    h.dir = server;
    qv::inst::BackupOptions o;
    o.roots = {(base / "backups").string()};
    o.keep = 10;
    if (const char* t = std::getenv("QV_BENCH_THREADS")) o.threads = std::atoi(t);
    auto r = qv::inst::CreateBackup(h, "bench", o);
    if (!r) {
      fmt::print(stderr, "backup failed: {}\n", r.error().message);
      return 2;
    }
    return 0;
  });

  for (auto& e : fs::directory_iterator(base / "backups" / "bench")) ours.bytes = e.file_size();
  zip.bytes = fs::exists(base / "infozip.zip") ? fs::file_size(base / "infozip.zip") : 0;
  return qv::bench::ReportAgainstZip(base, mib, "world", zip, ours, "archive");
}

// Writes a world of region files (sectors of compressible chunk data mixed with random
// sectors, as real worlds mix compressed chunks and repetitive data), then backs it up with
// the program's backup and with `zip -r -6` side by side in one run. The backup runs in a
// child process so that its peak resident memory can be read on its own.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "inst/backup.h"

namespace fs = std::filesystem;
using namespace std::chrono;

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
      if (rng() % 100 < 45) {
        for (size_t i = 0; i < sector.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(sector.data() + i, &v, 8);
        }
      } else {
        // Block palettes and light data: long runs with small variation.
        uint64_t v = rng();
        for (size_t i = 0; i < sector.size(); ++i)
          sector[i] =
              static_cast<char>((i % 64 < 48) ? (v >> (i % 8)) & 0x0F : (v >> (i % 56)) & 0xFF);
      }
      out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
  }
  fs::create_directories(server / "world");
  std::ofstream(server / "world" / "level.dat") << "level";
  std::ofstream(server / "world" / "session.lock") << "lock";
  std::ofstream(server / "server.properties") << "level-name=world\n";
}

double Seconds(steady_clock::time_point a, steady_clock::time_point b) {
  return duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const char* env = std::getenv("QV_BENCH_DIR");
  fs::path base = fs::path(env ? env : fs::temp_directory_path().string()) /
                  fmt::format("qv-backup-bench-{}", getpid());
  fs::path server = base / "server";
  fs::create_directories(server);
  fmt::print("writing a {} MiB world in {}\n", mib, server.string());
  MakeWorld(server, mib);
  // Both contenders read from a warm cache.
  std::system(fmt::format("cat {}/world/region/* {}/world_nether/DIM-1/region/* > /dev/null",
                          server.string(), server.string())
                  .c_str());

  auto z0 = steady_clock::now();
  int zrc = std::system(fmt::format("cd {} && zip -q -r -6 {} world world_nether", server.string(),
                                    (base / "infozip.zip").string())
                            .c_str());
  auto z1 = steady_clock::now();
  double zip_s = Seconds(z0, z1);

  auto b0 = steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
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
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  auto b1 = steady_clock::now();
  double ours_s = Seconds(b0, b1);
  double rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;

  uintmax_t ours_size = 0;
  for (auto& e : fs::directory_iterator(base / "backups" / "bench")) ours_size = e.file_size();
  uintmax_t zip_size = fs::exists(base / "infozip.zip") ? fs::file_size(base / "infozip.zip") : 0;

  fmt::print("world            {} MiB\n", mib);
  fmt::print("zip -r -6        {:.2f} s  {:.1f} MiB/s  archive {:.1f} MiB  (exit {})\n", zip_s,
             mib / zip_s, zip_size / 1048576.0, zrc);
  fmt::print("backup           {:.2f} s  {:.1f} MiB/s  archive {:.1f} MiB  peak RSS {:.1f} MiB\n",
             ours_s, mib / ours_s, ours_size / 1048576.0, rss_mib);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && ours_s <= zip_s && rss_mib < 64;
  fmt::print("{}\n", ok ? "PASS: at least as fast as zip, under 64 MiB" : "FAIL");
  if (std::getenv("QV_BENCH_KEEP"))
    fmt::print("kept {}\n", base.string());
  else
    fs::remove_all(base);
  return ok ? 0 : 1;
}

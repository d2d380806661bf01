// Lays out a server as players leave one (region files of mixed random and repetitive sectors,
// player and data files, configuration, mod jars), then exports it with the program's handover
// export and packs the same files with `zip -r -6 -n .ogg:.png:.zip:.mp3:.mca:.jar:.bin` side by
// side. The export runs in a child process so that its peak resident memory is its own.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/against_zip.h"
#include "inst/create.h"
#include "inst/manager.h"
#include "tasks/task.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Whether a sector is random is drawn again for each 4096-byte step: with a percentage of 45,
// draws 0 to 44 out of 0 to 99 count. The last write is cut to what is left, so 10000 bytes go out
// as 4096, 4096 and 1808.
void WriteMixed(std::mt19937_64& rng, const fs::path& file, int64_t bytes, int random_pct) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string sector(4096, '\0');
  for (int64_t done = 0; done < bytes; done += 4096) {
    qv::bench::FillSector(rng, sector, static_cast<int>(rng() % 100) < random_pct);
    out.write(sector.data(), static_cast<std::streamsize>(std::min<int64_t>(4096, bytes - done)));
  }
}

// 70 % region files, 20 % small compressible world files, 10 % mod jars.
void MakeServer(const fs::path& server, int64_t mib) {
  // The fixed seed gives the same draws in each run. The files share this one generator, so adding
  // a file or reordering the loops changes the contents of those that follow.
  std::mt19937_64 rng(42);
  int64_t total = mib << 20;
  // The jars take the remainder, so the shares add up to the total despite integer division: 1024
  // MiB splits into 751619276, 214748364 and 107374184 bytes.
  int64_t region = total * 7 / 10, small = total * 2 / 10, jars = total - region - small;
  for (int64_t i = 0; region > 0; ++i) {
    int64_t n = std::min<int64_t>(region, 8 << 20);
    // Files 7, 15, 23 and so on go to the nether, so that folder exists only above 56 MiB of
    // region data, a run of more than 80 MiB; the shell commands in main name it.
    std::string dim = i % 8 == 7 ? "world_nether/DIM-1/region" : "world/region";
    WriteMixed(rng, server / dim / fmt::format("r.{}.{}.mca", i % 16, i / 16), n, 45);
    region -= n;
  }
  for (int64_t i = 0; small > 0; ++i) {
    int64_t n = std::min<int64_t>(small, 64 << 10);
    const char* dir = i % 3 == 0 ? "world/playerdata" : i % 3 == 1 ? "world/data" : "config";
    WriteMixed(rng, server / dir / fmt::format("f{}.dat", i), n, 10);
    small -= n;
  }
  for (int64_t i = 0; jars > 0; ++i) {
    int64_t n = std::min<int64_t>(jars, 2 << 20);
    WriteMixed(rng, server / "mods" / fmt::format("mod{}.jar", i), n, 95);
    jars -= n;
  }
  std::ofstream(server / "world" / "level.dat") << "level";
  std::ofstream(server / "server.properties") << "level-name=world\nserver-port=25565\n";
  std::ofstream(server / "eula.txt") << "eula=true\n";
  qv::inst::Settings s;
  s.name = "bench";
  s.core = "vanilla";
  s.mc = "1.20.1";
  s.java_major = 17;
  s.xmx_mb = 2048;
  s.launch_target = "jar:server.jar";
  s.created_at = system_clock::now();
  std::ofstream(server / "instance.json") << qv::inst::EncodeSettings(s);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  fs::path base = qv::bench::BenchDir("qv-transfer-bench");
  fs::path server = base / "servers" / "bench";
  fs::create_directories(server);
  fmt::print("writing a {} MiB server in {}\n", mib, server.string());
  MakeServer(server, mib);
  // Reads the files once so that zip, which runs first, finds them in the page cache as the export
  // does after it.
  std::system(fmt::format("cd {} && cat $(find world world_nether mods config -type f) > /dev/null",
                          server.string())
                  .c_str());

  // With -n the listed suffixes are stored uncompressed, so region files and jars, 80 % of the
  // bytes, skip deflate. The archive lies outside the folder being packed.
  qv::bench::Side zip{"zip -r -6 -n ..."};
  zip.run = qv::bench::TimeShell(
      fmt::format("cd {} && zip -q -r -6 -n .ogg:.png:.zip:.mp3:.mca:.jar:.bin {} world "
                  "world_nether mods config server.properties eula.txt",
                  server.string(), (base / "infozip.zip").string()));

  fs::path out = base / "out";
  fs::create_directories(out);
  qv::bench::Side ours{"export"};
  // Manager, creator and service live inside the child, so the parent learns the package size from
  // the out folder afterwards. A refused or failed export returns 2.
  ours.run = qv::bench::TimeChild([&] {
    qv::inst::ManagerOptions mo;
    mo.roots = std::vector<std::string>{(base / "servers").string()};
    mo.instance_dirs = std::vector<std::string>{};
    mo.data_dir = base;
    qv::inst::Manager m(mo);
    qv::inst::CreateOptions co;
    co.cache_dir = base / "cache";
    qv::inst::Creator c(m, co);
    qv::transfer::Service svc(m, c, {.cache_dir = base / "cache"});
    auto id = svc.ExportAsync({"bench", false, "", out.string()});
    if (!id) {
      fmt::print(stderr, "export refused: {}\n", id.error().message);
      return 2;
    }
    // The service must outlive the task, so the child waits here for its end. Polling every 20 ms
    // can add about that much to the measured time.
    for (;;) {
      auto snap = m.Tasks.Get(*id)->Snapshot();
      if (snap.ended) {
        if (!snap.error.empty()) {
          fmt::print(stderr, "export failed: {}\n", snap.error);
          return 2;
        }
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return 0;
  });

  // Assigned, not summed: the figure relies on the export leaving one file in out.
  for (auto& e : fs::directory_iterator(out)) ours.bytes = e.file_size();
  zip.bytes = fs::exists(base / "infozip.zip") ? fs::file_size(base / "infozip.zip") : 0;
  return qv::bench::ReportAgainstZip(base, mib, "server", zip, ours, "package");
}

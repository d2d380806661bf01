// A server's mods folder is listed again and again (server lists, diagnosis, the mod cart), so a
// listing of 300 jars must take under a second the first time and under 5 ms once cached; an
// uploaded Modrinth pack of 2,000 files must parse in under 100 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "base/nlohmann.h"
#include "modinfo/modinfo.h"
#include "modpack/modpack.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using qv::testsupport::TempDir;
using qv::testsupport::ZipBuilder;

// 300 jars shaped like real mods: a manifest, a descriptor and some classes.
void MakeMods(const fs::path& dir) {
  // Each jar holds 40 of these, 120,000 bytes of class data before any compression.
  std::string klass(3000, 'k');
  for (int i = 0; i < 300; ++i) {
    ZipBuilder zb;
    zb.File("META-INF/MANIFEST.MF",
            "Manifest-Version: 1.0\r\nImplementation-Version: 1.0." + std::to_string(i) + "\r\n");
    // Odd numbers become Fabric mods and even ones Forge mods, 150 of each, so a listing has to
    // read both descriptor formats.
    if (i % 2) {
      zb.File(
          "fabric.mod.json",
          fmt::format(R"({{"id":"mod{0}","version":"1.0.{0}","depends":{{"fabricloader":">=0.15",)"
                      R"("minecraft":["1.20.1"],"java":">=17"}},"mixins":["mod{0}.mixins.json"]}})",
                      i));
    } else {
      // Doubled braces are fmt's escape, so the file holds the literal ${file.jarVersion}, Forge's
      // placeholder for the manifest's Implementation-Version; jar 4 has 1.0.4 there.
      zb.File(
          "META-INF/mods.toml",
          fmt::format(
              "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\n[[mods]]\nmodId=\"mod{0}\"\n"
              "version=\"${{file.jarVersion}}\"\ndisplayName=\"Mod {0}\"\n"
              "[[dependencies.mod{0}]]\nmodId=\"forge\"\nmandatory=true\nversionRange=\"[47,)\"\n",
              i));
    }
    for (int k = 0; k < 40; ++k) zb.File(fmt::format("com/example/mod{}/C{}.class", i, k), klass);
    zb.Write(dir / fmt::format("mod-{:03}.jar", i));
  }
}

// The jars are built once and the folder is renamed before each pass, so a pass meets a new path
// without the cost of writing 300 jars again. Building and renaming both stay outside the timed
// part.
void BM_ReadDirFirst(benchmark::State& state) {
  TempDir tmp("bench-mods");
  fs::path dir = tmp / "mods0";
  fs::create_directories(dir);
  MakeMods(dir);
  int n = 0;
  for (auto _ : state) {
    // A folder name the cache has never seen.
    state.PauseTiming();
    // n is raised before use, so the first target is mods1 and never the mods0 the jars were built
    // in.
    fs::path next = tmp / fmt::format("mods{}", ++n);
    fs::rename(dir, next);
    dir = next;
    state.ResumeTiming();
    auto mods = qv::modinfo::ReadDir(dir);
    if (!mods || mods->size() != 300) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ReadDirFirst)->Unit(benchmark::kMillisecond);

// The listing before the loop is not timed; it fills the cache, so that even the first timed pass
// is a repeat.
void BM_ReadDirRepeat(benchmark::State& state) {
  TempDir tmp("bench-mods");
  MakeMods(tmp.path());
  (void)qv::modinfo::ReadDir(tmp.path());
  for (auto _ : state) {
    auto mods = qv::modinfo::ReadDir(tmp.path());
    if (!mods || mods->size() != 300) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ReadDirRepeat)->Unit(benchmark::kMillisecond);

// Index and pack are built once, before the loop, so only Parse is timed.
void BM_ParseMrpack2000(benchmark::State& state) {
  TempDir tmp("bench-mrpack");
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) {
    // Every tenth file, 200 in all, comes from a host other than Modrinth's. The 40 files marked
    // unsupported on the server have numbers divisible by 50, so they are all among these 200.
    std::string host = i % 10 == 0 ? "example.org" : "cdn.modrinth.com";
    files.push_back(
        {{"path", fmt::format("mods/mod-{}.jar", i)},
         {"hashes", {{"sha1", std::string(40, 'a')}, {"sha512", std::string(128, 'b')}}},
         {"env", {{"client", "required"}, {"server", i % 50 ? "required" : "unsupported"}}},
         {"downloads", {fmt::format("https://{}/data/{}/versions/x/mod-{}.jar", host, i, i)}},
         {"fileSize", 100000 + i}});
  }
  nlohmann::json index = {
      {"formatVersion", 1},
      {"game", "minecraft"},
      {"versionId", "1.0"},
      {"name", "Big Pack"},
      {"files", files},
      {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}}}};
  ZipBuilder zb;
  zb.File("modrinth.index.json", index.dump());
  // The overrides make the archive itself larger; they are not index files and do not count in the
  // total checked below.
  for (int i = 0; i < 200; ++i) zb.File(fmt::format("overrides/config/c{}.toml", i), "a = 1\n");
  fs::path pack = zb.Write(tmp / "big.mrpack");
  for (auto _ : state) {
    auto p = qv::modpack::Parse(pack);
    // 2,000 files less the 40 unsupported on the server (0, 50, up to 1950) leave 1,960. Adding
    // files and pending keeps the check independent of how Parse divides them between the two
    // lists.
    if (!p || p->files.size() + p->pending.size() != 1960) state.SkipWithError("parse failed");
  }
}
BENCHMARK(BM_ParseMrpack2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Builds small worlds, archives and folders in a temporary directory, runs ScanPath on each and
 * compares the result with fixed expectations. The first test is a table whose cases fold the
 * whole scan into one line of text, so an extra, missing or reordered finding fails as surely as a
 * wrong kind. The second builds a single server folder and checks its one candidate field by
 * field. Both take their readable level.dat from the same generator.
 */
#include "worldimport/scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/nbtwrite.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using namespace qv::testsupport;
using namespace qv::worldimport;
namespace w = qv::testsupport::nbtw;

namespace {

// A gzipped level.dat with just a version, a data version and a level name. The name "Test"
// matches no folder used here, so an expected folder name can't have come from it by accident.
std::string Level(std::string_view version = "1.20.4", int dv = 3700) {
  return w::Gzip(w::Root(w::Compound({w::Entry(
      nbt::kCompound, "Data",
      w::Compound({w::Entry(nbt::kCompound, "Version",
                            w::Compound({w::Entry(nbt::kString, "Name", w::Str(version)),
                                         w::Entry(nbt::kString, "Series", w::Str("main"))})),
                   w::Entry(nbt::kInt, "DataVersion", w::Int(dv)),
                   w::Entry(nbt::kString, "LevelName", w::Str("Test"))}))})));
}

// Renders the kind, the scan's issue codes, then each candidate as [id:root:folder name codes], in
// list order. A world at the top of the source has an empty root and shows two colons in a row, as
// in "[c1::My Map]". Severities and messages are left out, so rewording a message breaks no case.
std::string Summary(const ScanResult& s) {
  std::string out = s.scan.kind;
  for (const auto& i : s.scan.issues) out += " " + i.code;
  for (const auto& c : s.scan.candidates) {
    out += " [" + c.id + ":" + c.root + ":" + c.folder_name;
    for (const auto& i : c.issues) out += " " + i.code;
    out += "]";
  }
  return out;
}

TEST(Scan, WhatThePickIs) {
  TempDir t;
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;  // returns the picked path
    std::string want;
  };
  std::vector<Case> cases = {
      {"climbing member",
       [](const fs::path& d) { return ZipBuilder().File("../level.dat", "x").Write(d / "a.zip"); },
       "unknown bad-path"},
      {"case collision",
       [](const fs::path& d) {
         // An archive can hold both spellings on any system; on a file system that ignores case,
         // the second file would overwrite the first.
         return ZipBuilder()
             .File("World/level.dat", Level())
             .File("world/level.dat", "other")
             .Write(d / "a.zip");
       },
       "unknown case-collision"},
      {"level.dat at the root of an archive",
       [](const fs::path& d) {
         // With an empty root, the folder name has to come from the archive's own name, less its
         // extension.
         return ZipBuilder()
             .File("level.dat", Level())
             .File("region/r.0.0.mca", "r")
             .Write(d / "My Map.zip");
       },
       "java-world [c1::My Map]"},
      {"a symlink beside a world",
       [&](const fs::path& d) {
         WriteFile(d / "w" / "level.dat", Level());
         // The link points at the temporary root, which contains this very world, so following it
         // would lead round in a circle.
         fs::create_directory_symlink(t.path(), d / "w" / "link");
         return d / "w";
       },
       "java-world links [c1::w]"},
      {"257 worlds",
       [](const fs::path& d) {
         // One more than kMaxWorlds. The expected line has no candidates at all, not the first
         // 256.
         for (int i = 0; i < 257; ++i)
           WriteFile(d / "many" / fmt::format("w{}", i) / "level.dat", "x");
         return d / "many";
       },
       "unknown too-many-worlds"},
      {"bedrock folder",
       [](const fs::path& d) {
         WriteFile(d / "b" / "levelname.txt", "My World");
         WriteFile(d / "b" / "db" / "CURRENT", "x");
         WriteFile(d / "b" / "level.dat", "x");
         return d / "b";
       },
       "bedrock bedrock"},
      {"7z named .zip",
       [](const fs::path& d) {
         // The explicit length keeps just the six signature bytes. The content decides the kind
         // here, not the .zip extension.
         return WriteFile(d / "x.zip", std::string("7z\xbc\xaf\x27\x1c", 6) + "rest");
       },
       "archive 7z"},
      {"20 MiB level.dat",
       [](const fs::path& d) {
         WriteFile(d / "big" / "level.dat", std::string(20 << 20, 'x'));
         return d / "big";
       },
       "damaged-world [c1::big level-dat-broken]"},
      {"world with siblings and a nested backup",
       [](const fs::path& d) {
         // Five level.dat files but one candidate: the nether and end folders join "world" as its
         // group, and neither the nested backup nor the copy under .quarvane counts as a world.
         WriteFile(d / "srv" / "world" / "level.dat", Level());
         WriteFile(d / "srv" / "world" / "backup" / "old" / "level.dat", Level());
         WriteFile(d / "srv" / "world_nether" / "level.dat", Level());
         WriteFile(d / "srv" / "world_nether" / "DIM-1" / "region" / "r.0.0.mca", "r");
         WriteFile(d / "srv" / "world_the_end" / "level.dat", Level());
         WriteFile(d / "srv" / "server.properties", "x=y");
         WriteFile(d / "srv" / ".quarvane" / "world-import" / "w1" / "old" / "world" / "level.dat",
                   Level());
         return d / "srv";
       },
       "java-world server-folder [c1:world:world]"},
      {"two worlds",
       [](const fs::path& d) {
         WriteFile(d / "two" / "a" / "level.dat", Level());
         // A folder with only level.dat_old still becomes a candidate, marked by an issue of its
         // own.
         WriteFile(d / "two" / "b" / "level.dat_old", Level());
         return d / "two";
       },
       "java-world multi [c1:a:a] [c2:b:b only-level-dat-old]"},
      {"lone level.dat",
       [](const fs::path& d) { return WriteFile(d / "lone" / "LEVEL.DAT", Level()); },
       "damaged-world pick-folder"},
      {"only regions",
       [](const fs::path& d) {
         WriteFile(d / "reg" / "region" / "r.0.0.mca", "r");
         return d / "reg";
       },
       "damaged-world only-regions"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the directory name, so names must be unique and valid as file
    // names.
    fs::path dir = t / c.name;
    fs::create_directories(dir);
    fs::path picked = c.make(dir);
    auto s = ScanPath(qv::Context(), picked, picked.filename().string(), false);
    // A refused source is a finding, so even the bad archives must return a scan. A failure here
    // ends the test and skips the remaining cases.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(Summary(**s), c.want);
  }
}

TEST(Scan, DescribesAWorld) {
  TempDir t;
  fs::path d = t / "src";
  WriteFile(d / "world" / "level.dat", Level());
  WriteFile(d / "world" / "region" / "r.0.0.mca", "r");
  WriteFile(d / "world" / "region" / "r.0.1.mca", "r");
  WriteFile(d / "world" / "playerdata" / "ABC.dat", "p");
  WriteFile(d / "world" / "datapacks" / "zeta.zip", "p");
  WriteFile(d / "world" / "datapacks" / "alpha" / "pack.mcmeta", "p");
  // No region folder here: the dimension is still listed, with 0 regions. Its id is lowered to
  // "mymod:deep/caves" while the path keeps its capitals.
  WriteFile(d / "world" / "dimensions" / "MyMod" / "Deep" / "Caves" / "data" / "x.dat", "x");
  WriteFile(d / "world_nether" / "DIM-1" / "region" / "r.0.0.mca", "r");
  WriteFile(d / "world_the_end" / "DIM1" / "region" / "r.0.0.mca", "r");
  WriteFile(d / "eula.txt", "eula=true");
  WriteFile(d / "server.jar", "jar");
  WriteFile(d / "mods" / "a.jar", "jar");
  auto s = ScanPath(qv::Context(), d, "src", false);
  ASSERT_TRUE(s) << s.error().message;
  // Must stop the test on failure, since the next line takes element 0.
  ASSERT_EQ((*s)->scan.candidates.size(), 1u);
  const Candidate& c = (*s)->scan.candidates[0];
  EXPECT_EQ(c.layout, "legacy-bukkit");
  EXPECT_EQ(c.group, (std::vector<std::string>{"world_nether", "world_the_end"}));
  EXPECT_EQ(c.meta.version_name, "1.20.4");
  std::vector<std::string> dims;
  for (const auto& x : c.dimensions)
    dims.push_back(x.id + "@" + x.rel + "#" + std::to_string(x.regions));
  EXPECT_EQ(dims, (std::vector<std::string>{
                      "minecraft:overworld@world#2", "minecraft:the_nether@world_nether/DIM-1#1",
                      "minecraft:the_end@world_the_end/DIM1#1",
                      "mymod:deep/caves@world/dimensions/MyMod/Deep/Caves#0"}));
  EXPECT_EQ(c.player_files, 1);
  EXPECT_TRUE(c.HasPlayerFile("abc"));
  // Sorted by name, although zeta was written first; a zipped pack keeps its extension.
  EXPECT_EQ(c.datapacks, (std::vector<std::string>{"alpha", "zeta.zip"}));
  EXPECT_EQ(c.source_hints, (std::vector<std::string>{"eula.txt", "server.jar", "mods/"}));
  EXPECT_EQ(c.readme, std::vector<std::string>{"eula.txt"});
  // Seven files under world plus one region file in each sibling; eula.txt, server.jar and the mod
  // lie outside the three roots and don't count.
  EXPECT_EQ(c.files, 9);
  const CandInfo& info = (*s)->cands.at("c1");
  EXPECT_EQ(info.roots, (std::vector<std::string>{"world", "world_nether", "world_the_end"}));
  EXPECT_EQ(info.fp, Fingerprint(info.files));
  auto json = ToJson((*s)->scan);
  EXPECT_EQ(json["candidates"][0]["folderName"].get<std::string>(), "world");
  EXPECT_EQ(json["kind"].get<std::string>(), "java-world");
}

}  // namespace

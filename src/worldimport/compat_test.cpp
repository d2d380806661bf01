/*
 * Table-driven checks of the import's compatibility findings. Each test builds small candidates,
 * targets or level records by hand, calls one group of functions and flattens the answer into a
 * short string, so that a row's expected text pins codes, details and order at once. Version
 * comparisons run on a fixed list, except in the last test, which uses the real manifest order
 * over a fake HTTP source. The tests on server folders write real files and links below a
 * temporary folder, because the functions under test read the disk.
 */
#include "worldimport/compat.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/datadir.h"
#include "fixtures/fakes/fake_http.h"
#include "mcsrc/registry.h"
#include "support/mojang.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using namespace qv::testsupport;
using namespace qv::worldimport;

namespace {

// A version order over a fixed list, oldest first; versions not in it are not comparable.
VersionOrder ListOrder(std::vector<std::string> known) {
  // The list is captured by value, so the returned function stays usable after the parameter is
  // gone.
  return [known](const qv::Context&, const std::string& a,
                 const std::string& b) -> std::pair<int, bool> {
    // Equal names compare as the same even when the list lacks both, so this must come before the
    // lookup: "x-1" against "x-1" gives {0, true}.
    if (a == b) return {0, true};
    auto ia = std::find(known.begin(), known.end(), a),
         ib = std::find(known.begin(), known.end(), b);
    if (ia == known.end() || ib == known.end()) return {0, false};
    // Equal names were answered above, so the two positions differ. With 1.8.9, 1.9, 1.20.4, 1.21
    // the pair (1.21, 1.20.4) has positions 3 and 2 and gives 1.
    return {ia > ib ? 1 : -1, true};
  };
}

// Joins issues as code(detail),code in the order they were returned, so a changed order fails a
// test too. Severity and message are left out, an empty detail drops the brackets, and no issues
// give an empty string.
std::string Codes(const std::vector<Issue>& issues) {
  std::string out;
  for (const auto& i : issues)
    out += (out.empty() ? "" : ",") + i.code + (i.detail.empty() ? "" : "(" + i.detail + ")");
  return out;
}

// Expected text is the relation, a colon, then the issue codes.
TEST(Compat, Relation) {
  auto order = ListOrder({"1.8.9", "1.9", "1.20.4", "1.21"});
  struct Case {
    std::string name, mc, v;
    int dv, jar;
    bool has_version;
    std::string want;
  };
  // The rows show which evidence wins. A comparable version name decides first. If the name is not
  // in the list, the data version takes over: 3700 against the jar's 3465 is newer, while equal
  // numbers mean the same version. A jar value of 0 means not known, so the first row reports no
  // mismatch. With nothing recorded in the world, the server's own version decides between older
  // and unknown.
  std::vector<Case> cases = {
      {"same", "1.20.4", "1.20.4", 3700, 0, true, "same:"},
      {"same, other data version", "1.20.4", "1.20.4", 3700, 3698, true,
       "same:dataversion-mismatch(地图 3700，服务器 3698)"},
      {"newer", "1.20.4", "1.21", 3900, 0, true, "newer:newer"},
      {"older", "1.21", "1.20.4", 3700, 0, true, "older:older"},
      {"unknown name, same data version", "1.20.4", "x-1", 3465, 3465, true, "same:"},
      {"unknown name, newer data version", "1.20.4", "x-1", 3700, 3465, true, "newer:newer"},
      {"unknown name, no jar", "1.20.4", "x-1", 3465, 0, true,
       "unknown:version-unknown(Version.Name=\"x-1\" DataVersion=3465)"},
      {"nothing recorded on 1.20.4", "1.20.4", "", 0, 0, false, "older:very-old"},
      {"nothing recorded on 1.8.9", "1.8.9", "", 0, 0, false, "unknown:version-unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    t.mc = c.mc;
    t.jar_wv = c.jar;
    LevelMeta m;
    m.has_version = c.has_version;
    m.version_name = c.v;
    m.data_version = c.dv;
    // An empty Context is enough, because ListOrder ignores it.
    auto [rel, issues] = Relation(qv::Context(), order, t, m);
    EXPECT_EQ(rel + ":" + Codes(issues), c.want);
  }
}

// A world split over three sibling folders: the root holds the overworld and the group names the
// two other dimensions.
Candidate Bukkit() {
  Candidate c;
  c.root = "world";
  c.layout = "legacy-bukkit";
  c.group = {"world_nether", "world_the_end"};
  return c;
}

// Expected text is "moves | exclusions | layout | notes", each move written from>to, or "block:"
// and the codes when the plan is refused.
TEST(Compat, Mapping) {
  struct Case {
    std::string name;
    Candidate c;
    std::string family;
    bool modern;
    std::string want;
  };
  // The root stays empty, which puts the world at the top of its archive; its first move therefore
  // has an empty source and reads ">world".
  Candidate paper;
  paper.layout = "modern-paper";
  // The same three folders go to three kinds of server. Vanilla gets DIM-1 and DIM1 nested inside
  // the world, with the emptied sibling folders excluded. An old Bukkit server keeps the siblings.
  // A modern one takes the vanilla shape and a second note.
  std::vector<Case> cases = {
      {"bukkit world into vanilla", Bukkit(), "vanilla", false,
       "world>world world_nether/DIM-1>world/DIM-1 world_the_end/DIM1>world/DIM1 | world_nether "
       "world_the_end | legacy | bukkit-to-vanilla"},
      {"bukkit world into old paper", Bukkit(), "bukkit", false,
       "world>world world_nether>world_nether world_the_end>world_the_end |  | legacy-bukkit | "},
      {"bukkit world into paper 26.1", Bukkit(), "bukkit", true,
       "world>world world_nether/DIM-1>world/DIM-1 world_the_end/DIM1>world/DIM1 | world_nether "
       "world_the_end | legacy | bukkit-to-vanilla,bukkit-via-vanilla"},
      {"modern paper at an archive root into vanilla 26.1", paper, "vanilla", true,
       ">world "
       "dimensions/minecraft/overworld/data/minecraft/game_rules.dat>world/data/minecraft/"
       "game_rules.dat "
       "dimensions/minecraft/overworld/data/minecraft/scheduled_events.dat>world/data/minecraft/"
       "scheduled_events.dat "
       "dimensions/minecraft/overworld/data/minecraft/wandering_trader.dat>world/data/minecraft/"
       "wandering_trader.dat "
       "dimensions/minecraft/overworld/data/minecraft/weather.dat>world/data/minecraft/weather.dat "
       "dimensions/minecraft/overworld/data/minecraft/world_gen_settings.dat>world/data/minecraft/"
       "world_gen_settings.dat |  | modern | paper-to-vanilla"},
      {"modern paper into an old server", paper, "vanilla", false, "block:modern-to-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, blocks] = PlanMapping(c.c, c.family, c.modern, "world");
    // A refused plan is compared by its blocks alone; its mapping is not looked at.
    if (!blocks.empty()) {
      EXPECT_EQ("block:" + Codes(blocks), c.want);
      continue;
    }
    std::string got;
    for (const auto& mv : m.moves) got += (got.empty() ? "" : " ") + mv.from + ">" + mv.to;
    got += " | ";
    // No exclusions leave nothing between the bars, hence the two spaces in " |  | ".
    for (size_t i = 0; i < m.exclusions.size(); ++i) got += (i ? " " : "") + m.exclusions[i];
    got += " | " + m.layout + " | " + Codes(m.notes);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Compat, Mods) {
  struct Case {
    std::vector<std::string> brands;
    bool was_modded;
    std::string family, want;
  };
  // A quilt world counts as fitting fabric, and forge+bukkit as forge, but forge and neoforge do
  // not fit each other. The was-modded flag gives a finding for the vanilla brand and none for
  // Paper.
  std::vector<Case> cases = {
      {{"forge"}, false, "neoforge", "mods-mismatch"},
      {{"forge"}, false, "forge", "mods-needed"},
      {{"forge"}, false, "forge+bukkit", "mods-needed"},
      {{"quilt"}, false, "fabric", "mods-needed"},
      {{"Paper"}, true, "vanilla", ""},
      {{"vanilla"}, true, "vanilla", "was-modded"},
  };
  for (const auto& c : cases) {
    Candidate cand;
    cand.meta.server_brands = c.brands;
    cand.meta.was_modded = c.was_modded;
    auto issues = ModChecks(cand, c.family);
    // Only the first issue is compared, and the empty list is tested before it is indexed.
    EXPECT_EQ(issues.empty() ? "" : issues[0].code, c.want) << c.brands[0] << " on " << c.family;
  }
}

TEST(Compat, ServerWorldRoot) {
  TempDir t;
  struct Case {
    std::string name, core, launch;
    std::map<std::string, std::string> files;
    std::string want;
  };
  // The rows fix how bukkit.yml is read: it is ignored for a vanilla core, "./" means the server
  // folder itself, quotes and a trailing comment are stripped, and the key counts only when it is
  // indented under settings.
  std::vector<Case> cases = {
      {"vanilla",
       "vanilla",
       "jar:server.jar",
       {{"bukkit.yml", "settings:\n  world-container: worlds\n"}},
       ""},
      {"paper, container ./",
       "paper",
       "jar:server.jar",
       {{"bukkit.yml", "settings:\n  world-container: ./\n"}},
       ""},
      {"paper, container worlds",
       "paper",
       "jar:server.jar",
       {{"bukkit.yml", "settings:\n  world-container: 'worlds' # here\n"}},
       "world-container(settings.world-container: worlds)"},
      {"paper, not indented",
       "paper",
       "jar:server.jar",
       {{"bukkit.yml", "world-container: worlds\n"}},
       ""},
      {"args moving the world",
       "forge",
       "args:args.txt",
       {{"args.txt", "-Xmx1G --World=foo nogui"}},
       "world-root-arg(args.txt：--World=foo)"},
      {"args file missing",
       "forge",
       "args:args.txt",
       {},
       "world-config-unreadable(「args.txt」不存在)"},
  };
  std::string digest;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, so no setting file leaks into the next one.
    fs::path dir = t / c.name;
    WriteFile(dir / "server.properties", "level-name=world\n");
    for (const auto& [k, v] : c.files) WriteFile(dir / k, v);
    Target tg;
    tg.dir = dir;
    tg.core = c.core;
    tg.launch = c.launch;
    EXPECT_EQ(Codes(WorldRootChecks(tg)), c.want);
    // The value is filled in even when the args file is missing. RunImport compares it before the
    // swap to notice a changed configuration.
    EXPECT_EQ(tg.root_config.size(), 64u);
  }
  // Links: a world folder that is one, a world reached through one that leads out of the server
  // folder, and a setting file behind one (what lies outside is never read).
  fs::create_directories(t / "elsewhere" / "world");
  // If this outside file were read, the last link case would report world-container instead of
  // world-config-unreadable.
  WriteFile(t / "elsewhere" / "bukkit.yml", "settings:\n  world-container: worlds\n");
  struct LinkCase {
    std::string name, level, core, link, to, want;
  };
  const std::string out = "是指向服务器文件夹外面的链接，没有经过它读取";
  std::vector<LinkCase> links = {
      {"link", "world", "vanilla", "world_nether", "elsewhere", "world-is-link(@)"},
      {"level through a link", "lnk/world", "vanilla", "lnk", "elsewhere",
       "world-is-link(@),world-is-link(「lnk」" + out + "),world-is-link(「lnk」" + out +
           "),world-is-link(「lnk」" + out + ")"},
      {"bukkit.yml behind a link", "world", "paper", "bukkit.yml", "elsewhere/bukkit.yml",
       "world-config-unreadable(「bukkit.yml」" + out + ")"},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    fs::path dir = t / c.name;
    WriteFile(dir / "server.properties", "level-name=" + c.level + "\n");
    // WriteFile above has to come first, since a link can only be made in a folder that exists.
    fs::create_symlink(t / c.to, dir / c.link);
    Target tg;
    tg.dir = dir;
    tg.core = c.core;
    tg.level_name = c.level;
    std::string want = c.want;
    // The expected texts hold at most one "@", which stands for the link's absolute path, known
    // only once the temporary folder exists.
    if (auto at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, (dir / c.link).string());
    }
    EXPECT_EQ(Codes(WorldRootChecks(tg)), want);
  }
}

TEST(Compat, JarAndSuggestions) {
  TempDir t;
  ZipBuilder().File("version.json", R"({"world_version": 3700})").Write(t / "a.jar");
  ZipBuilder()
      .File("version.json", std::string(70000, ' ') + R"({"world_version": 3700})")
      .Write(t / "b.jar");
  EXPECT_EQ(JarWorldVersion(t.path(), "jar:a.jar"), 3700);
  EXPECT_EQ(JarWorldVersion(t.path(), "jar:b.jar"), 0);
  // A launch path that climbs out of the server folder gives 0 as well.
  EXPECT_EQ(JarWorldVersion(t.path(), "jar:../a.jar"), 0);
  LevelMeta m;
  m.has_difficulty = true;
  m.difficulty = 2;
  // The property may hold the number instead of the word: "2" already equals the world's
  // difficulty 2, so nothing is suggested.
  EXPECT_TRUE(SettingSuggestions({{"difficulty", "2"}}, m).empty());
  m.difficulty = 3;
  EXPECT_EQ(SettingSuggestions({{"difficulty", "easy"}}, m),
            (std::vector<SettingChange>{
                {"difficulty", "easy", "hard",
                 "地图的难度是 hard。服务器每次启动都以 server.properties 的难度为准"}}));
  LevelMeta hc;
  hc.hardcore = true;
  // Hardcore alone, with no recorded difficulty and no properties, leads to no suggestion.
  EXPECT_TRUE(SettingSuggestions({}, hc).empty());
}

// The real version order against the manifest, served by the Mojang fake.
TEST(Compat, ManifestOrderAndModernFormat) {
  TempDir data;
  // Has to be set before Init, so that the program's data goes into the temporary folder.
  qv::fakes::ScopedEnv d("QUARVANE_DATA_DIR", data.path().string());
  ASSERT_TRUE(qv::app::Init());
  qv::fakes::MojangOptions o;
  o.versions = {{.id = "26.1"},
                {.id = "26.1-snapshot-6", .type = "snapshot"},
                {.id = "1.21.4"},
                {.id = "1.20.4"}};
  qv::testsupport::RoutedMojang mojang(o);
  // Drops a manifest kept from an earlier test, which would otherwise answer in place of the
  // fake's list.
  qv::mcsrc::ResetManifestForTest();
  qv::Context ctx;
  EXPECT_EQ(ManifestOrder(ctx, "1.21.4", "1.20.4"), std::make_pair(1, true));
  EXPECT_EQ(ManifestOrder(ctx, "1.20.4", "26.1"), std::make_pair(-1, true));
  EXPECT_EQ(ManifestOrder(ctx, "9.9", "1.20.4"), std::make_pair(0, false));
  VersionOrder order = ManifestOrder;
  EXPECT_EQ(IsModern(ctx, order, "26.1"), std::make_pair(true, true));
  EXPECT_EQ(IsModern(ctx, order, "1.21.4"), std::make_pair(false, true));
  // A version the manifest lacks gives known = false; RunImport and PlaceForCreate then go on as
  // for an old format.
  EXPECT_EQ(IsModern(ctx, order, "27.0"), std::make_pair(false, false));
}

}  // namespace

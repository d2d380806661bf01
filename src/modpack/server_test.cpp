/*
 * Checks how Parse recognises zipped Minecraft servers and how ExtractServer unpacks them. Jars
 * and archives are built at test time; the Pack or refusal that Parse returns is compared with
 * literal values. The extraction tests pass a Pack, parsed or filled in by hand, to ExtractServer
 * with a sink callback, then look at which entries reached it and how errors come back. One test
 * runs a Forge installer with Java, both located by build macros.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/nlohmann.h"
#include "modpack/modpack.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::modpack {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testsupport::TempDir;
using testsupport::ZipBuilder;

using Files = std::vector<std::pair<std::string, std::string>>;

// A jar's bytes, made at test time.
std::string Jar(const TempDir& dir, const Files& files) {
  ZipBuilder zb;
  for (const auto& [n, body] : files) zb.File(n, body);
  return zb.Bytes(dir / "scratch.jar");
}

// The closing "\r\n" is the blank line that ends the manifest's main section, so `extra` must
// bring its own line end, as the Velocity jar's line does.
std::string Manifest(const std::string& main, const std::string& extra = "") {
  return "Manifest-Version: 1.0\r\nMain-Class: " + main + "\r\n" + extra + "\r\n";
}

// Compared field by field with the parsed Pack, `build` against its `loader`. `launch` is "jar:"
// or "args:" plus a path relative to `root`, which is empty when the server lies at the top of the
// zip.
struct Want {
  std::string core, mc, build, launch, root, name;
};

// The label is also the zip's file name, so it must be a legal one, and it is the expected `name`
// when a recognised server has no wrapper folder.
struct Case {
  std::string label;
  Files files;
  Want want;             // when err_hint and err are empty
  std::string err_hint;  // headline of a refusal
  std::string err;       // message of a refusal
};

TEST(ServerPack, Recognition) {
  TempDir dir("modpack-srv");
  std::string vanilla =
      Jar(dir, {{"META-INF/MANIFEST.MF", Manifest("net.minecraft.bundler.Main")},
                {"META-INF/versions.list", "abc\t1.20.1\tversions/1.20.1/server-1.20.1.jar\n"}});
  // Paper and Purpur share this Main-Class; the file name in versions.list tells them apart. A
  // server.jar that lists paper-1.20.4.jar must come out as paper.
  auto paperclip = [&](const std::string& inner, const std::string& v) {
    return Jar(dir,
               {{"META-INF/MANIFEST.MF", Manifest("io.papermc.paperclip.Main")},
                {"META-INF/versions.list", "abc\t" + v + "\tversions/" + v + "/" + inner + "\n"}});
  };
  std::string fabric =
      Jar(dir, {{"META-INF/MANIFEST.MF", Manifest("net.fabricmc.installer.ServerLauncher")},
                {"install.properties", "fabric-loader-version=0.15.11\ngame-version=1.20.1\n"}});
  // The proxy's own version is expected in `mc`, cut at the space: "3.3.0-SNAPSHOT (git-abc)"
  // gives "3.3.0-SNAPSHOT".
  std::string velocity = Jar(
      dir,
      {{"META-INF/MANIFEST.MF", Manifest("com.velocitypowered.proxy.Velocity",
                                         "Implementation-Version: 3.3.0-SNAPSHOT (git-abc)\r\n")}});
  std::string junk = Jar(dir, {{"readme.txt", "nothing to see"}});
  std::string banner =
      Jar(dir, {{"META-INF/MANIFEST.MF", Manifest("com.mohistmc.banner.BannerLauncher")}});
  std::string forge_args =
      "-cp x\n--fml.forgeVersion 47.2.0 --fml.mcVersion 1.20.1\nnet.minecraftforge.Main\n";

  // Both sides of the limit of 40 examined jars: after lib00 to lib39 the Paper jar is the 41st;
  // without lib00 it is the 40th and must be found.
  Files forty_one;
  for (int i = 0; i < 40; ++i) forty_one.push_back({fmt::format("lib{:02}.jar", i), junk});
  forty_one.push_back({"paper-1.20.4.jar", paperclip("paper-1.20.4.jar", "1.20.4")});
  Files forty = forty_one;
  forty.erase(forty.begin());

  std::string unrecognised = "没认出这个压缩包，既没有整合包清单，也看不出是服务端";
  // A lone server.properties is enough for this headline in place of the one above; pictures, or
  // an installer with run.bat, are not.
  std::string unknown = "看着像现成服务端，但没认出核心和版本";
  // Rows differ in where the answer must come from. In "newer forge build wins" the args files
  // hold only "x", so 1.20.1 and 47.3.0 come from the folder name. NeoForge's folder 21.1.77 names
  // no game version, so 1.21.1 comes from --fml.mcVersion. In the Fabric row version.json says
  // 1.99 and must lose to install.properties. In "two servers" the message lists A before B
  // although B is added first, and C, with only a readme, doesn't count.
  std::vector<Case> cases = {
      {"vanilla",
       {{"server.jar", vanilla}, {"eula.txt", "eula=true"}},
       {"vanilla", "1.20.1", "", "jar:server.jar", "", "vanilla"}},
      {"forge args beat vanilla",
       {{"Srv/server.jar", vanilla},
        {"Srv/libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt", forge_args},
        {"Srv/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", forge_args}},
       {"forge", "1.20.1", "47.2.0",
        "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt", "Srv", "Srv"}},
      {"newer forge build wins",
       {{"libraries/net/minecraftforge/forge/1.20.1-47.3.0/win_args.txt", "x"},
        {"libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt", "x"}},
       {"forge", "1.20.1", "47.3.0",
        "args:libraries/net/minecraftforge/forge/1.20.1-47.3.0/win_args.txt", "",
        "newer forge build wins"}},
      {"neoforge unix only",
       {{"libraries/net/neoforged/neoforge/21.1.77/unix_args.txt",
         "--fml.neoForgeVersion 21.1.77 --fml.mcVersion 1.21.1"}},
       {"neoforge", "1.21.1", "21.1.77",
        "args:libraries/net/neoforged/neoforge/21.1.77/unix_args.txt", "", "neoforge unix only"}},
      {"paperclip purpur",
       {{"purpur.jar", paperclip("purpur-1.21.jar", "1.21")}},
       {"purpur", "1.21", "", "jar:purpur.jar", "", "paperclip purpur"}},
      {"paperclip paper",
       {{"server.jar", paperclip("paper-1.20.4.jar", "1.20.4")}},
       {"paper", "1.20.4", "", "jar:server.jar", "", "paperclip paper"}},
      {"fabric launcher",
       {{"fabric-server-launch.jar", fabric}, {"version.json", R"({"id":"1.99"})"}},
       {"fabric", "1.20.1", "0.15.11", "jar:fabric-server-launch.jar", "", "fabric launcher"}},
      {"velocity",
       {{"velocity.jar", velocity}},
       {"velocity", "3.3.0-SNAPSHOT", "", "jar:velocity.jar", "", "velocity"}},
      {"version.json fills mc",
       {{"banner-x.jar", banner}, {"VERSION.JSON", R"({"id":" 1.20.1 "})"}},
       {"banner", "1.20.1", "", "jar:banner-x.jar", "", "version.json fills mc"}},
      {"top level beats a server below",
       {{"server.properties", ""}, {"Sub/mods/a.jar", junk}, {"server.jar", vanilla}},
       {"vanilla", "1.20.1", "", "jar:server.jar", "", "top level beats a server below"}},
      {"40 jars", forty, {"paper", "1.20.4", "", "jar:paper-1.20.4.jar", "", "40 jars"}},
      {"the 41st jar is not examined", forty_one, {}, unknown, ""},
      {"quilt",
       {{"quilt-server-launch.jar", junk}, {"server.properties", ""}},
       {},
       "暂不支持 Quilt，可以换用 Fabric 版",
       ""},
      {"two servers",
       {{"B/mods/a.jar", junk}, {"A/server.properties", ""}, {"C/readme.txt", ""}},
       {},
       "压缩包里有好几台服务端，一次只能导入一台",
       "压缩包里有好几个看起来像服务端的文件夹（A、B），没法判断该导入哪一个。请只打包其中一台，或"
       "用「新建服务器 → "
       "接管已有服务器」选中具体的文件夹。"},
      {"pictures", {{"a.png", "png"}, {"Shots/b.jpg", "jpg"}}, {}, unrecognised, ""},
      {"installer only",
       {{"forge-1.20.1-47.2.0-installer.jar", junk}, {"run.bat", "x"}},
       {},
       unrecognised,
       ""},
      {"climbing entry",
       {{"server.properties", ""}, {"../evil.txt", "x"}},
       {},
       "",
       "整合包内含非法路径: ../evil.txt"},
      {"absolute entry",
       {{"Srv/server.properties", ""}, {"/etc/x", "x"}},
       {},
       "",
       "整合包内含非法路径: /etc/x"},
      {"drive entry",
       {{"server.properties", ""}, {"C:/x", "x"}},
       {},
       "",
       "整合包内含非法路径: C:/x"},
      {"only properties", {{"server.properties", ""}}, {}, unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder zb;
    for (const auto& [n, body] : c.files) zb.File(n, body, /*deflate=*/false);
    fs::path zip = zb.Write(dir / (c.label + ".zip"));
    auto p = Parse(zip);
    // An empty text is not compared: the path rows pin only the message, the quilt row only the
    // headline.
    if (!c.err_hint.empty() || !c.err.empty()) {
      // gtest evaluates the streamed operand only on failure, so p->core is read only when there
      // is a Pack. A failed ASSERT leaves the whole test, and later rows don't run.
      ASSERT_FALSE(p.has_value()) << p->core;
      if (!c.err_hint.empty()) {
        EXPECT_EQ(p.error().hint, c.err_hint);
      }
      if (!c.err.empty()) {
        EXPECT_EQ(p.error().message, c.err);
      }
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->format, "server");
    EXPECT_EQ(p->core, c.want.core);
    EXPECT_EQ(p->mc, c.want.mc);
    EXPECT_EQ(p->loader, c.want.build);
    EXPECT_EQ(p->launch, c.want.launch);
    EXPECT_EQ(p->root, c.want.root);
    EXPECT_EQ(p->name, c.want.name);
    EXPECT_EQ(p->zip_path, zip);
  }
}

TEST(ServerPack, JarsTooLargeToReadAreJudgedByName) {
  TempDir dir("modpack-big");
  // 96 * 1,048,576 + 1 = 100,663,297 bytes, one past 96 MiB. Jars of this size must be judged
  // without a look inside.
  constexpr uint32_t kOver = (96u << 20) + 1;
  testsupport::RawZip named;
  named.Add("server.properties", 0);
  named.Add("purpur-1.21.jar", kOver);
  auto p = Parse(named.Write(dir / "named.zip"));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->core, "purpur");
  EXPECT_EQ(p->mc, "1.21");
  EXPECT_EQ(p->launch, "jar:purpur-1.21.jar");

  // A name that says nothing: still accepted without a core; the import decides after extraction.
  testsupport::RawZip silent;
  silent.Add("Big Server/server.properties", 0);
  silent.Add("Big Server/start.jar", kOver);
  p = Parse(silent.Write(dir / "silent.zip"));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  // An empty core beside a filled launch is a valid result, so users of a Pack can't take the core
  // for granted. The "Big Server/" wrapper is left out of the launch path and becomes the name.
  EXPECT_EQ(p->core, "");
  EXPECT_EQ(p->launch, "jar:start.jar");
  EXPECT_EQ(p->name, "Big Server");
}

// What the sink saw.
std::vector<std::string> Names(const Pack& p, Extracted* out = nullptr) {
  // The sink reads each entry to its end before it records the name, so a listed name also means
  // readable data. Errors are not checked here; a caller that cares passes `out`.
  std::vector<std::string> names;
  Extracted ex = ExtractServer(&p, [&](const std::string& rel, EntryStream& in) -> Status {
    char buf[8192];
    for (;;) {
      auto k = in.Read(buf, sizeof buf);
      if (!k) return Fail(k.error());
      if (*k == 0) break;
    }
    names.push_back(rel);
    return Ok();
  });
  if (out) *out = ex;
  return names;
}

TEST(ServerPack, ForgeServerFromItsInstallerIsRecognisedAndExtracted) {
  TempDir dir("modpack-forge");
  fs::path server = dir / "My Server";
  fs::create_directories(server);
  fs::copy_file(QV_FORGEINSTALLER_JAR, server / "forge-1.20.1-47.2.0-installer.jar");
  platform::SpawnOptions opt;
  opt.args = {QV_JAVA, "-jar", "forge-1.20.1-47.2.0-installer.jar", "--installServer"};
  // The installer is given by bare file name and installs into the current directory, so both
  // depend on this.
  opt.dir = server;
  opt.stderr_mode = platform::ErrMode::kMerge;
  auto run = platform::Run(opt, Context());
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->status.Ok()) << run->output;
  testsupport::WriteFile(server / "server.properties", "server-port=25565\n");
  testsupport::WriteFile(server / "mods" / "a.jar", "jar");

  // The whole folder inside one wrapper, with a vanilla jar beside the loader.
  ZipBuilder zb;
  // Kept relative to the server folder: the zip entries get the "My Server/" prefix, but the sink
  // must see them without it.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(server)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), server).generic_string();
    files.push_back(rel);
    zb.File("My Server/" + rel, testsupport::ReadFile(e.path()));
  }
  zb.File("My Server/minecraft_server.1.20.1.jar",
          Jar(dir, {{"META-INF/MANIFEST.MF", Manifest("net.minecraft.server.Main")}}));
  files.push_back("minecraft_server.1.20.1.jar");
  // None of these goes into `files`: links, devices and directory entries must not reach the sink,
  // and neither must the README outside the root.
  zb.Symlink("My Server/link", "/etc/passwd").Device("My Server/dev").Dir("My Server/world");
  zb.File("README.txt", "outside the server folder");
  fs::path zip = zb.Write(dir / "pack.zip");

  auto p = Parse(zip);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->core, "forge");
  EXPECT_EQ(p->mc, "1.20.1");
  EXPECT_EQ(p->loader, "47.2.0");
  EXPECT_EQ(p->launch, "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt");
  EXPECT_EQ(p->root, "My Server");
  EXPECT_EQ(p->name, "My Server");

  Extracted ex;
  EXPECT_THAT(Names(*p, &ex), UnorderedElementsAreArray(files));
  EXPECT_FALSE(ex.err.has_value());
  EXPECT_EQ(ex.count, static_cast<int64_t>(files.size()));
}

TEST(ServerPack, ExtractionRefusesWhatIsNoServerAndStopsAtTheFirstError) {
  TempDir dir("modpack-srvx");
  // x.mrpack is never created, so the refusal must come from `format`; a null Pack gets the same
  // message.
  Pack mr{.format = "mrpack", .zip_path = dir / "x.mrpack"};
  Extracted ex = ExtractServer(&mr, [](const std::string&, EntryStream&) { return Ok(); });
  EXPECT_EQ(ex.err->message, "这不是服务端压缩包");
  ex = ExtractServer(nullptr, [](const std::string&, EntryStream&) { return Ok(); });
  EXPECT_EQ(ex.err->message, "这不是服务端压缩包");

  ZipBuilder zb;
  // The fifo is missing from the expected names, and ElementsAre also fixes the order: entries
  // arrive as they were added to the archive.
  zb.File("server.properties", "")
      .File("aux.txt", "a")
      .File("World/Level.dat", "1")
      .File("world/level.dat", "2")
      .Fifo("pipe")
      .File("plugins/p.jar", "p");
  Pack p{.format = "server", .zip_path = zb.Write(dir / "s.zip")};
  // Names that Windows refuses or folds together are the sink's to judge.
  EXPECT_THAT(Names(p), ElementsAre("server.properties", "aux.txt", "World/Level.dat",
                                    "world/level.dat", "plugins/p.jar"));

  // The sink fails on its third call: `count` stays at the two entries it accepted, and the error
  // arrives with status and text unchanged. The first two calls leave their stream unread, which a
  // sink may do.
  int calls = 0;
  ex = ExtractServer(&p, [&](const std::string& rel, EntryStream&) -> Status {
    if (++calls == 3) return Fail(Error(507, "disk full"));
    return Ok();
  });
  EXPECT_EQ(ex.count, 2);
  EXPECT_EQ(ex.err->message, "disk full");
  EXPECT_EQ(ex.err->status, 507);

  ZipBuilder evil;
  // "x/.." is back at the root and the next ".." climbs above it. The bad name comes second, yet
  // not even the first entry may reach the sink, so names have to be checked before extraction
  // begins.
  evil.File("server.properties", "").File("x/../../evil.txt", "x");
  Pack e{.format = "server", .zip_path = evil.Write(dir / "e.zip")};
  calls = 0;
  ex = ExtractServer(&e, [&](const std::string&, EntryStream&) -> Status {
    ++calls;
    return Ok();
  });
  EXPECT_EQ(ex.err->message, "整合包内含非法路径: x/../../evil.txt");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qv::modpack

/*
 * Checks the jar readers against real archives: the tests build zip files in temporary folders,
 * read them back and compare whole records or single fields. Expected records are compared with
 * Mod's operator==, so a field filled by mistake fails as surely as a missing one. The folder
 * tests go through a ServerFolder opened on the temporary folder, and they watch the process-wide
 * read counter to tell a cached answer from a fresh read. The last test covers the functions of
 * jarfacts.h on plain strings.
 */
#include "modinfo/modinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "atomicfile/serverfolder.h"
#include "modinfo/jarfacts.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::modinfo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::TempDir;
using testsupport::ZipBuilder;

// Each part aims at one rule of the TOML subset: a multi-line string containing something like a
// key, a second mod listed twice, a quoted owner, an owner that is another mod, an unfilled
// ${modid} owner, the older `mandatory` beside `type`, and a value with known and unknown escapes.
constexpr std::string_view kNeoToml = R"toml(modLoader="javafml"
loaderVersion="[1,)"
license="MIT"
[[mods]]
modId="neomod"
displayName="Neo Mod"
version="${file.jarVersion}"
description='''
A mod.
key = "not a key"
'''
[[mods]]
modId = "neomod_api"
[[mods]]
modId = "neomod_api"
[[dependencies.neomod]]
modId="neoforge"
type="required"
versionRange="[20.4,)"
side="both"
[[dependencies."neomod"]] # quoted owner
modId="jei"
type="optional"
[[dependencies.neomod]]
modId="badmod"
type="incompatible"
[[dependencies.neomod_api]]
modId="skipped"
type="required"
[[dependencies.${modid}]]
modId="minecraft"
mandatory=true
versionRange="[1.20.4]"
[[dependencies.neomod]]
modId="java"
mandatory=false
versionRange="[21,)"
[[mixins]]
config="neomod.mixins.json"
[[dependencies.neomod]]
modId="esc"
versionRange="a\u0041\r\n\tb\\c\"d\q"
)toml";

// `files` maps entry names to contents. `want` leaves out file and size, which the loop fills in
// once the archive exists.
struct JarCase {
  std::string name;
  std::map<std::string, std::string> files;
  Mod want;
};

TEST(ModinfoTest, ReadsEveryDescriptorKind) {
  TempDir dir("modinfo");
  // 20 bytes of text plus 4,194,304 spaces, so just over the descriptor limit. The entry counts as
  // missing and the jar is recognised by its fabric.mod.json.
  std::string big_toml = "modLoader=\"javafml\"\n" + std::string(4 << 20, ' ');
  std::vector<JarCase> cases = {
      {"both-tomls.jar",
       {{"META-INF/MANIFEST.MF",
         "Manifest-Version: 1.0\r\nImplementation-Version: 1.2.\r\n 3-beta\r\nMixinConfigs: "
         "a.mixins.json"
         " , neomod.mixins.json,,b.mixins.json\r\n"},
        {"META-INF/neoforge.mods.toml", std::string(kNeoToml)},
        {"META-INF/mods.toml", "[[mods]]\nmodId=\"forgeside\"\n"}},
       {.loader = "neoforge+forge",
        .id = "neomod",
        .name = "Neo Mod",
        .version = "1.2.3-beta",
        .also = {"neomod_api"},
        .deps = {{"neoforge", "[20.4,)", true, "", "BOTH"},
                 {"jei", "", false, "", ""},
                 {"badmod", "", false, "incompatible", ""},
                 {"minecraft", "[1.20.4]", true, "", ""},
                 {"java", "[21,)", false, "", ""},
                 {"esc", "a\\u0041\n\tb\\c\"d\\q", false, "", ""}},
        .mixins = {"neomod.mixins.json", "a.mixins.json", "b.mixins.json"}}},
      {"forge-no-manifest.jar",
       {{"META-INF/mods.toml", "[[mods]]\nmodId=\"f\"\nversion=\"${file.jarVersion}\"\n"}},
       {.loader = "forge", .id = "f"}},
      {"open-string.jar",
       {{"META-INF/mods.toml",
         "[[mods]]\n# comment\nmodId=\"half\"\ndisplayName=\"Half\nversion=\"1\"\n"}},
       {.loader = "forge",
        .id = "half",
        .name = "Half",
        .version = "1",
        .err = "mods.toml 读不懂：第 4 行：字符串没有结束的引号"}},
      {"fabric.jar",
       {{"fabric.mod.json",
         "\xEF\xBB\xBF"
         R"({"schemaVersion":1,"id":"fab","name":"Fab","version":"2.0",
          "environment":"*","provides":["fab","fab_alias","","fab_alias"],
          "depends":{"minecraft":["1.20.1","1.20.2"],"fabricloader":">=0.15","java":">=17","odd":3},
          "breaks":{"optifabric":"*","java":">=22"},
          "mixins":["fab.mixins.json",{"config":"fab.client.json","environment":"client"},"",{"config":""}],
          "custom":{"x":1}})"}},
       {.loader = "fabric",
        .id = "fab",
        .name = "Fab",
        .version = "2.0",
        .env = "*",
        .also = {"fab_alias"},
        .deps = {{"fabricloader", ">=0.15", true, "", ""},
                 {"java", ">=17", true, "", ""},
                 {"minecraft", "1.20.1 || 1.20.2", true, "", ""},
                 {"odd", "", true, "", ""},
                 {"java", ">=22", false, "incompatible", ""},
                 {"optifabric", "*", false, "incompatible", ""}},
        .mixins = {"fab.mixins.json", "fab.client.json"}}},
      {"fabric-bad.jar", {{"fabric.mod.json", R"({"id":"x","version":5})"}}, {.loader = "fabric"}},
      {"quilt.jar",
       {{"quilt.mod.json",
         R"({"quilt_loader":{"id":"q","version":"0.1","metadata":{"name":"Q Mod"}}})"}},
       {.loader = "quilt", .id = "q", .name = "Q Mod", .version = "0.1"}},
      {"plugin.jar",
       {{"plugin.yml",
         "name: 'MyPlugin' # the name\nversion: \"1.0\"\nmain: a.b.C\ndepend: [Vault, "
         "\"ProtocolLib\"]\nsoftdepend:\n  - Essentials\n  - 'LuckPerms'\n- # nothing\nauthor: x\n"
         "  - NotADep\n"}},
       {.loader = "plugin",
        .id = "MyPlugin",
        .name = "MyPlugin",
        .version = "1.0",
        .deps = {{"Vault", "", true, "", ""},
                 {"ProtocolLib", "", true, "", ""},
                 {"Essentials", "", false, "", ""},
                 {"LuckPerms", "", false, "", ""}}}},
      {"paper-first.jar",
       {{"plugin.yml", "name: Old\n"}, {"paper-plugin.yml", "name: New\nversion: 2\n"}},
       {.loader = "plugin", .id = "New", .name = "New", .version = "2"}},
      {"oversized-toml.jar",
       {{"META-INF/mods.toml", big_toml}, {"fabric.mod.json", R"({"id":"small"})"}},
       {.loader = "fabric", .id = "small"}},
      {"empty.jar",
       {{"readme.txt", "hi"}},
       {.err = "jar 里没有模组或插件的描述文件（mods.toml、fabric.mod.json、plugin.yml）"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder zb;
    for (auto& [n, body] : c.files) zb.File(n, body);
    fs::path p = zb.Write(dir / c.name);
    Mod got = ReadFile(p);
    c.want.file = c.name;
    // The packed size is known only after writing, so it is taken from the file.
    c.want.size = static_cast<int64_t>(fs::file_size(p));
    // The rest of this message comes from the JSON layer, so only its start is checked. Copying
    // the text into `want` lets the comparison below still cover the other fields, such as the id,
    // which must stay empty although "x" was read before the fault.
    if (c.name == "fabric-bad.jar") {
      EXPECT_THAT(got.err, ::testing::StartsWith("fabric.mod.json 读不懂："));
      c.want.err = got.err;
    }
    EXPECT_EQ(got, c.want);
  }

  // The upper-case suffix must still mark the jar as disabled, and content that is no archive must
  // give a record with an err.
  testsupport::WriteFile(dir / "broken.jar.DISABLED", "not a zip");
  Mod broken = ReadFile(dir / "broken.jar.DISABLED");
  EXPECT_TRUE(broken.disabled);
  EXPECT_EQ(broken.loader, "unknown");
  EXPECT_THAT(broken.err, ::testing::StartsWith("不是有效的 jar（zip）文件："));
}

// The exact string also fixes the key order, and shows that `required` is written while the false
// `disabled` and the empty range are not.
TEST(ModinfoTest, JsonLeavesOutEmptyFields) {
  Mod m{
      .file = "a.jar", .size = 3, .loader = "fabric", .id = "a", .deps = {{"b", "", true, "", ""}}};
  nlohmann::ordered_json j = m;
  EXPECT_EQ(
      j.dump(),
      R"({"file":"a.jar","size":3,"loader":"fabric","id":"a","deps":[{"id":"b","required":true}]})");
}

TEST(ModinfoTest, JavaMajorOf) {
  struct C {
    std::string range;
    int want;
  };
  // Pairs of a declared range and the major expected from it; 0 stands for no usable demand, as
  // for an upper bound alone or a number outside 8 to 40.
  for (const C& c : std::vector<C>{{">=17", 17},
                                   {"[21,)", 21},
                                   {">= 17", 17},
                                   {"^21", 21},
                                   {"17 || 21", 17},
                                   {"<22", 0},
                                   {">=1.8", 0},
                                   {"*", 0},
                                   {"", 0},
                                   {"~17.0.2", 17},
                                   {"\"21\"", 21},
                                   {"21-beta", 21},
                                   {">=17 <22", 17},
                                   {"(16,]", 16},
                                   {"[41,)", 0}}) {
    SCOPED_TRACE(c.range);
    // The id " Java " has blanks and a capital on purpose: both must be ignored when the
    // dependency is looked for.
    EXPECT_EQ(JavaMajorOf(Mod{.deps = {{" Java ", c.range, true, "", ""}}}), c.want);
  }
  // The two java demands give the higher one, 21. The minecraft entry is not about Java, and the
  // 25 belongs to an incompatibility, so neither may raise it.
  Mod two{.deps = {{"java", ">=17", true, "", ""},
                   {"minecraft", "21", true, "", ""},
                   {"java", ">=21", true, "", ""},
                   {"java", ">=25", false, "incompatible", ""}}};
  EXPECT_EQ(JavaMajorOf(two), 21);
}

TEST(ModinfoTest, ReadDirCachesBySizeAndTime) {
  TempDir dir("modinfo-dir");
  auto sf = atomicfile::ServerFolder::Open(dir.path());
  ASSERT_TRUE(sf);
  fs::path mods = dir / "mods";
  // The folder does not exist yet, which is an empty list and not an error.
  EXPECT_THAT(ReadDir(*sf, "mods").value(), ::testing::IsEmpty());

  ZipBuilder a;
  a.File("fabric.mod.json", R"({"id":"a","version":"1"})");
  a.Write(mods / "B-a.jar");
  ZipBuilder b;
  b.File("plugin.yml", "name: P\n");
  b.Write(mods / "x.jar.disabled");
  // A directory with a jar's name and a text file: neither may appear in the list.
  fs::create_directories(mods / "y.jar");
  testsupport::WriteFile(mods / "notes.txt", "x");

  // The counter belongs to the process and other tests raise it too, so only differences from this
  // value are compared.
  uint64_t before = JarReads();
  auto first = ReadDir(*sf, "mods");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].file, "B-a.jar");
  EXPECT_EQ((*first)[1].file, "x.jar.disabled");
  EXPECT_TRUE((*first)[1].disabled);
  EXPECT_EQ(JarReads() - before, 2u);

  auto again = ReadDir(*sf, "mods");
  EXPECT_EQ(*again, *first);
  // Still 2: the second listing came from the cache.
  EXPECT_EQ(JarReads() - before, 2u);

  ZipBuilder a2;
  a2.File("fabric.mod.json", R"({"id":"a","version":"2"})");
  a2.Write(mods / "B-a.jar");
  // The new version text is as long as the old one, so the size may not change, and the rewrite
  // may fall within the clock's resolution. Moving the time on by 5 seconds makes the change
  // certain to be seen.
  fs::last_write_time(mods / "B-a.jar",
                      fs::last_write_time(mods / "B-a.jar") + std::chrono::seconds(5));
  auto third = ReadDir(*sf, "mods");
  // One more read, not two: the untouched x.jar.disabled is still served from the cache.
  EXPECT_EQ(JarReads() - before, 3u);
  EXPECT_EQ((*third)[0].version, "2");

  // A file in place of the folder must be an error, unlike the missing folder above.
  testsupport::WriteFile(dir / "file", "x");
  EXPECT_FALSE(ReadDir(*sf, "file").has_value());
}

// A jar behind a link that leads out of the server folder is named with the door's sentence and
// never read, in the list, one by one and when looking for a class; a link that stays inside is
// read as the jar it leads to.
TEST(ModinfoTest, JarsBehindLinksOutAreNamedNotRead) {
  TempDir dir("modinfo-out");
  fs::path server = dir / "server";
  ZipBuilder outside;
  outside.File("fabric.mod.json", R"({"id":"outsider","version":"9"})");
  // This class exists only in the outside jar, so the empty answer of FindClass at the end shows
  // that the jar was not searched.
  outside.File("com/example/Out.class", "cafebabe");
  outside.Write(dir / "elsewhere.jar");
  ZipBuilder inside;
  inside.File("fabric.mod.json", R"({"id":"insider"})");
  inside.Write(server / "kept" / "in.jar");
  fs::create_directories(server / "mods");
  fs::create_symlink(dir / "elsewhere.jar", server / "mods" / "out.jar");
  // A relative target is resolved from the link's own folder, mods, and so stays within the server
  // folder.
  fs::create_symlink("../kept/in.jar", server / "mods" / "in.jar");
  auto sf = atomicfile::ServerFolder::Open(server);
  ASSERT_TRUE(sf);

  auto list = ReadDir(*sf, "mods");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  // "in.jar" sorts before "out.jar", which fixes the positions used here.
  EXPECT_EQ((*list)[0].id, "insider");
  const Mod& out = (*list)[1];
  EXPECT_EQ(out.file, "out.jar");
  EXPECT_EQ(out.id, "");
  EXPECT_EQ(out.loader, "unknown");
  // The sentence names the path relative to the server folder, including "mods/", not just the
  // file name.
  EXPECT_EQ(out.err, atomicfile::ServerFolder::LeadsOut("mods/out.jar", false).message);

  Mod one = Read(*sf, "mods/out.jar");
  EXPECT_EQ(one.id, "");
  EXPECT_EQ(one.err, out.err);
  EXPECT_EQ(Read(*sf, "mods/in.jar").id, "insider");
  EXPECT_EQ(FindClass(*sf, "mods", "com.example.Out"), "");
}

// Three archives hold Foo: a.jar.disabled sorts before b.jar but is disabled, and c.jar comes
// after it, so b.jar is the one right answer.
TEST(ModinfoTest, FindClass) {
  TempDir dir("modinfo-class");
  ZipBuilder holder;
  holder.File("com/example/Foo.class", "cafebabe");
  holder.Write(dir / "b.jar");
  holder.Write(dir / "a.jar.disabled");
  holder.Write(dir / "c.jar");
  ZipBuilder other;
  other.File("com/example/Bar.class", "cafebabe");
  other.Write(dir / "a.jar");
  // This directory and the broken file below sort before a.jar, so each search has to get past
  // both of them.
  fs::create_directories(dir / "0.jar");
  testsupport::WriteFile(dir / "00.jar", "broken");
  auto sf = atomicfile::ServerFolder::Open(dir.path());
  ASSERT_TRUE(sf);

  EXPECT_EQ(FindClass(*sf, "", "com.example.Foo"), "b.jar");
  EXPECT_EQ(FindClass(*sf, "", " com.example.Foo.class "), "b.jar");
  EXPECT_EQ(FindClass(*sf, "", "com.example.Bar"), "a.jar");
  EXPECT_EQ(FindClass(*sf, "", "com.example.Baz"), "");
  EXPECT_EQ(FindClass(*sf, "", ".class"), "");
  EXPECT_EQ(FindClass(*sf, "missing", "com.example.Foo"), "");
}

TEST(JarFactsTest, ManifestVersionsListAndProperties) {
  // The leading empty line must not end the main section, since no attribute came before it, while
  // the later empty line must. The line without a colon is passed over, and the second Main-Class
  // replaces the first despite the blank before its colon.
  auto m = ParseManifest(
      "\r\nManifest-Version: 1.0\r\nMain-Class: io.papermc.pa\r\n perclip.Main\r\nno colon\r\n"
      "Main-Class : net.Other\r\n\r\nName: section\r\nImplementation-Version: 9\r\n");
  EXPECT_EQ(m["Main-Class"], "net.Other");
  EXPECT_FALSE(m.contains("Implementation-Version"));
  // The replaced value above hides whether the wrapped line was joined, so that is checked here
  // alone, with bare line feeds.
  EXPECT_EQ(ParseManifest("Main-Class: io.papermc.pa\n perclip.Main\n")["Main-Class"],
            "io.papermc.paperclip.Main");

  struct B {
    std::string text, prefix, version;
  };
  // The cases vary what may differ between lists: an empty first line, backslashes as separators,
  // an upper-case extension, blanks around the version, and a path without folders. With only two
  // fields both results are empty.
  for (const B& b : std::vector<B>{
           {"\n abc\t1.21\tversions\\1.21\\Purpur-1.21.JAR\nnext\tx\ty\n", "purpur", "1.21"},
           {"abc\t 1.20.4 \tpaper-1.20.4.jar", "paper", "1.20.4"},
           {"abc\t1.20.1\tversions/1.20.1/server-1.20.1.jar", "server", "1.20.1"},
           {"abc\t1.20.1", "", ""},
       }) {
    Bundled got = BundlerVersion(b.text);
    EXPECT_EQ(got.prefix, b.prefix) << b.text;
    EXPECT_EQ(got.version, b.version) << b.text;
  }
  // game-version stands here twice and the first one counts; blanks around key and value and the
  // carriage return must not reach the result.
  std::string props =
      "#c\nfabric-loader-version = 0.15.11\r\n game-version=1.20.1\ngame-version=2\n";
  EXPECT_EQ(PropOf(props, "game-version"), "1.20.1");
  EXPECT_EQ(PropOf(props, "fabric-loader-version"), "0.15.11");
  EXPECT_EQ(PropOf(props, "missing"), "");
}

}  // namespace
}  // namespace qv::modinfo

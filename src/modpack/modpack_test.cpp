/*
 * Checks how archives are recognised and how their files reach a sink, using small archives built
 * in a temporary folder for each test. The parsing tests write an index or manifest with the JSON
 * helpers, pack it and compare the resulting Pack or error. The extraction tests start from a
 * parsed or hand-made Pack and record what the sink receives. Many expectations hold the exact
 * Chinese text shown to users, so rewording a message means changing it here as well.
 */
#include "modpack/modpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/nlohmann.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::modpack {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;
using testsupport::ZipBuilder;

using Files = std::vector<std::pair<std::string, std::string>>;

// Adds the entries in the order given. Files is a vector of pairs and not a map because some cases
// depend on that order.
fs::path Zip(const TempDir& dir, const std::string& name, const Files& files) {
  ZipBuilder zb;
  for (const auto& [n, body] : files) zb.File(n, body);
  return zb.Write(dir / name);
}

// The nested braces make a JSON object, since each inner pair starts with a string. Tests of the
// loader choice replace `deps` as a whole.
std::string MrIndex(json files,
                    json deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}}) {
  return json{{"formatVersion", 1},  {"game", "minecraft"}, {"versionId", "1.0.0"},
              {"name", "Test Pack"}, {"summary", "x"},      {"files", std::move(files)},
              {"dependencies", deps}}
      .dump();
}

json MrFile(std::string path, std::vector<std::string> downloads, std::string sha1 = "aa11",
            json env = nullptr) {
  json f = {
      {"path", path}, {"hashes", {{"sha512", "ff"}}}, {"downloads", downloads}, {"fileSize", 1234}};
  // An empty `sha1` leaves the key out, while "hashes" still holds a sha512. That is how the
  // "nohash" cases arise.
  if (!sha1.empty()) f["hashes"]["sha1"] = sha1;
  // Null means no "env" key at all, which is not the same as an env that names a side.
  if (!env.is_null()) f["env"] = env;
  return f;
}

// The two references differ in `required`, so a test can see that the flag is carried over for
// each file.
std::string CFManifest(json loaders = json::array({{{"id", "forge-47.2.0"}, {"primary", true}}})) {
  return json{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", loaders}}},
              {"manifestType", "minecraftModpack"},
              {"manifestVersion", 1},
              {"name", "CF Pack"},
              {"files", json::array({{{"projectID", 10}, {"fileID", 100}, {"required", true}},
                                     {{"projectID", 11}, {"fileID", 101}, {"required", false}}})},
              {"overrides", "overrides"}}
      .dump();
}

TEST(ModpackParse, IndexSearch) {
  TempDir dir("modpack-index");
  std::string mr = MrIndex(json::array());
  std::string cf = CFManifest();
  std::string other_tool = R"({"manifestType":"somethingElse","minecraft":{}})";

  // A top-level index wins over a nested one wherever the nested one lies.
  for (bool nested_first : {true, false}) {
    // The nested index names Minecraft 1.19 and the top one 1.20.1, so the version in the result
    // shows which of them was read.
    Files f = {{"Pack/modrinth.index.json", MrIndex(json::array(), {{"minecraft", "1.19"}})}};
    auto top = std::pair<std::string, std::string>{"modrinth.index.json", mr};
    if (nested_first)
      f.push_back(top);
    else
      f.insert(f.begin(), top);
    auto p = Parse(Zip(dir, "top.mrpack", f));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->root, "");
    EXPECT_EQ(p->mc, "1.20.1");
  }

  auto wrapped = Parse(
      Zip(dir, "wrapped.zip", {{"My Pack/manifest.json", cf}, {"My Pack/overrides/a.txt", "a"}}));
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message;
  EXPECT_EQ(wrapped->format, "curseforge");
  EXPECT_EQ(wrapped->root, "My Pack");
  // Override folders are given from the archive's top, so the wrapping folder becomes part of
  // their path.
  EXPECT_THAT(wrapped->override_dirs, ElementsAre("My Pack/overrides"));

  struct Bad {
    std::string name;
    Files files;
    std::string hint, message;
  };
  // The archives with several indexes list their folders in reverse order, while the messages name
  // them sorted. Six folders shorten to the first four and "…". An empty message means that only
  // the headline is compared.
  std::vector<Bad> bad = {
      {"both.zip",
       {{"Pack/manifest.json", cf}, {"Pack/modrinth.index.json", mr}},
       "同一个文件夹里两种整合包清单都有，没法判断是哪种",
       "「Pack」里同时有 modrinth.index.json 和 "
       "manifest.json，没法判断是哪种整合包。请只留一份再导入。"},
      {"two.zip",
       {{"B/manifest.json", cf}, {"A/manifest.json", cf}},
       "压缩包里有不止一份整合包清单，没法判断用哪份",
       "压缩包里有不止一处整合包清单（A、B），没法判断该用哪一份。请只留一份，或把 "
       "modrinth.index.json / "
       "manifest.json 放到最外层再导入。"},
      {"six.zip",
       {{"F/manifest.json", cf},
        {"E/manifest.json", cf},
        {"D/modrinth.index.json", mr},
        {"C/manifest.json", cf},
        {"B/manifest.json", cf},
        {"A/manifest.json", cf}},
       "压缩包里有不止一份整合包清单，没法判断用哪份",
       "压缩包里有不止一处整合包清单（A、B、C、D…），没法判断该用哪一份。请只留一份，或把 "
       "modrinth.index.json / "
       "manifest.json 放到最外层再导入。"},
      // Not an index: inside a content folder, two folders deep, another tool's manifest. With no
      // server traits either, the archive is not recognised.
      {"nested.zip",
       {{"overrides/modrinth.index.json", mr},
        {"config/manifest.json", cf},
        {"a/b/modrinth.index.json", mr},
        {"manifest.json", other_tool},
        {"readme.txt", "x"}},
       "没认出这个压缩包，既没有整合包清单，也看不出是服务端",
       ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto p = Parse(Zip(dir, b.name, b.files));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().hint, b.hint);
    EXPECT_TRUE(p.error().Is(kHintCode));
    if (!b.message.empty()) {
      EXPECT_EQ(p.error().message, b.message);
    }
  }

  // A manifest with "minecraft" and no type is an index; one that is no JSON is taken for an
  // index too, and the parse says why it fails.
  auto untyped =
      Parse(Zip(dir, "untyped.zip",
                {{"manifest.json",
                  R"({"minecraft":{"version":"1.20.1","modLoaders":[{"id":"fabric-0.15.0"}]}})"}}));
  ASSERT_TRUE(untyped.has_value()) << untyped.error().message;
  EXPECT_EQ(untyped->core, "fabric");
  auto broken = Parse(Zip(dir, "broken.zip", {{"manifest.json", "{nope"}}));
  // "{nope" cannot be parsed, yet the error is about manifest.json and not about an unknown
  // archive, which shows the file was still taken for an index.
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message, ::testing::StartsWith("解析 manifest.json 失败: "));

  // Another tool's manifest beside a server: server recognition takes the archive.
  auto server = Parse(Zip(dir, "srv.zip",
                          {{"manifest.json", other_tool},
                           {"server.properties", ""},
                           {"version.json", R"({"id":"1.20.4"})"}}));
  EXPECT_FALSE(server.has_value());
  // This headline differs from the one for "nested.zip" above, which proves that server.properties
  // and version.json were noticed even though they do not settle the software.
  EXPECT_EQ(server.error().hint, "看着像现成服务端，但没认出核心和版本");

  // Plain text under a .zip name fails when it is opened, before any index is looked for.
  testsupport::WriteFile(dir / "not.zip", "not a zip at all");
  auto notzip = Parse(dir / "not.zip");
  ASSERT_FALSE(notzip.has_value());
  EXPECT_THAT(notzip.error().message,
              ::testing::StartsWith("无法打开整合包（需为 .mrpack 或 zip）: "));
}

TEST(ModpackParse, ModrinthFiles) {
  TempDir dir("modpack-mr");
  // Each entry takes one branch of the sorting. "ok.jar" has three addresses, of which the trimmed
  // https one on an allowed host survives. "client.jar" is unsupported on the server and "opt.jar"
  // optional there. "nohash2.jar" has an allowed address but no SHA-1, "plain.jar" only an http
  // address and "nothing.jar" none. The last path uses backslashes and a ".." that stays inside
  // the folder.
  json files = json::array({
      MrFile("mods/ok.jar", {" https://cdn.modrinth.com/data/x/ok.jar ",
                             "http://cdn.modrinth.com/x", "https://example.org/ok.jar"}),
      MrFile("mods/client.jar", {"https://cdn.modrinth.com/c.jar"}, "cc",
             {{"client", "required"}, {"server", "unsupported"}}),
      MrFile("mods/opt.jar", {"https://cdn.modrinth.com/o.jar"}, "dd",
             {{"client", "required"}, {"server", "optional"}}),
      MrFile("mods/plain.jar", {"http://cdn.modrinth.com/p.jar"}),
      MrFile("mods/elsewhere.jar",
             {"https://Files.Example.org./e.jar", "https://github.com.evil.org/e.jar"}),
      MrFile("mods/nohash.jar", {"https://example.org/n.jar"}, ""),
      MrFile("mods/nohash2.jar", {"https://cdn.modrinth.com/n.jar"}, ""),
      MrFile("mods/nothing.jar", {}),
      MrFile("config\\x\\..\\y.toml", {"https://raw.githubusercontent.com/a/b/y.toml"}),
  });
  auto p = Parse(Zip(dir, "pack.mrpack", {{"modrinth.index.json", MrIndex(files)}}));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->format, "mrpack");
  EXPECT_EQ(p->name, "Test Pack");
  EXPECT_EQ(p->core, "fabric");
  EXPECT_EQ(p->loader, "0.15.11");
  EXPECT_THAT(p->override_dirs, ElementsAre("overrides", "server-overrides"));
  // "client.jar" is in neither list, while the optional "opt.jar" is downloaded. Both lists keep
  // the order of the index.
  EXPECT_THAT(
      p->files,
      ElementsAre(
          File{"mods/ok.jar", "aa11", {"https://cdn.modrinth.com/data/x/ok.jar"}, 1234},
          File{"mods/opt.jar", "dd", {"https://cdn.modrinth.com/o.jar"}, 1234},
          File{"config/y.toml", "aa11", {"https://raw.githubusercontent.com/a/b/y.toml"}, 1234}));
  // Only the "host" entry keeps its SHA-1 and addresses, which Reclassify needs to turn it into a
  // download. The others come without either, even "plain.jar", whose index entry had a hash.
  EXPECT_THAT(p->pending, ElementsAre(PendingFile{"mods/plain.jar", "", {}, 1234, "badurl", ""},
                                      PendingFile{"mods/elsewhere.jar",
                                                  "aa11",
                                                  {"https://Files.Example.org./e.jar",
                                                   "https://github.com.evil.org/e.jar"},
                                                  1234,
                                                  "host",
                                                  ""},
                                      PendingFile{"mods/nohash.jar", "", {}, 1234, "nohash", ""},
                                      PendingFile{"mods/nohash2.jar", "", {}, 1234, "nohash", ""},
                                      PendingFile{"mods/nothing.jar", "", {}, 1234, "badurl", ""}));

  // Trusting a host moves a "host" file to the downloads with that host's addresses only;
  // other reasons stay whatever the test says.
  Pack copy = *p;
  // The test compares with lower-case names that have no final dot, so "Files.Example.org." must
  // reach it normalised. The address itself is stored as it was written.
  copy.Reclassify(
      [](std::string_view host) { return host == "files.example.org" || host == "example.org"; });
  EXPECT_EQ(copy.files.back(),
            (File{"mods/elsewhere.jar", "aa11", {"https://Files.Example.org./e.jar"}, 1234}));
  // Five files were pending and one moved. "nohash.jar" stays although example.org is now allowed,
  // because there is still nothing to verify it against.
  ASSERT_EQ(copy.pending.size(), 4u);
  for (const auto& f : copy.pending) EXPECT_NE(f.reason, "host");

  // Covers climbing out directly and after a valid folder, an absolute path, a drive, a colon
  // inside a name and a bare "..". The error quotes the path as the index gives it, so
  // "mods/../../x.jar" is not shown in its cleaned form.
  for (std::string bad :
       {"../x.jar", "/x.jar", "C:/x.jar", "mods/../../x.jar", "mods/a:b.jar", ".."}) {
    SCOPED_TRACE(bad);
    auto r = Parse(Zip(dir, "bad.mrpack",
                       {{"modrinth.index.json",
                         MrIndex(json::array({MrFile(bad, {"https://cdn.modrinth.com/x"})}))}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "整合包内含非法路径: " + bad);
  }

  struct Loader {
    json deps;
    std::string core, loader, err;
  };
  // The order of preference shows where two loaders are declared: fabric wins over quilt even with
  // an empty version, and neoforge wins over forge. With no loader the pack is vanilla. Quilt
  // alone is refused, and so is a pack without a Minecraft version.
  for (const Loader& l : std::vector<Loader>{
           {{{"minecraft", "1.20.1"}, {"quilt-loader", "0.2"}, {"fabric-loader", ""}},
            "fabric",
            "",
            ""},
           {{{"minecraft", "1.20.4"}, {"neoforge", "20.4.1"}, {"forge", "49"}},
            "neoforge",
            "20.4.1",
            ""},
           {{{"minecraft", "1.20.1"}, {"forge", "47.2.0"}}, "forge", "47.2.0", ""},
           {{{"minecraft", "1.20.1"}}, "vanilla", "", ""},
           {{{"minecraft", "1.20.1"}, {"quilt-loader", "0.2"}},
            "",
            "",
            "暂不支持 Quilt 加载器的整合包"},
           {{{"fabric-loader", "0.15"}}, "", "", "整合包未声明 Minecraft 版本"},
       }) {
    auto r = Parse(Zip(dir, "l.mrpack", {{"modrinth.index.json", MrIndex(json::array(), l.deps)}}));
    if (!l.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, l.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->core, l.core);
    EXPECT_EQ(r->loader, l.loader);
  }

  // A "fileSize" holding text is a type error, and it fails the whole parse instead of being read
  // as zero.
  auto typed = Parse(Zip(
      dir, "t.mrpack",
      {{"modrinth.index.json",
        R"({"dependencies":{"minecraft":"1.20.1"},"files":[{"path":"a","fileSize":"big"}]})"}}));
  ASSERT_FALSE(typed.has_value());
  EXPECT_THAT(typed.error().message, ::testing::StartsWith("解析 modrinth.index.json 失败: "));
}

TEST(ModpackParse, CurseForgeManifest) {
  TempDir dir("modpack-cf");
  // The primary loader stands second, so taking simply the first one would give forge and fail the
  // test.
  auto p =
      Parse(Zip(dir, "cf.zip",
                {{"manifest.json",
                  CFManifest(json::array({{{"id", "forge-47.2.0"}, {"primary", false}},
                                          {{"id", "neoforge-20.4.1"}, {"primary", true}}}))}}));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->format, "curseforge");
  EXPECT_EQ(p->name, "CF Pack");
  EXPECT_EQ(p->mc, "1.20.1");
  EXPECT_EQ(p->core, "neoforge");
  EXPECT_EQ(p->loader, "20.4.1");
  EXPECT_THAT(p->override_dirs, ElementsAre("overrides"));
  // Equality covers every member of CFRef, so this also checks that names, address, folder and
  // `why` are still empty after parsing.
  EXPECT_THAT(p->cf_refs, ElementsAre(CFRef{.project_id = 10, .file_id = 100, .required = true},
                                      CFRef{.project_id = 11, .file_id = 101, .required = false}));

  // With no loader marked primary, the first in the list is used.
  auto first =
      Parse(Zip(dir, "cf1.zip",
                {{"manifest.json",
                  CFManifest(json::array({{{"id", "fabric-0.15"}}, {{"id", "forge-1"}}}))}}));
  EXPECT_EQ(first->core, "fabric");
  // An empty loader list ends in the same error as an unknown loader, with nothing after the
  // colon.
  auto none = Parse(Zip(dir, "cf2.zip", {{"manifest.json", CFManifest(json::array())}}));
  EXPECT_EQ(none.error().message, "无法识别整合包加载器: ");
  auto quilt = Parse(
      Zip(dir, "cf3.zip", {{"manifest.json", CFManifest(json::array({{{"id", "quilt-0.2"}}}))}}));
  EXPECT_EQ(quilt.error().message, "暂不支持 Quilt 加载器的整合包");
  auto odd = Parse(Zip(dir, "cf4.zip",
                       {{"manifest.json", CFManifest(json::array({{{"id", "liteloader-1"}}}))}}));
  EXPECT_EQ(odd.error().message, "无法识别整合包加载器: liteloader-1");
}

// What the sink saw of each entry.
struct Seen {
  // The defaulted comparison lets ElementsAre check path and content together, in order.
  std::string rel, data;
  bool operator==(const Seen&) const = default;
};

// The returned sink keeps a reference to `seen`, so the vector must outlive it. A failed read is
// passed on and that entry is not recorded.
Sink Recorder(std::vector<Seen>& seen) {
  return [&seen](const std::string& rel, EntryStream& in) -> Status {
    std::string data;
    char buf[4096];
    for (;;) {
      auto k = in.Read(buf, sizeof buf);
      if (!k) return Fail(k.error());
      // A read of zero bytes ends the entry, whether its data ran out or the stream's bound was
      // reached.
      if (*k == 0) break;
      data.append(buf, *k);
    }
    seen.push_back({rel, data});
    return Ok();
  };
}

TEST(ModpackExtract, OverridesReachTheSinkInOrderWithoutSpecialEntries) {
  TempDir dir("modpack-ovr");
  // The server folder is stored before the client one, so the order in which the sink sees them
  // must come from the pack's folder list. The link, device and fifo lie under "overrides" and
  // must still be left out, as must the file under "overridesX".
  ZipBuilder zb;
  zb.File("modrinth.index.json", MrIndex(json::array()))
      .File("server-overrides/config/a.toml", "server")
      .File("overrides/config/a.toml", "client")
      .Dir("overrides/world")
      .File("overrides/aux.txt", "reserved name")
      .File("overrides/Case.txt", "upper")
      .File("overrides/case.txt", "lower")
      .Symlink("overrides/link", "/etc/passwd")
      .Device("overrides/dev")
      .Fifo("overrides/fifo")
      .File("overridesX/no.txt", "not under the folder")
      .File("other/no.txt", "no");
  auto p = Parse(zb.Write(dir / "p.mrpack"));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  std::vector<Seen> seen;
  ASSERT_TRUE(ExtractOverrides(*p, dir / "server", Recorder(seen)).has_value());
  // File names that Windows rejects or folds together are the sink's to judge.
  EXPECT_THAT(seen, ElementsAre(Seen{"config/a.toml", "client"}, Seen{"aux.txt", "reserved name"},
                                Seen{"Case.txt", "upper"}, Seen{"case.txt", "lower"},
                                Seen{"config/a.toml", "server"}));
  // The target folder was passed in but never created, since the extraction itself writes nothing.
  EXPECT_FALSE(fs::exists(dir / "server"));

  // A climbing entry refuses the run before anything is handed over.
  ZipBuilder evil;
  // The harmless file comes first on purpose. A run that checked each path just before handing it
  // over would already have delivered "a.txt".
  evil.File("overrides/a.txt", "a").File("overrides/../../evil.txt", "x");
  Pack ep{
      .format = "mrpack", .zip_path = evil.Write(dir / "evil.zip"), .override_dirs = {"overrides"}};
  seen.clear();
  auto st = ExtractOverrides(ep, dir.path(), Recorder(seen));
  ASSERT_FALSE(st.has_value());
  // The quoted path is relative to the override folder, because the prefix is cut off before the
  // path rule is applied.
  EXPECT_EQ(st.error().message, "整合包内含非法路径: ../../evil.txt");
  EXPECT_TRUE(seen.empty());

  // The sink's error ends the run unchanged.
  int calls = 0;
  // Five files are waiting in this pack, so a single call shows that the run stopped at the first
  // error.
  auto stop = ExtractOverrides(*p, dir.path(), [&](const std::string&, EntryStream&) -> Status {
    ++calls;
    return Fail(Error(409, "sink says no"));
  });
  EXPECT_EQ(stop.error().message, "sink says no");
  EXPECT_EQ(calls, 1);
}

TEST(ModpackExtract, AnEntryLongerThanDeclaredShowsThroughTheExtraByte) {
  TempDir dir("modpack-long");
  testsupport::RawZip raw;
  // Ten bytes are stored but 4 declared. The second entry declares its true length and serves as
  // the control.
  raw.AddStored("overrides/liar.txt", "0123456789", 4);
  raw.AddStored("overrides/honest.txt", "abcd", 4);
  Pack p{
      .format = "mrpack", .zip_path = raw.Write(dir / "liar.zip"), .override_dirs = {"overrides"}};
  std::vector<Seen> seen;
  std::map<std::string, uint64_t> declared;
  auto st = ExtractOverrides(p, dir.path(), [&](const std::string& rel, EntryStream& in) -> Status {
    // The declared size is noted before the stream is read by a fresh Recorder, which appends to
    // the same `seen`.
    declared[rel] = in.declared();
    return Recorder(seen)(rel, in);
  });
  // The run itself succeeds: noticing that an entry is too long is left to the sink, which
  // compares what it read with declared().
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The first entry yields 5 bytes, its 4 declared plus one, and the rest is cut off. The second
  // yields exactly 4.
  EXPECT_THAT(seen, ElementsAre(Seen{"liar.txt", "01234"}, Seen{"honest.txt", "abcd"}));
  EXPECT_EQ(declared["liar.txt"], 4u);
}

TEST(ModpackTexts, DisplayNameAndNotes) {
  struct C {
    std::string upload, want;
  };
  // Folders are cut at either kind of slash and only the last extension goes, so
  // "Survival.Pack.zip" keeps its inner dot. Leading spaces and dots are dropped, and so are
  // control characters, including U+0085, stored as C2 85. An invalid byte becomes U+FFFD. Long
  // names are cut to 80 characters: 81 letters and a Chinese character leave 80 letters.
  for (const C& c :
       std::vector<C>{{"C:\\Users\\me\\Survival.Pack.zip", "Survival.Pack"},
                      {" .hidden.zip", "hidden"},
                      {".zip", ""},
                      {"dir/sub/My\x01Pack\t.mrpack", "MyPack"},
                      {"bad\xff.zip", "bad\xEF\xBF\xBD"},
                      {"c1\xC2\x85x.zip", "c1x"},
                      {std::string(90, 'a') + ".zip", std::string(80, 'a')},
                      {std::string(81, 'x') + "\xE5\x8C\x85.zip", std::string(80, 'x')},
                      {"整合包.zip", "整合包"}}) {
    EXPECT_EQ(DisplayNameFromUpload(c.upload), c.want) << c.upload;
  }
  EXPECT_EQ(PendingNote("host"),
            "下载地址不在 Quarvane 允许的站点列表里（只允许 "
            "Modrinth、GitHub、GitLab），确认站点可信后才能下载");
  EXPECT_EQ(PendingNote("badurl"),
            "下载地址不是 https（或没有下载地址），任何情况下都不会从不安全地址下载");
  EXPECT_EQ(PendingNote("nohash"),
            "整合包没有提供这个文件的校验值，自动下载没法核对，不能用下载替代你手里的文件");
  // A reason other than the three above falls back to a general note and not to an empty one.
  EXPECT_EQ(PendingNote("local"), "无法自动下载");
}

}  // namespace
}  // namespace qv::modpack

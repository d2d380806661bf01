/*
 * Checks how a server folder or the toolbox's draft cart becomes a Modrinth modpack, from the
 * preview down to the bytes of the finished zip. The fixture starts a fake Modrinth, points the
 * network settings at it through environment variables, and stacks the mod cart and the toolbox
 * service on top. Tests then put files into the server folder or the cart, ask for a preview, and
 * often build with the same request and read the pack back. Jars whose hash the fake knows become
 * download entries, while other jars and config files travel inside the zip as overrides. The
 * server's core name and folder are shared state that the service reads through a callback, so a
 * test can change them between calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>

#include "base/json.h"
#include "fixtures/fakes/modrinth_fake.h"
#include "modcart/modcart.h"
#include "support/testing.h"
#include "support/zipfile.h"
#include "toolbox/test_zip.h"
#include "toolbox/toolbox.h"

namespace qv::toolbox {
namespace {

namespace fs = std::filesystem;
using fakes::ModrinthFake;
using testing::ReadZip;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Builds a jar holding just a fabric.mod.json, so different ids give different bytes and therefore
// different hashes. The id also feeds the display name: "beta" becomes "beta Mod", which the
// override title is compared with later. The scratch file carries the id too, so several jars can
// share one temp folder.
std::string FabricJar(const TempDir& t, const std::string& id) {
  return testsupport::ZipBuilder()
      .File("fabric.mod.json",
            R"({"schemaVersion":1,"id":")" + id + R"(","version":"1.0","name":")" + id + R"( Mod"})")
      .Bytes(t / ("scratch-" + id + ".jar"));
}

// A fabric server folder, the Modrinth fake on its real host names, the mod cart over it and a
// toolbox that finds the server by name.
class Mrpack : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_a_ = FabricJar(t_, "alpha");
    jar_b_ = FabricJar(t_, "beta");
    // Being unsupported on the server side is what makes this mod count as client-only in the
    // preview and gives "server":"unsupported" in the pack index.
    mr_.AddProject({.id = "AAAA0001", .slug = "alpha", .title = "Alpha", .server_side = "unsupported",
                    .client_side = "required"});
    // The published file has the same bytes as mods/alpha.jar in the server folder but another
    // name. Matching therefore has to work by hash, and tests can tell the local name from the
    // published one.
    mr_.AddVersion({.id = "vA", .project = "AAAA0001", .loaders = {"fabric"}, .game_versions = {"1.20.1"},
                    .files = {{.name = "alpha-1.0.jar", .bytes = jar_a_}}});
    // A client mod that needs a library.
    mr_.AddProject({.id = "BBBB0001", .slug = "shader", .title = "Shader"});
    mr_.AddVersion({.id = "vB", .project = "BBBB0001", .loaders = {"fabric"}, .game_versions = {"1.20.1"},
                    .files = {{.name = "shader-1.0.jar", .bytes = FabricJar(t_, "shader")}},
                    .deps = {{"", "LIBS0001", "", "required"}}});
    mr_.AddProject({.id = "LIBS0001", .slug = "lib", .title = "Lib"});
    mr_.AddVersion({.id = "vL", .project = "LIBS0001", .loaders = {"fabric"}, .game_versions = {"1.20.1"},
                    .files = {{.name = "lib-1.0.jar", .bytes = FabricJar(t_, "lib")}}});
    mr_.Start();
    // The fake is already running here, and both variables are in place before the cart and the
    // toolbox are created.
    env_connect_.emplace("QUARVANE_CONNECT_TO", mr_.ConnectTo());
    env_ca_.emplace("QUARVANE_CA_FILE", ca_.CaPem().string());
    fs::create_directories(t_ / "cart");
    modcart::Tuning tune;
    // A short wait keeps the test that answers with repeated 503s from slowing down the run.
    tune.retry_wait = std::chrono::milliseconds(10);
    cart_ = std::make_unique<modcart::Service>(t_ / "cart", "", tune);
    // The callback captures the fixture and reads core_ at call time, so assigning core_ in a test
    // takes effect at the next lookup without rebuilding the service.
    svc_ = std::make_unique<Service>(
        [this](const std::string& name) -> std::optional<ServerInfo> {
          if (name != "S") return std::nullopt;
          return ServerInfo{"S", core_, "1.20.1", "0.15.11", dir_};
        },
        cart_.get(), t_ / "data", t_ / "cache");
    // The recommended-version lookup fails by default. A loader version must then come from the
    // server's record, the request or the draft, unless a test swaps this function.
    svc_->loader_lookup = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
      return Fail(Plain("no builds"));
    };
    // One file for each route: alpha is known to the fake by hash, beta is not, the voice bridge
    // jar is dropped with a warning, and the text file appears in neither the downloads nor the
    // overrides.
    WriteFile(dir_ / "mods/alpha.jar", jar_a_);
    WriteFile(dir_ / "mods/beta.jar", jar_b_);
    WriteFile(dir_ / "mods/Quarvane-VoiceBridge-1.0.jar", "x");
    WriteFile(dir_ / "mods/readme.txt", "not a jar");
  }

  // Declaration order matters. dir_ is initialised from t_ and mr_ from ca_, and destruction runs
  // in reverse, so svc_ goes before the cart it points to, and the temp folder goes last.
  TempDir t_;
  fs::path dir_ = t_ / "servers/S";
  std::string core_ = "fabric";
  std::string jar_a_, jar_b_;
  fakes::TestCa ca_;
  ModrinthFake mr_{ca_};
  std::optional<fakes::ScopedEnv> env_connect_, env_ca_;
  std::unique_ptr<modcart::Service> cart_;
  std::unique_ptr<Service> svc_;
};

// Links in the server folder that lead out (a plugin, a mod or an unzipped pack can make one):
// a jar, a config file and a config sub-folder behind them are left out and named, and nothing
// of what they lead to reaches the pack.
TEST_F(Mrpack, LinksThatLeadOutAreLeftOutAndNamed) {
  // A sibling of the servers folder: inside the temp directory, yet outside the server's root.
  fs::path out = t_ / "outside";
  WriteFile(out / "secret.jar", FabricJar(t_, "secret"));
  WriteFile(out / "server.toml", "motd = \"outside bytes\"\n");
  WriteFile(out / "deep" / "more.toml", "motd = \"outside bytes\"\n");
  fs::create_symlink(out / "secret.jar", dir_ / "mods" / "secret.jar");
  // An ordinary file beside the links shows that they are skipped one by one, without giving up
  // the whole config folder.
  WriteFile(dir_ / "config/limits.toml", "max-tokens = 100\n");
  fs::create_symlink(out / "server.toml", dir_ / "config" / "server.toml");
  fs::create_directory_symlink(out / "deep", dir_ / "config" / "deep");
  MrpackReq req{.inst = "S", .include_config = true};
  auto p = svc_->PreviewMrpack({}, req);
  ASSERT_TRUE(p) << p.error().message;
  std::vector<std::string> packed;
  for (const auto& o : p->overrides) packed.push_back(o.pack_path);
  // The exact list also fixes the order, mods before config. alpha is absent because its hash
  // matches, which makes it a download.
  EXPECT_EQ(packed, (std::vector<std::string>{"overrides/mods/beta.jar", "overrides/config/limits.toml"}));
  std::string all;
  for (const auto& w : p->warnings) all += w + "\n";
  for (const char* named : {"「mods/secret.jar」是指向服务器文件夹外面的链接，没有打进包",
                            "「config/server.toml」是指向服务器文件夹外面的链接，没有打进包",
                            "「config/deep」是指向服务器文件夹外面的链接，没有打进包"}) {
    EXPECT_NE(all.find(named), std::string::npos) << named << "\n" << all;
  }
  auto b = svc_->BuildMrpack({}, req);
  ASSERT_TRUE(b) << b.error().message;
  // The finished zip is searched as well, since a correct preview list alone would not prove which
  // bytes were written.
  for (const auto& e : ReadZip(ReadFile(svc_->GetDownload(b->download_id)->path))) {
    EXPECT_EQ(e.name.find("secret"), std::string::npos) << e.name;
    EXPECT_EQ(e.data.find("outside bytes"), std::string::npos) << e.name;
  }
}

TEST_F(Mrpack, KnownJarsDownloadTheRestGoIntoOverrides) {
  WriteFile(dir_ / "config/limits.toml", "max-tokens = 100\n");
  // A quoted token value keeps this file out and gets it named in a warning, while "max-tokens =
  // 100" in limits.toml is packed although its key contains the same letters.
  WriteFile(dir_ / "config/bot.toml", "token = \"abc\"\n");
  // Names in GBK bytes (a server folder copied from a Chinese Windows) stay out of the pack.
  WriteFile(dir_ / "mods/\xc4\xa3\xd7\xe9.jar", jar_b_);
  WriteFile(dir_ / "config/\xc5\xe4\xd6\xc3.toml", "a = 1\n");
  MrpackReq req{.inst = "S", .include_config = true};
  auto p = svc_->PreviewMrpack({}, req);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->source, "instance");
  EXPECT_EQ(p->name, "S 整合包");
  // Taken from the server's record, as the lookup function fails in this test.
  EXPECT_EQ(p->loader_version, "0.15.11");
  ASSERT_EQ(p->files.size(), 1u);
  EXPECT_EQ(p->files[0].pack_path, "mods/alpha.jar");
  EXPECT_EQ(p->files[0].title, "Alpha");
  EXPECT_EQ(p->files[0].server_env, "unsupported");
  EXPECT_EQ(p->client_only_count, 1);
  ASSERT_EQ(p->overrides.size(), 2u);
  EXPECT_EQ(p->overrides[0].pack_path, "overrides/mods/beta.jar");
  EXPECT_EQ(p->overrides[0].title, "beta Mod");
  EXPECT_EQ(p->overrides[0].note,
            "Modrinth 未收录（自定义、修改版或仅发布于其它平台），整包放进 overrides/mods");
  EXPECT_EQ(p->overrides[1].pack_path, "overrides/config/limits.toml");
  EXPECT_EQ(p->config_count, 1);
  ASSERT_EQ(p->warnings.size(), 4u);
  EXPECT_EQ(p->warnings[0],
            "「Quarvane-VoiceBridge-1.0.jar」是 Quarvane 音乐共享用的服务端模组，朋友的客户端用不上，没有打进包");
  EXPECT_EQ(p->warnings[1], "跳过不符合文件名安全规则的文件：\xc4\xa3\xd7\xe9.jar");
  EXPECT_NE(p->warnings[2].find("config/bot.toml"), std::string::npos);
  EXPECT_TRUE(p->warnings[3].starts_with("提示：放进 overrides/mods"));
  // The answer encodes with replacement characters instead of failing.
  std::string text = ToJson(*p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Of the four name bytes, C4 A3 happens to form a valid UTF-8 pair. D7 has no continuation byte
  // after it and neither does E9, so the name ends in a replacement character right before ".jar".
  // A strict dump would throw here.
  EXPECT_NE(text.find("\xef\xbf\xbd.jar"), std::string::npos);

  auto b = svc_->BuildMrpack({}, req);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->download_count, 1);
  EXPECT_EQ(b->override_count, 2);
  EXPECT_EQ(b->config_count, 1);
  EXPECT_EQ(b->warnings, p->warnings);
  EXPECT_TRUE(b->file_name.starts_with("S 整合包-1.0.0-") && b->file_name.ends_with(".mrpack"));
  auto entry = svc_->GetDownload(b->download_id);
  ASSERT_TRUE(entry);
  auto zip = ReadZip(ReadFile(entry->path));
  // The index plus two overrides. alpha is present just as a download entry, so its bytes add
  // nothing to the zip.
  ASSERT_EQ(zip.size(), 3u);
  EXPECT_EQ(zip[0].name, "modrinth.index.json");
  EXPECT_EQ(zip[1].name, "overrides/mods/beta.jar");
  EXPECT_EQ(zip[1].data, jar_b_);
  EXPECT_EQ(zip[2].name, "overrides/config/limits.toml");
  // ordered_json keeps the keys as they stand in the file. The plain json type would sort them and
  // make the order check below meaningless.
  auto index = qv::ParseJsonOrDiscarded<nlohmann::ordered_json>(zip[0].data);
  std::vector<std::string> keys;
  for (auto& [k, v] : index.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "game", "versionId", "name", "dependencies", "files"}));
  EXPECT_EQ(index["dependencies"].dump(), R"({"fabric-loader":"0.15.11","minecraft":"1.20.1"})");
  ASSERT_EQ(index["files"].size(), 1u);
  const auto& f = index["files"][0];
  EXPECT_EQ(f["path"], "mods/alpha.jar");
  EXPECT_EQ(f["hashes"]["sha1"], ModrinthFake::Sha1Hex(jar_a_));
  // SHA-512 is 64 bytes, hence 128 hex digits.
  EXPECT_EQ(f["hashes"]["sha512"].get<std::string>().size(), 128u);
  EXPECT_EQ(f["env"].dump(), R"({"client":"required","server":"unsupported"})");
  // The link uses the project id and the published file name, while "path" above keeps the name
  // the jar has in the server folder.
  EXPECT_EQ(f["downloads"][0], "https://cdn.modrinth.com/data/AAAA0001/alpha-1.0.jar");
  EXPECT_EQ(f["fileSize"], jar_a_.size());
}

TEST_F(Mrpack, RefusalsAndFallbacks) {
  auto err = [&](MrpackReq r) {
    auto p = svc_->PreviewMrpack({}, r);
    return p ? std::string("ok") : fmt::format("{} {}", p.error().status, p.error().message);
  };
  EXPECT_EQ(err({.source = "other"}), "400 导出方式只能选「已有服务器」或「工具箱草稿清单」");
  EXPECT_EQ(err({.inst = "nope"}), "404 找不到这台服务器：nope");
  // With no source or server given, the draft is used. Its loader version is settled before its
  // mod list is looked at, so this request fails on the version, and the next one, which supplies
  // "1", gets as far as the empty list.
  EXPECT_EQ(err({}), "400 取不到 fabric 1.20.1 的推荐加载器版本，请手动填写一个加载器版本号");
  EXPECT_EQ(err({.loader_version = "1"}), "400 工具箱的模组清单还是空的，先在下面挑几个模组或从电脑添加 jar 再导出");
  EXPECT_EQ(err({.source = "draft", .core = "paper"}), "400 工具箱草稿整合包需要选 Fabric、Forge 或 NeoForge 加载器");
  core_ = "paper";
  // The capital letter is deliberate input: the source is matched regardless of case, so the
  // refusal comes from the core.
  EXPECT_TRUE(err({.source = "Instance", .inst = "S"}).starts_with("400 这台服务器是「paper」核心"));
  // Banner: the note first, then the loader lookup's warning.
  core_ = "banner";
  // Answers for fabric alone, so the preview below succeeds only if banner is turned into fabric
  // before the lookup. The 0.15.11 in the server's record is not used for it.
  svc_->loader_lookup = [](const Context&, const std::string& core, const std::string&) -> Result<std::string> {
    return core == "fabric" ? Result<std::string>("0.16.0") : Fail(Plain("x"));
  };
  auto p = svc_->PreviewMrpack({}, {.inst = "S"});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->core, "fabric");
  EXPECT_EQ(p->loader_version, "0.16.0");
  EXPECT_TRUE(p->warnings[0].starts_with("这台是 Banner（混端）"));
  EXPECT_TRUE(p->warnings[1].starts_with("这台服务器没记下 fabric 加载器的版本，包里按官方推荐的 0.16.0 填"));
  // Modrinth unreachable: one warning and every jar packed whole.
  core_ = "fabric";
  // Enough failures are queued that retrying does not reach a good answer.
  mr_.Fault("/v2/version_files", {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 503}});
  p = svc_->PreviewMrpack({}, {.inst = "S"});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->files.empty());
  EXPECT_EQ(p->overrides.size(), 2u);
  EXPECT_TRUE(p->warnings[1].starts_with("连不上 Modrinth 核对已有模组")) << p->warnings[1];
  // A server without mods: an empty preview, a refused build.
  fs::remove_all(dir_ / "mods");
  p = svc_->PreviewMrpack({}, {.inst = "S"});
  ASSERT_TRUE(p);
  // With the mods folder gone there is nothing left to warn about, and an empty warning list is
  // encoded as null, not as [].
  EXPECT_EQ(ToJson(*p)["warnings"].dump(), "null");
  EXPECT_EQ(svc_->BuildMrpack({}, {.inst = "S"}).error().message,
            "没有可打包进去的模组或配置文件，请先在服务器里放好模组或往草稿清单挑几个模组");
  // A destination folder that does not exist fails before anything is cached.
  WriteFile(dir_ / "mods/beta.jar", jar_b_);
  EXPECT_EQ(svc_->BuildMrpack({}, {.inst = "S", .dest_dir = (t_ / "missing").string()}).error().message,
            "指定的保存文件夹不存在");
  EXPECT_FALSE(fs::exists(t_ / "cache/downloads"));
}

TEST_F(Mrpack, DraftFromTheToolboxCart) {
  ASSERT_TRUE(cart_->Add({}, std::string(modcart::kToolbox), {"AAAA0001"}));
  fs::path up = WriteFile(t_ / "up/1.upload", jar_b_);
  // The pack uses the name given here, not that of the uploaded file on disk.
  ASSERT_TRUE(cart_->AddLocal(std::string(modcart::kToolbox), up, "beta.jar"));
  DraftPatch d;
  d.name = "Friends";
  // Needed because the version lookup fails in this fixture; the empty build request below takes
  // its name and loader version from the draft.
  d.loader_version = "0.15.0";
  ASSERT_TRUE(svc_->PatchMrpackDraft(d));
  auto b = svc_->BuildMrpack({}, {});
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->download_count, 1);
  EXPECT_EQ(b->override_count, 1);
  EXPECT_TRUE(b->file_name.starts_with("Friends-1.0.0-"));
  auto zip = ReadZip(ReadFile(svc_->GetDownload(b->download_id)->path));
  ASSERT_EQ(zip.size(), 2u);
  EXPECT_EQ(zip[1].name, "overrides/mods/beta.jar");
  EXPECT_NE(zip[0].data.find("\"fabric-loader\": \"0.15.0\""), std::string::npos);

  // A required library comes along as a dependency, or is listed as missing without it.
  ASSERT_TRUE(cart_->Add({}, std::string(modcart::kToolbox), {"BBBB0001"}));
  auto with = svc_->PreviewMrpack({}, {.source = "draft"});
  ASSERT_TRUE(with) << with.error().message;
  std::vector<std::string> paths;
  // Dependencies are marked with the mod that pulled them in, as in "mods/lib-1.0.jar <- Shader".
  for (const auto& f : with->files) paths.push_back(f.pack_path + (f.from_dep ? " <- " + f.dep_of : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"mods/alpha-1.0.jar", "mods/shader-1.0.jar", "mods/lib-1.0.jar <- Shader"}));
  EXPECT_TRUE(with->missing_deps.empty());
  auto without = svc_->PreviewMrpack({}, {.source = "draft", .with_deps = false});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->files.size(), 2u);
  EXPECT_EQ(without->missing_deps, std::vector<std::string>{"Lib（Shader 需要）"});
}

// What the cache folder holds besides the records of finished packs.
std::vector<std::string> CacheFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Mrpack, PacksGoIntoTheCacheWholeOrNotAtAll) {
  // The copy in the host folder is the cached file, and the hash is the file's.
  fs::create_directories(t_ / "out");
  auto b = svc_->BuildMrpack({}, {.inst = "S", .dest_dir = (t_ / "out").string()});
  ASSERT_TRUE(b) << b.error().message;
  auto entry = svc_->GetDownload(b->download_id);
  ASSERT_TRUE(entry);
  std::string bytes = ReadFile(entry->path);
  EXPECT_EQ(b->sha1, Sha1Hex(bytes));
  EXPECT_EQ(b->size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(ReadFile(b->saved_path), bytes);
  // The baseline for the failing builds below: one finished pack leaves two entries in the cache.
  const auto kept = CacheFiles(t_ / "cache/downloads");
  ASSERT_EQ(kept.size(), 2u);

  // Whatever stops a pack half way (files changed since the preview, a cancelled request), the
  // cache holds just what it held before and the host folder nothing new.
  std::stop_source stop;
  const fs::path beta = dir_ / "mods/beta.jar";
  // after_preview runs inside the build, once its preview is done and before the pack is complete.
  // The cancelled case has to stay last, because a stop request cannot be taken back and the cases
  // share one stop source.
  struct Case {
    std::string what;
    std::function<void()> after_preview;
    std::string want;
  } cases[] = {
      {"vanished", [&] { fs::remove(beta); },
       "读取「overrides/mods/beta.jar」失败（文件已经不在了）。预览以后它可能被移走、改大了或者正被别的程序占着，重新预览一次再生成"},
      {"grown past one file's cap", [&] { fs::resize_file(beta, kMaxOverrideFile + 1); },
       "读取「overrides/mods/beta.jar」失败（单个文件超过大小限制）。预览以后它可能被移走、改大了或者正被别的程序占着，重新预览一次再生成"},
      // Five files within the caps at the preview, one of them grown so the sum passes 256 MB.
      {"grown past the total", [&] { fs::resize_file(dir_ / "mods/e.jar", 60 << 20); },
       "要整包打进 overrides 的文件合计超过了 256 MB 上限"},
      {"cancelled", [&] { stop.request_stop(); }, "已取消"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous case, which may have deleted or enlarged beta. Removing jars that are
    // not there is harmless, as fs::remove just returns false.
    WriteFile(beta, jar_b_);
    for (const char* n : {"a", "b", "c", "d", "e"}) fs::remove(dir_ / "mods" / (std::string(n) + ".jar"));
    // Five files of 50 MB make 250 MB, which passes the preview together with the tiny beta jar.
    // Growing e.jar to 60 MB brings the sum to 260 MB, over the 256 MB limit, while the file
    // itself stays within the single-file cap.
    if (c.what == "grown past the total")
      for (const char* n : {"a", "b", "c", "d", "e"})
        fs::resize_file(WriteFile(dir_ / "mods" / (std::string(n) + ".jar"), n), 50 << 20);
    svc_->after_preview = c.after_preview;
    auto r = svc_->BuildMrpack(Context(stop.get_token()), {.inst = "S", .dest_dir = (t_ / "out").string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(CacheFiles(t_ / "cache/downloads"), kept);
    // The one file is the copy saved by the successful build at the top of the test.
    EXPECT_EQ(CacheFiles(t_ / "out").size(), 1u);
  }
}

}  // namespace
}  // namespace qv::toolbox

/*
 * Tests installing the companion mod and its dependencies into a server's mods folder, through a
 * Service wired to fakes. The fixture loads the bundled manifest, swaps the tested dependency
 * files of its first row for jars built here, and serves them from a fake host that answers in
 * Modrinth's place. A test then edits the fake server's fields or the bundle's files and calls
 * PreviewInstall, Install or InstallView. The service shares that server object, so a new folder,
 * status or core applies from the next call on.
 */
#include <gtest/gtest.h>

#include "companion/service.h"
#include "companion/texts.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "support/modbundle.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace qv::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::TempDir;

// Builds the bytes of a jar holding just the NeoForge metadata with the given id and version,
// which is what these tests need to tell one mod build from another. The scratch folder lives only
// for this call, so callers get bytes and not a path.
std::string ModJar(const std::string& id, const std::string& version) {
  TempDir scratch;
  testsupport::ZipBuilder z;
  z.File("META-INF/neoforge.mods.toml",
         "modLoader=\"javafml\"\nloaderVersion=\"[1,)\"\nlicense=\"x\"\n[[mods]]\nmodId=\"" + id +
             "\"\nversion=\"" + version + "\"\n");
  return z.Bytes(scratch.path() / "m.jar");
}

// Answers for a single server. Both fields are public so that a test can edit info between calls
// and read back lines, which collects the logged text in order. Asking for a name other than
// info.name gives a not-found error.
class OneServer : public Instances {
 public:
  InstInfo info;
  std::vector<std::string> lines;
  Result<InstInfo> Info(const std::string& n) override {
    if (n != info.name) return Fail(NotFound("服务器「" + n + "」不存在"));
    return info;
  }
  void Log(const std::string&, const std::string& t) override { lines.push_back(t); }
  std::vector<std::string> Names() override { return {info.name}; }
};

// The folder's manifest (the test-made bundle) with the tested files replaced by jars made here,
// so the tested-first path can be walked against the fake file host.
class Install : public ::testing::Test {
 protected:
  // Members are built in declaration order, and ca_ is declared ahead of host_, so the authority
  // exists before it issues the host's certificate. Moving host_ above ca_ would break this.
  Install() : host_(ca_.Issue({"api.modrinth.com", "cdn.modrinth.com"})) {}
  void SetUp() override {
    host_.Start();
    route_.emplace("QUARVANE_CONNECT_TO",
                   host_.ConnectTo({"api.modrinth.com", "cdn.modrinth.com"}));
    trust_.emplace("QUARVANE_CA_FILE", ca_.CaPem().string());
    bundle_ = testsupport::LayModsInto(bundle_root_.path() / "runtimes" / "mods");
    auto m = LoadManifest(bundle_);
    // A failed ASSERT returns from SetUp, so the dereference below runs only with a loaded
    // manifest.
    ASSERT_TRUE(m) << m.error().message;
    manifest_ = *m;
    // Only the copy in memory changes; manifest.json on disk keeps its own sizes and digests. Size
    // and SHA-512 have to change together with the served body, or the download would not match
    // the manifest.
    for (auto& d : manifest_.jars[0].dependencies) {
      auto& t = d.modrinth.tested;
      std::string bytes = ModJar(d.mod_id, t.mod_version);
      t.size = static_cast<int64_t>(bytes.size());
      t.sha512 = Sha512Hex(bytes);
      tested_[d.mod_id] = bytes;
      // Cutting off scheme and host leaves the path, which is what the fake host routes by.
      paths_[d.mod_id] = t.url.substr(std::string("https://cdn.modrinth.com").size());
      host_.Route("GET", paths_[d.mod_id], fakes::Reply{.body = bytes});
    }
    inst_ = std::make_shared<OneServer>();
    inst_->info = InstInfo{"A", dir_.path(), "neoforge", "1.21.1", "21.1.265", "stopped", {}};
    fs::create_directories(dir_.path() / "mods");
  }
  // With a manifest the service works from that edited copy. With nullopt it has to go by
  // manifest.json in the bundle folder, which is how the tests reach the load errors.
  std::shared_ptr<Service> Make(std::optional<Manifest> m) {
    Deps d;
    d.instances = inst_;
    d.manifest = m;
    d.bundle = bundle_;
    d.subscribe = [](auto) {};
    return Service::New(std::move(d));
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / "mods" / name, std::ios::binary) << bytes;
  }

  TempDir bundle_root_;
  std::filesystem::path bundle_;
  fakes::TestCa ca_;
  fakes::FakeHttp host_;
  std::optional<fakes::ScopedEnv> route_, trust_;
  Manifest manifest_;
  std::map<std::string, std::string> tested_, paths_;
  std::shared_ptr<OneServer> inst_;
  TempDir dir_;
};

// A mods folder that is a link out of the server folder: nothing there is read, written or
// removed, and the refusal says so.
TEST_F(Install, AModsFolderLeadingOutIsRefused) {
  auto svc = Make(manifest_);
  TempDir outside;
  const std::string old = "quarvane-companion-neoforge-1.21.1-0.2.0.jar";
  // An older jar is what an install would normally remove, as the next test shows, so finding it
  // still here proves that the link was not followed.
  std::ofstream(outside.path() / old, std::ios::binary) << ModJar("quarvane_companion", "0.2.0");
  // SetUp made a real mods folder, which must go before a link can take its name.
  fs::remove_all(dir_.path() / "mods");
  fs::create_directory_symlink(outside.path(), dir_.path() / "mods");
  auto plan = svc->PreviewInstall("A");
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message.find("指向服务器文件夹外面的链接"), std::string::npos)
      << plan.error().message;
  auto done = svc->Install(Context(), "A");
  ASSERT_FALSE(done);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(outside.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{old});
}

TEST_F(Install, TestedFilesFirstAndTheFailures) {
  auto svc = Make(manifest_);
  Put("quarvane-companion-neoforge-1.21.1-0.2.0.jar", ModJar("quarvane_companion", "0.2.0"));
  auto plan = svc->PreviewInstall("A");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->write, std::vector<std::string>{"quarvane-companion-neoforge-1.21.1-0.2.1.jar"});
  EXPECT_EQ(plan->remove, std::vector<std::string>{"quarvane-companion-neoforge-1.21.1-0.2.0.jar"});

  // A running server may not lose its old jar.
  inst_->info.status = "running";
  EXPECT_EQ(svc->PreviewInstall("A").error().status, 409);
  inst_->info.status = "stopped";

  auto r = svc->Install(Context(), "A");
  ASSERT_TRUE(r) << r.error().message;
  // The companion jar itself plus its two dependencies, architectury and playerengine.
  EXPECT_EQ((*r)["installed"].size(), 3u);
  EXPECT_FALSE(r->contains("fallback"));
  EXPECT_EQ((*r)["install"]["ready"], true);
  EXPECT_TRUE(fs::exists(dir_.path() / "mods" / "playerengine-neoforge-1.21.1-1.4.0.jar"));
  // Searching with rfind at position 0 matches only at the start, so this checks the prefix and
  // leaves the rest of the file list open.
  EXPECT_EQ(inst_->lines.back().rfind(
                "[Quarvane] 伙伴：已安装 quarvane-companion-neoforge-1.21.1-0.2.1.jar、", 0),
            0u);
  // The first run left the wanted files in place, so a repeat succeeds with nothing to install.
  auto again = svc->Install(Context(), "A");
  EXPECT_TRUE((*again)["installed"].empty());

  // Dependencies already in range are left alone.
  TempDir other;
  // The service looks the server up through the shared fake, so a new info.dir is enough to start
  // from another folder without building a second service.
  inst_->info.dir = other.path();
  fs::create_directories(other.path() / "mods");
  std::ofstream(other.path() / "mods" / "arch.jar", std::ios::binary)
      << ModJar("architectury", "13.0.9");
  std::ofstream(other.path() / "mods" / "pe.jar", std::ios::binary)
      << ModJar("playerengine", "1.21.1-1.4.3");
  // Forgets the downloads of the first install, so the empty check below speaks for this call
  // alone.
  host_.ClearRequests();
  auto inrange = svc->Install(Context(), "A");
  ASSERT_TRUE(inrange) << inrange.error().message;
  EXPECT_EQ((*inrange)["install"]["mods"][1]["state"], "inrange");
  EXPECT_EQ((*inrange)["installed"], Json({"quarvane-companion-neoforge-1.21.1-0.2.1.jar"}));
  EXPECT_TRUE(host_.Requests().empty());

  // One byte changed: nothing placed, no retry.
  TempDir third;
  inst_->info.dir = third.path();
  std::string bad = tested_["playerengine"];
  // Flipping one bit in the middle keeps the length, so the size still matches and only the digest
  // can show the change.
  bad[bad.size() / 2] ^= 1;
  host_.Route("GET", paths_["playerengine"], fakes::Reply{.body = bad});
  auto tampered = svc->Install(Context(), "A");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().status, 502);
  EXPECT_EQ(tampered.error().message,
            "下载 PlayerEngine 1.21.1-1.4.0-NeoForge "
            "失败：下载的文件校验对不上（可能被网络改过），没有安装。");
  EXPECT_FALSE(fs::exists(third.path() / "mods" / "playerengine-neoforge-1.21.1-1.4.0.jar"));

  // Three failures, after waits of 1 s and 2 s.
  host_.Route("GET", paths_["playerengine"], fakes::Reply::Text("boom", 500));
  host_.ClearRequests();
  auto t0 = std::chrono::steady_clock::now();
  auto failing = svc->Install(Context(), "A");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "下载 PlayerEngine 1.21.1-1.4.0-NeoForge 失败：HTTP 500");
  // The two waits add up to 3000 ms; asking for 2900 ms leaves a little slack for the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_EQ(host_.Count("GET", paths_["playerengine"]), 3u);
}

TEST_F(Install, UnsupportedServersAndTamperedJar) {
  auto svc = Make(manifest_);
  // Only the core changes and the version stays 1.21.1, so the refusal is about the loader.
  inst_->info.core = "paper";
  auto r = svc->PreviewInstall("A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().message,
            "AI 伙伴现在只支持 NeoForge 1.21.1、Forge 1.20.1（这台是 Paper "
            "1.21.1）：伙伴模组用到了 Minecraft "
            "的类，每个加载器、每个 MC 版本要各编一个 jar");

  // A jar whose digest differs from the manifest's: nothing is installed, with the sentence.
  inst_->info.core = "neoforge";
  const std::string f = bundle_.string();
  std::string jar = testsupport::ModBundleFile("quarvane-companion-neoforge-1.21.1.jar");
  // The length stays the same, so Jar::Bytes gets past its size comparison and refuses on the
  // SHA-256.
  jar[jar.size() / 2] ^= 1;
  testsupport::WriteFile(bundle_ / "quarvane-companion-neoforge-1.21.1.jar", jar);
  // Support and inclusion are separate answers: the view below says the server is supported and
  // still carries a sentence on why the jar can't be used.
  auto broken = Make(std::nullopt);
  const std::string mismatch =
      f + " 里的 quarvane-companion-neoforge-1.21.1.jar 和清单 manifest.json "
          "对不上（大小或校验值）：把正确的 quarvane-companion-neoforge-1.21.1.jar 放进 " + f +
      " 后再试";
  auto view = broken->InstallView(inst_->info);
  EXPECT_EQ(view["supported"], true);
  EXPECT_EQ(view["notIncluded"], mismatch) << view.dump();
  EXPECT_EQ(broken->PreviewInstall("A").error().message, mismatch);
  EXPECT_EQ(broken->Install(Context(), "A").error().status, 409);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "mods"));

  // Without the manifest: the program's table of builds still decides support.
  fs::remove(bundle_ / "manifest.json");
  // The sentence still names the exact jar although there is no manifest to take it from.
  auto none = Make(std::nullopt);
  view = none->InstallView(inst_->info);
  EXPECT_EQ(view["supported"], true);
  EXPECT_EQ(view["notIncluded"],
            "这个 Quarvane 没有附带伙伴模组：把 manifest.json 和 "
            "quarvane-companion-neoforge-1.21.1.jar 放进 " + f + " 后再试");
  EXPECT_EQ(none->PreviewInstall("A").error().status, 409);
  inst_->info.core = "paper";
  EXPECT_NE(none->InstallView(inst_->info)["reason"].get<std::string>().find("这台是 Paper"),
            std::string::npos);

  // A manifest that fails its checks names them.
  inst_->info.core = "forge";
  inst_->info.mc = "1.20.1";
  std::string m = testsupport::ModBundleFile("manifest.json");
  // The searched text is 11 characters long, counting quotes and space. If the bundled manifest
  // were spaced differently, find would return npos and replace would throw.
  m.replace(m.find("\"schema\": 1"), 11, "\"schema\": 2");
  testsupport::WriteFile(bundle_ / "manifest.json", m);
  auto bad = Make(std::nullopt);
  EXPECT_EQ(bad->InstallView(inst_->info)["notIncluded"],
            "伙伴模组的清单 manifest.json 没通过检查（清单格式版本是 2，只认 1）：把正确的 "
            "manifest.json 放进 " + f + " 后再试");
}

}  // namespace
}  // namespace qv::companion

/*
 * Drives the preview and installation of Simple Voice Chat end to end against a local fake that
 * answers for both Modrinth's API and its file host. The fixture gives the fake a certificate for
 * the two host names, sends connections for them to it, and supplies callbacks that record console
 * lines and restart marks. A test publishes versions first, then installs, then checks the result,
 * the mods folder and what the callbacks recorded. The server facts and both records are shared
 * with the installing thread, so the callbacks take the fixture's mutex.
 */
#include "bridge/svc.h"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/props.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::bridge {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testsupport::Sha1Hex;

// A jar made at test time: the named entries, plus padding so that it passes the downloader's
// 1 KiB floor.
std::string MakeJar(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The padding repeats every 251 bytes and is 4000 bytes long, so even a jar with one tiny entry
  // is far above 1024 bytes.
  testsupport::TempDir dir;
  testsupport::ZipBuilder z;
  for (auto& [n, c] : entries) z.File(n, c);
  std::string pad;
  for (int i = 0; i < 4000; ++i) pad.push_back(static_cast<char>((i * 7919) % 251));
  z.File("padding.bin", pad, false);
  return z.Bytes(dir.path() / "x.jar");
}

// The version goes in verbatim, so a test can pass a build placeholder such as ${file.jarVersion}
// and make the scan take the version from the jar's manifest instead.
std::string NeoToml(const std::string& version) {
  return "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"" + version + "\"\n";
}

TEST(SVC, SupportAndVersionsAndToml) {
  EXPECT_TRUE(SupportOf("neoforge", "1.21.1").first);
  EXPECT_EQ(SupportOf("neoforge", "1.20.4").second,
            "桥接模组要 NeoForge 1.20.5 或更新（这台是 1.20.4）：更早的 NeoForge 读的是旧的 "
            "mods.toml，模组会加载失败");
  EXPECT_TRUE(SupportOf("mohist", "1.20.1").first);
  EXPECT_FALSE(SupportOf("fabric", "1.21").first);
  EXPECT_FALSE(SupportOf("paper", "1.21").first);
  // The suffix after the dash adds no part, so a release candidate compares like its release.
  EXPECT_EQ(VersionParts("1.20.1-rc1"), (std::vector<int>{1, 20, 1}));
  // Missing parts count as zero: 1.20 and 1.20.0 are equal, so neither is less. An empty version
  // sorts below 1.20.1.
  EXPECT_FALSE(VersionLess("1.20", "1.20.0"));
  EXPECT_TRUE(VersionLess("", "1.20.1"));
  EXPECT_FALSE(VersionLess("1.21", "1.20.5"));

  // The version must come from the same [[mods]] table as the matching id, here the second one.
  // Single quotes, a leading space, spaces around the equals sign and a trailing comment are all
  // accepted.
  EXPECT_EQ(TomlModVersion("[[mods]]\nmodId='other'\n[[mods]]\n modId = \"voicechat\" # "
                           "x\nversion=\"2.5\"\n[deps]\n",
                           "voicechat"),
            "2.5");
  // The last table may end at the end of the text, without a newline or a following table.
  EXPECT_EQ(TomlModVersion("[[mods]]\nmodId=\"voicechat\"\nversion=\"1\"", "voicechat"), "1");
  // A plain [mods] table is not an entry of the [[mods]] array, so its id does not count.
  EXPECT_FALSE(TomlModVersion("[mods]\nmodId=\"voicechat\"\n", "voicechat"));
}

class SVCInstall : public ::testing::Test {
 protected:
  SVCInstall()
      : modrinth_(ca_.Issue({"api.modrinth.com", "cdn.modrinth.com"})),
        trust_("QUARVANE_CA_FILE", ca_.CaPem().string()) {}
  void SetUp() override {
    // The fake is started before it is asked for its connection mapping, so route_ is filled here
    // and not in the initializer list.
    modrinth_.Start();
    route_.emplace("QUARVANE_CONNECT_TO",
                   modrinth_.ConnectTo({"api.modrinth.com", "cdn.modrinth.com"}));
    facts_.name = "音乐服";
    facts_.dir = dir_.path() / "server";
    facts_.software = "neoforge";
    facts_.mc = "1.21.1";
    facts_.status = "stopped";
    fs::create_directories(facts_.dir);
    // Returns a copy under the lock, because a test changes the status while an installation runs
    // on another thread. The name is compared outside the lock, as it stays fixed after SetUp.
    deps_.lookup = [this](const std::string& n) -> Result<ServerFacts> {
      if (n != facts_.name) return Fail(NotFound("没有这个服务器"));
      std::lock_guard lk(mu_);
      return facts_;
    };
    // modrinth_api stays empty, so the installer uses the public addresses and its file host rule
    // applies; only the connections are diverted.
    deps_.detector = &detector_;
    deps_.console = [this](const std::string&, const std::string& l) {
      std::lock_guard lk(mu_);
      console_.push_back(l);
    };
    deps_.mark_restart = [this](const std::string&, const std::string& r) {
      std::lock_guard lk(mu_);
      marks_.push_back(r);
    };
  }
  // Publishes versions: (version_number, type, date, loader, jar bytes, file name).
  struct Ver {
    std::string number, type, date, loader;
    std::string jar;
    std::string filename;
    std::string sha1;  // empty = the jar's
  };
  // Serves each jar under its own path and lists them all in one version reply. Publishing again
  // must replace the earlier list, which the loop over refusal cases relies on. The game version
  // is fixed at 1.21.1.
  void Publish(const std::vector<Ver>& vs) {
    nlohmann::json arr = nlohmann::json::array();
    for (auto& v : vs) {
      std::string path = "/data/svc/" + v.number + "/" + v.filename;
      modrinth_.Route("GET", path,
                      fakes::Reply{.body = v.jar, .content_type = "application/java-archive"});
      // Brace depth matters to nlohmann: a list of string-keyed pairs becomes an object, and one
      // more pair of braces around it makes files an array holding that object.
      arr.push_back({{"version_number", v.number},
                     {"version_type", v.type},
                     {"date_published", v.date},
                     {"loaders", {v.loader}},
                     {"game_versions", {"1.21.1"}},
                     {"files",
                      {{{"url", "https://cdn.modrinth.com" + path},
                        {"filename", v.filename},
                        {"primary", true},
                        {"size", v.jar.size()},
                        {"hashes", {{"sha1", v.sha1.empty() ? Sha1Hex(v.jar) : v.sha1}}}}}}});
    }
    // The route has no query, so the same list answers whatever loader is asked for. The installer
    // therefore has to filter the reply itself.
    modrinth_.Route("GET", "/v2/project/simple-voice-chat/version", fakes::Reply::Json(arr.dump()));
  }

  // Declaration order matters: the certificate authority must exist before the server and the
  // trust setting that are built from it, and destruction runs in reverse.
  fakes::TestCa ca_;
  fakes::FakeHttp modrinth_;
  fakes::ScopedEnv trust_;
  std::optional<fakes::ScopedEnv> route_;
  testsupport::TempDir dir_;
  std::mutex mu_;
  ServerFacts facts_;
  SVCDetector detector_;
  SVCDeps deps_;
  std::vector<std::string> console_, marks_;
};

TEST_F(SVCInstall, PicksTheReleaseVerifiesAndPlacesIt) {
  std::string release = MakeJar(
      {{"META-INF/neoforge.mods.toml", NeoToml("${file.jarVersion}")},
       {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nImplementation-Version: 2.5.20\n"}});
  std::string beta = MakeJar({{"META-INF/neoforge.mods.toml", NeoToml("2.6.0")}});
  // The beta is newer (10:00 at +02:00 is 08:00 UTC on 1 June, against 1 May for the release), so
  // choosing by date alone would pick the wrong one.
  Publish({{"neoforge-2.5.20", "release", "2024-05-01T10:00:00Z", "neoforge", release,
            "voicechat-neoforge-2.5.20.jar"},
           {"neoforge-2.6.0-beta", "beta", "2024-06-01T10:00:00+02:00", "neoforge", beta,
            "voicechat-2.6.0.jar"}});
  auto plan = PreviewSVC(deps_, "音乐服");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->loader, "neoforge");
  auto r = InstallSVC(Context(), deps_, "音乐服");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->file, "voicechat-neoforge-2.5.20.jar");
  EXPECT_EQ(r->version, "2.5.20");
  EXPECT_EQ(r->name, "neoforge-2.5.20");
  // A release reports an empty type; other kinds are named, as the alpha in the last test is.
  EXPECT_EQ(r->type, "");
  EXPECT_FALSE(r->restart);
  EXPECT_EQ(*ReadWholeFile(facts_.dir / "mods" / r->file), release);
  // The query asked for the loader and the exact version, each as a JSON array.
  auto reqs = modrinth_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target,
            "/v2/project/simple-voice-chat/"
            "version?loaders=%5B%22neoforge%22%5D&game_versions=%5B%221.21.1%22%5D");
  EXPECT_EQ(console_,
            (std::vector<std::string>{"已从 Modrinth 安装 Simple Voice Chat "
                                      "neoforge-2.5.20（voicechat-neoforge-2.5.20.jar）"}));
  // Only the jar is left: no temporary file.
  size_t n = 0;
  for (auto& e : fs::directory_iterator(facts_.dir / "mods")) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1u);
  // Now present: the preview refuses.
  EXPECT_EQ(PreviewSVC(deps_, "音乐服").error().message,
            "mods 里已经有 Simple Voice Chat 2.5.20（voicechat-neoforge-2.5.20.jar），不用再装");
}

TEST_F(SVCInstall, RefusalsLeaveTheModsFolderAsItWas) {
  std::string good = MakeJar({{"META-INF/neoforge.mods.toml", NeoToml("2.5.0")}});
  std::string fabric = MakeJar({{"fabric.mod.json", R"({"id":"voicechat","version":"2.5.0"})"}});
  // Each case stops at a different stage: a space in the file name, a SHA-1 of the right length
  // that does not match, a jar for another loader, and no listed version for the server's loader.
  struct Case {
    Ver v;
    int status;
    std::string msg;
  } cases[] = {
      {{"a-1", "release", "2024-01-01T00:00:00Z", "neoforge", good, "voice chat.jar"},
       502,
       "Modrinth 给的 a-1 的文件信息不对（文件名、地址或 SHA-1）"},
      {{"b-1", "release", "2024-01-01T00:00:00Z", "neoforge", good, "svc.jar",
        std::string(40, '0')},
       502,
       "下载 Simple Voice Chat b-1 失败："},
      {{"c-1", "release", "2024-01-01T00:00:00Z", "neoforge", fabric, "svc.jar"},
       502,
       "下载的 svc.jar 是给 fabric 的，这台服务器要 neoforge 版，没有安装"},
      {{"d-1", "release", "2024-01-01T00:00:00Z", "forge", good, "svc.jar"},
       404,
       "Modrinth 上没有 neoforge 1.21.1 版的 Simple Voice Chat：可以到 Modrinth 或 CurseForge "
       "找相近的版本手动放进 mods"},
  };
  for (auto& c : cases) {
    Publish({c.v});
    auto r = InstallSVC(Context(), deps_, "音乐服");
    ASSERT_FALSE(r) << c.v.number;
    EXPECT_EQ(r.error().status, c.status) << c.v.number;
    // Only the start is compared, since the download failure adds its own detail after the colon.
    EXPECT_TRUE(r.error().message.starts_with(c.msg)) << r.error().message;
    std::error_code ec;
    // A missing folder is as good as an empty one, because a refusal may come before the folder is
    // created.
    EXPECT_TRUE(!fs::exists(facts_.dir / "mods") || fs::is_empty(facts_.dir / "mods"))
        << c.v.number;
  }
  EXPECT_EQ(InstallSVC(Context(), deps_, "别的服").error().status, 404);
  facts_.software = "fabric";
  EXPECT_EQ(InstallSVC(Context(), deps_, "音乐服").error().status, 400);
}

TEST_F(SVCInstall, OneInstallationAtATimeAndARunningServerNeedsARestart) {
  // Mohist takes Forge builds, whose metadata is in META-INF/mods.toml, not neoforge.mods.toml.
  std::string good = MakeJar({{"META-INF/mods.toml", NeoToml("2.5.0")}});
  facts_.software = "mohist";
  facts_.mc = "1.21.1";
  Publish({{"forge-2.5.0", "alpha", "2024-01-01T00:00:00Z", "forge", good, "svc-forge.jar"}});
  // Slow down the file so that a second installation arrives meanwhile.
  modrinth_.Route(
      "GET", "/data/svc/forge-2.5.0/svc-forge.jar",
      fakes::Reply{.body = good, .content_type = "application/java-archive", .delay = 1500ms});
  Result<SVCResult> first = Fail(Error());
  std::jthread t([&] { first = InstallSVC(Context(), deps_, "音乐服"); });
  // The first request is the version list and the second the jar. Once both have arrived, the
  // first installation is inside its 1.5 second download.
  ASSERT_TRUE(modrinth_.WaitForRequests(2, 20s));
  {
    std::lock_guard lk(mu_);
    // The status changes from stopped to running mid-download, so the restart expected below shows
    // that the installer goes by the status after the download.
    facts_.status = "running";
  }
  auto second = InstallSVC(Context(), deps_, "音乐服");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  EXPECT_EQ(second.error().message, "正在安装 Simple Voice Chat，请稍候");
  // The thread writes first, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->type, "alpha");
  EXPECT_TRUE(first->restart);
  EXPECT_EQ(marks_, (std::vector<std::string>{"svc"}));
  SVCInfo info = detector_.Detect(facts_.dir);
  EXPECT_TRUE(info.installed);
  EXPECT_EQ(info.loader, "forge");
}

}  // namespace
}  // namespace qv::bridge

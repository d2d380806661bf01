/*
 * Tests the server-software sources against loopback fakes that answer under the services' real
 * host names. World starts the fakes once for the suite, and the Services fixture gives each test
 * a new data directory, the default routes, cleared request records and an "auto" source setting.
 * Tests then change the source, a route or the clock and check the returned lists, addresses,
 * digests and messages, and often which host was asked. The plain Registry tests need none of
 * this.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/config.h"
#include "app/datadir.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "mcsrc/builds.h"
#include "mcsrc/loaders.h"
#include "mcsrc/registry.h"

namespace qv::mcsrc {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttp;
using fakes::Reply;

// The digests need only the right length and alphabet, since the tests compare them as text and
// download no jar. Fixture writes them over the placeholders in the service files, so the
// expectations and the replies share one value.
constexpr const char* kSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr const char* kSha1 = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
constexpr const char* kMd5 = "098f6bcd4621d373cade4e832627b4f6";

// Loads a recorded service reply and fills in the digests. A missing file gives an empty string
// without a failure here, so a mistyped name shows up later as a parsing error or a wrong list.
std::string Fixture(const std::string& name) {
  std::ifstream in(fs::path(QV_SOURCE_DIR) / "tests/fixtures/services" / name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  for (auto [from, to] : {std::pair{"@SHA256@", kSha256}, {"@SHA1@", kSha1}, {"@MD5@", kMd5}}) {
    // The search restarts from the beginning after each replacement. It ends because no digest
    // contains a placeholder.
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, strlen(from), to);
  }
  return s;
}

// A failed ASSERT leaves only this helper, not the calling test, although the failure is still
// recorded.
void SetSource(const std::string& source) {
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
    c.source = source;
    return Ok();
  }));
}

// One loopback fake per outside service on its real host name, plus Mojang and the mirror,
// shared by the tests of the suite (each test puts the routes back and clears the records).
struct World {
  static fakes::MojangOptions Versions() {
    // The default list plus the thresholds the Java table and NeoForge compare against.
    fakes::MojangOptions o;
    // Each extra version goes in just before its older neighbour, 1.20.2 ahead of 1.20.1 for
    // example, which keeps the manifest newest first. The version lists expected below depend on
    // that order.
    for (auto v : fakes::MojangFake::DefaultVersions()) {
      if (v.id == "1.20.1") o.versions.push_back({.id = "1.20.2", .java_major = 17});
      if (v.id == "1.17.1") o.versions.push_back({.id = "1.18", .java_major = 17});
      if (v.id == "1.16.5") o.versions.push_back({.id = "1.17", .java_major = 16});
      o.versions.push_back(v);
    }
    return o;
  }
  // Each fake gets a certificate for the host it stands in for, issued by the suite's own CA.
  // Clients can therefore use the real https addresses once SetUp points them at that CA.
  World()
      : mojang(ca, Versions()),
        fabric(ca.Issue({"meta.fabricmc.net"})),
        forge_files(ca.Issue({"files.minecraftforge.net"})),
        forge_maven(ca.Issue({"maven.minecraftforge.net"})),
        neo_maven(ca.Issue({"maven.neoforged.net"})),
        paper(ca.Issue({"fill.papermc.io"})),
        purpur(ca.Issue({"api.purpurmc.org"})),
        leaves(ca.Issue({"api.leavesmc.org"})),
        mohist(ca.Issue({"api.mohistmc.com"})) {
    // Grows into one comma-separated list of redirections, starting with the Mojang and mirror
    // hosts. SetUp passes it on through QUARVANE_CONNECT_TO.
    connect = mojang.ConnectTo();
    for (auto [fake, host] :
         std::vector<std::pair<FakeHttp*, const char*>>{{&fabric, "meta.fabricmc.net"},
                                                        {&forge_files, "files.minecraftforge.net"},
                                                        {&forge_maven, "maven.minecraftforge.net"},
                                                        {&neo_maven, "maven.neoforged.net"},
                                                        {&paper, "fill.papermc.io"},
                                                        {&purpur, "api.purpurmc.org"},
                                                        {&leaves, "api.leavesmc.org"},
                                                        {&mohist, "api.mohistmc.com"}}) {
      fake->Start();
      connect += ",";
      connect += fake->ConnectTo({host});
    }
  }
  // Must stay the first member: members are initialized in declaration order, and the Mojang fake
  // and all the certificates are made from it.
  fakes::TestCa ca;
  fakes::MojangFake mojang;
  FakeHttp fabric, forge_files, forge_maven, neo_maven, paper, purpur, leaves, mohist;
  std::string connect;
};

// Shares one World across the suite, because starting the fakes for each test would be repeated
// work, and resets whatever a test can change. A test that adds other global state must also put
// it back.
class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    // The process id and test name keep the directories of parallel runs apart.
    data_ = fs::temp_directory_path() /
            ("qv-mcsrc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_);
    // Set before Init so that the configuration and the manifest cache land in the temporary
    // directory.
    env_data_.emplace("QUARVANE_DATA_DIR", data_.string());
    ASSERT_TRUE(app::Init());
    SetSource("auto");
    // The manifest is also held in memory. Without this reset a test could start with the index of
    // the test before it, and its request counts would be off.
    ResetManifestForTest();
    SetClockForTest(nullptr);

    FakeHttp& mirror = mojang_.Mirror();
    // The routes are registered again for each test, which undoes overrides such as the 502
    // manifest replies or the emptied Forge list.
    fabric_.Route("GET", "/v2/versions/game", Reply::Json(Fixture("fabric_game.json")));
    fabric_.Route("GET", "/v2/versions/loader/1.20.1",
                  Reply::Json(Fixture("fabric_loader_1.20.1.json")));
    fabric_.Route("GET", "/v2/versions/installer", Reply::Json(Fixture("fabric_installer.json")));
    forge_files_.Route("GET", "/net/minecraftforge/forge/promotions_slim.json",
                       Reply::Json(Fixture("forge_promotions_slim.json")));
    forge_maven_.Route("GET", "/net/minecraftforge/forge/maven-metadata.xml",
                       Reply::Text(Fixture("forge_maven_metadata.xml")));
    // Only build 47.3.22 has a ".sha1" on the Maven fake. The Forge tests rely on 47.3.0 having
    // none there.
    forge_maven_.Route("GET",
                       "/net/minecraftforge/forge/1.20.1-47.3.22/"
                       "forge-1.20.1-47.3.22-installer.jar.sha1",
                       Reply::Text(kSha1));
    mirror.Route("GET", "/forge/minecraft", Reply::Json(Fixture("forge_mirror_versions.json")));
    mirror.Route("GET", "/forge/minecraft/1.20.1",
                 Reply::Json(Fixture("forge_mirror_builds_1.20.1.json")));
    neo_maven_.Route("GET", "/releases/net/neoforged/neoforge/maven-metadata.xml",
                     Reply::Text(Fixture("neoforge_maven_metadata.xml")));
    // The newline at the end, absent from the mirror's copy below, checks that the digest is
    // trimmed.
    neo_maven_.Route("GET",
                     "/releases/net/neoforged/neoforge/21.4.120/"
                     "neoforge-21.4.120-installer.jar.sha1",
                     Reply::Text(std::string(kSha1) + "\n"));
    mirror.Route("GET",
                 "/maven/net/neoforged/neoforge/21.4.120/neoforge-21.4.120-installer.jar.sha1",
                 Reply::Text(kSha1));
    mirror.Route("GET", "/neoforge/list/1.21.4",
                 Reply::Json(Fixture("neoforge_mirror_list_1.21.4.json")));
    paper_.Route("GET", "/v3/projects/paper/versions", Reply::Json(Fixture("paper_versions.json")));
    paper_.Route("GET", "/v3/projects/velocity/versions",
                 Reply::Json(Fixture("velocity_versions.json")));
    paper_.Route("GET", "/v3/projects/paper/versions/1.21.4/builds",
                 Reply::Json(Fixture("paper_builds_1.21.4.json")));
    paper_.Route("GET", "/v3/projects/paper/versions/1.21.4/builds/latest",
                 Reply::Json(Fixture("paper_latest_1.21.4.json")));
    purpur_.Route("GET", "/v2/purpur", Reply::Json(Fixture("purpur_project.json")));
    purpur_.Route("GET", "/v2/purpur/1.21.4", Reply::Json(Fixture("purpur_1.21.4.json")));
    purpur_.Route("GET", "/v2/purpur/1.21.4/2102", Reply::Json(Fixture("purpur_build.json")));
    leaves_.Route("GET", "/v2/projects/leaves", Reply::Json(Fixture("leaves_project.json")));
    leaves_.Route("GET", "/v2/projects/leaves/versions/1.21.4/builds",
                  Reply::Json(Fixture("leaves_builds_1.21.4.json")));
    // A known version with an empty build list, as opposed to an unknown version.
    leaves_.Route("GET", "/v2/projects/leaves/versions/1.20.1/builds",
                  Reply::Json(R"({"builds":[]})"));
    mohist_.Route("GET", "/project/mohist/versions", Reply::Json(Fixture("mohist_versions.json")));
    mohist_.Route("GET", "/project/mohist/1.20.1/builds",
                  Reply::Json(Fixture("mohist_builds_1.20.1.json")));
    // Both hosts serve the same manifest, so a test can tell which one was used only from the
    // request counts.
    for (FakeHttp* f : {&mojang_.Official(), &mojang_.Mirror()}) {
      f->Route("GET", fakes::MojangFake::kManifestPath, Reply::Json(mojang_.ManifestJson()));
    }
    // Clears the records last, so each test counts from zero.
    for (FakeHttp* f : {&mojang_.Official(), &mojang_.Mirror(), &fabric_, &forge_files_,
                        &forge_maven_, &neo_maven_, &paper_, &purpur_, &leaves_, &mohist_}) {
      f->ClearRequests();
    }
    // The optionals let SetUp create these objects at the right moment while they live as long as
    // the fixture object, which GoogleTest creates anew for each test.
    env_connect_.emplace("QUARVANE_CONNECT_TO", world_->connect);
    env_ca_.emplace("QUARVANE_CA_FILE", ca_.CaPem().string());
  }

  void TearDown() override {
    // Removes the test clock before the next test, since the clock and the manifest are
    // process-wide.
    SetClockForTest(nullptr);
    ResetManifestForTest();
    fs::remove_all(data_);
  }

  // Adds up both hosts, so the cache test need not care which of them served the manifest.
  size_t ManifestHits() {
    return mojang_.Official().Count("GET", fakes::MojangFake::kManifestPath) +
           mojang_.Mirror().Count("GET", fakes::MojangFake::kManifestPath);
  }

  // The references below bind when a fixture object is constructed. That works because GoogleTest
  // runs SetUpTestSuite before it constructs the first one.
  static inline World* world_ = nullptr;
  fakes::TestCa& ca_ = world_->ca;
  fakes::MojangFake& mojang_ = world_->mojang;
  FakeHttp& fabric_ = world_->fabric;
  FakeHttp& forge_files_ = world_->forge_files;
  FakeHttp& forge_maven_ = world_->forge_maven;
  FakeHttp& neo_maven_ = world_->neo_maven;
  FakeHttp& paper_ = world_->paper;
  FakeHttp& purpur_ = world_->purpur;
  FakeHttp& leaves_ = world_->leaves;
  FakeHttp& mohist_ = world_->mohist;
  fs::path data_;
  std::optional<fakes::ScopedEnv> env_data_, env_connect_, env_ca_;
  Context ctx_;
};

std::vector<std::string> Ids(const std::vector<MCVersion>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.id);
  return out;
}
// Marks recommended builds with a star, so one comparison covers the order and the recommendation:
// "232*" is build 232, recommended.
std::vector<std::string> Ids(const std::vector<BuildInfo>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.id + (b.recommended ? "*" : ""));
  return out;
}

// Pins the order of the core list as well as its contents. An unknown id gets defaults, no fixed
// Java (0) and the kind "game", and ids are case-sensitive.
TEST(Registry, KindsAndFixedJava) {
  std::vector<std::string> ids;
  for (const auto& c : Cores()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vanilla", "paper", "purpur", "leaves", "folia",
                                           "fabric", "neoforge", "forge", "mohist", "banner",
                                           "velocity", "waterfall"}));
  EXPECT_EQ(FixedJavaOf("velocity"), 21);
  EXPECT_EQ(FixedJavaOf("waterfall"), 17);
  EXPECT_EQ(FixedJavaOf("paper"), 0);
  EXPECT_EQ(FixedJavaOf("nope"), 0);
  EXPECT_EQ(KindOf("nope"), "game");
  EXPECT_EQ(KindOf("mohist"), "hybrid");
  EXPECT_EQ(KindOf("waterfall"), "proxy");
  EXPECT_FALSE(ValidCore("Paper"));
  // ordered_json keeps the keys in insertion order, so the comparison also fixes the field order
  // of the output.
  nlohmann::ordered_json j = Cores()[0];
  EXPECT_EQ(
      j.dump(),
      R"({"id":"vanilla","name":"Vanilla 原版","tag":"纯净","desc":"Mojang 官方服务端，原汁原味","kind":"game"})");

  Context ctx;
  // Vanilla has no separate builds, and that is an empty list rather than an error. Fabric is
  // refused by GenericArtifact because its launcher address also needs a loader and an installer
  // version.
  auto b = ListBuilds(ctx, "vanilla", "1.20.1");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  auto a = GenericArtifact(ctx, "fabric", "1.20.1", "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "核心 fabric 不走通用下载流程");
  EXPECT_EQ(ListVersions(ctx, "nope", false).error().message, "未知核心类型: nope");
}

// Covers the three shapes: a patch number, a missing patch that becomes 0, and a version that does
// not start with "1.".
TEST(Registry, McToNeoPrefixes) {
  struct Case {
    std::string mc;
    std::vector<std::string> want;
  } cases[] = {{"1.20.2", {"20.2."}}, {"1.21", {"21.0."}}, {"26.1", {"26.1.", "26.1-"}}};
  for (const auto& c : cases) EXPECT_EQ(McToNeoPrefixes(c.mc), c.want) << c.mc;
}

TEST_F(Services, VanillaVersionsFloorAndLatest) {
  auto v = ListVersions(ctx_, "vanilla", false);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Ids(*v),
            (std::vector<std::string>{"1.21.4", "1.20.6", "1.20.5", "1.20.4", "1.20.2", "1.20.1",
                                      "1.18.2", "1.18", "1.17.1", "1.17", "1.16.5", "1.12.2"}));
  // Only the first entry carries the latest mark. When snapshots are included, the mark is on the
  // newest snapshot instead.
  EXPECT_TRUE(v->front().latest);
  EXPECT_FALSE((*v)[1].latest);
  auto s = ListVersions(ctx_, "vanilla", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->front().id, "25w02a");
  EXPECT_EQ(s->front().type, "snapshot");
  EXPECT_TRUE(s->front().latest);
  nlohmann::ordered_json j = (*v)[1];
  // The release time is taken from the object itself, so the check below that it is not empty is
  // needed to keep a blank value from passing.
  EXPECT_EQ(j.dump(), R"({"id":"1.20.6","type":"release","latest":false,"releaseTime":")" +
                          (*v)[1].release_time + "\"}");
  EXPECT_FALSE((*v)[1].release_time.empty());

  // The first version is tested against the second, and equal versions count as true. An id
  // missing from the manifest gives false, not an error.
  EXPECT_TRUE(*NewerOrEqual(ctx_, "1.20.1", "1.20.1"));
  EXPECT_FALSE(*NewerOrEqual(ctx_, "1.20.1", "1.21.4"));
  EXPECT_FALSE(*NewerOrEqual(ctx_, "9.9", "1.12.2"));
  EXPECT_TRUE(*KnownVersion(ctx_, "1.16.5"));
  // The cached form reports separately whether it could decide, so an unknown version can be told
  // apart from an older one.
  auto d = NewerOrEqualCached("1.21.4", "1.16.5");
  EXPECT_TRUE(d.decided && d.newer_or_equal);
  EXPECT_FALSE(NewerOrEqualCached("9.9", "1.16.5").decided);
}

// Follows the manifest through its stages: fresh in memory, expired, read from the file, both
// services down, and finally neither network nor file. Each stage builds on the state left by the
// one before, so the order matters.
TEST_F(Services, ManifestCachedTenMinutesAndFileFallback) {
  auto t0 = std::chrono::steady_clock::now();
  // The test and the clock function share this time point, so assigning to it moves the clock
  // without waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(t0);
  SetClockForTest([now] { return *now; });
  ASSERT_TRUE(ListVersions(ctx_, "vanilla", false));
  EXPECT_EQ(ManifestHits(), 1u);
  *now = t0 + std::chrono::minutes(9);
  ASSERT_TRUE(ListVersions(ctx_, "vanilla", true));
  // Nine minutes is inside the ten-minute life, so there is no second request. Asking for
  // snapshots uses the same cached manifest.
  EXPECT_EQ(ManifestHits(), 1u);
  *now = t0 + std::chrono::minutes(11);
  ASSERT_TRUE(ListVersions(ctx_, "vanilla", true));
  EXPECT_EQ(ManifestHits(), 2u);
  EXPECT_TRUE(fs::exists(data_ / "cache/version_manifest_v2.json"));
  // Callers that must not wait read the file's index without the network.
  ResetManifestForTest();
  size_t hits = ManifestHits();
  auto cached = NewerOrEqualCached("1.21.4", "1.16.5");
  // The reset emptied the memory copy, so this answer can come only from the file. The unchanged
  // request count confirms it.
  EXPECT_TRUE(cached.decided && cached.newer_or_equal);
  EXPECT_EQ(ManifestHits(), hits);

  // Both services down: the cache file serves, and the network rests for ten minutes.
  for (FakeHttp* f : {&mojang_.Official(), &mojang_.Mirror()}) {
    f->Route("GET", fakes::MojangFake::kManifestPath, Reply::Text("down", 502));
  }
  ResetManifestForTest();
  size_t before = ManifestHits();
  auto v = ListVersions(ctx_, "vanilla", false);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->front().id, "1.21.4");
  size_t after_first = ManifestHits();
  // Checks only that the network was tried, because the number of attempts across the two hosts is
  // not what this stage is about.
  EXPECT_GT(after_first, before);
  *now += std::chrono::minutes(5);
  // Five minutes after the failed attempt, still inside the pause, so the answer must come without
  // a new request.
  ASSERT_TRUE(KnownVersion(ctx_, "1.20.1"));
  EXPECT_EQ(ManifestHits(), after_first);

  // Neither network nor file: the manifest message; wrapped lists of proxies still work.
  fs::remove(data_ / "cache/version_manifest_v2.json");
  ResetManifestForTest();
  auto none = GetVersionMeta(ctx_, "1.20.1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("获取 Minecraft 版本清单失败: "))
      << none.error().message;
  // Velocity's versions come from the Paper service, so the list works without a manifest. Its
  // first entry then carries no latest mark.
  auto vel = ListVersions(ctx_, "velocity", false);
  ASSERT_TRUE(vel) << vel.error().message;
  EXPECT_EQ(Ids(*vel), (std::vector<std::string>{"3.4.0-SNAPSHOT", "3.3.0-SNAPSHOT", "1.1.9"}));
  EXPECT_FALSE(vel->front().latest);
}

// Checks the setting in two ways: the address list that URLPair builds, and the host that actually
// receives the manifest request.
TEST_F(Services, SourceSettingOrdersHosts) {
  const std::string official = "https://piston-data.mojang.com/v1/objects/abc/server.jar";
  const std::string mirror = "https://bmclapi2.bangbang93.com/v1/objects/abc/server.jar";
  struct Case {
    std::string source;
    std::vector<std::string> want;
    // With both hosts up, "auto" stops at the mirror, so the official host must see no request.
    size_t mirror_hits, official_hits;  // manifest requests with both up
  } cases[] = {
      {"auto", {mirror, official}, 1, 0},
      {"unknown-word", {mirror, official}, 1, 0},
      {"mirror", {mirror}, 1, 0},
      {"official", {official}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    EXPECT_EQ(URLPair(official), c.want);
    // An address on a host without a mirror counterpart is returned unchanged and alone, whatever
    // the setting.
    EXPECT_EQ(URLPair("https://example.org/x.jar"),
              std::vector<std::string>{"https://example.org/x.jar"});
    // Without this reset the second case would be answered from memory and count no requests.
    ResetManifestForTest();
    mojang_.Official().ClearRequests();
    mojang_.Mirror().ClearRequests();
    ASSERT_TRUE(KnownVersion(ctx_, "1.20.1"));
    EXPECT_EQ(mojang_.Mirror().Count("GET", fakes::MojangFake::kManifestPath), c.mirror_hits);
    EXPECT_EQ(mojang_.Official().Count("GET", fakes::MojangFake::kManifestPath), c.official_hits);
  }
  // "auto" falls through to the official host when the mirror fails.
  SetSource("auto");
  mojang_.Mirror().Route("GET", fakes::MojangFake::kManifestPath, Reply::Text("down", 502));
  ResetManifestForTest();
  mojang_.Official().ClearRequests();
  ASSERT_TRUE(KnownVersion(ctx_, "1.20.1"));
  EXPECT_EQ(mojang_.Official().Count("GET", fakes::MojangFake::kManifestPath), 1u);
}

TEST_F(Services, VersionMetaAndJavaMajor) {
  auto m = GetVersionMeta(ctx_, "1.17.1");  // document without javaVersion
  ASSERT_TRUE(m) << m.error().message;
  // This version's document names no Java version, so 16 comes from the built-in table, as 8 does
  // for 1.16.5 below.
  EXPECT_EQ(m->java_major, 16);
  EXPECT_EQ(GetVersionMeta(ctx_, "1.16.5")->java_major, 8);
  EXPECT_EQ(GetVersionMeta(ctx_, "1.20.2")->java_major, 17);  // the document's own value
  // An id missing from the manifest and a version without an official server get different
  // messages.
  EXPECT_EQ(GetVersionMeta(ctx_, "0.1").error().message, "未知的 Minecraft 版本: 0.1");
  EXPECT_EQ(GetVersionMeta(ctx_, "b1.7.3").error().message, "版本 b1.7.3 没有官方服务端");
  auto a = VanillaServerArtifact(*m);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sha1, mojang_.ServerSha1());
  EXPECT_EQ(a->file_name, "server.jar");
  EXPECT_EQ(a->min_size, 1048576);
  // With its digest removed the same version is refused, so the server jar cannot be offered
  // without a checksum.
  VersionMeta bare = *m;
  bare.server_sha1.clear();
  EXPECT_FALSE(VanillaServerArtifact(bare));
}

TEST_F(Services, PaperVersionsBuildsAndArtifact) {
  auto v = ListVersions(ctx_, "paper", false);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Ids(*v), (std::vector<std::string>{"1.21.4", "1.20.1", "1.12.2"}));
  EXPECT_TRUE(v->front().latest);

  auto b = ListBuilds(ctx_, "paper", "1.21.4");
  ASSERT_TRUE(b) << b.error().message;
  // The newest build is recommended here although its label is "BETA".
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"232*", "231", "230", "229", "228"}));
  EXPECT_EQ(b->front().label, "BETA");

  auto latest = GenericArtifact(ctx_, "paper", "1.21.4", "latest");
  ASSERT_TRUE(latest) << latest.error().message;
  // The word "latest" must go to the service's own latest-build address rather than be worked out
  // from the build list.
  EXPECT_EQ(paper_.Count("GET", "/v3/projects/paper/versions/1.21.4/builds/latest"), 1u);
  EXPECT_EQ(latest->file_name, "paper-1.21.4-232.jar");
  EXPECT_EQ(latest->sha256, kSha256);
  EXPECT_EQ(latest->min_size, 262144);

  // An empty error means the build must be accepted. The others each break one rule: an unknown
  // number, no server download, a file name holding a path, and no checksum.
  struct Case {
    std::string build, error;
  } cases[] = {
      {"230", ""},
      {"999999", "未找到 paper 构建 #999999"},
      {"229", "paper 构建 #229 缺少服务端下载信息"},
      {"231", "下载源给出的文件名不合规，没有使用：\"..\\evil.jar\""},
      {"228", "paper 构建 #228 没有给出校验值，为安全起见不下载、不运行这个文件"},
  };
  for (const auto& c : cases) {
    auto a = GenericArtifact(ctx_, "paper", "1.21.4", c.build);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->file_name, "paper-1.21.4-230.jar");
    } else {
      ASSERT_FALSE(a) << c.build;
      EXPECT_EQ(a.error().message, c.error);
    }
  }
}

TEST_F(Services, PurpurLeavesMohist) {
  auto pv = ListVersions(ctx_, "purpur", false);
  ASSERT_TRUE(pv) << pv.error().message;
  EXPECT_EQ(Ids(*pv), (std::vector<std::string>{"1.21.4", "1.20.1", "1.16.5"}));
  auto pb = ListBuilds(ctx_, "purpur", "1.21.4");
  ASSERT_TRUE(pb);
  EXPECT_EQ(Ids(*pb), (std::vector<std::string>{"2102*", "2101", "2100"}));
  // An empty build means the newest one, here 2102. Purpur is checked by MD5, the digest its build
  // document supplies.
  auto pa = GenericArtifact(ctx_, "purpur", "1.21.4", "");
  ASSERT_TRUE(pa) << pa.error().message;
  EXPECT_EQ(pa->md5, kMd5);
  EXPECT_EQ(pa->file_name, "purpur-1.21.4-2102.jar");
  EXPECT_EQ(pa->urls,
            std::vector<std::string>{"https://api.purpurmc.org/v2/purpur/1.21.4/2102/download"});

  auto lb = ListBuilds(ctx_, "leaves", "1.21.4");
  ASSERT_TRUE(lb);
  EXPECT_EQ(Ids(*lb), (std::vector<std::string>{"41*", "40", "39"}));
  auto la = GenericArtifact(ctx_, "leaves", "1.21.4", "40");
  ASSERT_TRUE(la) << la.error().message;
  // The address is put together from the version, the build number and the file name in the
  // build's entry.
  EXPECT_EQ(la->urls,
            std::vector<std::string>{"https://api.leavesmc.org/v2/projects/leaves/versions/1.21.4/"
                                     "builds/40/downloads/leaves-1.21.4.jar"});
  // CON is a reserved device name on Windows, so a file cannot be called that there.
  EXPECT_FALSE(GenericArtifact(ctx_, "leaves", "1.21.4", "39"));  // "CON.jar"
  EXPECT_EQ(ListBuilds(ctx_, "leaves", "1.20.1").error().message, "MC 1.20.1 暂无 Leaves 构建");

  auto mv = ListVersions(ctx_, "mohist", false);
  ASSERT_TRUE(mv);
  EXPECT_EQ(Ids(*mv), (std::vector<std::string>{"1.20.1", "1.16.5", "1.12.2"}));
  auto mb = ListBuilds(ctx_, "mohist", "1.20.1");
  ASSERT_TRUE(mb) << mb.error().message;
  EXPECT_EQ(Ids(*mb), (std::vector<std::string>{"901*", "896"}));
  // Mohist builds are labelled with their date.
  EXPECT_EQ(mb->front().label, "2024-05-01");
  auto ma = GenericArtifact(ctx_, "mohist", "1.20.1", "latest");
  ASSERT_TRUE(ma);
  EXPECT_EQ(ma->file_name, "mohist-1.20.1-901.jar");
  EXPECT_EQ(ma->sha256, kSha256);
  EXPECT_EQ(GenericArtifact(ctx_, "mohist", "1.20.1", "5").error().message,
            "未找到 mohist 构建 #5");
}

TEST_F(Services, Fabric) {
  SetSource("official");
  auto v = ListVersions(ctx_, "fabric", false);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Ids(*v), (std::vector<std::string>{"1.21.4", "1.20.1"}));
  auto b = ListBuilds(ctx_, "fabric", "1.20.1");
  ASSERT_TRUE(b);
  // The newest loader, 0.16.10, has no star because the mark goes to the first stable entry.
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"0.16.10", "0.16.9*", "0.16.8"}));
  EXPECT_EQ(*FabricInstallerVersion(ctx_), "1.0.1");
  auto a = FabricServerArtifact("1.20.1", "0.16.9", "1.0.1");
  ASSERT_TRUE(a);
  // The official setting leaves a single address, with no mirror candidate behind it.
  EXPECT_EQ(a->urls,
            std::vector<std::string>{
                "https://meta.fabricmc.net/v2/versions/loader/1.20.1/0.16.9/1.0.1/server/jar"});
  EXPECT_EQ(a->file_name, "fabric-server-mc.1.20.1-loader.0.16.9-launcher.1.0.1.jar");
  EXPECT_EQ(mojang_.Mirror().Count("GET", "/fabric-meta/v2/versions/game"), 0u);
}

TEST_F(Services, ForgeOfficialUsesMavenAndPublishedSha1) {
  SetSource("official");
  auto v = ListVersions(ctx_, "forge", false);
  ASSERT_TRUE(v) << v.error().message;
  // With the mirror ruled out, the game versions come from the promotions, where the "-latest" and
  // "-recommended" keys of one version merge into one entry.
  EXPECT_EQ(Ids(*v), (std::vector<std::string>{"1.20.1", "1.12.2"}));
  auto b = ListBuilds(ctx_, "forge", "1.20.1");
  ASSERT_TRUE(b) << b.error().message;
  // The builds come from the Maven metadata, newest first, and the star on 47.3.0 from the
  // promotions.
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"47.3.22", "47.3.0*", "46.0.14"}));
  // Counts every request, so even a failed attempt at the mirror would be noticed.
  EXPECT_EQ(mojang_.Mirror().Requests().size(), 0u);

  auto a = ForgeInstallerArtifact(ctx_, "1.20.1", "47.3.22");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->sha1, kSha1);
  EXPECT_EQ(a->urls,
            std::vector<std::string>{"https://maven.minecraftforge.net/net/minecraftforge/forge/"
                                     "1.20.1-47.3.22/forge-1.20.1-47.3.22-installer.jar"});
  // No digest anywhere: refused rather than run unchecked.
  auto none = ForgeInstallerArtifact(ctx_, "1.20.1", "47.3.0");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("校验值"), std::string::npos);
}

TEST_F(Services, ForgeMirrorBuildsAndDigest) {
  auto b = ListBuilds(ctx_, "forge", "1.20.1");
  ASSERT_TRUE(b);
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"47.3.22", "47.3.0*", "46.0.14"}));
  // Build 47.3.0 has no ".sha1" route on either host, so its digest can come only from the
  // mirror's build list. The test above refuses the same build once that list is ruled out.
  auto a = ForgeInstallerArtifact(ctx_, "1.20.1", "47.3.0");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->sha1, kSha1);
  ASSERT_EQ(a->urls.size(), 2u);
  // Under "auto" the mirror comes first. Its address is a query instead of a file path, which is
  // why the artifact carries its own file name.
  EXPECT_EQ(a->urls[0],
            "https://bmclapi2.bangbang93.com/forge/"
            "download?mcversion=1.20.1&version=47.3.0&category=installer&format=jar");

  // The mirror's list gives nothing: promotions give the game versions.
  SetSource("mirror");
  // The promotions are still read from the Forge host under the "mirror" setting, so the game
  // versions survive an empty mirror list.
  mojang_.Mirror().Route("GET", "/forge/minecraft", Reply::Json("[]"));
  auto v = ListVersions(ctx_, "forge", false);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Ids(*v), (std::vector<std::string>{"1.20.1", "1.12.2"}));
}

TEST_F(Services, NeoForge) {
  auto v = ListVersions(ctx_, "neoforge", false);
  ASSERT_TRUE(v);
  // This is the vanilla list cut off below 1.20.2. It says nothing about builds: 1.20.6 appears
  // here and has none in the Maven check below.
  EXPECT_EQ(Ids(*v), (std::vector<std::string>{"1.21.4", "1.20.6", "1.20.5", "1.20.4", "1.20.2"}));

  auto mirror = NeoBuilds(ctx_, "1.21.4");  // newest is a beta: none recommended
  ASSERT_TRUE(mirror) << mirror.error().message;
  EXPECT_EQ(Ids(mirror->builds), (std::vector<std::string>{"21.4.121-beta", "21.4.119"}));
  // The path is stored under the build's version, ready to be passed to NeoInstallerArtifact.
  EXPECT_EQ(mirror->installer_paths["21.4.119"],
            "/maven/net/neoforged/neoforge/21.4.119/neoforge-21.4.119-installer.jar");

  SetSource("official");
  auto maven = NeoBuilds(ctx_, "1.21.4");
  ASSERT_TRUE(maven);
  // Maven lists other builds than the mirror, which shows the source in use. Both match the prefix
  // "21.4.", and the newest is recommended.
  EXPECT_EQ(Ids(maven->builds), (std::vector<std::string>{"21.4.120*", "21.4.10-beta"}));
  EXPECT_EQ(NeoBuilds(ctx_, "1.20.6").error().message,
            "获取 NeoForge 构建列表失败: 该版本暂无 NeoForge 构建");
  // Joined straight to the mirror's base, this path would turn the part after the "@" into the
  // host. The official address does not use the path, so it is unaffected.
  auto a = NeoInstallerArtifact(ctx_, "21.4.120", "@evil.example/x.jar");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->urls, std::vector<std::string>{"https://maven.neoforged.net/releases/net/neoforged/"
                                              "neoforge/21.4.120/neoforge-21.4.120-installer.jar"});
  SetSource("mirror");
  // With the mirror as the only source the path would be used, so this shows it replaced by the
  // Maven layout on the mirror's own host.
  auto via_mirror = NeoInstallerArtifact(ctx_, "21.4.120", "@evil.example/x.jar");
  ASSERT_TRUE(via_mirror) << via_mirror.error().message;
  EXPECT_EQ(via_mirror->urls,
            std::vector<std::string>{"https://bmclapi2.bangbang93.com/maven/net/neoforged/"
                                     "neoforge/21.4.120/neoforge-21.4.120-installer.jar"});
  SetSource("official");
  EXPECT_EQ(a->sha1, kSha1);
  EXPECT_EQ(a->file_name, "neoforge-21.4.120-installer.jar");
  // No ".sha1" route exists for this build, so it is refused for lack of a digest, not because it
  // is a beta.
  EXPECT_FALSE(NeoInstallerArtifact(ctx_, "21.4.10-beta", ""));
}

}  // namespace
}  // namespace qv::mcsrc

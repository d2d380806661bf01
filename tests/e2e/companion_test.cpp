// The built program with AI companions on a NeoForge 1.21.1 server (the fake server in the JVM)
// and the fake companion mod listening beside it: installation against a Modrinth fake over
// TLS (the tested files are gone, so the newest matching releases come instead), the settings
// file, the link following the server's start and stop, and spawning through the routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/nlohmann.h"
#include "companion/config.h"
#include "companion/manifest.h"
#include "fixtures/fakecompanion/fakecompanion.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"
#include "support/modbundle.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::testsupport::Eventually;
using qv::testsupport::ReadFile;

// The jar holds nothing but the metadata naming the mod and its version. It comes back as bytes,
// not as a path, so the same contents can be put into the mods folder, served by the fake and
// hashed for its listing.
std::string DepJar(const std::string& id, const std::string& version) {
  qv::testsupport::TempDir scratch;
  qv::testsupport::ZipBuilder z;
  z.File("META-INF/neoforge.mods.toml",
         "modLoader=\"javafml\"\nloaderVersion=\"[1,)\"\nlicense=\"LGPL-3.0\"\n[[mods]]\nmodId=\"" +
             id + "\"\nversion=\"" + version + "\"\n");
  return z.Bytes(scratch.path() / "dep.jar");
}

class CompanionE2E : public ::testing::Test {
 protected:
  // One certificate covers both host names because version listings and file downloads both go to
  // this single fake. ca_ has to be declared before modrinth_: members are built in declaration
  // order and the certificate is issued from ca_.
  CompanionE2E() : modrinth_(ca_.Issue({"api.modrinth.com", "cdn.modrinth.com"})) {}

  void SetUp() override {
    fs::path dir = qv::testsupport::MakeFakeServer(
        data_.path() / "servers", "A",
        {.core = "neoforge", .mc = "1.21.1", .build = "21.1.265", .java_major = 21});
    dir_ = dir;
    fs::create_directories(dir / "mods");
    // An older companion jar is already installed. The test expects it to be reported as outdated,
    // then replaced by 0.2.1 and removed.
    std::ofstream(dir / "mods" / "quarvane-companion-neoforge-1.21.1-0.2.0.jar")
        << DepJar("quarvane_companion", "0.2.0");

    // The companion mod's test-made jars and manifest where the program looks for the mod.
    auto bundle = qv::testsupport::LayModBundle(data_.path());
    // The tested files are gone from the file host; newer releases in range are listed.
    auto manifest = qv::companion::LoadManifest(bundle);
    ASSERT_TRUE(manifest) << manifest.error().message;
    // The version choice below knows two dependencies: playerengine, and anything else is taken
    // for architectury. A further dependency in the first jar's list would need a branch of its
    // own here.
    for (const auto& d : manifest->jars[0].dependencies) {
      const auto& t = d.modrinth.tested;
      // Cutting the scheme and host, 24 characters, leaves the path with its leading slash, which
      // is the form the fake's routes take. This expects the tested URL to be on that host.
      std::string path = t.url.substr(std::string("https://cdn.modrinth.com").size());
      modrinth_.Route("GET", path, qv::fakes::Reply::Text("gone", 404));
      std::string version = d.mod_id == "playerengine" ? "1.21.1-1.4.2" : "13.0.12";
      // The listing's version number carries a loader suffix that the jar's own version lacks. The
      // fallback message quotes the former, 1.21.1-1.4.2-NeoForge, while the installed file name
      // is built from the latter.
      std::string number =
          d.mod_id == "playerengine" ? "1.21.1-1.4.2-NeoForge" : "13.0.12+neoforge";
      std::string file = d.mod_id + "-" + version + ".jar";
      std::string bytes = DepJar(d.mod_id, version);
      std::string fpath =
          "/data/" + d.modrinth.project_id + "/versions/new" + d.mod_id + "/" + file;
      modrinth_.Route("GET", fpath,
                      qv::fakes::Reply{.body = bytes, .content_type = "application/java-archive"});
      // Size and SHA-512 are computed from the very bytes served at fpath, so listing and download
      // agree. Changing one without the other would describe a different file.
      json list = json::array(
          {{{"id", "new" + d.mod_id},
            {"project_id", d.modrinth.project_id},
            {"version_number", number},
            {"version_type", "release"},
            {"date_published", "2026-01-02T00:00:00Z"},
            {"loaders", {"neoforge"}},
            {"game_versions", {"1.21.1"}},
            {"files",
             {{{"url", "https://cdn.modrinth.com" + fpath},
               {"filename", file},
               {"primary", true},
               {"size", bytes.size()},
               {"hashes", {{"sha512", qv::companion::Sha512Hex(bytes)}, {"sha1", ""}}}}}}}});
      modrinth_.Route("GET", "/v2/project/" + d.modrinth.project_id + "/version",
                      qv::fakes::Reply::Json(list.dump()));
    }
    modrinth_.Start();
  }

  // Called from the test body, after SetUp has started the fake whose address goes into the
  // environment. The caller still has to wait with Up().
  std::unique_ptr<qv::testsupport::Program> Start() {
    return std::make_unique<qv::testsupport::Program>(
        data_.path(),
        std::map<std::string, std::string>{
            {"QUARVANE_CONNECT_TO", modrinth_.ConnectTo({"api.modrinth.com", "cdn.modrinth.com"})},
            {"QUARVANE_CA_FILE", ca_.CaPem().string()},
            {"XDG_CONFIG_HOME", (data_.path() / "config").string()}});
  }

  qv::testsupport::TempDir data_;
  fs::path dir_;
  qv::fakes::TestCa ca_;
  qv::fakes::FakeHttp modrinth_;
};

// One program runs through all the stages, and each builds on the one before: installing, saving
// the settings, starting the server, spawning, stopping. Moving a stage changes what the later
// ones find.
TEST_F(CompanionE2E, InstallSettingsLinkAndSpawn) {
  auto p = Start();
  ASSERT_TRUE(p->Up());
  const std::string base = "/api/instances/A/companion";

  auto view = p->Call("GET", base);
  ASSERT_EQ(view.status, 200) << view.body.dump();
  EXPECT_EQ(view.body["data"]["install"]["mods"][0]["state"], "outdated");
  EXPECT_EQ(view.body["data"]["link"]["state"], "off");
  EXPECT_EQ(view.body["data"]["gameai"]["prefix"], "@AI");

  auto inst = p->Call("POST", base + "/install");
  ASSERT_EQ(inst.status, 200) << inst.body.dump();
  auto& res = inst.body["data"];
  // The lists are compared whole, so the order counts too: the companion mod first, then its
  // dependencies.
  EXPECT_EQ(res["installed"], json({"quarvane-companion-neoforge-1.21.1-0.2.1.jar",
                                    "playerengine-1.21.1-1.4.2.jar", "architectury-13.0.12.jar"}));
  EXPECT_EQ(res["removed"], json({"quarvane-companion-neoforge-1.21.1-0.2.0.jar"}));
  // Both tested files answer 404, so there is one message for each dependency. In the first, 1.4.2
  // replaces 1.4.0 and lies inside the range, whose upper end 1.5 is excluded.
  ASSERT_EQ(res["fallback"].size(), 2u);
  EXPECT_EQ(res["fallback"][0],
            "PlayerEngine 实测过的版本 1.21.1-1.4.0-NeoForge 下载不到，换成了 Modrinth 上的 "
            "1.21.1-1.4.2-NeoForge（版本在 [1.21.1-1.4.0,1.21.1-1.5) 之内，但没有实测过）");
  EXPECT_EQ(res["install"]["ready"], true);
  EXPECT_FALSE(fs::exists(dir_ / "mods" / "quarvane-companion-neoforge-1.21.1-0.2.0.jar"));

  // The body names another instance, yet the change has to land in the file of A, the one in the
  // route.
  auto on = p->Call("PUT", base + "/settings", R"({"enabled":true,"inst":"other"})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  std::string file = ReadFile(qv::companion::ConfigPath(dir_));
  EXPECT_EQ(std::count(file.begin(), file.end(), '#'), 4);
  // Lines end in CRLF, the port lies between 24480 and 24499, and the token is 32 lower-case hex
  // digits.
  EXPECT_TRUE(std::regex_search(
      file, std::regex("\r\nenabled=true\r\nport=244[89][0-9]\r\ntoken=[0-9a-f]{32}\r\n")))
      << file;
  EXPECT_EQ(on.body["data"]["link"]["state"], "waiting");

  auto two = p->Call(
      "PUT", base + "/settings",
      R"({"addZones":[{"name":"home","dim":"minecraft:overworld","min":[1,2],"max":[3,4,5]}]})");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body["error"], "禁挖区域「home」的两个角都要写 x、y、z 三个坐标")
      << two.body.dump();
  // This also shows that the refused zone left nothing behind: names clash regardless of case, so
  // a stored "home" would have stopped "Home".
  ASSERT_EQ(
      p->Call(
           "PUT", base + "/settings",
           R"({"addZones":[{"name":"Home","dim":"minecraft:overworld","min":[1,2,3],"max":[3,4,5]}]})")
          .status,
      200);
  std::string before = ReadFile(qv::companion::ConfigPath(dir_));
  auto clash = p->Call(
      "PUT", base + "/settings",
      R"({"addZones":[{"name":"HOME","dim":"minecraft:overworld","min":[1,2,3],"max":[3,4,5]}]})");
  EXPECT_EQ(clash.status, 400) << clash.body.dump();
  EXPECT_EQ(ReadFile(qv::companion::ConfigPath(dir_)), before);

  // The link is not live yet, so spawning is a conflict with the current state and nothing is sent
  // to the mod.
  auto early = p->Call("POST", base + "/spawn", R"({"name":"Ann"})");
  EXPECT_EQ(early.status, 409) << early.body.dump();

  // The fake mod opens its port from the file; the server starts and the link comes up.
  qv::fakecompanion::Script script;
  script.config_delay = 2000ms;
  // Built after the settings were saved, so the port and token are already in the file.
  qv::fakecompanion::Peer peer(dir_, script);
  ASSERT_EQ(p->Call("POST", "/api/instances/A/start").status, 200);
  ASSERT_TRUE(Eventually(
      [&] { return p->Call("GET", base).body["data"]["link"]["state"] == "live"; }, 120s));
  // The first frame must be the hello. Its token is compared with the file because it is generated
  // anew, while the name includes the program's version and has to follow it.
  auto hello = qv::fakecompanion::Peer::ParseHello(peer.Frames().at(0).payload);
  EXPECT_EQ(hello.token, qv::companion::ReadConfig(dir_)->token);
  EXPECT_EQ(hello.name, "Quarvane 3.2.2");

  auto ai = p->Call("POST", base + "/spawn", R"({"name":"ai"})");
  EXPECT_EQ(ai.status, 400);
  EXPECT_EQ(ai.body["error"],
            "伙伴的名字「ai」和游戏内 AI 的前缀「@AI」撞了：玩家说「@ai」时会当成问游戏内 "
            "AI，换个名字吧");
  auto ann = p->Call("POST", base + "/spawn", R"({"name":"Ann","owner":"Steve"})");
  ASSERT_EQ(ann.status, 200) << ann.body.dump();
  EXPECT_EQ(ann.body["data"]["name"], "Ann");
  auto reqs = peer.Requests();
  // Exactly one request arrived, with id 1: the early spawn and the one named "ai" were turned
  // down before reaching the mod. The keys appear in alphabetical order because nlohmann's default
  // objects are sorted.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dump(), R"({"id":1,"name":"Ann","op":"spawn","owner":"Steve"})");
  ASSERT_TRUE(
      Eventually([&] { return p->Call("GET", base).body["data"]["companions"].size() == 1; }, 20s));

  auto six = p->Call("PUT", base + "/settings", R"({"maxCompanions":6})");
  ASSERT_EQ(six.status, 200);
  // The change is pending when the call returns and is taken up while the server keeps running,
  // with no restart in between.
  EXPECT_EQ(six.body["data"]["settings"]["pending"], true);
  ASSERT_TRUE(Eventually(
      [&] { return p->Call("GET", base).body["data"]["settings"]["pending"] == false; }, 20s));

  ASSERT_EQ(p->Call("POST", "/api/instances/A/stop").status, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        // All three conditions are read from one answer, so they have to hold at the same moment.
        // The link falls back to "waiting", not "off", because the setting is still enabled.
        auto v = p->Call("GET", base).body["data"];
        return v["serverStatus"] == "stopped" && v["link"]["state"] == "waiting" &&
               v["companions"].empty();
      },
      90s));
  auto events = p->Call("GET", base).body["data"]["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "connected");
  // The lambda's fs is the list of frames and hides the filesystem alias. The emptiness check must
  // come first, as back() on an empty list is undefined.
  ASSERT_TRUE(peer.WaitFrames([](auto& fs) { return !fs.empty() && fs.back().type == 64; }, 30s));
}

}  // namespace

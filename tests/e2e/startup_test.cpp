// Start-up of the built program around its list of servers: the logging-configuration switch of
// old servers runs at start and at each start of such a server, its files come from the
// configured hosts, and a folder of servers that cannot be read is named while the rest starts.
#include <gtest/gtest.h>

#include "base/nlohmann.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testsupport::Eventually;
using qv::testsupport::Program;
using qv::testsupport::ReadFile;
using qv::testsupport::TempDir;
using qv::testsupport::WriteFile;

constexpr const char* kOldConf = "-Dlog4j.configurationFile=log4j2_112-116.xml";
constexpr const char* kNewFilePath =
    "/v1/objects/4bb89a97a66f350bc9f73b3ca8509632682aea2e/log4j2_17-111.xml";

// The cached version manifest the program places game versions by, without network.
void WriteCachedManifest(const fs::path& data) {
  nlohmann::json versions = nlohmann::json::array();
  for (const char* id : {"1.20.1", "1.18.1", "1.17", "1.16.5", "1.12", "1.8.9", "1.7.10", "1.7"})
    versions.push_back({{"id", id}, {"type", "release"}, {"url", ""}, {"sha1", ""}});
  nlohmann::json m = {{"latest", {{"release", "1.20.1"}, {"snapshot", "1.20.1"}}},
                      {"versions", versions}};
  WriteFile(data / "cache" / "version_manifest_v2.json", m.dump());
}

TEST(StartupTest, OldServersSwitchTheirLoggingConfigurationFromTheConfiguredHosts) {
  TempDir tmp("qv_e2e_startup");
  fs::path data = tmp / "data";
  WriteCachedManifest(data);
  fs::path dir = qv::testsupport::MakeFakeServer(data / "servers", "Old",
                                             {.mc = "1.8.9", .extra_jvm = {kOldConf}});
  // The launcher's file store and its mirror on host names of the test's own; neither has the
  // file, so each switch ends with the download failure and leaves the settings alone.
  qv::fakes::TestCa ca;
  qv::fakes::FakeHttp store(ca.Issue({"files.quarvane.test", "mirror.quarvane.test"}));
  store.Route("*", "/*", qv::fakes::Reply::Text("no such object", 404));
  store.Start();
  std::map<std::string, std::string> env = {
      {"QUARVANE_LAUNCHER_HOST", "files.quarvane.test"},
      {"QUARVANE_MIRROR_URL", "https://mirror.quarvane.test"},
      {"QUARVANE_CONNECT_TO", store.ConnectTo({"files.quarvane.test", "mirror.quarvane.test"})},
      {"QUARVANE_CA_FILE", ca.CaPem().string()}};
  Program p(data, env, tmp / "stderr.log");
  ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");

  // The pass at start-up asks both hosts for the 1.7 ~ 1.11.2 file and reports the failure.
  ASSERT_TRUE(Eventually([&] { return store.Count("GET", kNewFilePath) >= 2; }, 120s));
  std::string seen;
  EXPECT_TRUE(p.ConsoleShows("Old", "没下载成", 120s, &seen)) << seen;
  EXPECT_NE(ReadFile(dir / "instance.json").find("log4j2_112-116.xml"), std::string::npos);

  // A start of the server shows the note and tries again in the background.
  size_t before = store.Count("GET", kNewFilePath);
  auto r = p.Call("POST", "/api/instances/Old/start");
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(p.ConsoleShows("Old", "还引用着 1.12 ~ 1.16.5 的那份日志配置", 60s, &seen)) << seen;
  EXPECT_TRUE(Eventually([&] { return store.Count("GET", kNewFilePath) > before; }, 120s));
  EXPECT_EQ(p.Stop(), 0);
}

// A configured servers folder that is no folder any more keeps only its own servers out: the
// program starts, names the folder to the page, and the servers of the default folder load.
TEST(StartupTest, UnreadableServersFolderIsNamedAndTheRestStarts) {
  TempDir tmp("qv_e2e_startup");
  fs::path data = tmp / "data";
  fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  {
    Program p(data, {}, tmp / "stderr.log");
    ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");
    auto r = p.Call("PUT", "/api/config", nlohmann::json{{"serversDir", elsewhere}}.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(p.Stop(), 0);
  }
  fs::remove_all(elsewhere);
  WriteFile(elsewhere, "x");
  qv::testsupport::MakeFakeServer(data / "servers", "Home");
  Program p(data, {}, tmp / "stderr.log");
  ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");
  auto list = p.Call("GET", "/api/instances");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body["data"].size(), 1u) << list.body.dump();
  EXPECT_EQ(list.body["data"][0]["name"], "Home");
  auto app = p.Call("GET", "/api/app");
  ASSERT_EQ(app.status, 200);
  ASSERT_EQ(app.body["data"]["unreadableRoots"].size(), 1u) << app.body.dump();
  EXPECT_EQ(app.body["data"]["unreadableRoots"][0]["path"], elsewhere.string());
  EXPECT_EQ(app.body["data"]["unreadableRoots"][0]["reason"], "这个位置上是一个文件，不是文件夹");
  EXPECT_NE(ReadFile(tmp / "stderr.log").find("服务器文件夹 " + elsewhere.string() + " 读不出来"),
            std::string::npos);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace

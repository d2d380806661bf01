// Settings of the built program: a save that does not reach the disk takes no effect, control
// characters never get into folders or addresses, and the webhook delivers each event once.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "base/nlohmann.h"
#include "fixtures/fakes/fake_http.h"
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

const std::map<std::string, std::string> kNoProxy = {{"http_proxy", ""},  {"https_proxy", ""},
                                                     {"all_proxy", ""},   {"HTTP_PROXY", ""},
                                                     {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}};

std::string WebhookOf(Program& p) {
  auto app = p.Call("GET", "/api/app");
  return app.body["data"]["config"].value("webhookUrl", "");
}

TEST(ConfigTest, ControlCharactersAreRefusedAndTheWebhookSendsEachEventOnce) {
  TempDir tmp("qv_e2e_config");
  fs::path data = tmp / "data";
  fs::path dir = qv::testsupport::MakeFakeServer(data / "servers", "A");
  WriteFile(dir / "world" / "level.dat", "level");

  // A receiver whose answers carry more than the program would ever read.
  qv::fakes::FakeHttp hook;
  hook.Route("POST", "/hook", qv::fakes::Reply::Text(std::string(200 << 10, 'x')));
  hook.Start();

  Program p(data, kNoProxy, tmp / "stderr.log");
  ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");

  for (const char* body :
       {R"({"backupsDir":"/tmp/qv\u0000cut"})", R"({"serversDir":"/tmp/qv\nline"})",
        R"({"webhookUrl":"http://127.0.0.1:1/hook\r\nX-Evil: 1"})"}) {
    auto r = p.Call("PUT", "/api/config", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body.dump();
  }
  EXPECT_FALSE(fs::exists("/tmp/qv"));
  EXPECT_EQ(WebhookOf(p), "");

  // The operation log hands back the arguments as it wrote them.
  ASSERT_EQ(p.Call("PUT", "/api/config", R"({"backupKeep":12,"note":2.50})").status, 200);
  httplib::Client c("127.0.0.1", p.port());
  auto log = c.Get("/api/ops/log?limit=1", httplib::Headers{{"X-Token", p.token()}});
  ASSERT_TRUE(log);
  EXPECT_NE(log->body.find(R"("args":{"backupKeep":12,"note":2.50})"), std::string::npos)
      << log->body;

  std::string url = hook.BaseUrl() + "/hook";
  auto set = p.Call("PUT", "/api/config", nlohmann::json{{"webhookUrl", url}}.dump());
  ASSERT_EQ(set.status, 200) << set.body.dump();

  // Two events one after the other: were the first retried, its retries would come first.
  ASSERT_EQ(p.Call("POST", "/api/instances/A/backups", R"({"label":"one"})").status, 200);
  ASSERT_TRUE(hook.WaitForRequests(1, 60s));
  ASSERT_EQ(p.Call("POST", "/api/instances/A/backups", R"({"label":"two"})").status, 200);
  auto second_seen = [&] {
    for (const auto& r : hook.Requests())
      if (r.body.find("-two.zip") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(second_seen, 60s));
  EXPECT_EQ(hook.Count("POST", "/hook"), 2u);
  EXPECT_EQ(p.Stop(), 0);
}

TEST(ConfigTest, ASaveThatDoesNotReachTheDiskChangesNothing) {
  TempDir tmp("qv_e2e_config");
  fs::path data = tmp / "data";
  fs::create_directories(data);
  // The data folder is a small disk of its own, in a mount namespace of the program's.
  std::vector<std::string> wrapper = {
      "unshare", "-m", "sh", "-c",
      "mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs \"$QUARVANE_DATA_DIR\" && "
      "exec \"$0\" \"$@\""};
  Program p(data, kNoProxy, tmp / "stderr.log", wrapper);
  ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");
  ASSERT_EQ(p.Call("PUT", "/api/config", R"({"webhookUrl":"https://old.example/hook"})").status,
            200);

  // Fill the program's disk (seen through its own root) to the last byte.
  fs::path disk = fs::path("/proc") / std::to_string(p.pid()) / "root" / data.relative_path();
  {
    std::ofstream fill(disk / "filler", std::ios::binary);
    std::string block(64 << 10, 'f');
    while (fill.write(block.data(), block.size())) {
    }
  }
  std::ofstream(disk / "filler2", std::ios::binary) << std::string(4096, 'f');
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(disk.c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_bavail, 0u);

  auto r = p.Call("PUT", "/api/config", R"({"webhookUrl":"https://new.example/hook"})");
  EXPECT_EQ(r.status, 507) << r.body.dump();
  EXPECT_EQ(WebhookOf(p), "https://old.example/hook");
  EXPECT_NE(ReadFile(disk / "config.json").find("old.example"), std::string::npos);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace

#include <future>

#include <gtest/gtest.h>

#include "app/config.h"
#include "ops/catalog/app_util.h"
#include "ops/catalog/test_env.h"

namespace qv::catalog {
namespace {

using testing::Catalog;
using testing::Lan;
using testing::Local;

class AppOps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DataDir();
    // Each test starts from a configuration without password or LAN access.
    ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
      c.access_password_hash.clear();
      c.listen_lan = false;
      c.webhook_url.clear();
      c.update_repo = "owner/repo";
      c.backup_keep = 5;
      return Ok();
    }));
  }
  Catalog cat_;
};

TEST_F(AppOps, InfoShowsVersionAndPublicConfig) {
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"lanPassword":"hunter22"})"));
  auto r = cat_.Do("app.info", "");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->data["version"], "3.2.2");
  EXPECT_EQ(r->data["lanSet"], true);
  EXPECT_EQ(r->data["local"], true);
  EXPECT_FALSE(r->data["config"].contains("accessPasswordHash"));
  EXPECT_EQ(r->data.dump().find("$2b$"), std::string::npos);
  for (const auto& ip : r->data["ips"]) {
    EXPECT_NE(ip.get<std::string>().rfind("127.", 0), 0u);
    EXPECT_EQ(ip.get<std::string>().find(':'), std::string::npos);
  }
}

TEST_F(AppOps, ConfigSetRules) {
  struct Case {
    const char* args;
    bool local;
    int status;  // 0: success
    const char* message;
  };
  const Case cases[] = {
      {R"({"listenLan":true})", true, 400, "请先设置访问密码"},
      {R"({"serversDir":"/tmp/x"})", false, 403, "存放文件夹仅支持在本机修改"},
      {R"({"backupsDir":""})", false, 403, "存放文件夹仅支持在本机修改"},
      {R"({"updateRepo":"evil/repo"})", false, 403, "更新来源只能在本机修改"},
      {R"({"updateRepo":"owner/repo"})", false, 0, ""},
      {R"({"listenLan":true})", false, 403, "局域网访问只能在这台电脑上打开或关闭"},
      {R"({"listenLan":false})", false, 0, ""},
      {R"({"lanPassword":"another-s3cret"})", false, 403, "局域网访问密码只能在这台电脑上修改"},
      {R"({"lanPassword":""})", false, 0, ""},
      {R"({"chromeColor":"#abc"})", true, 400, "标题栏颜色要写成 #rrggbb"},
      {R"({"webhookUrl":"ftp://x/y"})", true, 400, "Webhook 地址需以 http(s):// 开头"},
      {R"({"webhookUrl":"https:///path"})", true, 400,
       "Webhook 地址的格式不对，要写成 https://主机名/路径 这样"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = cat_.Do("app.config.set", c.args, c.local ? Local() : Lan());
    if (c.status == 0) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(app::GetConfig().update_repo, "owner/repo");
  EXPECT_FALSE(app::GetConfig().listen_lan);
}

TEST_F(AppOps, ConfigSetStoresValues) {
  // A count outside 1 to 1000 is refused with nothing of the call saved.
  ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
    c.onboarded = false;
    return Ok();
  }));
  for (const char* keep : {R"({"backupKeep":-5,"onboarded":true})", R"({"backupKeep":0})",
                           R"({"backupKeep":1001})"}) {
    auto r = cat_.Do("app.config.set", keep);
    ASSERT_FALSE(r) << keep;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "备份保留份数要在 1 到 1000 之间");
    EXPECT_EQ(app::GetConfig().backup_keep, 5);
    EXPECT_FALSE(app::GetConfig().onboarded);
  }
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"backupKeep":1})"));
  EXPECT_EQ(app::GetConfig().backup_keep, 1);
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"backupKeep":1000})"));
  EXPECT_EQ(app::GetConfig().backup_keep, 1000);
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"chromeColor":"#ABCDEF"})"));
  EXPECT_EQ(app::GetConfig().chrome_color, "#abcdef");
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"chromeColor":""})"));
  EXPECT_EQ(app::GetConfig().chrome_color, "");
  auto short_pw = cat_.Do("app.config.set", R"({"listenLan":true,"lanPassword":"七个字符的密码"})");
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().message, "访问密码至少 8 个字符");
  EXPECT_FALSE(app::GetConfig().listen_lan);
  auto r = cat_.Do("app.config.set", R"({"listenLan":true,"lanPassword":"八个字符的访问密码"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(app::GetConfig().listen_lan);
  EXPECT_FALSE(r->data.contains("accessPasswordHash"));
  auto too_long = cat_.Do("app.config.set", fmt::format(R"({{"lanPassword":"{}"}})", std::string(73, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status, 400);
  EXPECT_TRUE(too_long.error().message.starts_with("密码不可用（最长 72 字节）: "));
  for (const char* pw : {R"(abcdefgh\u0000ijk)", R"(abcdefgh\tijk)", R"(abcdefgh\u007f)"}) {
    SCOPED_TRACE(pw);
    auto ctl = cat_.Do("app.config.set", fmt::format(R"({{"lanPassword":"{}"}})", pw));
    ASSERT_FALSE(ctl);
    EXPECT_EQ(ctl.error().message, "访问密码里不能有控制字符");
  }
}

TEST_F(AppOps, MaskedWebhookRoundTrip) {
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"webhookUrl":"https://hooks.example.com:8443/p/secret"})"));
  auto info = cat_.Do("app.info", "", Lan());
  ASSERT_TRUE(info);
  auto masked = info->data["config"]["webhookUrl"].get<std::string>();
  EXPECT_EQ(masked, "https://hooks.example.com:8443/***");
  // The remote page sends back what it was shown: nothing changes.
  ASSERT_TRUE(cat_.Do("app.config.set", fmt::format(R"({{"webhookUrl":"{}"}})", masked), Lan()));
  EXPECT_EQ(app::GetConfig().webhook_url, "https://hooks.example.com:8443/p/secret");
  auto altered = cat_.Do("app.config.set", R"({"webhookUrl":"https://other.example.com/***"})", Lan());
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message, "Webhook 地址里的 *** 是藏起来的部分，要改就把整个地址重新填一遍");
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"webhookUrl":""})", Lan()));
  EXPECT_EQ(app::GetConfig().webhook_url, "");
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"webhookUrl":"https://h.example.com/a***b"})"));
}

TEST_F(AppOps, HostOnlyOperations) {
  for (const char* op : {"app.update.apply", "host.pickdir", "host.openpath", "app.configaside.close",
                         "app.seenaside.close"}) {
    SCOPED_TRACE(op);
    auto r = cat_.Do(op, "", Lan());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
  }
  auto ai = cat_.Do("app.config.set", R"({"onboarded":true})", testing::Mcp());
  ASSERT_FALSE(ai);
  EXPECT_EQ(ai.error().status, 403);
}

TEST_F(AppOps, AutoStartFollowsTheSetting) {
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"autoStart":true})"));
  EXPECT_EQ(cat_.Do("app.info", "")->data["autoStart"], true);
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"autoStart":false})"));
  EXPECT_EQ(cat_.Do("app.info", "")->data["autoStart"], false);
}

TEST(MaskWebhook, Forms) {
  EXPECT_EQ(MaskWebhook(""), "");
  EXPECT_EQ(MaskWebhook("https://user:pw@h.example.com/x?y=1"), "https://h.example.com/***");
  EXPECT_EQ(MaskWebhook("not a url"), "***");
  EXPECT_EQ(MaskWebhook("http://[::1]:80/x"), "http://[::1]:80/***");
}

TEST(HostOps, OpenPathAndShutdown) {
  testing::TempDir dir;
  std::filesystem::path opened;
  std::promise<void> quit;
  Env env;
  env.open_folder = [&](const std::filesystem::path& p) { opened = p; };
  env.shutdown = [&] { quit.set_value(); };
  Catalog c(std::move(env));

  auto remote = c.Do("host.openpath", R"({"path":"/tmp"})", Lan());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().status, 403);
  EXPECT_EQ(remote.error().message, "打开文件夹仅支持在本机操作");
  auto missing = c.Do("host.openpath", fmt::format(R"({{"path":"{}/nope"}})", dir.path().string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "文件夹不存在");
  ASSERT_TRUE(c.Do("host.openpath", fmt::format(R"({{"path":" {}/ "}})", dir.path().string())));
  EXPECT_EQ(opened, dir.path());

  auto r = c.Do("app.shutdown", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "ok");
  EXPECT_EQ(quit.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace qv::catalog

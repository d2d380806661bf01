/*
 * Runs the program's own operations through the registry as a local, LAN or MCP caller, then
 * checks both the answer and the configuration left behind. The AppOps tests share one
 * process-wide configuration, which the fixture resets before each of them. The remaining tests
 * work without that fixture: one compares the encoded configuration with the declared settings,
 * one checks how a webhook address is masked, and one replaces the desktop and shutdown hooks with
 * local callbacks.
 */
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <set>

#include "app/config.h"
#include "base/json.h"
#include "ops/catalog/app_settings.h"
#include "ops/catalog/app_util.h"
#include "ops/catalog/test_env.h"
#include "tasks/task.h"

namespace qv::catalog {
namespace {

using testing::Catalog;
using testing::Lan;
using testing::Local;

// The catalog is built anew for each test, but the configuration is global to the process, so
// whatever a test relies on has to be reset in SetUp.
class AppOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, before the configuration is touched.
    testing::DataDir();
    // Each test starts from a configuration without password or LAN access.
    ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
      c.access_password_hash.clear();
      c.listen_lan = false;
      c.webhook_url.clear();
      c.update_repo = "owner/repo";
      // Tests below count on these values: 5 must survive a refused backupKeep, and "owner/repo"
      // is what a LAN caller may send back unchanged.
      c.backup_keep = 5;
      c.servers_dir.clear();
      c.backups_dir.clear();
      c.tos_accepted = true;
      return Ok();
    }));
  }
  Catalog cat_;
};

TEST_F(AppOps, InfoShowsVersionAndPublicConfig) {
  // With a password stored, the checks below that no hash leaks have something to find.
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"lanPassword":"hunter22"})"));
  auto r = cat_.Do("app.info", "");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->data["version"], "3.2.2");
  EXPECT_EQ(r->data["lanSet"], true);
  EXPECT_EQ(r->data["local"], true);
  EXPECT_FALSE(r->data["config"].contains("accessPasswordHash"));
  // "$2b$" opens a bcrypt hash, so this catches the hash under any key of the answer.
  EXPECT_EQ(r->data.dump().find("$2b$"), std::string::npos);
  // The addresses are for other devices to connect to: no loopback, and no colon, so no IPv6.
  for (const auto& ip : r->data["ips"]) {
    EXPECT_NE(ip.get<std::string>().rfind("127.", 0), 0u);
    EXPECT_EQ(ip.get<std::string>().find(':'), std::string::npos);
  }
}

// Runs the cases in order against one configuration, so a case that succeeds changes what the
// later ones meet. The LAN cases come in pairs: a new value is refused, the current value is
// accepted.
TEST_F(AppOps, ConfigSetRules) {
  struct Case {
    // Raw JSON, passed on as the call's arguments.
    const char* args;
    bool local;
    int status;  // 0: success
    const char* message;
  };
  const Case cases[] = {
      {R"({"listenLan":true})", true, 400, "请先设置访问密码"},
      // From a LAN session each setting of this computer's own is refused as soon as it would
      // change, and may come back as it is.
      {R"({"serversDir":"/tmp/x"})", false, 403, "存放文件夹仅支持在本机修改"},
      {R"({"backupsDir":"/tmp/y"})", false, 403, "存放文件夹仅支持在本机修改"},
      {R"({"serversDir":"","backupsDir":" "})", false, 0, ""},
      {R"({"updateRepo":"evil/repo"})", false, 403, "更新来源只能在本机修改"},
      {R"({"updateRepo":"owner/repo"})", false, 0, ""},
      {R"({"listenLan":true})", false, 403, "局域网访问只能在这台电脑上打开或关闭"},
      {R"({"listenLan":false})", false, 0, ""},
      {R"({"lanPassword":"another-s3cret"})", false, 403, "局域网访问密码只能在这台电脑上修改"},
      {R"({"lanPassword":""})", false, 0, ""},
      {R"({"webhookUrl":"http://127.0.0.1:9/loopback-only"})", false, 403,
       "Webhook 地址只能在这台电脑上修改"},
      {R"({"webhookUrl":""})", false, 0, ""},
      {R"({"cfApiKey":"someone-elses-key"})", false, 403, "CurseForge API Key 只能在这台电脑上修改"},
      {R"({"cfApiKey":""})", false, 403, "CurseForge API Key 只能在这台电脑上修改"},
      {R"({"autoStart":true})", false, 403, "开机自启只能在这台电脑上设置"},
      {R"({"autoStart":false})", false, 0, ""},
      {R"({"tosAccepted":false})", false, 403, "用户协议只能在这台电脑上同意"},
      {R"({"tosAccepted":true})", false, 0, ""},
      // one refused setting refuses the whole call
      {R"({"backupKeep":9,"autoStart":true})", false, 403, "开机自启只能在这台电脑上设置"},
      // a key nobody declared is not changed from afar
      {R"({"telemetryUrl":"http://127.0.0.1:9/"})", false, 403, "这项设置只能在这台电脑上修改"},
      {R"({"source":"mirror","checkUpdateOnStart":true,"updateChannel":"stable","backupKeep":7,)"
       R"("onboarded":true,"minimizeToTray":true,"chromeColor":"#123456"})",
       false, 0, ""},
      {R"({"chromeColor":"#abc"})", true, 400, "标题栏颜色要写成 #rrggbb"},
      {R"({"webhookUrl":"ftp://x/y"})", true, 400, "Webhook 地址需以 http(s):// 开头"},
      {R"({"webhookUrl":"https:///path"})", true, 400,
       "Webhook 地址的格式不对，要写成 https://主机名/路径 这样"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Only the caller differs between Local and Lan; the operation and its arguments take the same
    // path.
    auto r = cat_.Do("app.config.set", c.args, c.local ? Local() : Lan());
    if (c.status == 0) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Refused cases must leave no trace, and accepted ones that sent back the current value must
  // change nothing.
  const app::Config after = app::GetConfig();
  EXPECT_EQ(after.update_repo, "owner/repo");
  EXPECT_FALSE(after.listen_lan);
  EXPECT_EQ(after.webhook_url, "");
  EXPECT_EQ(after.servers_dir, "");
  EXPECT_TRUE(after.tos_accepted);
  // The 7 comes from the long accepted case. A 9 would mean that the call refused for autoStart
  // had still saved its backupKeep.
  EXPECT_EQ(after.backup_keep, 7);
  EXPECT_EQ(cat_.Do("app.info", "")->data["autoStart"], false);
}

TEST_F(AppOps, ConfigSetStoresValues) {
  // A count outside 1 to 1000 is refused with nothing of the call saved.
  ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
    c.onboarded = false;
    return Ok();
  }));
  // The first call also carries a valid onboarded, which must stay false: one bad value keeps the
  // whole call from being saved. The other two sit just outside the range, at 0 and 1001.
  for (const char* keep : {R"({"backupKeep":-5,"onboarded":true})", R"({"backupKeep":0})",
                           R"({"backupKeep":1001})"}) {
    auto r = cat_.Do("app.config.set", keep);
    ASSERT_FALSE(r) << keep;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "备份保留份数要在 1 到 1000 之间");
    EXPECT_EQ(app::GetConfig().backup_keep, 5);
    EXPECT_FALSE(app::GetConfig().onboarded);
  }
  // Both ends of the range are allowed.
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"backupKeep":1})"));
  EXPECT_EQ(app::GetConfig().backup_keep, 1);
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"backupKeep":1000})"));
  EXPECT_EQ(app::GetConfig().backup_keep, 1000);
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"chromeColor":"#ABCDEF"})"));
  // Colours are stored in lower case.
  EXPECT_EQ(app::GetConfig().chrome_color, "#abcdef");
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"chromeColor":""})"));
  EXPECT_EQ(app::GetConfig().chrome_color, "");
  // Seven characters but 21 bytes in UTF-8, so this fails only if characters are counted. The
  // listenLan sent along must not be saved either.
  auto short_pw = cat_.Do("app.config.set", R"({"listenLan":true,"lanPassword":"七个字符的密码"})");
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().message, "访问密码至少 8 个字符");
  EXPECT_FALSE(app::GetConfig().listen_lan);
  auto r = cat_.Do("app.config.set", R"({"listenLan":true,"lanPassword":"八个字符的访问密码"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(app::GetConfig().listen_lan);
  EXPECT_FALSE(r->data.contains("accessPasswordHash"));
  // bcrypt takes at most 72 bytes, so 73 is the shortest password that is too long.
  auto too_long = cat_.Do("app.config.set", fmt::format(R"({{"lanPassword":"{}"}})", std::string(73, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status, 400);
  EXPECT_TRUE(too_long.error().message.starts_with("密码不可用（最长 72 字节）: "));
  // The raw strings hold JSON escapes, which become real control characters only when the
  // arguments are parsed. Each password decodes to at least nine characters, so the length rule
  // cannot be what refuses it.
  for (const char* pw : {R"(abcdefgh\u0000ijk)", R"(abcdefgh\tijk)", R"(abcdefgh\u007f)"}) {
    SCOPED_TRACE(pw);
    auto ctl = cat_.Do("app.config.set", fmt::format(R"({{"lanPassword":"{}"}})", pw));
    ASSERT_FALSE(ctl);
    EXPECT_EQ(ctl.error().message, "访问密码里不能有控制字符");
  }
}

// A LAN page sees the address masked and sends the whole form back, so the mask has to count as
// "unchanged" and must never overwrite the stored address.
TEST_F(AppOps, MaskedWebhookRoundTrip) {
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"webhookUrl":"https://hooks.example.com:8443/p/secret"})"));
  auto info = cat_.Do("app.info", "", Lan());
  ASSERT_TRUE(info);
  auto masked = info->data["config"]["webhookUrl"].get<std::string>();
  // Scheme, host and port stay readable; the path, which holds the secret, is replaced.
  EXPECT_EQ(masked, "https://hooks.example.com:8443/***");
  // The remote page sends back what it was shown: nothing changes.
  ASSERT_TRUE(cat_.Do("app.config.set", fmt::format(R"({{"webhookUrl":"{}"}})", masked), Lan()));
  EXPECT_EQ(app::GetConfig().webhook_url, "https://hooks.example.com:8443/p/secret");
  // Anything else, an emptied field among it, is a change only this computer makes.
  for (const char* other : {R"({"webhookUrl":"https://other.example.com/***"})", R"({"webhookUrl":""})"}) {
    auto altered = cat_.Do("app.config.set", other, Lan());
    ASSERT_FALSE(altered) << other;
    EXPECT_EQ(altered.error().message, "Webhook 地址只能在这台电脑上修改");
  }
  EXPECT_EQ(app::GetConfig().webhook_url, "https://hooks.example.com:8443/p/secret");
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"webhookUrl":""})"));
  EXPECT_EQ(app::GetConfig().webhook_url, "");
  // Stars inside a longer path do not make an address a mask; it is accepted like any other.
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"webhookUrl":"https://h.example.com/a***b"})"));
}

// Refusal goes by the caller: these operations get no arguments and still answer 403.
TEST_F(AppOps, HostOnlyOperations) {
  for (const char* op : {"app.update.apply", "host.pickdir", "host.openpath", "app.configaside.close",
                         "app.seenaside.close"}) {
    SCOPED_TRACE(op);
    auto r = cat_.Do(op, "", Lan());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
  }
  // A LAN session may set onboarded, so this 403 comes from the MCP caller and not from the
  // setting.
  auto ai = cat_.Do("app.config.set", R"({"onboarded":true})", testing::Mcp());
  ASSERT_FALSE(ai);
  EXPECT_EQ(ai.error().status, 403);
}

// app.info must report the new state after each change. The test ends with the setting off, so
// nothing stays registered.
TEST_F(AppOps, AutoStartFollowsTheSetting) {
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"autoStart":true})"));
  EXPECT_EQ(cat_.Do("app.info", "")->data["autoStart"], true);
  ASSERT_TRUE(cat_.Do("app.config.set", R"({"autoStart":false})"));
  EXPECT_EQ(cat_.Do("app.info", "")->data["autoStart"], false);
}

// The number of members of an aggregate, so that a member added to the configuration fails the
// test below until it is declared there.
struct AnyValue {
  // Converts to whatever type a member has. It needs no body because it is only named inside a
  // requires expression, which is never evaluated.
  template <class T>
  operator T() const;
};
// Tries to brace-initialise T with one more AnyValue each time and returns the last count that
// compiled. For a struct of two members, one and two values work, three do not, and the result is
// 2. T must be an aggregate.
template <class T, class... Seen>
constexpr std::size_t MemberCount() {
  if constexpr (requires { T{Seen{}..., AnyValue{}}; }) {
    return MemberCount<T, Seen..., AnyValue>();
  } else {
    return sizeof...(Seen);
  }
}

// Who may change a setting is known for every key config.json can hold: a key the settings
// operation writes is declared with it, and the rest are kept by the program itself.
TEST(AppSettings, EveryKeyOfTheDocumentIsDeclared) {
  // A member added to the configuration: declare its key in AppSettings (or in KeptByProgram
  // when no setting writes it), then set it here and count it.
  EXPECT_EQ(MemberCount<app::Config>(), 20u);
  // Every member gets a non-empty value, so a key that is written only when it holds something
  // appears in the document too.
  app::Config c;
  c.source = "mirror";
  c.cf_api_key = "key";
  c.webhook_url = "https://hooks.example.com/x";
  c.update_repo = "owner/repo";
  c.check_update_on_start = true;
  c.update_channel = "stable";
  c.listen_lan = true;
  c.access_password_hash = "$2b$10$x";
  c.minimize_to_tray = true;
  c.tray_hinted = true;
  c.servers_dir = "/srv/s";
  c.backups_dir = "/srv/b";
  c.roots = {"/srv/r"};
  c.backup_keep = 3;
  c.backup_roots = {"/srv/br"};
  c.onboarded = true;
  c.tos_accepted = true;
  c.instance_dirs = {"/srv/i"};
  c.chrome_color = "#123456";
  c.trusted_hosts = {{"h.example.com", "modpack", "2024-01-01T00:00:00Z"}};
  auto doc = ParseJsonOrDiscarded(app::EncodeConfig(c));
  ASSERT_TRUE(doc.is_object());

  // Starts from the keys no setting writes and adds those each setting is stored under. These can
  // differ from the argument's name: lanPassword is stored as accessPasswordHash, and autoStart
  // adds none.
  std::set<std::string> declared(KeptByProgram().begin(), KeptByProgram().end());
  for (const auto& s : AppSettings()) {
    declared.insert(s.stored.begin(), s.stored.end());
    // a setting of this computer's own tells a LAN session so in words
    if (!s.lan) {
      EXPECT_FALSE(s.refusal.empty()) << s.key;
    }
  }
  // Checked both ways: a written key without a declaration fails here, a declaration whose key is
  // never written fails on the next line.
  for (auto it = doc.begin(); it != doc.end(); ++it) EXPECT_TRUE(declared.contains(it.key())) << it.key();
  for (const auto& key : declared) EXPECT_TRUE(doc.contains(key)) << key << " is declared but never written";
}

// Keeps only scheme, host and port. User, password, path and query may all carry secrets and are
// dropped; text that is no address becomes bare stars, and an empty setting stays empty so that it
// still reads as unset.
TEST(MaskWebhook, Forms) {
  EXPECT_EQ(MaskWebhook(""), "");
  EXPECT_EQ(MaskWebhook("https://user:pw@h.example.com/x?y=1"), "https://h.example.com/***");
  EXPECT_EQ(MaskWebhook("not a url"), "***");
  EXPECT_EQ(MaskWebhook("http://[::1]:80/x"), "http://[::1]:80/***");
}

// The locals captured by reference are declared before the catalog, so they outlive it and its
// callbacks.
TEST(HostOps, OpenPathAndShutdown) {
  testing::TempDir dir;
  std::filesystem::path opened;
  std::promise<void> quit;
  tasks::Manager tasks;
  Env env;
  env.tasks = &tasks;
  env.open_folder = [&](const std::filesystem::path& p) { opened = p; };
  // set_value throws when called twice, so the hook must run no more than once.
  env.shutdown = [&] { quit.set_value(); };
  Catalog c(std::move(env));

  auto remote = c.Do("host.openpath", R"({"path":"/tmp"})", Lan());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().status, 403);
  EXPECT_EQ(remote.error().message, "打开文件夹仅支持在本机操作");
  auto missing = c.Do("host.openpath", fmt::format(R"({{"path":"{}/nope"}})", dir.path().string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "文件夹不存在");
  // Spaces around the path and the slash at its end are removed before the folder is opened, so
  // the result equals dir.path().
  ASSERT_TRUE(c.Do("host.openpath", fmt::format(R"({{"path":" {}/ "}})", dir.path().string())));
  EXPECT_EQ(opened, dir.path());

  // A file goes to the desktop only when a finished task of this run gave it out (an exported
  // package, shown in its folder); any other file stays refused, even beside it.
  const auto pack = dir.path() / "a.qvpack", other = dir.path() / "b.qvpack";
  for (const auto& f : {pack, other}) std::ofstream(f) << "x";
  auto [task, ctx] = tasks.New("导出", {});
  // The task's result is the path of the package, which is what lets that one file through below.
  task->Finish(pack.string());
  for (const auto& [file, given] : {std::pair{pack, true}, std::pair{other, false}}) {
    // Cleared so that a path left from the round before cannot pass for this one.
    opened.clear();
    auto r = c.Do("host.openpath", fmt::format(R"({{"path":"{}"}})", file.string()));
    EXPECT_EQ(r.has_value(), given) << file;
    EXPECT_EQ(opened, given ? file : std::filesystem::path()) << file;
    if (!given) {
      EXPECT_EQ(r.error().message, "文件夹不存在");
    }
  }

  auto r = c.Do("app.shutdown", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "ok");
  // Waits because the hook may run only after the answer has been given; five seconds is the limit
  // before the test fails.
  EXPECT_EQ(quit.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace qv::catalog

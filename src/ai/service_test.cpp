// The provider service on a real folder and secret store, against the provider and price-list
// fakes on the presets' real host names (TLS through the connect-to seam).
#include "ai/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "ai/url.h"
#include "dl/client.h"
#include "fixtures/fakes/ai_fake.h"
#include "fixtures/fakes/test_ca.h"

namespace qv::ai {
namespace {

namespace fs = std::filesystem;
using fakes::AIFake;
using fakes::Reply;

// A temporary folder with a random name for one test, deleted with everything in it on
// destruction. Setting XDG_CONFIG_HOME to a subfolder keeps config lookups that honour it away
// from the developer's own files.
struct Dir {
  fs::path path;
  Dir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("qv_ai_" + std::to_string(rd()));
    fs::create_directories(path);
    ::setenv("XDG_CONFIG_HOME", (path / "xdg").c_str(), 1);
  }
  ~Dir() { fs::remove_all(path); }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins the contents of the regular files below the folder, so a single search tells whether a key
// leaked into any of them. secrets.json is left out because the caller checks it on its own.
std::string Everything(const fs::path& dir) {
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != "secrets.json") all += ReadAll(e.path());
  }
  return all;
}

// Member order matters: fake is built from ca and hosts, so both must be declared before it. Tests
// create the World before the Service, so the service is destroyed first, while the folder, the
// environment and the fake still exist.
struct World {
  fakes::TestCa ca;
  std::vector<std::string> hosts = {"api.deepseek.com", "ghfast.top", "gh-proxy.com",
                                    "raw.githubusercontent.com"};
  AIFake fake{ca.Issue(hosts)};
  std::optional<fakes::ScopedEnv> connect, cafile;
  Dir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  World() {
    fake.Start();
    connect.emplace("QUARVANE_CONNECT_TO", fake.ConnectTo(hosts));
    cafile.emplace("QUARVANE_CA_FILE", ca.CaPem().string());
  }
  std::unique_ptr<Service> Make() {
    ServiceOptions o;
    o.dir = dir.path / "ai";
    o.keys = SecretKeyStore(dir.path / "secrets.json");
    o.http = std::make_shared<dl::Client>(dl::ClientOptions{.redirect = KeepKeyOnSite});
    // The order is the order of preference the price test relies on: ghfast.top, then
    // gh-proxy.com, then the plain address.
    o.mirrors = [](const std::string& u) {
      return std::vector<std::string>{"https://ghfast.top/" + u, "https://gh-proxy.com/" + u, u};
    };
    // The clock reads now through this, so the World must outlive the service. A test moves the
    // service's time by changing w.now, without sleeping.
    o.now = [this] { return now; };
    return std::make_unique<Service>(std::move(o));
  }
};

TEST(Service, DeepSeekKeyTestAndSecrets) {
  World w;
  auto s = w.Make();
  OJson first = s->View();
  // With nothing saved yet, the view asks for the provider first, and the LAN assistant already
  // reads as on.
  EXPECT_EQ(first["missing"], "选择服务商");
  EXPECT_EQ(first["lanAssistant"], true);
  const std::string key = "sk-deepseek-secret-9f8e7d6c";
  auto v = s->SaveProvider({.preset = "deepseek", .key = key});
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["keySet"], true);
  EXPECT_EQ((*v)["enabled"], true);
  EXPECT_EQ((*v)["provider"]["echo"], "on");
  // The view goes to the settings page, so the whole dump is searched for the key, not just one
  // field.
  EXPECT_EQ(v->dump().find(key), std::string::npos);
  // A stale revision changes nothing.
  auto stale = s->SaveProvider({.model = "x", .rev = "0000000000000000"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(code::kStale));

  auto t = s->Test(Context());
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->ok) << t->error;
  EXPECT_EQ(t->tools, "yes");
  // Round one gets a tool call back and round two sends the tool's answer, hence exactly two chat
  // requests at the fake.
  EXPECT_EQ(t->rounds, 2);
  auto chats = w.fake.Chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].Header("Host").substr(0, 16), "api.deepseek.com");
  // The second body is the first with the reply and the tool's answer added.
  std::string a = chats[0].body, b = chats[1].body;
  auto cut = a.find("]");
  ASSERT_NE(cut, std::string::npos);
  // Everything up to the bracket that closes the array before "stream". The second body must begin
  // with these same bytes, so the earlier messages have to be serialized identically in both
  // rounds.
  std::string head = a.substr(0, a.rfind("],\"stream\""));
  EXPECT_EQ(b.substr(0, head.size()), head);
  EXPECT_NE(b.find(R"("role":"tool","tool_call_id":"call_ping")"), std::string::npos) << b;
  // The reasoning text of the first reply has to travel back in the second request, in line with
  // echo being "on" above.
  EXPECT_NE(b.find(R"("reasoning_content":"想一想")"), std::string::npos);
  // The key lives only in the sealed store.
  EXPECT_EQ(Everything(w.dir.path).find(key), std::string::npos);
  std::string secrets = ReadAll(w.dir.path / "secrets.json");
  EXPECT_EQ(secrets.find(key), std::string::npos);
  EXPECT_NE(secrets.find("dpapi:"), std::string::npos);
  // A new site without a key drops the key.
  auto moved = s->SaveProvider({.preset = "custom", .base_url = w.fake.BaseUrl()});
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ((*moved)["keySet"], false);
}

TEST(Service, UnreadableKeyAsksForItAgain) {
  World w;
  auto s = w.Make();
  ASSERT_TRUE(s->SaveProvider({.preset = "deepseek", .key = "sk-deepseek-secret-1a2b3c4d"}));
  // A key sealed elsewhere (another machine or another user of this one) cannot be opened here.
  { std::ofstream(w.dir.path / "secrets.json") << R"({"ai.key":"dpapi:AAAAAAAAAAAAAAAAAAAAAAAA"})"; }
  // The same service instance sees the swapped file, so the key's state has to come from the store
  // at view time and not from what was saved earlier. The message differs from the one for a key
  // that was never entered.
  EXPECT_EQ(s->View()["missing"], "重新填写 Key（原来的 Key 解不开，可能换了电脑或系统用户）");
}

TEST(Service, PlainHTTPKeyAndBrokenFiles) {
  World w;
  fs::create_directories(w.dir.path / "ai");
  { std::ofstream(w.dir.path / "ai" / "settings.json") << "{not json"; }
  auto s = w.Make();
  // The name of the moved file goes on after "broken-", so the folder is scanned for the prefix
  // instead of testing one fixed path.
  bool aside = false;
  for (auto& e : fs::directory_iterator(w.dir.path / "ai")) {
    aside = aside || e.path().filename().string().starts_with("settings.json.broken-");
  }
  EXPECT_TRUE(aside);
  auto r = s->SaveProvider(
      {.preset = "custom", .base_url = "http://example.com/v1", .model = "m", .key = "k-123"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "接口地址用的是 http，Key 会明文发出去：请改用 https（本机地址除外）");
  // Listing models takes a key directly without saving it, so the plain http check has to apply on
  // this path too, with the same wording.
  auto m = s->Models(Context(), "custom", "", "http://example.com/v1", "k-123", std::nullopt, "");
  EXPECT_EQ(m.error().message, r.error().message);
  // The same address is accepted when no key comes with it, since then there is no key to send in
  // clear text.
  EXPECT_TRUE(
      s->SaveProvider({.preset = "custom", .base_url = "http://example.com/v1", .model = "m"})
          .has_value());
}

TEST(Service, Quotas) {
  World w;
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 23:30 local time.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so these values mean 13 December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 13;
  tm.tm_hour = 23;
  tm.tm_min = 30;
  // A negative value lets mktime work out daylight saving from the time zone set above.
  tm.tm_isdst = -1;
  w.now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  auto s = w.Make();
  ASSERT_TRUE(s->SaveProvider({.preset = "deepseek", .key = "sk-quota-test-123456"}).has_value());
  EXPECT_EQ(s->SetQuota({{"chat", 5}}).error().message, "不能给 \"chat\" 设额度");
  EXPECT_EQ(s->SetQuota({{"companion", -1}}).error().message,
            "额度要在 0 到 1 万亿 token 之间（0 表示不限）");
  ASSERT_TRUE(s->SetQuota({{"gamechat", 1000}}).has_value());
  Result r;
  // 999 is one below the limit of 1000, so the next Begin still passes.
  r.usage.input = 999;
  s->Record("gamechat", &r);
  EXPECT_TRUE(s->Begin("gamechat").has_value());
  // This adds 4000 + 1000 = 5000 to the 999 already recorded, giving the 5999 in the refusal.
  // Record accepts usage beyond the limit; it is the next Begin that refuses.
  r.usage.input = 4000;
  r.usage.output = 1000;
  s->Record("gamechat", &r);
  auto refused = s->Begin("gamechat");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(code::kQuota));
  EXPECT_NE(refused.error().message.find("游戏内 AI今天的额度已用完（已用 5999 / 1000 token）"),
            std::string::npos)
      << refused.error().message;
  // 23:30 plus 31 minutes is 00:01 on the next local day, so the count starts again. In UTC it
  // would still be the same day (15:30 to 16:01), which shows that the quota follows local time.
  w.now += std::chrono::minutes(31);
  EXPECT_TRUE(s->Begin("gamechat").has_value());
  OJson v = s->View();
  EXPECT_EQ(v["quota"]["gamechat"], 1000);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Service, PricesThroughMirrorsAndCosts) {
  World w;
  w.fake.Prices("ghfast.top", {Reply::Text("down", 500)});
  Reply slow = Reply::Json(fakes::PriceList(30));
  // The delay keeps the first download running long enough for the second refresh to overlap with
  // it.
  slow.delay = std::chrono::milliseconds(500);
  w.fake.Prices("gh-proxy.com", {slow});
  auto s = w.Make();
  ASSERT_TRUE(s->SaveProvider({.preset = "deepseek", .key = "sk-prices-test-123456"}).has_value());
  // The save itself may start a background download; both refreshes share one.
  std::thread other([&] { (void)s->RefreshPrices(Context()); });
  auto st = s->RefreshPrices(Context());
  other.join();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  size_t proxied = 0;
  for (auto& r : w.fake.http().Requests()) {
    if (r.path.ends_with("model_prices_and_context_window.json") &&
        r.Header("Host").starts_with("gh-proxy"))
      ++proxied;
  }
  // ghfast.top answers 500, so the list comes from gh-proxy.com. A single request there proves
  // that the overlapping refreshes shared one download.
  EXPECT_EQ(proxied, 1u);
  EXPECT_TRUE(fs::exists(w.dir.path / "ai" / "prices.json"));
  OJson v = s->View();
  EXPECT_EQ(v["modelPrice"]["source"], "litellm");
  int count = v["prices"]["count"];
  // The next download has 19 usable entries everywhere: refused, the old list stays.
  for (const auto& h : {"ghfast.top", "gh-proxy.com", "raw.githubusercontent.com"}) {
    // All three hosts must serve the short list, because one good answer from any of them would
    // let the refresh succeed.
    w.fake.Prices(h, {Reply::Json(fakes::PriceList(18))});
  }
  auto bad = s->RefreshPrices(Context());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("价格数据取不到："), std::string::npos);
  EXPECT_NE(bad.error().message.find("价格文件里有效的对话模型太少（19 个）"), std::string::npos);
  EXPECT_EQ(s->View()["prices"]["count"], count);
  // A custom price wins.
  ASSERT_TRUE(s->PatchPrices({.add = {{"deepseek-v4-flash", "CNY", 2, 8}}}).has_value());
  Result r;
  // One million input tokens at 2 CNY per million cost 2.0. The result names no model, so the
  // price has to be found through the saved provider.
  r.usage.input = 1000000;
  auto cost = s->Record("assistant", &r);
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(cost->source, "custom");
  EXPECT_EQ(cost->currency, "CNY");
  EXPECT_DOUBLE_EQ(cost->amount, 2.0);
}

}  // namespace
}  // namespace qv::ai

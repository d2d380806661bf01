/*
 * Exercises Accounts against an in-process fake of the OpenFrp and SakuraFrp services, and checks
 * its free helper functions directly. The fixture redirects the real host names to the fake, so a
 * test scripts replies, calls Accounts and then compares the result with the requests the fake
 * recorded and with what reached secrets.json or the tunnel list. Error texts are compared word
 * for word, so rewording a message in Accounts breaks tests here. Expiry and caching are tested by
 * moving an injected clock; the cancel and disconnect races use real delayed replies on a second
 * thread.
 */
#include "tunnel/accounts.h"

#include <sodium.h>

#include <atomic>
#include <future>

#include "base/json.h"
#include "fixtures/fakes/frp_fake.h"
#include "secret/secret.h"
#include "tunnel/test_util.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FrpFake;
using fakes::Reply;
using Svc = FrpFake::Service;
using testing::ReadFile;
using namespace std::chrono_literals;

// Fixture that joins a fake platform server, a tunnel Manager and the Accounts under test.
// Accounts keeps a raw pointer to the Manager and a clock that reads this object, so both must
// outlive it.
class AccountsTest : public testing::TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    fake_ = std::make_unique<FrpFake>(ca_);
    fake_->Start();
    // Both variables are set before Accounts is built and stay set until the fixture is destroyed.
    // The first sends connections for the public host names to the fake, the second makes the
    // fake's test CA acceptable to the client.
    connect_ = std::make_unique<fakes::ScopedEnv>("QUARVANE_CONNECT_TO", fake_->ConnectTo());
    cafile_ = std::make_unique<fakes::ScopedEnv>("QUARVANE_CA_FILE", ca_.CaPem().string());
    mgr_ = std::make_unique<Manager>(Options());
    AccountsOptions o;
    o.tunnels = mgr_.get();
    // Opens the same file as Keys(), so a test can plant a credential behind Accounts' back or
    // read what it stored.
    o.keys = secret::Store(dir_ / "secrets.json");
    o.openfrp_api = "https://api.openfrp.net/";  // a trailing "/" still gives one "/"
    o.openfrp_login = "https://access.openfrp.net";
    o.openfrp_console = "https://console.openfrp.net";
    o.sakura_api = "https://api.natfrp.com/v4";
    // The real steady clock plus an offset. A test jumps minutes ahead by setting shift_ instead
    // of sleeping.
    o.now = [this] { return std::chrono::steady_clock::now() + shift_.load(); };
    acc_ = std::make_unique<Accounts>(std::move(o));
  }
  void TearDown() override {
    // Accounts goes first because it points into mgr_; the fake goes last so that it is still
    // there while its clients shut down.
    acc_.reset();
    mgr_.reset();
    fake_.reset();
    TunnelTest::TearDown();
  }
  // Builds a new store on every call, so the tests look at what was persisted and not at a copy
  // cached in Accounts.
  secret::Store Keys() const { return secret::Store(dir_ / "secrets.json"); }
  // Connects through the real call, so the key is checked by the fake before it is stored. A
  // failed ASSERT here leaves just this helper; the calling test carries on.
  void ConnectSakura() {
    fake_->SetSakuraKey("sakura-access-key");
    ASSERT_TRUE(acc_->ConnectSakura(ctx_, "sakura-access-key"));
  }
  // Skips the browser login by writing the credential straight into the store, then makes the fake
  // expect the same value. Accounts already exists at this point, so it has to read the store at
  // request time.
  void ConnectOpenFrp(const std::string& auth = "openfrp-auth-0001") {
    ASSERT_TRUE(Keys().Set(kOpenFrpAuthKey, auth));
    fake_->SetOpenFrpAuth(auth);
  }
  // Counts the requests one service has received for a method and path. The tests use it both to
  // prove that nothing was sent and to wait until a call is under way.
  size_t Count(Svc s, std::string_view method, std::string_view path) {
    return fake_->Http(s).Count(method, path);
  }

  // Declared before fake_, which is built from it, so that the CA is destroyed after the server.
  fakes::TestCa ca_;
  std::unique_ptr<FrpFake> fake_;
  std::unique_ptr<fakes::ScopedEnv> connect_, cafile_;
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<Accounts> acc_;
  // Offset from the real clock, not a step: setting 10s and later 41s moves time on by 31 s. It is
  // atomic because the clock can be read from a std::async thread.
  std::atomic<std::chrono::steady_clock::duration> shift_{
      std::chrono::steady_clock::duration::zero()};
  Context ctx_;
};

TEST(AccountHelpers, ScrubSafeMessageAndShapes) {
  // The secret is given with its scheme word, yet the bare key in the text must be masked too.
  EXPECT_EQ(Scrub("key abcdefgh is bad", {"Bearer abcdefgh"}), "key *** is bad");
  // Spaces around the secret are ignored and both occurrences are replaced.
  EXPECT_EQ(Scrub("key abcdefgh abcdefgh", {" abcdefgh "}), "key *** ***");
  // A three-character secret is left alone, since masking it would damage ordinary words.
  EXPECT_EQ(Scrub("abc stays", {"abc"}), "abc stays");
  std::string long_msg;
  for (int i = 0; i < 200; ++i) long_msg += "字";
  // The limit is 120 characters, not bytes: this character takes 3 bytes in UTF-8, so 200 of them
  // shrink to 360 bytes. The outer spaces are trimmed and do not count.
  EXPECT_EQ(SafeMessage("  " + long_msg + " "), long_msg.substr(0, 120 * 3));
  // The length bounds are tested from both sides: 7 is too short, 8 is enough, 4097 is too long.
  // The last value has 9 characters, so it is refused for its line break, which could not go into
  // a header.
  EXPECT_FALSE(ValidAuthorization("1234567"));
  EXPECT_TRUE(ValidAuthorization("12345678"));
  EXPECT_FALSE(ValidAuthorization(std::string(4097, 'a')));
  EXPECT_FALSE(ValidAuthorization("1234\n5678"));
  struct Case {
    std::string url;
    bool ok;
  };
  // The scheme may be in any case and a port is allowed, but plain http, a user part and a host
  // that merely begins with the expected name are refused.
  for (const auto& c : std::vector<Case>{{"https://console.openfrp.net/auth?x=1", true},
                                         {"HTTPS://console.openfrp.net:8443/a", true},
                                         {"http://console.openfrp.net/a", false},
                                         {"https://user@console.openfrp.net/a", false},
                                         {"https://evil.example/a", false},
                                         {"https://console.openfrp.net.evil.example/", false},
                                         {"not a url", false}})
    EXPECT_EQ(ValidOpenFrpAuthorizationURL(c.url, "console.openfrp.net"), c.ok) << c.url;
}

// Plays the service's side of the exchange: it seals a message for a fresh key pair and expects it
// back, then damages one input at a time.
TEST(AccountHelpers, OpeningTheSealedAuthorization) {
  // sodium_init gives 0 the first time and 1 when the library is already initialised; just a
  // negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[32], spk[32], ssk[32];
  crypto_box_keypair(pk, sk);
  crypto_box_keypair(spk, ssk);
  std::string msg = "auth-value-1234";
  // Layout of the sealed value: a 24-byte nonce, the 16-byte tag, then the ciphertext. With this
  // 15-byte message that makes 55 bytes.
  std::vector<unsigned char> out(24 + crypto_box_MACBYTES + msg.size());
  randombytes_buf(out.data(), 24);
  // Sealed with the receiver's public key and the service's secret key, so opening it takes the
  // other two halves, spk and sk.
  ASSERT_EQ(crypto_box_easy(out.data() + 24, reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size(), out.data(), pk, ssk),
            0);
  // The length libsodium reports includes the closing NUL, so the string is cut back to its text
  // afterwards.
  auto b64 = [](const unsigned char* p, size_t n, int v) {
    std::string s(sodium_base64_encoded_len(n, v), '\0');
    sodium_bin2base64(s.data(), s.size(), p, n, v);
    s.resize(std::strlen(s.c_str()));
    return s;
  };
  const int forms[] = {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                       sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
  // Tries 16 pairings, because data and key may use different base64 forms. Neither 55 nor 32 is a
  // multiple of 3, so the padded and unpadded forms really differ.
  for (int d : forms) {
    for (int k : forms) {
      auto plain = DecryptOpenFrpAuthorization(b64(out.data(), out.size(), d), b64(spk, 32, k), sk);
      ASSERT_TRUE(plain) << plain.error().message;
      EXPECT_EQ(*plain, msg);
    }
  }
  std::string key = b64(spk, 32, forms[2]);
  EXPECT_EQ(DecryptOpenFrpAuthorization("***", key, sk).error().message, "密文不是有效的 base64");
  // 23 bytes cannot even hold the nonce, so the length is refused before any decryption.
  EXPECT_EQ(DecryptOpenFrpAuthorization(b64(out.data(), 23, forms[0]), key, sk).error().message,
            "密文长度不正确");
  EXPECT_EQ(
      DecryptOpenFrpAuthorization(b64(out.data(), out.size(), forms[0]), "", sk).error().message,
      "服务端公钥格式不正确");
  // Flips one bit of the ciphertext. Encoding and length stay valid, so the authentication tag is
  // what has to catch it.
  out.back() ^= 1;
  EXPECT_EQ(
      DecryptOpenFrpAuthorization(b64(out.data(), out.size(), forms[0]), key, sk).error().message,
      "密文认证失败");
}

TEST_F(AccountsTest, OpenFrpBrowserLogin) {
  fake_->SetLoginForms(3, 1);
  auto begun = acc_->BeginOpenFrpLogin(ctx_);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->second, "https://console.openfrp.net/authorize?request=" + begun->first);
  // Pending while the service waits; a second poll within 5 s reaches nothing.
  auto p1 = acc_->PollOpenFrpLogin(ctx_, begun->first);
  ASSERT_TRUE(p1) << p1.error().message;
  // True means the login is still waiting; false, further down, means it has finished.
  EXPECT_TRUE(*p1);
  EXPECT_EQ(Count(Svc::kLogin, "GET", "/argoAccess/pollLogin"), 1u);
  // The approved value ends in a line break, which must be trimmed off before it is stored.
  fake_->Approve("openfrp-auth-sealed\n");
  EXPECT_TRUE(*acc_->PollOpenFrpLogin(ctx_, begun->first));
  // The count is still 1: the poll was answered locally, so the approval already waiting at the
  // service goes unnoticed.
  EXPECT_EQ(Count(Svc::kLogin, "GET", "/argoAccess/pollLogin"), 1u);
  EXPECT_FALSE(acc_->Status(true).openfrp);
  // 6 s is past the 5 s gap between polls, so the next call reaches the service and picks up the
  // approval.
  shift_ = 6s;
  auto p2 = acc_->PollOpenFrpLogin(ctx_, begun->first);
  ASSERT_TRUE(p2) << p2.error().message;
  EXPECT_FALSE(*p2);
  EXPECT_TRUE(acc_->Status(true).openfrp);
  EXPECT_EQ(*Keys().Get(kOpenFrpAuthKey), "openfrp-auth-sealed");
  // The raw file must not contain the credential in clear, but must carry the prefix that marks an
  // encrypted value.
  std::string file = ReadFile(dir_ / "secrets.json");
  EXPECT_EQ(file.find("openfrp-auth-sealed"), std::string::npos) << file;
  EXPECT_NE(file.find(std::string(secret::kPrefix)), std::string::npos) << file;
  // The finished login is gone; the key pair went over the wire only as its public half.
  EXPECT_EQ(acc_->PollOpenFrpLogin(ctx_, begun->first).error().message,
            "OpenFrp 登录请求不存在或已完成");
  auto req = fake_->Http(Svc::kLogin).Requests().front();
  // A 32-byte key in padded base64 takes 44 characters: eleven groups of four.
  EXPECT_EQ(qv::ParseJsonOrDiscarded(req.body)["public_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(req.Header("Authorization"), "");
}

TEST_F(AccountsTest, OpenFrpLoginRefusalsExpiryAndCancel) {
  // An http or foreign page address is refused.
  for (std::string base : {"http://console.openfrp.net", "https://phish.example"}) {
    fake_->SetConsoleBase(base);
    auto r = acc_->BeginOpenFrpLogin(ctx_);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().message, "OpenFrp 返回了无效的授权地址");
  }
  // The fake keeps the last page address it was given, so the valid one has to be restored before
  // a login can begin.
  fake_->SetConsoleBase("https://console.openfrp.net");
  // Past 300 s the login has expired, and is gone after that.
  auto old = acc_->BeginOpenFrpLogin(ctx_);
  ASSERT_TRUE(old);
  // The first poll after this reports the expiry and removes the login, which is why the second
  // one gets a different message.
  shift_ = 301s;
  EXPECT_EQ(acc_->PollOpenFrpLogin(ctx_, old->first).error().message,
            "OpenFrp 登录请求已过期，请重新连接");
  EXPECT_EQ(acc_->PollOpenFrpLogin(ctx_, old->first).error().message,
            "OpenFrp 登录请求不存在或已完成");
}

// A cancel has to win over an approval that is already on its way: the poll fails and the
// credential it brought is dropped.
TEST_F(AccountsTest, CancelDuringPollStoresNothing) {
  auto l = acc_->BeginOpenFrpLogin(ctx_);
  ASSERT_TRUE(l);
  fake_->Approve("openfrp-auth-late");
  // The service holds its answer back; the cancel lands meanwhile.
  fake_->SetPollDelay(1500ms);
  // Polling blocks for the delayed reply, so it runs on its own thread. The lambda borrows l,
  // which outlives it because the future of std::async waits in its destructor.
  auto poll =
      std::async(std::launch::async, [&] { return acc_->PollOpenFrpLogin(ctx_, l->first); });
  // Waits until the service has seen the poll. Cancelling earlier would remove the login before
  // the poll looked it up, which is another case.
  ASSERT_TRUE(
      testing::Eventually([&] { return Count(Svc::kLogin, "GET", "/argoAccess/pollLogin") >= 1; }));
  EXPECT_TRUE(acc_->CancelOpenFrpLogin(l->first));
  auto r = poll.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "这次 OpenFrp 授权已经取消，请重新连接");
  // The first cancel removed the login, so a second one finds nothing and returns false.
  EXPECT_FALSE(acc_->CancelOpenFrpLogin(l->first));
  EXPECT_FALSE(acc_->Status(true).openfrp);
  // A credential that was never stored reads as an empty value, not as an error.
  EXPECT_TRUE(Keys().Get(kOpenFrpAuthKey)->empty());
}

TEST_F(AccountsTest, OpenFrpRequestsRotationAndFailures) {
  ConnectOpenFrp("openfrp-auth-0001");
  // The node is up and supports TCP, so fullyLoaded alone must make can_create false below.
  fake_->SetOpenFrpNodes(json::array({{{"id", 1},
                                       {"name", "节点一"},
                                       {"status", 200},
                                       {"protocolSupport", {{"tcp", true}, {"udp", false}}},
                                       {"fullyLoaded", true}}}));
  // A rotated Authorization is stored even when the envelope says no.
  fake_->Push(Svc::kOpenFrp, [] {
    // The refusal quotes the old credential. It must come out masked even though the same reply
    // replaces it.
    Reply r = Reply::Json(R"({"flag":false,"msg":"凭据 openfrp-auth-0001 已换新"})");
    r.headers.emplace_back("Authorization", "openfrp-auth-0002");
    return r;
  }());
  auto ov = acc_->Overview(ctx_, kOpenFrp);
  ASSERT_FALSE(ov);
  EXPECT_EQ(ov.error().message, "OpenFrp API 请求失败: 凭据 *** 已换新");
  EXPECT_EQ(*Keys().Get(kOpenFrpAuthKey), "openfrp-auth-0002");
  // Accounts now sends the new value, so the fake has to accept that one from here on.
  fake_->SetOpenFrpAuth("openfrp-auth-0002");
  // The stored value goes out as it is, without a scheme word.
  ov = acc_->Overview(ctx_, kOpenFrp);
  ASSERT_TRUE(ov) << ov.error().message;
  EXPECT_EQ(fake_->Http(Svc::kOpenFrp).Requests().back().Header("Authorization"),
            "openfrp-auth-0002");
  EXPECT_EQ(fake_->Http(Svc::kOpenFrp).Requests().back().target, "/frp/api/getNodeList");
  EXPECT_FALSE(ov->nodes.at(0).can_create);  // fully loaded
  EXPECT_EQ(ov->account.traffic_summary, "剩余 10240 MiB");

  struct Case {
    Reply reply;
    std::string want;
  };
  // Each reply meets the first request of a creation. The redirect must be reported and not
  // followed, or the Authorization would travel to another host. The 500 message is trimmed and
  // masked, and a JSON array is refused because the envelope must be an object.
  std::vector<Case> cases = {
      {Reply::Json(R"({"msg":"no"})", 401), "OpenFrp 登录已失效，请重新连接账户"},
      {Reply::Json(R"({"msg":"slow"})", 429), "穿透平台说请求太频繁（HTTP 429），稍等一会儿再试"},
      {Reply::Redirect("https://elsewhere.example/steal"), "穿透平台返回 HTTP 302"},
      {Reply::Json(R"({"msg":" 坏了 openfrp-auth-0002 "})", 500),
       "穿透平台返回 HTTP 500: 坏了 ***"},
      {Reply::Json("[1,2]"), "OpenFrp API 响应格式无效"},
  };
  for (auto& c : cases) {
    fake_->Push(Svc::kOpenFrp, c.reply);
    auto r = acc_->CreateTunnel(ctx_, {.provider = "openfrp",
                                       .name = "mc",
                                       .node_id = 1,
                                       .type = "tcp",
                                       .local_port = 25565,
                                       .remote_port = 30000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(*Keys().Get(kOpenFrpAuthKey), "openfrp-auth-0002");  // a 401 leaves it in place
}

TEST_F(AccountsTest, SakuraConnectionOverviewAndCache) {
  fake_->SetSakuraKey("abcdefgh");
  // A 7-character key sends nothing; " Bearer abcdefgh " is stored as "abcdefgh".
  EXPECT_EQ(acc_->ConnectSakura(ctx_, "abcdefg").error().message,
            "请填写有效的 SakuraFrp 访问密钥");
  EXPECT_EQ(fake_->Http(Svc::kSakura).Requests().size(), 0u);
  // Eight characters pass the local length check, so this key is refused by the platform, and its
  // echo in the message has to be masked.
  auto wrong = acc_->ConnectSakura(ctx_, "zyxwvuts");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "SakuraFrp API 请求失败: 访问密钥 *** 无效");
  auto info = acc_->ConnectSakura(ctx_, " Bearer abcdefgh ");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*Keys().Get(kSakuraTokenKey), "abcdefgh");
  // Compares the serialised text, so names, values and key order are all fixed. The keys are not
  // alphabetical, which means ToJson must keep the order of insertion.
  EXPECT_EQ(
      ToJson(*info).dump(),
      R"({"provider":"natfrp","name":"樱花用户","group":"普通用户","realname":true,"tunnelLimit":10,)"
      R"("trafficSummary":"今日已用 1024 · 剩余 20480","signedToday":false,"consecutiveDays":3})");

  // Flag 36 should allow TCP and UDP, flag 4 TCP alone, and flag 0 no creation. Node 4 also has
  // flag 0 but is marked for public games, and the key "x" is not a number, so four nodes remain.
  fake_->SetSakuraNodes({{"1", {{"name", "上海"}, {"flag", 36}}},
                         {"2", {{"name", "北京"}, {"flag", 4}}},
                         {"3", {{"name", "维护中"}, {"flag", 0}}},
                         {"4", {{"name", "宁波多线"}, {"flag", 0}, {"description", "公开服"}}},
                         {"x", {{"name", "skip"}}}});
  // Covers three forms of remote: a bare port on a known node gets the node's name in front, a
  // full host and port stays as it is, and a port on unknown node 99 stays bare and cannot be
  // imported.
  fake_->SetSakuraTunnels(json::array({
      {{"id", 7}, {"name", "a"}, {"node", 1}, {"type", "TCP"}, {"status", 0}, {"remote", "30001"}},
      {{"id", 8},
       {"name", "b"},
       {"node", 2},
       {"type", "udp"},
       {"status", 1},
       {"remote", "host.example:5"}},
      {{"id", 9}, {"name", "c"}, {"node", 99}, {"type", "http"}, {"remote", "30003"}},
  }));
  auto ov = acc_->Overview(ctx_, kNatFrp);
  ASSERT_TRUE(ov) << ov.error().message;
  struct NodeWant {
    long long id;
    bool create, tcp, udp, game;
  };
  std::map<long long, NodeWant> want = {{1, {1, true, true, true, false}},
                                        {2, {2, true, true, false, false}},
                                        {3, {3, false, false, false, false}},
                                        {4, {4, false, false, false, true}}};
  ASSERT_EQ(ov->nodes.size(), 4u);
  for (const auto& n : ov->nodes) {
    // at() throws on an id missing from the table, so an unexpected node fails the test too.
    auto w = want.at(n.id);
    EXPECT_EQ(std::tuple(n.can_create, n.tcp, n.udp, n.public_game_allowed),
              std::tuple(w.create, w.tcp, w.udp, w.game))
        << n.id;
  }
  ASSERT_EQ(ov->tunnels.size(), 3u);
  EXPECT_EQ(ov->tunnels[0].remote, "上海:30001");
  EXPECT_EQ(ov->tunnels[0].type, "tcp");
  EXPECT_TRUE(ov->tunnels[0].enabled);
  EXPECT_EQ(ov->tunnels[1].remote, "host.example:5");
  EXPECT_FALSE(ov->tunnels[1].enabled);
  EXPECT_EQ(ov->tunnels[2].remote, "30003");
  EXPECT_EQ(ov->tunnels[2].node_name, "");
  EXPECT_FALSE(ov->tunnels[2].can_import);

  // Ten seconds later the cache answers; disconnecting voids it.
  size_t before = fake_->Http(Svc::kSakura).Requests().size();
  shift_ = 10s;
  ASSERT_TRUE(acc_->Overview(ctx_, kNatFrp));
  EXPECT_EQ(fake_->Http(Svc::kSakura).Requests().size(), before);
  // 41 s from the start is beyond the cache's life, so the overview is fetched again, at a cost of
  // three requests.
  shift_ = 41s;
  ASSERT_TRUE(acc_->Overview(ctx_, kNatFrp));
  EXPECT_EQ(fake_->Http(Svc::kSakura).Requests().size(), before + 3);
  // The clock has not moved since the last fetch, so a cache that survived the disconnect would
  // still answer here.
  ASSERT_TRUE(acc_->Disconnect(kNatFrp));
  EXPECT_EQ(acc_->Overview(ctx_, kNatFrp).error().message, "请先连接 SakuraFrp 账户");
  EXPECT_FALSE(acc_->Status(true).natfrp);
  // Disconnect wants the exact identifier, while Sign below accepts the same word with spaces and
  // capitals.
  EXPECT_EQ(acc_->Disconnect("OpenFrp").error().message, "未知穿透平台: OpenFrp");
  auto sign = acc_->Sign(" OpenFrp ");
  ASSERT_TRUE(sign);
  EXPECT_EQ(
      ToJson(*sign).dump(),
      R"({"ok":false,"message":"OpenFrp 签到需要在官方控制台完成人机验证，Quarvane 不代签。",)"
      R"("openURL":"https://console.openfrp.net/dashboard?action=sign"})");
  auto shop = acc_->PurchaseOptions("natfrp");
  std::vector<std::string> kinds;
  for (const auto& o : shop->options) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"shop", "tunnel", "account", "token", "docs"}));
}

TEST_F(AccountsTest, CreatingAndImportingPlatformTunnels) {
  ConnectOpenFrp();
  fake_->SetOpenFrpNodes(json::array({{{"id", 3},
                                       {"name", "香港"},
                                       {"status", 200},
                                       {"protocolSupport", {{"tcp", true}, {"udp", true}}}}}));
  fake_->SetOpenFrpProxies(json::array({{{"id", 12},
                                         {"proxyName", "old"},
                                         {"proxyType", "tcp"},
                                         {"localPort", 25565},
                                         {"nid", 3}}}));
  acc_->SetGuardPort(27333);
  // This creation and the next are refused by local checks; the request count of 0 after them
  // proves that the platform was not asked.
  EXPECT_EQ(acc_->CreateTunnel(ctx_, {.provider = "openfrp",
                                      .name = "mc",
                                      .node_id = 3,
                                      .type = "tcp",
                                      .local_port = 27333,
                                      .remote_port = 30000})
                .error()
                .message,
            "本地端口 27333 是 Quarvane 自己的网页端口，不能映射到公网");
  EXPECT_EQ(acc_->CreateTunnel(ctx_, {.provider = "openfrp",
                                      .name = "中文",
                                      .node_id = 3,
                                      .type = "tcp",
                                      .local_port = 25565,
                                      .remote_port = 30000})
                .error()
                .message,
            "OpenFrp 的隧道名只能用英文字母、数字、下划线和连字符，最长 30 个字符");
  EXPECT_EQ(fake_->Http(Svc::kOpenFrp).Requests().size(), 0u);

  // Provider and type are given with stray spaces and capitals and must be normalised before use.
  auto made = acc_->CreateTunnel(ctx_, {.provider = " OpenFrp ",
                                        .name = "mc-1",
                                        .node_id = 3,
                                        .type = "TCP",
                                        .local_port = 25565,
                                        .remote_port = 30000,
                                        .bound = "生存服",
                                        .auto_start = true});
  ASSERT_TRUE(made) << made.error().message;
  // The proxy list is read before and after newProxy, and the difference between the two
  // identifies the new tunnel. The order of calls is therefore part of what is tested.
  std::vector<std::string> paths;
  for (const auto& r : fake_->Http(Svc::kOpenFrp).Requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/frp/api/getNodeList", "/frp/api/getUserProxies",
                                             "/frp/api/newProxy", "/frp/api/getUserProxies",
                                             "/frp/api/getUserInfo"}));
  // Index 2 is the newProxy call. Port and switch travel as strings, not as a JSON number and
  // boolean.
  json sent = qv::ParseJsonOrDiscarded(fake_->Http(Svc::kOpenFrp).Requests()[2].body);
  EXPECT_EQ(sent["local_port"], "25565");
  EXPECT_EQ(sent["autoTls"], "false");
  EXPECT_EQ(sent.size(), 13u);
  EXPECT_EQ(made->provider, "openfrp");
  EXPECT_EQ(made->proxy_id, "100");
  EXPECT_EQ(made->bound, "生存服");
  EXPECT_EQ(made->purpose, "game");
  EXPECT_TRUE(made->has_credential);
  // The tunnel reports a credential, yet the token must not appear in clear in the saved list.
  std::string file = ReadFile(dir_ / "tunnels.json");
  EXPECT_EQ(file.find("openfrp-user-token"), std::string::npos) << file;

  // Two matching new tunnels: refused, nothing local.
  fake_->SetOpenFrpDoubleAdd(true);
  auto twice = acc_->CreateTunnel(ctx_, {.provider = "openfrp",
                                         .name = "dup",
                                         .node_id = 3,
                                         .type = "tcp",
                                         .local_port = 25566,
                                         .remote_port = 30001});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message,
            "OpenFrp 已创建隧道，但无法唯一识别新隧道；请刷新平台隧道列表后手动导入");
  // Just "mc-1" is in the list: an ambiguous creation must not leave a guessed entry behind.
  EXPECT_EQ(mgr_->List().size(), 1u);
  fake_->SetOpenFrpDoubleAdd(false);

  // Import "0012" as proxy 12, and only once.
  auto imported = acc_->ImportTunnel(ctx_, {.provider = "openfrp", .proxy_id = " 0012 "});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->proxy_id, "12");
  EXPECT_EQ(imported->name, "old");
  EXPECT_EQ(acc_->ImportTunnel(ctx_, {.provider = "openfrp", .proxy_id = "12"}).error().message,
            "这条平台隧道已经添加到 Quarvane");
  // A sign is refused although many number parsers would take it; leading zeros and outer spaces
  // are accepted above.
  EXPECT_EQ(acc_->ImportTunnel(ctx_, {.provider = "openfrp", .proxy_id = "+12"}).error().message,
            "隧道编号无效");

  // SakuraFrp: UDP without a purpose is a voice tunnel.
  ConnectSakura();
  fake_->SetSakuraNodes({{"9", {{"name", "成都"}, {"flag", 36}}}});
  // The Chinese name that OpenFrp refused is accepted for SakuraFrp, so the naming rule belongs to
  // the provider.
  auto voice = acc_->CreateTunnel(
      ctx_,
      {.provider = "natfrp", .name = "语音隧道", .node_id = 9, .type = "udp", .local_port = 24454});
  ASSERT_TRUE(voice) << voice.error().message;
  EXPECT_EQ(voice->purpose, "voice");
  EXPECT_EQ(voice->proxy_id, "500");
  // No remote port was asked for, so the field must be left out and not sent as 0.
  EXPECT_FALSE(qv::ParseJsonOrDiscarded(fake_->Http(Svc::kSakura).Requests().back().body)
                   .contains("remote"));
  EXPECT_EQ(acc_->CreateTunnel(ctx_, {.provider = "natfrp",
                                      .name = "pub",
                                      .node_id = 9,
                                      .type = "tcp",
                                      .local_port = 25565,
                                      .public_server = true})
                .error()
                .message,
            "公开游戏服务器只能用樱花的公开服专用节点（名称含「多线」或标有公开游戏标记的节点）");

  // A tunnel list that cannot be saved after the platform accepted: the creation says so.
  fs::create_directories(dir_ / "tunnels.json.blocker");
  fs::rename(dir_ / "tunnels.json", dir_ / "tunnels.json.bak");
  // A non-empty directory now occupies the list's name, so the file cannot be written or renamed
  // into place.
  fs::create_directories(dir_ / "tunnels.json" / "x");
  auto unsaved = acc_->CreateTunnel(
      ctx_,
      {.provider = "natfrp", .name = "late", .node_id = 9, .type = "tcp", .local_port = 25567});
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().message.starts_with("平台上的隧道已经建好，但"))
      << unsaved.error().message;
  EXPECT_EQ(
      unsaved.error().hint,
      "平台上的隧道已建好，但没能存进 Quarvane。检查磁盘后在平台隧道列表里导入它，不要再创建");
  EXPECT_TRUE(unsaved.error().Is(kSaveError));
  // The voice tunnel and "late" both exist on the platform: a failed local save does not delete
  // the remote tunnel, hence the advice to import it.
  EXPECT_EQ(fake_->SakuraTunnels().size(), 2u);
}

TEST_F(AccountsTest, AnAccountChangedMidwayStopsTheWork) {
  ConnectSakura();
  fake_->SetSakuraNodes({{"9", {{"name", "成都"}, {"flag", 36}}}});
  // The node list is held back while the user disconnects.
  fake_->Push(Svc::kSakura, Reply::Json(R"({"token":"sakura-frpc-token","name":"x"})"));
  fake_->Push(Svc::kSakura, Reply{.status = 200,
                                  .body = R"({"9":{"name":"成都","flag":36}})",
                                  .content_type = "application/json",
                                  .delay = 800ms});
  auto create = std::async(std::launch::async, [&] {
    return acc_->CreateTunnel(
        ctx_,
        {.provider = "natfrp", .name = "t", .node_id = 9, .type = "tcp", .local_port = 25565});
  });
  // The disconnect must fall between the node request and its reply, so the test waits for the
  // request and relies on the 800 ms delay.
  ASSERT_TRUE(testing::Eventually([&] { return Count(Svc::kSakura, "GET", "/v4/nodes") >= 1; }));
  ASSERT_TRUE(acc_->Disconnect(kNatFrp));
  auto r = create.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kAccountChanged)) << r.error().message;
  // The account is checked again after the slow reply, so nothing is created on the platform or in
  // the local list.
  EXPECT_EQ(Count(Svc::kSakura, "POST", "/v4/tunnels"), 0u);
  EXPECT_TRUE(mgr_->List().empty());
}

}  // namespace
}  // namespace qv::tunnel

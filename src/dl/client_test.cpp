#include "dl/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "dl/connect_env.h"
#include "dl/testing_fakes.h"

namespace qv::dl {
namespace {

using testing::FakeServer;

class GuardedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/ok", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content("hello " + r.get_header_value("User-Agent"), "text/plain");
    });
    server_.http().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://official.quarvane.test/ok");
    });
    // /r/N redirects to /r/N-1 until /r/0, which answers.
    server_.http().Get(R"(/r/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
      int n = std::stoi(r.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
      } else {
        res.set_redirect("/r/" + std::to_string(n - 1));
      }
    });
    server_.Start();
    testing::RouteHosts({{"official.quarvane.test", server_.port()}});
  }

  FakeServer server_;
};

TEST_F(GuardedClientTest, ReroutedHostIsReachedOverVerifiedTls) {
  auto c = GuardedClient();
  auto r = c->Do(Context(), {.url = "https://official.quarvane.test/ok"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello Quarvane/1.0 (Minecraft server setup tool; Windows)");

  // The same server under a name the certificate does not cover fails verification.
  setenv("QUARVANE_CONNECT_TO",
         ("other.example.invalid:443:127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
  auto bad = SharedClient()->Do(Context(), {.url = "https://other.example.invalid/ok"});
  EXPECT_FALSE(bad);
}

TEST_F(GuardedClientTest, RefusesNonPublicAddressesBeforeConnecting) {
  // Names pinned to non-public addresses without rerouting: the check must refuse at the
  // address being connected to, so nothing reaches 10.x (and the loopback fake stays unasked).
  std::string port = std::to_string(server_.port());
  struct Case {
    std::string pin;
    std::string url;
    std::string msg;
  } cases[] = {
      {"evil.quarvane.test:443:10.0.0.1", "https://evil.quarvane.test/ok",
       "已拒绝连接非公网地址 10.0.0.1:443（只下载公网站点）"},
      {"evil.quarvane.test:" + port + ":127.0.0.1", "https://evil.quarvane.test:" + port + "/ok",
       "已拒绝连接非公网地址 127.0.0.1:" + port + "（只下载公网站点）"},
      {"evil.quarvane.test:" + port + ":[::1]", "https://evil.quarvane.test:" + port + "/ok",
       "已拒绝连接非公网地址 [::1]:" + port + "（只下载公网站点）"},
      {"evil.quarvane.test:443:169.254.169.254", "https://evil.quarvane.test/ok",
       "已拒绝连接非公网地址 169.254.169.254:443（只下载公网站点）"},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.resolve = {c.pin};
    auto r = GuardedClient(o)->Do(Context(), {.url = c.url});
    ASSERT_FALSE(r) << c.pin;
    EXPECT_EQ(r.error().message, c.msg);
    EXPECT_TRUE(r.error().Is(code::kRefused));
  }
  EXPECT_EQ(server_.requests.load(), 0);
}

TEST_F(GuardedClientTest, RedirectPolicy) {
  auto c = GuardedClient();
  auto to_http = c->Do(Context(), {.url = "https://official.quarvane.test/to-http"});
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error().message, "重定向到不允许的地址: http://official.quarvane.test/ok");

  // Ten requests (nine redirects) are followed; the tenth redirect ends the chain.
  server_.requests = 0;
  auto nine = c->Do(Context(), {.url = "https://official.quarvane.test/r/9"});
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(nine->body, "end");
  EXPECT_EQ(nine->url, "https://official.quarvane.test/r/0");
  EXPECT_EQ(server_.requests.load(), 10);

  server_.requests = 0;
  auto ten = c->Do(Context(), {.url = "https://official.quarvane.test/r/10"});
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message, "跳转超过 10 次，已中断");
  EXPECT_EQ(server_.requests.load(), 10);
}

// A host that demands TLS 1.3 is reached by a client that asks for it; a server that stops at
// TLS 1.2 is then refused rather than talked to with less.
TEST(ClientTls, MinimumVersion) {
  FakeServer old_tls;
  auto* ssl = dynamic_cast<httplib::SSLServer*>(&old_tls.http());
  ASSERT_NE(ssl, nullptr);
  SSL_CTX_set_max_proto_version(ssl->ssl_context(), TLS1_2_VERSION);
  old_tls.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  old_tls.Start();
  testing::RouteHosts({{"tls.quarvane.test", old_tls.port()}});
  HttpRequest req{.url = "https://tls.quarvane.test/ok"};
  EXPECT_TRUE(Client(ClientOptions{}).Do(Context(), req));
  EXPECT_TRUE(Client(ClientOptions{.min_tls = TlsVersion::k12}).Do(Context(), req));
  EXPECT_FALSE(Client(ClientOptions{.min_tls = TlsVersion::k13}).Do(Context(), req));

  FakeServer new_tls;
  new_tls.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  new_tls.Start();
  testing::RouteHosts({{"tls.quarvane.test", new_tls.port()}});
  EXPECT_TRUE(Client(ClientOptions{.min_tls = TlsVersion::k13}).Do(Context(), req));
}

TEST(ClientPolicy, HTTPSRedirectTable) {
  std::vector<std::string> via(3, "https://a.example.org/");
  EXPECT_TRUE(HTTPSRedirect("https://b.example.org/x", via));
  EXPECT_FALSE(HTTPSRedirect("http://b.example.org/x", via));
  EXPECT_FALSE(HTTPSRedirect("ftp://b.example.org/x", via));
  EXPECT_FALSE(HTTPSRedirect("https:///x", via));
  std::vector<std::string> ten(10, "https://a.example.org/");
  auto st = HTTPSRedirect("https://b.example.org/x", ten);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "跳转超过 10 次，已中断");
}

TEST(ClientPolicy, ProxyNameCheckRefusesUnresolvableNames) {
  // Through a proxy the address is never seen locally: a name that cannot be resolved must not
  // be handed to the proxy. The proxy here is a closed port; the refusal comes first.
  ClientOptions o;
  o.proxy_for = [](const std::string&) { return std::optional<std::string>("http://127.0.0.1:9"); };
  o.lookup = [](const Context&, const std::string&) -> Result<std::vector<IpAddr>> {
    return Fail(Error(504, "timeout"));
  };
  unsetenv("QUARVANE_CONNECT_TO");
  auto r = GuardedClient(o)->Do(Context(), {.url = "https://files.quarvane.test/a.jar"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "查不到站点 files.quarvane.test 的地址，已拒绝连接（只下载公网站点）");

  o.lookup = [](const Context&, const std::string&) -> Result<std::vector<IpAddr>> {
    return std::vector<IpAddr>{*ParseIp("192.168.0.10")};
  };
  r = GuardedClient(o)->Do(Context(), {.url = "https://files.quarvane.test/a.jar"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "站点 files.quarvane.test 解析到非公网地址 192.168.0.10，已拒绝连接（只下载公网站点）");
}

TEST(ClientEnv, ProxyRuleAndConnectToParsing) {
  setenv("https_proxy", "http://proxy.quarvane.test:3128", 1);
  setenv("no_proxy", "skip.quarvane.test,.inner.quarvane.test", 1);
  EXPECT_EQ(EnvProxyFor("https://a.quarvane.test/x").value_or(""),
            "http://proxy.quarvane.test:3128");
  EXPECT_FALSE(EnvProxyFor("https://127.0.0.1:8443/x"));
  EXPECT_FALSE(EnvProxyFor("https://localhost/x"));
  EXPECT_FALSE(EnvProxyFor("https://skip.quarvane.test/x"));
  EXPECT_FALSE(EnvProxyFor("https://a.inner.quarvane.test/x"));
  EXPECT_FALSE(EnvProxyFor("http://a.quarvane.test/x"));
  unsetenv("https_proxy");
  unsetenv("no_proxy");
}

}  // namespace
}  // namespace qv::dl

namespace qv::dl {
namespace {

TEST(ClientEnv, ConnectToEntries) {
  auto e = ParseConnectTo(" a.quarvane.test:443:127.0.0.1:8443 , :80:[::1]:81,bad,x:notaport:h:1");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].host, "a.quarvane.test");
  EXPECT_EQ(e[0].port, 443);
  EXPECT_EQ(e[0].target_port, 8443);
  EXPECT_TRUE(Rerouted(e, "A.quarvane.test", 443));
  EXPECT_FALSE(Rerouted(e, "a.quarvane.test", 8443));
  EXPECT_TRUE(Rerouted(e, "anything.example", 80));  // empty host matches any
}

}  // namespace
}  // namespace qv::dl

namespace qv::dl {
namespace {

TEST(ClientFailures, AFailedConnectionNamesTheHostAndWhatWentWrong) {
  // Rerouted to a closed loopback port: the connection is refused.
  setenv("QUARVANE_CONNECT_TO", "files.quarvane.test:443:127.0.0.1:9", 1);
  auto r = SharedClient()->Do(Context(), {.url = "https://files.quarvane.test/a.jar"});
  unsetenv("QUARVANE_CONNECT_TO");
  ASSERT_FALSE(r);
  // curl's own text is English: it goes to the log, not into the sentence.
  EXPECT_EQ(r.error().message, "连不上 files.quarvane.test（网络不通或连接被拒绝）");
  EXPECT_TRUE(r.error().Is(code::kTransport));
}

}  // namespace
}  // namespace qv::dl

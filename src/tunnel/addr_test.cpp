/*
 * Checks the tunnel text helpers: picking public addresses out of client output, hiding the
 * credential in log lines, dropping proxy variables and escaping config strings. Each check feeds
 * a literal input and compares the whole result, without building a Manager or a Provider.
 */
#include <gtest/gtest.h>

#include "tunnel/provider.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {
namespace {

TEST(PublicAddr, CandidatesOfOutputLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // A ".go:number" text may be a source position or a real host, so control.go:25565 and
  // mcnode.go:31000 pin down both outcomes. Ports 7 and 70000 are refused; 70000 is above the
  // 65535 limit.
  std::vector<Case> cases = {
      {"[I] [proxy/proxy_manager.go:144] start proxy success", {}},
      {"[I] [client/service.go:301] login to server success", {}},
      {"2024/01/01 [W] [service_linux.go:22] remote addr frp.example.com:25565",
       {"frp.example.com:25565"}},
      {"[W] [control.go:25565] remote closed", {}},
      {"连接成功，请使用 [mcnode.go:31000] 连接", {"mcnode.go:31000"}},
      {"x_frp.example.com:25565 y", {}},
      {"frp.example.com:25565a", {}},
      {"frp.example.com:7", {}},
      {"frp.example.com:70000", {}},
      {"remote [2001:db8::1]:25565 ok", {"[2001:db8::1]:25565"}},
      {"a 1.2.3.4:5000 b cn.example.com:6000", {"1.2.3.4:5000", "cn.example.com:6000"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicAddrCandidates(c.line), c.want) << c.line;
  }
  // A mask that changes nothing, so that only the address rules decide here.
  auto none = [](const std::string& l) { return l; };
  EXPECT_TRUE(
      UsablePublicAddrs("remote 127.0.0.1:7000 0.0.0.0:25565 [::1]:25565 [::]:80", none).empty());
  EXPECT_EQ(UsablePublicAddrs("remote 8.8.8.8:25565", none),
            std::vector<std::string>{"8.8.8.8:25565"});
  // An address holding the credential is never chosen.
  auto mask = CredMasker("secret99");
  EXPECT_TRUE(UsablePublicAddrs("remote secret99.example.com:25565", mask).empty());
}

TEST(CredMasker, HidesEveryFormOfTheCredential) {
  std::string cred = "p@ss wo\"rd/é";
  auto mask = CredMasker(cred);
  EXPECT_EQ(mask("login with " + cred + " ok"), "login with *** ok");
  // A space may be encoded as "+" or "%20", and "@" may stay raw, so both spellings are covered.
  EXPECT_EQ(mask("url ?k=p%40ss+wo%22rd%2F%C3%A9 end"), "url ?k=*** end");
  EXPECT_EQ(mask("path /p@ss%20wo%22rd%2F%C3%A9/x"), "path /***/x");
  EXPECT_EQ(mask("env " + TomlEscape(cred)), "env ***");
  EXPECT_EQ(mask("nothing here"), "nothing here");

  auto short_mask = CredMasker("abcd");
  // A short credential hides the whole line; a failure line still says that it failed.
  EXPECT_EQ(short_mask("token abcd sent"), "日志含凭据，已隐藏");
  EXPECT_EQ(short_mask("login failed: abcd"), "失败：日志含凭据，已隐藏");
  EXPECT_EQ(short_mask("clean line"), "clean line");
  // A credential that the first notice itself contains falls through to the next one.
  EXPECT_EQ(CredMasker("已")("已 x"), "credential output hidden");
  EXPECT_EQ(CredMasker("  ")("a line"), "a line");
}

TEST(Misc, ProxyVariablesAreDropped) {
  EXPECT_EQ(DropProxyEnv({"PATH=/bin", "http_proxy=x", "HTTPS_PROXY=y", "All_Proxy=z", "no_proxy=a",
                          "HOME=/h"}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h"}));
  // The stray byte 0xFF becomes U+FFFD, while the next four bytes are one code point and take the
  // eight-digit form.
  EXPECT_EQ(TomlEscape("a\xff\xF0\x9F\x98\x80"), "\\u0061\\uFFFD\\U0001F600");
}

}  // namespace
}  // namespace qv::tunnel

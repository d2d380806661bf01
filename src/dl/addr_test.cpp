/*
 * Checks the address test and the host policy built around it, mostly as tables of inputs with the
 * expected verdict. FakeLookup stands in for name resolution, so the policy tests need no network
 * and can count the lookups made. The last test alone goes through SystemLookup and depends on the
 * machine's resolver.
 */
#include "dl/addr.h"

#include <gtest/gtest.h>

#include <map>

#include "dl/hostpolicy.h"

namespace qv::dl {
namespace {

TEST(AddrIsPublic, Table) {
  struct Case {
    const char* addr;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},           {"2606:4700::1", true},      {"100.64.1.1", false},
      {"192.0.2.5", false},        {"::ffff:10.0.0.1", false},  {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},  {"2002:c0a8:101::", false},  {"2002:808:808::", true},
      {"fe80::1", false},          {"fec0::1", false},          {"127.0.0.1", false},
      {"127.9.9.9", false},        {"::1", false},              {"10.1.2.3", false},
      {"172.16.0.1", false},       {"172.32.0.1", true},        {"192.168.1.1", false},
      {"169.254.169.254", false},  {"224.0.0.1", false},        {"239.1.1.1", false},
      {"0.0.0.0", false},          {"::", false},               {"255.255.255.255", false},
      {"240.0.0.1", false},        {"198.51.100.7", false},     {"203.0.113.9", false},
      {"192.0.0.8", false},        {"fc00::1", false},          {"fd12::1", false},
      {"ff02::1", false},          {"2001:db8::1", false},      {"2001::1", false},
      {"64:ff9b:1::1", false},     {"fe80::1%eth0", false},     {"[2606:4700::1]", true},
      {"nas", false},              {"1.2.3", false},            {"::808:808", true},
      {"::a00:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrIsPublic(c.addr), c.pub) << c.addr;
}

TEST(HostPolicy, AllowedHosts) {
  // Letter case, a final dot and port 443 do not matter, but port 8443 is refused, and being
  // allowed does not extend from github.com to its subdomains.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"cdn.modrinth.com", true},   {"CDN.Modrinth.COM", true}, {"github.com.", true},
      {"github.com:443", true},     {"github.com:8443", false}, {"evil.github.com", false},
      {"gitlab.com", true},         {"objects.githubusercontent.com", true},
      {"raw.githubusercontent.com", true}, {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedHost(c.host, nullptr), c.allowed) << c.host;
  // Compares with a lower-case name only, so the mixed-case host below passes only if the policy
  // folds case before asking.
  auto trusted = [](std::string_view h) { return h == "mirror.example.org"; };
  EXPECT_TRUE(IsAllowedHost("Mirror.Example.org", trusted));
  EXPECT_FALSE(IsAllowedHost("other.example.org", trusted));
}

TEST(HostPolicy, ClassifyAndHostOf) {
  // Surrounding blanks are trimmed, and the http address, the non-URL and the one without a host
  // must land in neither list.
  auto c = ClassifyURLs({" https://cdn.modrinth.com/a.jar ", "http://cdn.modrinth.com/b.jar",
                         "https://files.example.org/c.jar", "not a url", "https:///nohost"},
                        nullptr);
  EXPECT_EQ(c.allowed, std::vector<std::string>{"https://cdn.modrinth.com/a.jar"});
  EXPECT_EQ(c.other, std::vector<std::string>{"https://files.example.org/c.jar"});

  auto [host, ok] = AllowedURL("https://GitHub.com./x/y", nullptr);
  // The host comes back folded to lower case and without its final dot.
  EXPECT_EQ(host, "github.com");
  EXPECT_TRUE(ok);
  EXPECT_EQ(AllowedURL("http://github.com/x", nullptr).first, "");

  // The first two entries differ in case and port yet give one host; the http entry is left out,
  // and the IPv6 host loses its brackets.
  EXPECT_EQ(HostOf({"https://a.example.org/1", "https://A.example.org:8443/2", "http://b.example.org/",
                    "https://[2606:4700::1]/x"}),
            (std::vector<std::string>{"a.example.org", "2606:4700::1"}));
}

// An absent name fails, while a name with an empty list succeeds with no addresses, so tests can
// tell the two apart. The counter is kept by pointer and must outlive the returned function.
Lookup FakeLookup(std::map<std::string, std::vector<std::string>> table, int* calls = nullptr) {
  return [table = std::move(table), calls](const Context&, const std::string& host)
             -> Result<std::vector<IpAddr>> {
    if (calls) ++*calls;
    auto it = table.find(host);
    if (it == table.end()) return Fail(Error(502, "no such host"));
    std::vector<IpAddr> out;
    // Dereferenced unchecked, so the table may hold only valid IP literals.
    for (const auto& a : it->second) out.push_back(*ParseIp(a));
    return out;
  };
}

TEST(HostPolicy, HostIsPublic) {
  auto lookup = FakeLookup({{"pub.example.org", {"8.8.8.8", "2606:4700::1"}},
                            {"mixed.example.org", {"8.8.8.8", "192.168.1.2"}},
                            {"empty.example.org", {}}});
  EXPECT_TRUE(HostIsPublic("pub.example.org.", lookup));
  // One private address among the results is enough to refuse the host.
  EXPECT_FALSE(HostIsPublic("mixed.example.org", lookup));
  EXPECT_FALSE(HostIsPublic("empty.example.org", lookup));
  EXPECT_FALSE(HostIsPublic("missing.example.org", lookup));
  EXPECT_FALSE(HostIsPublic("127.0.0.1", lookup));
  EXPECT_FALSE(HostIsPublic("10.0.0.1", lookup));
  // This literal is not in the table, so it can pass only if it is judged without a lookup, after
  // trimming.
  EXPECT_TRUE(HostIsPublic(" 8.8.4.4 ", lookup));
  EXPECT_FALSE(HostIsPublic("", lookup));
}

TEST(HostPolicy, ProxiedHostCheck) {
  int calls = 0;
  auto lookup = FakeLookup({{"pub.example.org", {"8.8.8.8"}},
                            {"inner.example.org", {"8.8.8.8", "10.0.0.7"}}},
                           &calls);
  // Names accepted here are to pass without being resolved, which the counter at the end confirms.
  auto known = [](std::string_view h) { return h == "known.example.org"; };
  struct Case {
    const char* host;
    const char* err;  // empty = passes
  } cases[] = {
      {"nas", "已拒绝连接 nas：这不是一个公网域名（只下载公网站点）"},
      {"printer.lan", "已拒绝连接 printer.lan：这是内网用的域名（只下载公网站点）"},
      {"box.home.arpa", "已拒绝连接 box.home.arpa：这是内网用的域名（只下载公网站点）"},
      {"10.0.0.1.0x1", "已拒绝连接 10.0.0.1.0x1：这是 IP 地址的另一种写法（只下载公网站点）"},
      {"1.2.3.4.", ""},
      {"10.0.0.1", "已拒绝连接非公网地址 10.0.0.1（只下载公网站点）"},
      {"", "下载地址里没有主机名"},
      {"inner.example.org",
       "站点 inner.example.org 解析到非公网地址 10.0.0.7，已拒绝连接（只下载公网站点）"},
      {"Pub.Example.org", ""},
      // A name that does not resolve is refused rather than handed to the proxy unchecked.
      {"gone.example.org", "查不到站点 gone.example.org 的地址，已拒绝连接（只下载公网站点）"},
  };
  for (const auto& c : cases) {
    auto st = CheckProxiedHost(Context(), c.host, known, lookup);
    if (*c.err) {
      // Must stop the test here, as the next line reads an error that exists only on failure.
      ASSERT_FALSE(st) << c.host;
      EXPECT_EQ(st.error().message, c.err);
    } else {
      EXPECT_TRUE(st) << c.host << ": " << st.error().message;
    }
  }
  // The table rows above made lookups of their own, so the count starts afresh. The known host has
  // no table entry either, so a lookup would also fail.
  calls = 0;
  EXPECT_TRUE(CheckProxiedHost(Context(), "known.example.org", known, lookup));
  EXPECT_EQ(calls, 0);
}

TEST(HostPolicy, SystemLookupResolvesLocalhostAndGivesUp) {
  auto r = SystemLookup(Context(), "localhost", std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().message;
  // Without this, an empty result would let the loop below pass without testing anything.
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) EXPECT_FALSE(AddrIsPublic(a));
  // An invalid name fails without a network round trip.
  EXPECT_FALSE(SystemLookup(Context(), "no-such-host.invalid", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qv::dl

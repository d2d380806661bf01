/*
 * Judges host names before a download contacts them, in two separate ways. For addresses from
 * documents, curl's parser takes the URL apart, the host is reduced to a plain lower-case form and
 * looked up in a fixed table or passed to the caller's trust test. For reachability, a name is
 * resolved through glibc's asynchronous lookup under a time limit, and every address found must be
 * public. Lookups that overrun the limit are parked in a process-wide list under a mutex, because
 * glibc may still write to their memory.
 */
#include "dl/hostpolicy.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/ascii.h"
#include "base/syswords.h"

namespace qv::dl {
namespace {

// Why a name lookup failed, in the program's words (the resolver's own texts are English).
std::string GaiWords(int rc) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
      return "没有这个域名";
    case EAI_AGAIN:
      return "域名服务器暂时没有回答，稍后再试";
    case EAI_FAIL:
      return "域名服务器出错了";
    case EAI_MEMORY:
      return "内存不够";
    case EAI_SYSTEM:
      // This code means the reason is in errno, so the call must come before anything that could
      // change it.
      return SystemWords(errno);
    default:
      return fmt::format("域名解析出错（错误码 {}）", rc);
  }
}

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

// The size test has to come first: with a longer suffix the subtraction would wrap around and
// substr would throw.
bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// A part that is absent and a part that cannot be read both come back as an empty string. curl
// allocates the text, so it is copied and then given back with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

// curl returns an IPv6 host in its brackets: "[::1]" becomes "::1", the form an address parser
// takes.
std::string Unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string s(url);
  // The flag lets schemes curl cannot transfer parse as well, leaving the verdict on the scheme to
  // the caller. An address with no scheme at all still fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts p;
  // curl reads "https:///x" as host "x"; an address whose authority is empty has no host.
  if (auto sep = s.find("://"); sep != std::string::npos &&
                                (sep + 3 >= s.size() || s[sep + 3] == '/' || s[sep + 3] == '?' ||
                                 s[sep + 3] == '#')) {
    // The host stays empty and the port 0, which HttpsHost turns into "none".
    p.scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
    return p;
  }
  p.scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
  p.host = Lower(Unbracket(UrlPart(u.get(), CURLUPART_HOST)));
  // The flag fills in the scheme's own port when none is written, 443 for https. A scheme without
  // a known default gives an empty text, and so port 0.
  std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  return p;
}

const std::vector<std::string>& AllowedHosts() {
  static const std::vector<std::string> kHosts = {
      "cdn.modrinth.com", "github.com", "raw.githubusercontent.com", "gitlab.com",
      "objects.githubusercontent.com"};
  return kHosts;
}

bool IsAllowedHost(std::string_view host, const TrustedHostTest& trusted) {
  // The dot is dropped before the port, so "GitHub.com." and "github.com:443" both become
  // "github.com". Another port stays on the name, which then matches nothing in the table.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (EndsWith(host, ":443")) host.remove_suffix(4);
  std::string h = Lower(host);
  const auto& t = AllowedHosts();
  if (std::find(t.begin(), t.end(), h) != t.end()) return true;
  return trusted ? trusted(h) : false;
}

std::optional<std::string> HttpsHost(std::string_view url) {
  auto p = ParseUrl(Trim(url));
  if (!p || p->scheme != "https" || p->host.empty()) return std::nullopt;
  std::string h = p->host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  // A host of just "." is empty once its dot is gone.
  if (h.empty()) return std::nullopt;
  return h;
}

std::pair<std::string, bool> AllowedURL(std::string_view url, const TrustedHostTest& trusted) {
  auto h = HttpsHost(url);
  if (!h) return {"", false};
  bool ok = IsAllowedHost(*h, trusted);
  return {*h, ok};
}

// Duplicates are kept and each list keeps the input order, unlike HostOf, which lists a host once.
Classified ClassifyURLs(const std::vector<std::string>& urls, const TrustedHostTest& trusted) {
  Classified c;
  for (const auto& u : urls) {
    auto h = HttpsHost(u);
    if (!h) continue;
    (IsAllowedHost(*h, trusted) ? c.allowed : c.other).emplace_back(Trim(u));
  }
  return c;
}

std::vector<std::string> HostOf(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    auto h = HttpsHost(u);
    if (h && std::find(out.begin(), out.end(), *h) == out.end()) out.push_back(*h);
  }
  return out;
}

namespace {

// One asynchronous lookup: glibc reads the name and hints and writes the block while it runs.
struct PendingLookup {
  // cb points at this string and at hints, so the object must stay at one address while the lookup
  // runs. That is why it lives behind a unique_ptr: moving the pointer does not move the object.
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  ~PendingLookup() {
    // The destructor may run only when glibc is done with the block, since it frees both the
    // result and the memory glibc would write to.
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

// Lookups that outlived their time limit: glibc may still be working on them, so they are kept
// until it reports them done.
struct Abandoned {
  std::mutex mu;
  std::vector<std::unique_ptr<PendingLookup>> list;
  // Erasing an entry runs its destructor, which frees the late result nobody collected.
  void Reap() {
    std::lock_guard lock(mu);
    std::erase_if(list, [](const std::unique_ptr<PendingLookup>& r) {
      return gai_error(&r->cb) != EAI_INPROGRESS;
    });
  }
  ~Abandoned() {
    for (auto& r : list) {
      // At program exit a lookup still running is leaked on purpose: freeing it would leave
      // glibc's thread writing to released memory.
      if (gai_error(&r->cb) == EAI_INPROGRESS) (void)r.release();  // glibc still owns it
    }
  }
};
Abandoned& Graveyard() {
  static Abandoned a;
  return a;
}

}  // namespace

Result<std::vector<IpAddr>> SystemLookup(const Context& ctx, const std::string& host,
                                         std::chrono::milliseconds limit) {
  // Each new lookup first clears out the finished ones, so the list holds little more than what is
  // still running.
  Graveyard().Reap();
  auto req = std::make_unique<PendingLookup>();
  req->name = host;
  req->hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would return each address once per type.
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  sigevent sev{};
  // No signal or callback: the loop below polls for the result.
  sev.sigev_notify = SIGEV_NONE;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    return Fail(Errorf(502, "查询 {} 的地址失败：{}", host, GaiWords(rc)));
  }
  auto until = Context::Clock::now() + limit;
  int rc = EAI_INPROGRESS;
  while (true) {
    rc = gai_error(&req->cb);
    if (rc != EAI_INPROGRESS) break;
    auto now = Context::Clock::now();
    if (now >= until || ctx.Done()) break;
    // Waits at most 50 ms at a time, so a cancelled context is noticed that soon. It also keeps
    // the nanosecond field below the one second that timespec allows.
    auto step = std::min<Context::Clock::duration>(until - now, std::chrono::milliseconds(50));
    timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count())};
    const gaicb* wait[1] = {&req->cb};
    // The return value does not matter: after a result, a timeout or an interruption, the loop
    // asks gai_error again.
    gai_suspend(wait, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    // A lookup already being worked on cannot be cancelled, so the request is parked instead of
    // destroyed, whatever this call achieved. After the move `req` is empty and must not be used.
    gai_cancel(&req->cb);
    {
      std::lock_guard lock(Graveyard().mu);
      Graveyard().list.push_back(std::move(req));
    }
    // The loop ends the same way for both reasons; a cancelled context is reported as itself
    // before the timeout is blamed.
    if (auto e = ctx.Err(); !e) return Fail(e.error());
    return Fail(Errorf(504, "查询 {} 的地址超时", host));
  }
  if (rc != 0) return Fail(Errorf(502, "查询 {} 的地址失败：{}", host, GaiWords(rc)));
  std::vector<IpAddr> out;
  for (addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    if (auto ip = FromSockaddr(ai->ai_addr)) {
      // The same address can come back more than once; comparing the bytes keeps the first.
      if (std::find_if(out.begin(), out.end(), [&](const IpAddr& x) { return x.b == ip->b; }) ==
          out.end()) {
        out.push_back(*ip);
      }
    }
  }
  // The list may be empty although the lookup succeeded, so callers have to check for that as
  // well.
  return out;
}

bool HostIsPublic(std::string_view host, const Lookup& lookup) {
  host = Trim(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = Lower(host);
  if (h.empty()) return false;
  if (ParseIp(h)) return AddrIsPublic(h);
  // A fresh context that nobody cancels: only the lookup's own 5 s limit ends the wait.
  Context ctx;
  auto addrs = lookup ? lookup(ctx, h) : SystemLookup(ctx, h);
  if (!addrs || addrs->empty()) return false;
  for (const auto& a : *addrs) {
    // One non-public address is enough to refuse, since a connection might use any of them.
    if (!AddrIsPublic(a)) return false;
  }
  return true;
}

Status CheckProxiedHost(const Context& ctx, std::string_view host,
                        const std::function<bool(std::string_view)>& known, const Lookup& lookup) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = Lower(host);
  if (h.empty()) return Fail(BadRequest("下载地址里没有主机名"));
  // A literal address is settled here without a lookup; what follows deals with names only.
  if (auto ip = ParseIp(h)) {
    if (AddrIsPublic(*ip)) return Ok();
    return Fail(Errorf(403, "已拒绝连接非公网地址 {}（只下载公网站点）", h));
  }
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf(403, "已拒绝连接 {}：{}（只下载公网站点）", h, why));
  };
  auto dot = h.rfind('.');
  // A bare name such as "nas" has meaning only on a local network.
  if (dot == std::string::npos) return refuse("这不是一个公网域名");
  std::string_view last = std::string_view(h).substr(dot + 1);
  if (last.starts_with("0x") || std::all_of(last.begin(), last.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return refuse("这是 IP 地址的另一种写法");
  }
  // The leading dot makes each entry match whole labels: "nas.lan" is caught, "my-lan" is not.
  // ".home.arpa" needs its own entry because such a name does not end in ".home".
  for (std::string_view suf : {".localhost", ".local", ".lan", ".internal", ".intranet", ".corp",
                               ".home", ".home.arpa", ".localdomain"}) {
    if (EndsWith(h, suf)) return refuse("这是内网用的域名");
  }
  // Placed after the spelling checks, so a known name saves the lookup but cannot let a LAN name
  // or an odd IP spelling through.
  if (known && known(h)) return Ok();
  auto addrs = lookup ? lookup(ctx, h) : SystemLookup(ctx, h);
  if (!addrs || addrs->empty()) {
    return Fail(Errorf(403, "查不到站点 {} 的地址，已拒绝连接（只下载公网站点）", h));
  }
  // All addresses must pass, because the proxy picks the one it connects to and the program never
  // learns which.
  for (const auto& a : *addrs) {
    if (!AddrIsPublic(a)) {
      return Fail(Errorf(403, "站点 {} 解析到非公网地址 {}，已拒绝连接（只下载公网站点）", h,
                         a.ToString()));
    }
  }
  return Ok();
}

}  // namespace qv::dl

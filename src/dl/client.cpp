/*
 * Sends HTTP requests through libcurl, following redirects by hand so that each new address passes
 * a policy first. Do collects a body on top of Stream; Stream borrows a pooled curl handle, loops
 * over the redirect chain and calls OneHop once per request. OneHop sets up curl, drives the
 * transfer itself to apply time limits and cancellation, and turns the outcome into a response or
 * an error. A Hop on its stack links curl's callbacks to that loop. The handle pool is the state
 * that concurrent calls change, and a mutex guards it.
 */
#include "dl/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include <curl/curl.h>

#include "base/log.h"
#include "dl/connect_env.h"

namespace qv::dl {
namespace {

using Clock = std::chrono::steady_clock;
// Counts requests, not redirects: the first request takes one of the ten, which leaves nine
// redirects.
constexpr int kMaxRequests = 10;
// Bounds only the handles lying idle; any number may be in use at once.
constexpr size_t kMaxPooled = 8;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};
// A function-local static is initialised once even when several threads construct their first
// client together, so curl's global setup cannot run twice.
void EnsureGlobal() {
  static CurlGlobal g;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl returns the head of the list, which for a non-empty list is the same pointer as before.
// Releasing it first keeps reset from freeing the list that was just extended.
void Append(Slist& l, const std::string& s) { l.reset(curl_slist_append(l.release(), s.c_str())); }

// The views need not end in a NUL, so the size comparison also bounds what strncasecmp reads.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a view into the caller's text, which must outlive it. Line ends are cut only at the
// back, where raw header lines carry them.
std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Other 3xx statuses, 304 for example, are ordinary answers and reach the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error Transport(std::string msg) {
  return Error(502, std::move(msg)).WithCode(code::kTransport);
}

// The common ways a connection fails, said in words that name the host and what went wrong
// there. curl's own text is English and goes to the log only, for whoever looks into it.
std::string DescribeFailure(CURLcode rc, const std::string& host, bool proxied,
                            const std::string& raw) {
  if (!raw.empty()) log::Printf("连接 {} 出错（curl {}）：{}", host, static_cast<int>(rc), raw);
  std::string said;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      said = fmt::format("找不到 {} 的地址（域名解析失败），检查网络或代理", host);
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      said = "找不到代理服务器的地址，检查代理设置";
      break;
    case CURLE_COULDNT_CONNECT:
      said = proxied ? fmt::format("经代理连不上 {}，检查代理设置", host)
                     : fmt::format("连不上 {}（网络不通或连接被拒绝）", host);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      said = fmt::format("连 {} 超时了", host);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      said = fmt::format("和 {} 的加密连接没建立起来（证书校验失败或连接被干扰）", host);
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      said = fmt::format("和 {} 的连接中途断了", host);
      break;
    default:
      return fmt::format("和 {} 的连接出错了（错误码 {}）", host, static_cast<int>(rc));
  }
  return said;
}

// The policy for clients that were given none. `via` already holds every address requested, so at
// ten entries the next request would be the eleventh and is refused.
Status DefaultRedirect(const std::string& next, const std::vector<std::string>& via) {
  if (static_cast<int>(via.size()) >= kMaxRequests) {
    return Fail(Errorf(508, "跳转超过 {} 次，已中断", kMaxRequests).WithCode(code::kRefused));
  }
  auto p = ParseUrl(next);
  if (!p || (p->scheme != "http" && p->scheme != "https")) {
    return Fail(Errorf(400, "重定向到不允许的地址: {}", next).WithCode(code::kRefused));
  }
  return Ok();
}

std::string HostPort(const IpAddr& ip, int port) {
  std::string h = ip.ToString();
  if (!ip.Is4()) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Walks the comma-separated list until an entry covers the host. Entries are lower-cased but
// `host` is compared as it comes, so it must already be in lower case.
bool NoProxyMatch(const std::string& host, int port) {
  const char* v = std::getenv("no_proxy");
  if (!v || !*v) v = std::getenv("NO_PROXY");
  if (!v || !*v) return false;
  std::string list = v;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item(TrimWs(std::string_view(list).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    // One past the end is the stop value. A trailing comma gives pos == size instead, which yields
    // one more, empty entry that is skipped.
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    std::transform(item.begin(), item.end(), item.begin(), ::tolower);
    int want_port = 0;
    // Splits off a port only when the entry has exactly one colon and no bracket, so an IPv6
    // literal such as fe80::1 stays whole.
    if (auto c = item.rfind(':'); c != std::string::npos && item.find(']') == std::string::npos &&
                                  item.find(':') == c) {
      want_port = std::atoi(item.c_str() + c + 1);
      item = item.substr(0, c);
    }
    // A port of 0 means the entry named none and covers every port.
    if (want_port && want_port != port) continue;
    // With the dot removed, ".example.org" and "example.org" behave alike: both cover the domain
    // itself and its subdomains.
    if (!item.empty() && item.front() == '.') item = item.substr(1);
    if (host == item) return true;
    // The match must begin at a label boundary. For the entry example.org (11 characters),
    // a.example.org has a dot at index 13-11-1 = 1 and matches; notexample.org has 't' at index
    // 14-11-1 = 2 and does not.
    if (host.size() > item.size() && host.ends_with(item) &&
        host[host.size() - item.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Exclusions are tested before any proxy variable is read, so not even all_proxy applies to a
// loopback or no_proxy host. An address that does not parse gets no proxy.
std::optional<std::string> EnvProxyFor(const std::string& url) {
  auto p = ParseUrl(url);
  if (!p) return std::nullopt;
  if (p->host == "localhost") return std::nullopt;
  if (auto ip = ParseIp(p->host); ip) {
    // Index 12 holds the first octet of an IPv4 address, so the whole 127.x.x.x range counts as
    // loopback, not just 127.0.0.1.
    if (ip->Is4() ? ip->b[12] == 127 : ip->ToString() == "::1") return std::nullopt;
  }
  if (NoProxyMatch(p->host, p->port)) return std::nullopt;
  // A variable that is set but empty counts as unset and falls through to the next name.
  auto env = [](const char* a, const char* b) -> const char* {
    const char* v = std::getenv(a);
    if ((!v || !*v) && b) v = std::getenv(b);
    return v && *v ? v : nullptr;
  };
  const char* v = nullptr;
  if (p->scheme == "https") v = env("https_proxy", "HTTPS_PROXY");
  if (p->scheme == "http") v = env("http_proxy", nullptr);  // HTTP_PROXY is not trusted (CGI)
  if (!v) v = env("all_proxy", "ALL_PROXY");
  if (!v) return std::nullopt;
  return std::string(v);
}

// The length check comes first, so an overlong chain reports 508 even when its next address would
// be refused as well.
Status HTTPSRedirect(const std::string& next, const std::vector<std::string>& via) {
  if (static_cast<int>(via.size()) >= kMaxRequests) {
    return Fail(Errorf(508, "跳转超过 {} 次，已中断", kMaxRequests).WithCode(code::kRefused));
  }
  auto p = ParseUrl(next);
  if (p && p->scheme == "https" && !p->host.empty()) return Ok();
  return Fail(Errorf(400, "重定向到不允许的地址: {}", next).WithCode(code::kRefused));
}

std::string HttpResponse::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

// The two curl handles one exchange needs, pooled as a pair: the multi handle holds the open
// connections, so keeping it is what allows reuse. A pair serves one exchange at a time.
struct Client::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The state of one request of a redirect chain, seen by curl's callbacks.
struct Client::Hop {
  CURL* easy = nullptr;
  const Sink* sink = nullptr;
  // Set only for direct connections of a guarded client; through a proxy, the address dialled
  // would be the proxy's.
  bool check_dial = false;
  std::optional<Error> refusal;  // from the address check of a connection
  std::optional<Error> abort;    // from the sink
  HttpResponse resp;
  // Any header line sets this, a 1xx one included, and it ends the wait measured by
  // header_timeout.
  bool any_header = false;
  bool headers_done = false;
  bool discard = false;  // a redirect's body
  // A redirect status counts as a redirect only together with a Location header; without one its
  // body goes to the sink like any other.
  bool saw_location = false;
  Clock::time_point last_activity;

  // curl calls this once per header line, including the blank line that ends the block, where the
  // status is judged. Returning anything other than the line's length makes curl abort the
  // transfer.
  static size_t OnHeader(char* buf, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    size_t len = size * n;
    std::string_view line(buf, len);
    h->any_header = true;
    h->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {  // a new response (after 1xx) starts over
      h->resp.headers.clear();
      h->saw_location = false;
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
      // An interim response is not the answer; the next status line clears its headers.
      if (status >= 100 && status < 200) return len;
      h->resp.status = static_cast<int>(status);
      if (IsRedirect(h->resp.status) && h->saw_location) {
        h->discard = true;
        return len;
      }
      h->headers_done = true;
      h->resp.content_length = -1;
      std::string cl = h->resp.GetHeader("Content-Length");
      std::string te = h->resp.GetHeader("Transfer-Encoding");
      // With a Transfer-Encoding present the declared length does not describe the body, so it
      // stays -1. A value with trailing text, such as "12, 12", is ignored too.
      if (!cl.empty() && te.empty()) {
        char* end = nullptr;
        long long v = std::strtoll(cl.c_str(), &end, 10);
        if (end && *end == '\0' && v >= 0) h->resp.content_length = v;
      }
      if (h->sink && h->sink->on_headers) {
        if (auto st = h->sink->on_headers(h->resp); !st) {
          // The sink's error is kept here because curl would report only a generic write failure;
          // OneHop returns this one instead.
          h->abort = st.error();
          return 0;
        }
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(TrimWs(line.substr(0, colon)));
      std::string value(TrimWs(line.substr(colon + 1)));
      if (IEquals(name, "Location")) h->saw_location = true;
      h->resp.headers.emplace_back(std::move(name), std::move(value));
    }
    return len;
  }

  // Gets body chunks whatever the status, so a 404 page reaches the sink too. Returning 0 for a
  // chunk stops the transfer.
  static size_t OnData(char* buf, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    size_t len = size * n;
    if (h->discard) return len;
    h->last_activity = Clock::now();
    if (h->sink && h->sink->on_data) {
      if (auto st = h->sink->on_data(std::span<const char>(buf, len)); !st) {
        h->abort = st.error();
        return 0;
      }
    }
    return len;
  }

  // Every connection of a guarded client is checked on the address it is about to connect to,
  // after the name was resolved, so a second lookup can never swap the address.
  static curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
    auto* h = static_cast<Hop*>(p);
    if (h->check_dial && purpose == CURLSOCKTYPE_IPCXN) {
      auto ip = FromSockaddr(&addr->addr);
      if (!ip) {
        h->refusal = Errorf(403, "已拦截地址不明的连接: {}", "?").WithCode(code::kRefused);
        // Fails this address only: curl may go on to another address of the same name, so the
        // refusal is recorded and used only if the whole transfer fails.
        return CURL_SOCKET_BAD;
      }
      int port = 0;
      if (addr->addr.sa_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_port);
      } else {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_port);
      }
      if (!AddrIsPublic(*ip)) {
        h->refusal = Errorf(403, "已拒绝连接非公网地址 {}（只下载公网站点）", HostPort(*ip, port))
                         .WithCode(code::kRefused);
        return CURL_SOCKET_BAD;
      }
    }
    // This callback replaces curl's own socket creation, so it must open the socket itself.
    // SOCK_CLOEXEC keeps programs started meanwhile from inheriting it.
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

// Fills in the default policy so that Stream can call opt_.redirect without testing it.
Client::Client(ClientOptions opt) : opt_(std::move(opt)) {
  EnsureGlobal();
  if (!opt_.redirect) opt_.redirect = DefaultRedirect;
}

// Defined here because destroying the pool needs the full Handle type, which the header only
// declares.
Client::~Client() = default;

// Takes the most recently returned handle, whose connections are the likeliest to be still open. A
// new one is created outside the lock, so curl's setup does not hold up other threads.
std::unique_ptr<Client::Handle> Client::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

// When the pool is full the handle is destroyed, and its open connections go with it.
void Client::GiveBack(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxPooled) idle_.push_back(std::move(h));
}

// Performs exactly one request. `redirected` becomes true, with the next address in `location`,
// only when curl could work out a target; the caller decides whether to follow it.
Result<HttpResponse> Client::OneHop(const Context& ctx, Handle& hd, const HttpRequest& req,
                                    const Sink& sink, bool& redirected, std::string& location,
                                    Clock::time_point overall_until) {
  redirected = false;
  auto parts = ParseUrl(req.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return Fail(Errorf(400, "下载地址无效: {}", req.url).WithCode(code::kTransport));
  }
  auto connect_to = ConnectToEntries();
  bool rerouted = Rerouted(connect_to, parts->host, parts->port);

  // Decided anew for each hop, since a redirect can change the scheme or host that the proxy rule
  // depends on.
  std::optional<std::string> proxy =
      opt_.proxy_for ? opt_.proxy_for(req.url) : EnvProxyFor(req.url);
  Hop hop;
  hop.easy = hd.easy;
  hop.sink = &sink;
  // A host and port rerouted by a connect-to entry skip both checks, which lets the tests reach
  // their loopback server through a guarded client.
  if (opt_.guarded && !rerouted) {
    if (proxy) {
      // Through a proxy the connected address is never seen here: check the name instead.
      if (auto st = CheckProxiedHost(ctx, parts->host, opt_.known, opt_.lookup); !st) {
        Error e = st.error();
        // Callers see one code for every refusal, whatever the name check reported.
        e.code = code::kRefused;
        return Fail(std::move(e));
      }
    } else {
      hop.check_dial = true;
    }
  }

  CURL* e = hd.easy;
  // Clears the previous exchange's options, including pointers into a stack frame that is gone,
  // but keeps live connections and the DNS cache.
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stream follows redirects itself, so that the policy and the header clean-up run between hops.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_timeout.count()));
  // Zero means no age limit for us, but leaving the option unset would apply curl's own default; 1
  // << 30 seconds is about 34 years.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, opt_.max_idle_age_s > 0 ? opt_.max_idle_age_s : 1L << 30);
  if (opt_.min_tls != TlsVersion::kDefault) {
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     opt_.min_tls == TlsVersion::k13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Hop::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  // Otherwise the proxy's reply to CONNECT would pass through OnHeader and look like the server's
  // response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  // curl keeps pointers to these lists without copying them, so they must live until the transfer
  // has ended.
  Slist headers, conn_to, resolve;
  bool has_ua = false;
  for (const auto& [k, v] : req.headers) {
    if (IEquals(k, "User-Agent")) has_ua = true;
    Append(headers, k + ": " + v);
  }
  if (!has_ua) curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // A name with nothing after the colon removes the header; curl would otherwise announce larger
  // bodies with Expect: 100-continue and wait for the server's go-ahead.
  Append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  for (const auto& c : connect_to) Append(conn_to, c.raw);
  if (conn_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, conn_to.get());
  for (const auto& r : opt_.resolve) Append(resolve, r);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  // The extra roots are trusted beside the system's: as a file next to the system's hashed
  // folder when there is one (curl then caches the parsed store), else as one combined bundle.
  const char* extra_ca = std::getenv("QUARVANE_CA_FILE");
  std::shared_ptr<const std::string> ca;
  curl_blob blob{};
  if (extra_ca && *extra_ca) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->capath) {
      curl_easy_setopt(e, CURLOPT_CAINFO, extra_ca);
      curl_easy_setopt(e, CURLOPT_CAPATH, info->capath);
    } else if ((ca = ExtraCaBundle())) {
      blob.data = const_cast<char*>(ca->data());
      blob.len = ca->size();
      // curl reads the bundle in place, so `ca` is declared at function level to outlive the
      // transfer.
      blob.flags = CURL_BLOB_NOCOPY;
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  // A GET with a body (some platform APIs want one) goes out like a POST under the GET name.
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // The body is not copied either; `req` must stay unchanged until OneHop returns. The explicit
    // size lets it contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  auto start = Clock::now();
  hop.last_activity = start;
  Clock::time_point sent_at{};
  std::optional<Error> local;  // a limit of ours that ended the exchange

  curl_multi_add_handle(hd.multi, e);
  CURLcode rc = CURLE_OK;
  {
    CURLM* multi = hd.multi;
    // Cancellation from another thread cuts the poll below short instead of waiting it out;
    // curl_multi_wakeup may be called from any thread. The enclosing block ends the callback's
    // life before the handle is used again.
    std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      curl_multi_perform(hd.multi, &running);
      // Tested before the limits, so a transfer that finished in this round counts even if a
      // deadline has just passed.
      if (!running) break;
      auto now = Clock::now();
      if (ctx.Done()) {
        local = ctx.Err().error();
        break;
      }
      if (now >= overall_until) {
        local = Errorf(504, "请求超时（{:g} 秒）", std::chrono::duration<double>(req.timeout).count())
                    .WithCode(code::kTransport);
        break;
      }
      if (req.idle.count() > 0 && now - hop.last_activity >= req.idle) {
        local = Errorf(504, "超过 {:g} 秒没有收到数据，已中断",
                       std::chrono::duration<double>(req.idle).count())
                    .WithCode(code::kIdle);
        break;
      }
      if (!hop.any_header) {
        // The header time-out starts only once the connection is ready to send, so time spent on
        // DNS, connect and TLS is not charged to it.
        if (sent_at == Clock::time_point{}) {
          curl_off_t pre = 0;
          curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
          if (pre > 0) sent_at = now;
        } else if (now - sent_at >= opt_.header_timeout) {
          local = Transport("等待服务器响应超时");
          break;
        }
      }
      // Polls at most a second at a time; the header time-out is not part of `until` and is
      // noticed through this regular waking.
      auto wait = std::chrono::milliseconds(1000);
      auto until = std::min(overall_until, ctx.deadline());
      if (req.idle.count() > 0) until = std::min(until, hop.last_activity + req.idle);
      if (until != Clock::time_point::max()) {
        // The cast drops fractions, so one millisecond is added: with 0.4 ms left the wait is 1
        // ms, not a row of zero-length polls until the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                    std::chrono::milliseconds(1);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      curl_multi_poll(hd.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    if (!local) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(hd.multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == e) rc = m->data.result;
      }
    }
  }
  curl_multi_remove_handle(hd.multi, e);

  // Our own limits come first, then the sink's error, then curl's code, so the caller gets the
  // actual cause rather than its side effect in curl.
  if (local) return Fail(std::move(*local));
  if (hop.abort) return Fail(std::move(*hop.abort));
  if (rc != CURLE_OK) {
    if (hop.refusal) return Fail(std::move(*hop.refusal));
    if (rc == CURLE_PARTIAL_FILE) {
      // The connection closed before the declared length arrived.
      curl_off_t got = 0, want = -1;
      curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
      curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &want);
      if (want > 0) return Fail(Transport(fmt::format("下载不完整 ({}/{} 字节)", got, want)));
      return Fail(Transport("下载不完整（连接提前断开）"));
    }
    // The error buffer holds the more specific text; it may stay empty, and then the general text
    // for the code is used.
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Fail(Transport(DescribeFailure(rc, parts->host, proxy.has_value(), msg)));
  }
  if (hop.discard) {
    char* loc = nullptr;
    // curl resolves a relative Location against the current address. The string belongs to the
    // handle, hence the copy before its next reset.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    if (loc) {
      redirected = true;
      location = loc;
    }
  }
  hop.resp.url = req.url;
  if (hop.discard && !redirected) {
    // A redirect without a usable target is the answer itself; its body was not kept.
    hop.headers_done = true;
  }
  return std::move(hop.resp);
}

Result<HttpResponse> Client::Stream(const Context& ctx, const HttpRequest& req, const Sink& sink) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto handle = TakeHandle();
  // One deadline covers the whole chain: with a 30 s timeout, a first hop that takes 20 s leaves
  // 10 s for the rest. The idle limit starts afresh on each hop.
  auto overall_until = req.timeout.count() > 0 ? Clock::now() + req.timeout : Clock::time_point::max();
  std::vector<std::string> via;
  HttpRequest cur = req;
  int redirect_status = 0;
  while (true) {
    // The policy judges only redirect targets; the caller's own address is not put to it.
    if (!via.empty()) {
      if (auto st = opt_.redirect(cur.url, via); !st) {
        GiveBack(std::move(handle));
        Error e = st.error();
        if (e.code.empty()) e.code = code::kRefused;
        // Callers that report a refused redirect as the answer it was need its status.
        if (e.data.is_null()) e.data = {{"status", redirect_status}};
        return Fail(std::move(e));
      }
    }
    via.push_back(cur.url);
    bool redirected = false;
    std::string location;
    auto r = OneHop(ctx, *handle, cur, sink, redirected, location, overall_until);
    // The handle goes back to the pool after a failure too, since the next OneHop resets its
    // options.
    if (!r || !redirected) {
      GiveBack(std::move(handle));
      return r;
    }
    int status = r->status;
    redirect_status = status;
    auto from = ParseUrl(cur.url);
    auto to = ParseUrl(location);
    // These statuses continue as a GET without a body, though HEAD stays HEAD. 307 and 308 repeat
    // the method and body unchanged.
    if (status == 301 || status == 302 || status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      cur.body.clear();
      std::erase_if(cur.headers, [](const Header& h) {
        return IEquals(h.first, "Content-Type") || IEquals(h.first, "Content-Length");
      });
    }
    // An address that does not parse counts as another host. Headers dropped here stay dropped,
    // even if a later redirect returns to the first host.
    if (!from || !to || from->host != to->host) {
      // Credentials are meant for the host they were given to.
      std::erase_if(cur.headers, [](const Header& h) {
        return IEquals(h.first, "Authorization") || IEquals(h.first, "Cookie") ||
               IEquals(h.first, "Cookie2") || IEquals(h.first, "Www-Authenticate");
      });
    }
    cur.url = location;
  }
}

Result<HttpResponse> Client::Do(const Context& ctx, const HttpRequest& req, std::int64_t max_body) {
  std::string body;
  Sink sink;
  sink.on_data = [&](std::span<const char> d) -> Status {
    // Checked before appending, so the buffer never grows past the limit. With max_body 10 and 8
    // bytes held, a chunk of 2 fits exactly and a chunk of 3 ends the exchange.
    if (static_cast<std::int64_t>(body.size() + d.size()) > max_body) {
      // Whole mebibytes are shown as such: the default reads "64 MiB", while a limit of 1500000 is
      // given in bytes.
      std::string cap = max_body >= (1 << 20) && max_body % (1 << 20) == 0
                            ? fmt::format("{} MiB", max_body >> 20)
                            : fmt::format("{} 字节", max_body);
      return Fail(Errorf(502, "响应内容超过 {}，已中断", cap).WithCode(code::kTooLarge));
    }
    body.append(d.data(), d.size());
    return Ok();
  };
  auto r = Stream(ctx, req, sink);
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

// Created on first use and kept by the static, so all callers share one pool of connections.
std::shared_ptr<Client> SharedClient() {
  static std::shared_ptr<Client> c = std::make_shared<Client>(ClientOptions{});
  return c;
}

std::shared_ptr<Client> GuardedClient(std::function<bool(std::string_view)> known) {
  ClientOptions o;
  o.known = std::move(known);
  return GuardedClient(std::move(o));
}

// Overrides the caller's guarded, redirect and max_idle_age_s settings; other options, such as
// `resolve` or `min_tls`, are kept.
std::shared_ptr<Client> GuardedClient(ClientOptions opt) {
  opt.guarded = true;
  opt.redirect = HTTPSRedirect;
  opt.max_idle_age_s = 90;
  return std::make_shared<Client>(std::move(opt));
}

}  // namespace qv::dl

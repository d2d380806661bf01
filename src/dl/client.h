// The program's HTTP clients. Every outgoing HTTP request goes through one of them (libcurl is
// used nowhere else):
//   SharedClient()         the one client for addresses the program itself chose (downloads of
//                          known services, the webhook, mod-site APIs);
//   GuardedClient(known)   for addresses that come from outside (modpack manifests, hosts the
//                          user trusted): it connects only to public internet addresses, checked
//                          on the very address being connected to, and follows only https
//                          redirects.
// Both send the product User-Agent, take the proxy from the environment (https_proxy,
// http_proxy, all_proxy, no_proxy; never for loopback hosts) and honour the test seams
// QUARVANE_CONNECT_TO and QUARVANE_CA_FILE described in connect_env.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dl/hostpolicy.h"

namespace qv::dl {

inline constexpr std::string_view kUserAgent = "Quarvane/1.0 (Minecraft server setup tool; Windows)";

// Machine codes of this package's errors.
namespace code {
inline constexpr std::string_view kHttpStatus = "dl.http_status";  // data: {"status": N}
inline constexpr std::string_view kChecksum = "dl.checksum";
inline constexpr std::string_view kFetchFailed = "dl.fetch_failed";
inline constexpr std::string_view kIdle = "dl.idle";            // no data for the idle time
inline constexpr std::string_view kRefused = "dl.refused";      // guarded client said no
inline constexpr std::string_view kTooLarge = "dl.too_large";
inline constexpr std::string_view kTransport = "dl.transport";  // connection, TLS, time-out
}  // namespace code

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // User-Agent is added unless given
  std::string body;
  // The whole exchange, body included; zero = no limit.
  std::chrono::milliseconds timeout{0};
  // Ends the exchange when no body data (or, before the body, nothing at all) arrived for this
  // long; zero = no idle limit. The error carries code::kIdle.
  std::chrono::milliseconds idle{0};
};

struct HttpResponse {
  int status = 0;
  std::string url;                 // the final address after redirects
  std::vector<Header> headers;     // of the final response; names as sent
  std::int64_t content_length = -1;  // declared length, -1 when none
  std::string body;                // filled by Client::Do only

  // The first header with that name (case-insensitive), or empty.
  std::string GetHeader(std::string_view name) const;
};

// Redirect policy: (next address, addresses requested so far, first one first) -> refusal.
using RedirectPolicy =
    std::function<Status(const std::string& next, const std::vector<std::string>& via)>;

// Follows a redirect only to https with a host, and ends a chain at ten requests.
Status HTTPSRedirect(const std::string& next, const std::vector<std::string>& via);

// The lowest TLS version a client accepts; kDefault leaves it to the TLS library.
enum class TlsVersion { kDefault, k12, k13 };

struct ClientOptions {
  // Check every address the client connects to directly (not a proxy) with AddrIsPublic, and
  // check host names with CheckProxiedHost before a request leaves through a proxy.
  bool guarded = false;
  std::function<bool(std::string_view)> known;  // names let through a proxy without a lookup
  RedirectPolicy redirect;                      // none: up to ten requests, any http(s) address
  std::chrono::milliseconds connect_timeout{45000};  // connect and TLS handshake
  std::chrono::milliseconds header_timeout{60000};   // request sent -> response headers
  long max_idle_age_s = 0;                           // close pooled connections after; 0 = never
  TlsVersion min_tls = TlsVersion::kDefault;         // hosts that require a newer TLS
  // Test hooks. `resolve` pins names to addresses (curl's "HOST:PORT:ADDR" form) without
  // rerouting them, so the address checks still apply; `lookup` replaces the system resolver
  // for the proxy-side name check; `proxy_for` replaces the environment's proxy rule.
  std::vector<std::string> resolve;
  Lookup lookup;
  std::function<std::optional<std::string>(const std::string& url)> proxy_for;
};

// Body streaming: `on_headers` sees the final response before any of its body (a redirect's
// body is never shown); `on_data` each chunk. An error from either ends the exchange with it.
struct Sink {
  std::function<Status(const HttpResponse&)> on_headers;
  std::function<Status(std::span<const char>)> on_data;
};

class Client {
 public:
  explicit Client(ClientOptions opt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, follows redirects by the policy and streams the final response.
  // Transport failures, refusals, time-outs and a context that ended are errors; any HTTP
  // status is a response.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req, const Sink& sink);

  // Sends the request and reads the whole body, failing with code::kTooLarge (and no partial
  // body) past `max_body` bytes.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          std::int64_t max_body = std::int64_t(64) << 20);

  const ClientOptions& options() const { return opt_; }

 private:
  struct Handle;
  struct Hop;
  std::unique_ptr<Handle> TakeHandle();
  void GiveBack(std::unique_ptr<Handle> h);
  Result<HttpResponse> OneHop(const Context& ctx, Handle& h, const HttpRequest& req,
                              const Sink& sink, bool& redirected, std::string& location,
                              std::chrono::steady_clock::time_point overall_until);

  ClientOptions opt_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The one shared client (proxy from the environment, no overall time limit).
std::shared_ptr<Client> SharedClient();

// A client for addresses from outside; `known` (lower-cased host -> bool) or none.
std::shared_ptr<Client> GuardedClient(std::function<bool(std::string_view)> known = nullptr);
// The same with further options (tests pin names with `resolve`, swap the resolver, ...).
std::shared_ptr<Client> GuardedClient(ClientOptions opt);

// The environment's proxy for an address (https_proxy/HTTPS_PROXY for https,
// http_proxy for http, then all_proxy/ALL_PROXY), none for loopback hosts and no_proxy matches.
std::optional<std::string> EnvProxyFor(const std::string& url);

}  // namespace qv::dl

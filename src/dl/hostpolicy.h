// Which download hosts the program contacts on its own for files that outside documents list
// (modpack manifests): a fixed table of five hosts over https, plus the hosts the user trusted,
// and the tests that keep requests away from the user's own network (host names that only make
// sense inside a LAN, names that resolve to private addresses).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dl/addr.h"

namespace qv::dl {

// Asked for a lower-cased host that is not in the table; none = only the table counts.
using TrustedHostTest = std::function<bool(std::string_view host)>;

// The fixed table, lower case, each matched whole.
const std::vector<std::string>& AllowedHosts();

// The host is brought to its plain form (one trailing "." and a port 443 dropped, lower case)
// and passes when it is in the table or the test accepts it.
bool IsAllowedHost(std::string_view host, const TrustedHostTest& trusted);

// The lower-cased host of an https address with a host (no port, brackets or trailing "."),
// or none when the address does not parse, is not https or has no host.
std::optional<std::string> HttpsHost(std::string_view url);

// (host, allowed); the host is empty when the address is not https with a host.
std::pair<std::string, bool> AllowedURL(std::string_view url, const TrustedHostTest& trusted);

struct Classified {
  std::vector<std::string> allowed;  // trimmed, in the given order
  std::vector<std::string> other;    // https addresses on other hosts
};
// Addresses that are not https with a host are dropped.
Classified ClassifyURLs(const std::vector<std::string>& urls, const TrustedHostTest& trusted);

// The hosts of the https addresses, each once, in first-seen order.
std::vector<std::string> HostOf(const std::vector<std::string>& urls);

// Resolves a host name to all its IPv4 and IPv6 addresses with the system resolver, giving up
// after `limit` (the resolver keeps no thread of ours waiting past it) or when ctx ends.
using Lookup = std::function<Result<std::vector<IpAddr>>(const Context& ctx, const std::string& host)>;
Result<std::vector<IpAddr>> SystemLookup(const Context& ctx, const std::string& host,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// True when the host is a public IP literal, or a name whose addresses (resolved within 5 s)
// are all public. A name that does not resolve is not public.
bool HostIsPublic(std::string_view host, const Lookup& lookup = nullptr);

// The check of a host name before a request goes out through a proxy (where the program never
// sees the address that is connected to): names that only exist inside a LAN, other spellings
// of IP addresses and names that resolve to private addresses are refused. `known` lets a name
// through without a lookup. A name that cannot be resolved is refused too: otherwise a proxy
// could be asked for an internal name that the local resolver cannot see.
Status CheckProxiedHost(const Context& ctx, std::string_view host,
                        const std::function<bool(std::string_view)>& known, const Lookup& lookup);

// The host and port of an address as written, lower-cased host without brackets, with the
// scheme's default port when none is written; none when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<UrlParts> ParseUrl(std::string_view url);

}  // namespace qv::dl

// Small helpers of the program operations, shared with their tests: web addresses, the masked
// webhook shown to callers off the host, the host's own addresses and the public configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/registry.h"

namespace qv::catalog {

struct URLParts {
  std::string scheme;
  std::string hostport;  // host with its port, as written
  std::string host;      // without port or brackets
};
std::optional<URLParts> ParseURL(std::string_view s);

// "scheme://host[:port]/***"; "***" for an address without scheme or host; empty stays empty.
std::string MaskWebhook(std::string_view address);
// It parses and names a host.
bool WebhookURLOK(std::string_view address);
// The machine's IPv4 addresses, loopback left out.
std::vector<std::string> LocalIPs();
// The configuration as this caller may see it: no password hash, no plain key, and the
// webhook masked for callers off the host.
ops::Json PublicConfig(const ops::Caller& caller);

}  // namespace qv::catalog

// Provider base addresses: their rules, their site (scheme, host, port) and the redirect rule
// that keeps the key on the configured site.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv::ai {

struct BaseURL {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written, empty when none
  std::string path;
  bool ipv6 = false;
};

qv::Result<BaseURL> ParseBaseURL(std::string_view text);
std::string SiteOf(std::string_view base);
bool SameSite(std::string_view a, std::string_view b);
std::string NormPort(std::string_view p);
int PortOf(const BaseURL& u);
// The redirect rule (next address, the addresses requested so far, first first).
Status KeepKeyOnSite(const std::string& next, const std::vector<std::string>& via);
// Plain http to a host that is neither loopback nor a private address: a key must not go there.
bool KeyWouldLeakOverHTTP(std::string_view base);
inline constexpr std::string_view kPlainHTTPKey =
    "接口地址用的是 http，Key 会明文发出去：请改用 https（本机地址除外）";

}  // namespace qv::ai

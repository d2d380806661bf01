/*
 * Parses provider base addresses and answers two questions from the parts: whether two addresses
 * belong to one site, and whether a key may travel to an address. ParseBaseURL feeds the other
 * checks, which compare its lower-cased scheme and host and a port stripped of leading zeros. The
 * functions hold no state, and no host name is looked up: hosts are judged by their text alone.
 */
#include "ai/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "ai/types.h"

namespace qv::ai {

namespace {

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

qv::Result<BaseURL> ParseBaseURL(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return Fail(BadRequest("接口地址是空的"));
  const Error bad_scheme = BadRequest("接口地址要以 http:// 或 https:// 开头");
  auto sep = t.find("://");
  if (sep == std::string::npos) return Fail(bad_scheme);
  BaseURL u;
  u.scheme = Lower(t.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return Fail(bad_scheme);
  std::string rest = t.substr(sep + 3);
  for (char c : rest) {
    // Blanks and control characters are refused in the path too. The cast keeps bytes of non-ASCII
    // text, negative where char is signed, from counting as control characters.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return Fail(bad_scheme);
  }
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  auto qf = tail.find_first_of("?#");
  bool has_extra = false;
  if (qf != std::string::npos) {
    std::string extra = tail.substr(qf);
    // A bare "?" or "#" with nothing behind it carries nothing.
    if (extra != "?" && extra != "#" && extra != "?#") has_extra = true;
    tail = tail.substr(0, qf);
  }
  if (authority.find('@') != std::string::npos || has_extra) {
    return Fail(BadRequest("接口地址里不能带账号密码、问号或井号后面的部分"));
  }
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Fail(bad_scheme);
    host = authority.substr(1, close - 1);
    u.ipv6 = true;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(bad_scheme);
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(bad_scheme);
  if (!port.empty()) {
    bool digits = port.size() <= 10;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    // At most ten digits reach stoull, so it can neither overflow nor meet a character it would
    // throw on.
    if (!digits || std::stoull(port) > 65535) {
      return Fail(BadRequest("接口地址的端口不对（要在 0 到 65535 之间）"));
    }
  }
  u.host = Lower(host);
  u.port = port;
  u.path = tail;
  return u;
}

// "0443" becomes "443" and "000" becomes "0"; text with a non-digit comes back unchanged.
std::string NormPort(std::string_view p) {
  if (p.empty()) return std::string(p);
  for (char c : p) {
    if (c < '0' || c > '9') return std::string(p);
  }
  auto nz = p.find_first_not_of('0');
  return nz == std::string_view::npos ? "0" : std::string(p.substr(nz));
}

// Expects a port that ParseBaseURL accepted, since stoi throws on anything that is not a number.
int PortOf(const BaseURL& u) {
  if (!u.port.empty()) return std::stoi(NormPort(u.port));
  return u.scheme == "https" ? 443 : 80;
}

std::string SiteOf(std::string_view base) {
  auto u = ParseBaseURL(base);
  if (!u) return "";
  std::string out = u->scheme + "://" + (u->ipv6 ? "[" + u->host + "]" : u->host);
  std::string port = NormPort(u->port);
  std::string def = u->scheme == "https" ? "443" : "80";
  if (!port.empty() && port != def) out += ":" + port;
  return out;
}

bool SameSite(std::string_view a, std::string_view b) {
  std::string sa = SiteOf(a);
  // Two addresses that both fail to parse have equal empty sites, so the empty case is ruled out
  // first.
  return !sa.empty() && sa == SiteOf(b);
}

Status KeepKeyOnSite(const std::string& next, const std::vector<std::string>& via) {
  if (via.size() >= 10) return Fail(Error(502, "重定向太多次"));
  const Error no = Error(502, "不跟随重定向");
  auto n = ParseBaseURL(next);
  auto first = via.empty() ? n : ParseBaseURL(via.front());
  auto latest = via.empty() ? n : ParseBaseURL(via.back());
  if (!n || !first || !latest) return Fail(no);
  // Compared with the latest hop, not the first: in a chain from http to https and back to http,
  // the last step would match the first address and pass the checks below.
  if (latest->scheme == "https" && n->scheme != "https") return Fail(no);
  if (n->host != first->host) return Fail(no);
  if (n->scheme == first->scheme && PortOf(*n) == PortOf(*first)) return Ok();
  // The one change of site allowed is the upgrade between default ports; http on 8080 to https on
  // 8443 is refused.
  if (first->scheme == "http" && PortOf(*first) == 80 && n->scheme == "https" &&
      PortOf(*n) == 443) {
    return Ok();
  }
  return Fail(no);
}

bool KeyWouldLeakOverHTTP(std::string_view base) {
  auto u = ParseBaseURL(base);
  // An address that does not parse also gives false, so false does not mean the address is usable.
  if (!u || u->scheme != "http") return false;
  if (u->host == "localhost") return false;
  in_addr v4{};
  if (inet_pton(AF_INET, u->host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
        in(0xA9FE0000, 16)) {
      return false;
    }
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, u->host.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return false;
    if ((v6.s6_addr[0] & 0xFE) == 0xFC) return false;                           // fc00::/7
    if (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80) return false;  // fe80::/10
    return true;
  }
  // A host name other than localhost counts as public, even if it would resolve to a private
  // address.
  return true;
}

}  // namespace qv::ai

// Reading frpc's output: public-address candidates, and hiding the credential.
#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {
namespace {

// Finds dotted names and IPv4 addresses with a port of 2 to 5 digits. It is loose on purpose:
// neighbouring characters and the port's range are checked by PublicAddrCandidates. The static is
// compiled once, on first use.
const RE2& HostPort() {
  static const RE2 re(
      R"(([A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z0-9.-]+:\d{2,5}|\d{1,3}(?:\.\d{1,3}){3}:\d{2,5}))");
  return re;
}
// Also loose: it takes nearly any bracketed run of hex groups, even with a zone, and leaves the
// decision to IsIPAddr.
const RE2& BracketV6() {
  static const RE2 re(R"(\[(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f:.]*%?[0-9A-Za-z._~-]*\]:\d{2,5})");
  return re;
}
// frpc's own log lines name the source file and line of the message, which looks like a host
// with a port.
const RE2& SourcePos() {
  // Three shapes: a path with a directory, a bare file name with an underscore, and a bracketed
  // name such as "[control.go:168]", whose inside would otherwise pass for a host under .go.
  static const RE2 re(
      R"((?:[A-Za-z]:[\\/])?(?:[A-Za-z0-9_.-]+[\\/])+[A-Za-z0-9_.-]+\.go:\d+|[A-Za-z0-9_-]*_[A-Za-z0-9_-]*\.go:\d+|\[[A-Za-z0-9_-]+(?:[\\/][A-Za-z0-9_-]+)*\.go:\d+\])");
  return re;
}
// Letters and digits of any script are allowed, with one optional final dot. Colon and slash are
// not, which is what keeps out ports and URL prefixes.
const RE2& HostName() {
  static const RE2 re(R"(^[\p{L}\p{M}\p{N}_-]+(\.[\p{L}\p{M}\p{N}_-]+)*\.?$)");
  return re;
}

// Byte offsets into the searched line; end is one past the last byte.
struct Span {
  size_t start, end;
};

std::vector<Span> FindAll(const RE2& re, const std::string& text) {
  std::vector<Span> out;
  re2::StringPiece in(text), m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t s = static_cast<size_t>(m.data() - text.data());
    size_t e = s + m.size();
    out.push_back({s, e});
    // An empty match would be found again at the same place for ever, so the search moves on by
    // one byte.
    pos = e > s ? e : e + 1;
  }
  return out;
}

bool AlnumAt(const std::string& s, size_t i) {
  return std::isalnum(static_cast<unsigned char>(s[i])) != 0;
}

// host and port of "host:port" or "[v6]:port"; false when the text has no such form.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    // A bare IPv6 address is ambiguous: "::1:80" could end in a port or in a group, so it is
    // refused without brackets.
    if (host.find(':') != std::string::npos) return false;
    port = addr.substr(colon + 1);
  }
  // Just stray colons and brackets are refused here; the port may still be empty or not a number.
  // Callers that need a number use PortInRange.
  return port.find(':') == std::string::npos && port.find(']') == std::string::npos;
}

bool ParseV4(const std::string& s, in_addr& out) {
  return ::inet_pton(AF_INET, s.c_str(), &out) == 1;
}
bool ParseV6(const std::string& s, in6_addr& out) {
  return ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

// Checking for 2 to 5 digits first keeps std::stoi from throwing or overflowing. "00" and "99999"
// get that far and fail the range test.
bool PortInRange(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return false;
  if (port.size() < 2 || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int v = std::stoi(port);
  return v >= 1 && v <= 65535;
}

// Loopback and unspecified addresses are never a tunnel's public address.
bool IgnoredTunnelAddr(const std::string& addr) {
  if (addr.starts_with("127.") || addr.starts_with("0.0.0.0")) return true;
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return false;
  if (host.find(':') == std::string::npos) return false;
  in6_addr a{};
  if (!ParseV6(host, a)) return false;
  static const in6_addr any{};
  if (IN6_IS_ADDR_LOOPBACK(&a) || std::equal(a.s6_addr, a.s6_addr + 16, any.s6_addr)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint8_t first = a.s6_addr[12];
    bool zero =
        a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0;
    return first == 127 || zero;
  }
  return false;
}

// Tells a real address from a log position of the same shape. In "use [node.go:7000]" the word
// before the bracket marks a connection target; a slash or underscore inside means a source file
// after all.
bool GoCallerIsConnectPayload(const std::string& line, size_t start, size_t end) {
  std::string m = line.substr(start, end - start);
  if (m.size() < 2 || m.front() != '[' || m.back() != ']') return false;
  std::string inner = m.substr(1, m.size() - 2);
  if (inner.find_first_of("/\\_") != std::string::npos) return false;
  std::string before = line.substr(0, start);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
  return before.ends_with("使用") || Lower(before).ends_with("use");
}

// Matches parts of words, so "failed" counts as "fail". CredMasker uses it to keep an error
// recognisable after the line is hidden.
bool LooksLikeError(const std::string& line) {
  std::string l = Lower(line);
  for (const char* w : {"error", "fail", "shutdown", "rejected", "invalid"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return line.find("错误") != std::string::npos || line.find("失败") != std::string::npos;
}

// Escapes for a query or for a path segment: "a b&c" becomes "a+b%26c" in a query and "a%20b&c" in
// a path.
std::string UrlEscape(const std::string& s, bool query) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'))
      keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    utf8::DecodeOrReplace(s, i, &len);
    i += len;
  }
  return n;
}

// Cuts between characters, so a multi-byte character is not split; a shorter text comes back
// whole.
std::string TakeRunes(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) {
    size_t len = 1;
    utf8::DecodeOrReplace(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

bool IsIPAddr(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return false;
  if (host.find('%') != std::string::npos) return false;
  in_addr a4{};
  in6_addr a6{};
  return ParseV4(host, a4) || ParseV6(host, a6);
}

// Collects hits from both patterns, drops those that are log positions or parts of longer words,
// and returns the rest in line order. An address that occurs twice is returned twice.
std::vector<std::string> PublicAddrCandidates(const std::string& line) {
  std::vector<Span> source;
  for (const auto& s : FindAll(SourcePos(), line)) {
    if (!GoCallerIsConnectPayload(line, s.start, s.end)) source.push_back(s);
  }
  std::vector<Span> hits;
  for (const auto& h : FindAll(HostPort(), line)) {
    bool overlaps = std::any_of(source.begin(), source.end(),
                                [&](const Span& s) { return h.start < s.end && s.start < h.end; });
    if (overlaps) continue;
    if (h.start > 0) {
      char b = line[h.start - 1];
      if (std::isalnum(static_cast<unsigned char>(b)) || b == '_') continue;
    }
    // The pattern stops after five digits, so "a.com:123456" would yield port 12345; the digit
    // that follows gives it away.
    if (h.end < line.size() && AlnumAt(line, h.end)) continue;
    if (!PortInRange(line.substr(h.start, h.end - h.start))) continue;
    hits.push_back(h);
  }
  for (const auto& h : FindAll(BracketV6(), line)) {
    if (h.end < line.size() && AlnumAt(line, h.end)) continue;
    std::string a = line.substr(h.start, h.end - h.start);
    if (!IsIPAddr(a) || !PortInRange(a)) continue;
    hits.push_back(h);
  }
  // The longer of two hits with the same start comes first, so an enclosing address is already
  // kept when the pieces inside it are tested.
  std::stable_sort(hits.begin(), hits.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end - a.start > b.end - b.start;
  });
  std::vector<Span> kept;
  for (const auto& h : hits) {
    bool inside = std::any_of(kept.begin(), kept.end(), [&](const Span& k) {
      return k.start <= h.start && k.end >= h.end && !(k.start == h.start && k.end == h.end);
    });
    if (!inside) kept.push_back(h);
  }
  std::vector<std::string> out;
  for (const auto& k : kept) out.push_back(line.substr(k.start, k.end - k.start));
  return out;
}

std::vector<std::string> UsablePublicAddrs(
    const std::string& line, const std::function<std::string(const std::string&)>& mask) {
  std::vector<std::string> out;
  for (auto& a : PublicAddrCandidates(line)) {
    // If masking changes the address, it contains the credential and must not be shown as a public
    // address.
    if (mask && mask(a) != a) continue;
    if (IgnoredTunnelAddr(a)) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// Returns a function that owns its copies of the credential's forms, so it stays valid after the
// argument is gone.
std::function<std::string(const std::string&)> CredMasker(const std::string& plain) {
  std::string cred = TrimSpace(plain);
  // An empty search text is found at every position, so without this exit each line would count as
  // holding the credential.
  if (cred.empty()) return [](const std::string& line) { return line; };
  // The credential may be printed raw, TOML-escaped or URL-escaped, so these forms are all
  // searched for.
  std::vector<std::string> forms = {cred, TomlEscape(cred), UrlEscape(cred, true),
                                    UrlEscape(cred, false)};
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  // Longest first, because one form can contain another: for "abcdef%", replacing the raw form
  // inside "abcdef%25" would leave "***25".
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (cred.size() >= 6) {
    return [forms](const std::string& line) {
      std::string out = line;
      for (const auto& f : forms) {
        // Steps over the three stars just written, so the search goes on behind the replacement.
        for (size_t at = 0; (at = out.find(f, at)) != std::string::npos; at += 3)
          out.replace(at, f.size(), "***");
      }
      return out;
    };
  }
  // A short credential would be masked inside ordinary words too; a line holding it is
  // replaced whole.
  return [forms](const std::string& line) {
    auto holds = [&](const std::string& s) {
      return std::any_of(forms.begin(), forms.end(),
                         [&](const std::string& f) { return s.find(f) != std::string::npos; });
    };
    if (!holds(line)) return line;
    // The notice must not contain the credential either. If it is "日", the Chinese notice is
    // skipped and the English one is used. Error lines get wording that LooksLikeError still
    // recognises.
    std::vector<std::string> notices =
        LooksLikeError(line)
            ? std::vector<std::string>{"失败：日志含凭据，已隐藏",
                                       "error: credential output hidden", "***", ""}
            : std::vector<std::string>{"日志含凭据，已隐藏", "credential output hidden", "***", ""};
    for (const auto& n : notices) {
      if (!holds(n)) return n;
    }
    return std::string();
  };
}

// Strips brackets from the ends, so "[::1]" becomes "::1". "[::1]:7000" keeps its inner bracket
// and port and is then refused by CheckServerAddr.
std::string NormServerAddr(const std::string& addr) {
  std::string s = TrimSpace(addr);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
  return s.substr(b, e - b);
}

Status CheckServerAddr(const std::string& addr) {
  std::string a = NormServerAddr(addr);
  in_addr a4{};
  in6_addr a6{};
  if (ParseV4(a, a4) || ParseV6(a, a6)) return Ok();
  // The limit counts characters, not bytes, so a name in a non-Latin script is not cut short by
  // its encoding. An empty address fails the pattern.
  if (CountRunes(a) <= 253 && RE2::FullMatch(a, HostName())) return Ok();
  return Fail(BadRequest(
      "frps 地址只能填域名或 IP，例如 frp.example.com；不要带 http:// 之类的前缀，也不要带端口"));
}

// Names are compared in upper case, so "http_proxy=..." goes as well. The list is taken by value,
// which leaves the caller's copy unchanged.
std::vector<std::string> DropProxyEnv(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    std::string name = e.substr(0, e.find('='));
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY" ||
           name == "NO_PROXY";
  });
  return env;
}

// Keeps at most 300 characters and adds the ellipsis on top, so a clipped text has 301.
std::string ClipLastErr(const std::string& text) {
  if (CountRunes(text) <= 300) return text;
  return TakeRunes(text, 300) + "…";
}

}  // namespace qv::tunnel

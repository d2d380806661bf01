#include "assistant/redactor.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "ops/oplog.h"

namespace qv::assistant {
namespace {

// Patterns are compiled once for the whole program.
struct Patterns {
  RE2 win_user{R"((?i)([a-z]:[\\/]+(?:Users|Documents and Settings)[\\/]+)[^\\/\s"'<>|:*?]+)"};
  RE2 unix_user{R"((/home/|/Users/)[^/\s"'<>|:*?]+)"};
  RE2 user_set{R"((?i)\b((?:USERNAME|USER|LOGNAME|user\.name)\s*[=:]\s*)[^\s,;"']+)"};
  RE2 host_set{R"((?i)\b((?:COMPUTERNAME|USERDOMAIN|HOSTNAME)\s*[=:]\s*)[^\s,;"']+)"};
  RE2 ipv4{
      R"(\b(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}\b)"};
  RE2 ipv6{R"((?i)\b[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}(?:%[\w.]+)?)"};
  std::array<RE2, 7> keys{
      RE2(R"(\b[spra]k-[A-Za-z0-9_\-]{16,})"),
      RE2(R"(\$2[aby]?\$\d\d\$[./A-Za-z0-9]{53})"),
      RE2(R"(\b(?:ghp|gho|ghu|ghs|ghr|github_pat)_[A-Za-z0-9_]{20,})"),
      RE2(R"(\beyJ[A-Za-z0-9_\-]{7,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})"),
      RE2(R"(\b[0-9a-fA-F]{32}\.[A-Za-z0-9]{16}\b)"),
      RE2(R"(\b[MNO][A-Za-z0-9]{23,27}\.[\w\-]{6}\.[\w\-]{27,40}\b)"),
      RE2(R"(\bAKIA[A-Z0-9]{16}\b)"),
  };
  RE2 long_run{R"([A-Za-z0-9_\-+=]{40,})"};
  // Line by line: white space around the name and separator never crosses a line break, so an
  // empty value does not take the next line as its value.
  RE2 secret_line{
      R"re((?im)^([ \t]*["']?[\w.\-]*(?:password|passwd|passphrase|secret|token|api[_\-]?key|apikey|credential|webhook)[\w.\-]*["']?[ \t]*[=:][ \t]*)(.*?)(,?)[ \t]*$)re"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// Replaces every non-overlapping match, left to right; fn gets the groups (0 = whole match).
template <class Fn>
std::string ReplaceEach(const std::string& text, const RE2& re, Fn fn) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0, copied = 0;
  bool changed = false;
  size_t last_end = std::string::npos;
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, g.data(), n)) break;
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    size_t end = start + g[0].size();
    if (g[0].empty() && start == last_end) {
      // No empty match right after a match, like the usual find-all.
      pos = start + 1;
      continue;
    }
    std::vector<std::string_view> groups(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      groups[static_cast<size_t>(i)] =
          g[static_cast<size_t>(i)].data()
              ? std::string_view(g[static_cast<size_t>(i)].data(), g[static_cast<size_t>(i)].size())
              : std::string_view();
    }
    out.append(text, copied, start - copied);
    out += fn(groups);
    copied = end;
    changed = true;
    last_end = end;
    pos = g[0].empty() ? end + 1 : end;
  }
  if (!changed) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string ReplaceExact(const std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  if (pos == 0) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

// Case-insensitive literal replacement. Letters fold in ASCII only, which never changes the
// byte length, so positions found in the folded text hold in the original.
std::string ReplaceFold(const std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string lt = Lower(text), lf = Lower(from);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = lt.find(lf, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += to;
    pos = at + lf.size();
  }
  if (pos == 0) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

struct Addr {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // v4: first 4 bytes
};

std::optional<Addr> ParseAddr(std::string_view s) {
  std::string t(s);
  Addr a;
  if (inet_pton(AF_INET, t.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, t.c_str(), a.b.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.b.data(), kMapped, 12) == 0) {
      Addr m;
      m.v4 = true;
      std::memcpy(m.b.data(), a.b.data() + 12, 4);
      return m;
    }
    return a;
  }
  return std::nullopt;
}

bool SameAddr(const Addr& x, const Addr& y) {
  if (x.v4 != y.v4) return false;
  return x.v4 ? std::memcmp(x.b.data(), y.b.data(), 4) == 0 : x.b == y.b;
}

bool Loopback(const Addr& a) {
  if (a.v4) return a.b[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return a.b == kOne;
}

bool Unspecified(const Addr& a) {
  if (a.v4) return a.b[0] == 0 && a.b[1] == 0 && a.b[2] == 0 && a.b[3] == 0;
  return std::all_of(a.b.begin(), a.b.end(), [](unsigned char c) { return c == 0; });
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every occurrence of `word` (case-sensitive) that stands as a word of its own: no letter,
// digit or underscore right before or after it.
std::string ReplaceWord(const std::string& text, std::string_view word, std::string_view to) {
  if (word.empty()) return text;
  std::string out;
  size_t pos = 0, copied = 0;
  for (;;) {
    size_t at = text.find(word, pos);
    if (at == std::string::npos) break;
    size_t end = at + word.size();
    bool alone =
        (at == 0 || !WordChar(text[at - 1])) && (end == text.size() || !WordChar(text[end]));
    if (!alone) {
      pos = at + 1;
      continue;
    }
    out.append(text, copied, at - copied);
    out += to;
    copied = pos = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// Names a machine or an account often has that are words of the game's and the program's own
// texts ("net.minecraft.server", "Server VM") or name nobody: masking them as bare words would
// garble what a model reads and hide nothing private. They stay masked inside paths and settings.
bool CommonName(std::string_view name) {
  static constexpr std::string_view kCommon[] = {"localhost", "localhost.localdomain",
                                                 "minecraft", "mc", "server", "java", "game",
                                                 "world"};
  std::string l = Lower(name);
  return std::find(std::begin(kCommon), std::end(kCommon), l) != std::end(kCommon);
}

// A folder as a literal to mask: without trailing separators; none for the root or nothing.
std::string FolderLiteral(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  return std::string(dir);
}

bool AllCharsIn(std::string_view s, std::string_view set) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return set.find(c) != set.npos; });
}

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

}  // namespace

bool PrivateIPFor(std::string_view match, const std::vector<std::string>& own) {
  std::string_view s = match.substr(0, match.find('%'));
  auto a = ParseAddr(s);
  if (!a) return false;
  if (!Loopback(*a) && !Unspecified(*a)) {
    for (const auto& o : own) {
      auto oa = ParseAddr(o);
      if (oa && SameAddr(*a, *oa)) return true;
    }
  }
  if (Loopback(*a) || Unspecified(*a)) return false;
  if (a->v4) {
    const auto& b = a->b;
    if (b[0] == 10) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;
    return false;
  }
  if ((a->b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  if (a->b[0] == 0xFE && (a->b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

bool Redactor::PrivateIP(std::string_view match) const { return PrivateIPFor(match, IPs); }

std::vector<std::string> Redactor::FetchSecrets() const {
  if (!Secrets) return {};
  return Secrets();
}

std::string Redactor::TextWith(std::string_view in, const std::vector<std::string>& secrets) const {
  const Patterns& p = P();
  std::string t(in);

  for (const auto& s : secrets) {
    if (s.size() > 5) t = ReplaceExact(t, s, kMaskSecret);
  }

  struct Lit {
    std::string from;
    std::string_view to;
  };
  std::vector<Lit> lits;
  if (std::string b = FolderLiteral(Base); !b.empty()) lits.push_back({b, kMaskBase});
  std::vector<std::string> homes{Home};
  homes.insert(homes.end(), MoreHomes.begin(), MoreHomes.end());
  for (const auto& h : homes) {
    std::string f = FolderLiteral(h);
    if (f.empty()) continue;
    if (std::none_of(lits.begin(), lits.end(), [&](const Lit& l) { return l.from == f; }))
      lits.push_back({f, kMaskHome});
  }
  std::stable_sort(lits.begin(), lits.end(),
                   [](const Lit& a, const Lit& b) { return a.from.size() > b.from.size(); });
  for (const auto& l : lits) {
    std::string slash = l.from;
    std::replace(slash.begin(), slash.end(), '\\', '/');
    std::string doubled = ReplaceExact(l.from, "\\", "\\\\");
    t = ReplaceFold(t, l.from, l.to);
    t = ReplaceFold(t, slash, l.to);
    t = ReplaceFold(t, doubled, l.to);
  }

  auto prefix_user = [](const std::vector<std::string_view>& g) {
    return std::string(g[1]) + std::string(kMaskUser);
  };
  t = ReplaceEach(t, p.win_user, prefix_user);
  t = ReplaceEach(t, p.unix_user, prefix_user);
  t = ReplaceEach(t, p.user_set, prefix_user);
  t = ReplaceEach(t, p.host_set, [](const std::vector<std::string_view>& g) {
    return std::string(g[1]) + std::string(kMaskComputer);
  });

  // Computer names of 4 bytes or more wherever they stand, in any letter case; shorter ones
  // (a host called "vm") only as words of their own and as written.
  std::vector<std::string> computers{Computer};
  computers.insert(computers.end(), MoreComputers.begin(), MoreComputers.end());
  std::stable_sort(computers.begin(), computers.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& c : computers) {
    if (c.size() < 2 || CommonName(c)) continue;
    t = c.size() >= 4 ? ReplaceFold(t, c, kMaskComputer) : ReplaceWord(t, c, kMaskComputer);
  }
  // Login names as words of their own, as written (login names are case-sensitive here).
  std::vector<std::string> users{User};
  users.insert(users.end(), MoreUsers.begin(), MoreUsers.end());
  std::stable_sort(users.begin(), users.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& u : users) {
    if (u.size() < 2 || CommonName(u)) continue;
    t = ReplaceWord(t, u, kMaskUser);
  }

  auto ip = [this](const std::vector<std::string_view>& g) {
    return PrivateIP(g[0]) ? std::string(kMaskIP) : std::string(g[0]);
  };
  t = ReplaceEach(t, p.ipv4, ip);
  if (std::count(t.begin(), t.end(), ':') >= 2) t = ReplaceEach(t, p.ipv6, ip);

  for (const auto& re : p.keys) {
    t = ReplaceEach(t, re,
                    [](const std::vector<std::string_view>&) { return std::string(kMaskSecret); });
  }

  t = ReplaceEach(t, p.long_run, [](const std::vector<std::string_view>& g) {
    std::string_view s = g[0];
    bool lo = false, up = false, dg = false;
    for (char c : s) {
      lo |= c >= 'a' && c <= 'z';
      up |= c >= 'A' && c <= 'Z';
      dg |= c >= '0' && c <= '9';
    }
    return lo && up && dg ? std::string(kMaskSecret) : std::string(s);
  });

  t = ReplaceEach(t, p.secret_line, [](const std::vector<std::string_view>& g) {
    std::string_view v = Trim(g[2]);
    if (v.empty() || v == "\"\"" || v == "''" || v == "true" || v == "false" ||
        AllCharsIn(v, "0123456789-.") || v == "***" || v == "\"***\"") {
      return std::string(g[0]);
    }
    std::string q;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      q = std::string(1, v.front());
    }
    return std::string(g[1]) + q + std::string(kMaskSecret) + q + std::string(g[3]);
  });
  return t;
}

std::string Redactor::Text(std::string_view text) const {
  if (text.empty()) return std::string(text);
  return TextWith(text, FetchSecrets());
}

void Redactor::Walk(ops::Value& v, const std::vector<std::string>& secrets) const {
  if (v.is_object()) {
    for (auto& [name, m] : v.object()) Walk(m, secrets);
  } else if (v.is_array()) {
    for (auto& e : v.array()) Walk(e, secrets);
  } else if (v.is_string()) {
    if (!v.text().empty()) v = ops::Value::String(TextWith(v.text(), secrets));
  }
}

ops::Value Redactor::Value(const ops::Value& v) const {
  ops::Value out = ops::Redact(v);
  Walk(out, FetchSecrets());
  return out;
}

std::string Redactor::JSONText(std::string_view json) const {
  auto v = ops::ParseJson(json);
  if (!v) return Text(json);
  return ops::Encode(Value(*v));
}

std::string Redactor::JSON(const nlohmann::ordered_json& v) const {
  std::string text;
  try {
    text = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Text(e.what());
  }
  return JSONText(text);
}

std::string Redactor::JSON(const nlohmann::json& v) const {
  std::string text;
  try {
    text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Text(e.what());
  }
  return JSONText(text);
}

std::string RedactText(const Redactor* r, std::string_view text) {
  if (!r) return std::string(text);
  return r->Text(text);
}

}  // namespace qv::assistant

// Offline knowledge of dependencies: which declared dependency must really be there, version
// ranges in Maven and semver form, the version order, and the check of a whole mods or plugins
// folder against what its enabled jars declare. A range that cannot be read counts as met, so a
// strange way of writing one never blocks anything.
#include <algorithm>
#include <charconv>
#include <map>

#include "modcart/modcart.h"
#include "modcart/util.h"

namespace qv::modcart {

namespace {

// Running i up to s.size() lets the end of the text close the last piece. Empty pieces are kept:
// "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The digit check is needed because from_chars alone would accept "1a" as 1. A number too large
// for the type also returns false, so callers treat it as text.
bool Int(std::string_view s, unsigned long long* v) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc();
}

// Cuts off build and pre-release suffixes: "1.2.3-beta+5" becomes "1.2.3".
std::string Core(std::string_view v) {
  std::string t = Trim(v);
  t = t.substr(0, t.find('+'));
  return t.substr(0, t.find('-'));
}

// Stops at the first part that is not a number, so "1.2.b3" gives 1 and 2.
std::vector<unsigned long long> NumParts(std::string_view v) {
  std::vector<unsigned long long> out;
  for (const auto& p : Split(Core(v), '.')) {
    unsigned long long n;
    if (!Int(p, &n)) break;
    out.push_back(n);
  }
  return out;
}

// Compares the first n numeric parts, with missing ones counted as 0, so "1" and "1.0" agree for n
// = 2.
bool SamePrefix(std::string_view a, std::string_view b, std::size_t n) {
  auto x = NumParts(a), y = NumParts(b);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i < x.size() ? x[i] : 0) != (i < y.size() ? y[i] : 0)) return false;
  }
  return true;
}

bool IsWild(std::string_view p) { return p == "x" || p == "X" || p == "*"; }

bool HasWildcard(std::string_view v) {
  for (const auto& p : Split(v, '.')) {
    if (IsWild(p)) return true;
  }
  return false;
}

// Parts are compared as text from the left, and the first wildcard accepts whatever follows. It is
// tested before the length, so "1.20" matches "1.20.x" as "1.20.4" does, while "1.21" fails on the
// second part.
bool WildcardMatch(std::string_view have, std::string_view pattern) {
  auto h = Split(Core(have), '.');
  auto p = Split(pattern, '.');
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (IsWild(p[i])) return true;
    if (i >= h.size() || h[i] != p[i]) return false;
  }
  return true;
}

// -1 unreadable, 0 fails, 1 holds.
int SemverTerm(const std::string& have, std::string term) {
  if (term == "*") return 1;
  std::string op;
  // The two-character operators must come first. Otherwise ">=1.2" would be read as ">" with
  // "=1.2" left over, which does not start with a digit and would count as unreadable.
  for (const char* o : {">=", "<=", ">", "<", "=", "~", "^"}) {
    if (term.starts_with(o)) {
      op = o;
      term = Trim(term.substr(op.size()));
      break;
    }
  }
  if (term.empty() || term[0] < '0' || term[0] > '9') return -1;
  if (HasWildcard(term)) {
    // A wildcard has no single version to order against, so it is readable only bare or after "=".
    if (!op.empty() && op != "=") return -1;
    return WildcardMatch(have, term) ? 1 : 0;
  }
  int c = CompareVersion(have, term);
  bool ok = false;
  // A bare version is a minimum, not an exact match: "1.2" accepts 1.3. Use "=" for equality.
  if (op.empty() || op == ">=")
    ok = c >= 0;
  else if (op == ">")
    ok = c > 0;
  else if (op == "<=")
    ok = c <= 0;
  else if (op == "<")
    ok = c < 0;
  else if (op == "=")
    ok = c == 0;
  else if (op == "~")
    ok = c >= 0 && SamePrefix(have, term, 2);
  else if (op == "^") {
    // "^1.2.3" fixes the first part, accepting 1.9.0 but not 2.0.0. With a leading 0 the second
    // part is fixed too, so "^0.2.3" accepts 0.2.9 but not 0.3.0.
    auto n = NumParts(term);
    ok = c >= 0 && SamePrefix(have, term, !n.empty() && n[0] == 0 ? 2 : 1);
  }
  return ok ? 1 : 0;
}

// -1 unreadable, 0 fails, 1 holds.
int Interval(const std::string& have, std::string_view text) {
  // The text must include both brackets, so it is at least two characters long; MavenIn guarantees
  // this by cutting from an opening to a closing one.
  char open = text.front(), close = text.back();
  std::string inside(text.substr(1, text.size() - 2));
  auto comma = inside.find(',');
  // Without a comma only the exact form "[1.2]" is readable; "(1.2)" and "[]" are not.
  if (comma == std::string::npos) {
    std::string v = Trim(inside);
    if (open != '[' || close != ']' || v.empty()) return -1;
    return CompareVersion(have, v) == 0 ? 1 : 0;
  }
  std::string lo = Trim(inside.substr(0, comma)), hi = Trim(inside.substr(comma + 1));
  // An empty bound is open-ended. In "[1.0,2.0)", 1.0 holds because the bracket includes it, and
  // 2.0 fails because the parenthesis does not.
  if (!lo.empty()) {
    int c = CompareVersion(have, lo);
    if (c < 0 || (c == 0 && open == '(')) return 0;
  }
  if (!hi.empty()) {
    int c = CompareVersion(have, hi);
    if (c > 0 || (c == 0 && close == ')')) return 0;
  }
  return 1;
}

// Treats the intervals as a union: "[1.0,2.0),[3.0,4.0)" accepts 3.5 through the second. It does
// not stop at the first match or failure, since a malformed piece later on makes the whole range
// count as met.
bool MavenIn(const std::string& have, const std::string& range) {
  std::optional<std::size_t> start;
  bool any = false, sat = false;
  for (std::size_t i = 0; i < range.size(); ++i) {
    char c = range[i];
    if (c == '[' || c == '(') {
      start = i;
    } else if (c == ']' || c == ')') {
      if (!start) return true;
      int r = Interval(have, std::string_view(range).substr(*start, i - *start + 1));
      if (r < 0) return true;
      any = true;
      if (r == 1) sat = true;
      start.reset();
    }
  }
  if (start || !any) return true;
  return sat;
}

}  // namespace

// Negative, zero or positive as a sorts before, with or after b. Text after "+" is ignored. The
// dotted parts are compared first, as numbers where both are, so 1.10 is above 1.9; otherwise as
// text. A missing part sorts below a present one, so 1.20 is below 1.20.0.
int CompareVersion(const std::string& a0, const std::string& b0) {
  auto prep = [](const std::string& s) {
    std::string t = Trim(s);
    return t.substr(0, t.find('+'));
  };
  std::string a = prep(a0), b = prep(b0);
  auto ad = a.find('-'), bd = b.find('-');
  std::string am = a.substr(0, ad), bm = b.substr(0, bd);
  std::string ap = ad == std::string::npos ? "" : a.substr(ad + 1);
  std::string bp = bd == std::string::npos ? "" : b.substr(bd + 1);
  auto x = Split(am, '.'), y = Split(bm, '.');
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::string p = i < x.size() ? x[i] : "", q = i < y.size() ? y[i] : "";
    if (p == q) continue;
    if (p.empty()) return -1;
    if (q.empty()) return 1;
    unsigned long long m, n;
    if (Int(p, &m) && Int(q, &n)) {
      if (m == n) continue;  // two writings of one number count as equal
      return m < n ? -1 : 1;
    }
    return p < q ? -1 : 1;
  }
  // With equal main parts, a version without a suffix ranks higher: 1.0-beta is below 1.0. Two
  // suffixes are compared as plain text.
  if (ap == bp) return 0;
  if (ap.empty()) return 1;
  if (bp.empty()) return -1;
  return ap < bp ? -1 : 1;
}

bool InRange(const std::string& have, const std::string& range0) {
  std::string range = Trim(range0);
  if (range.empty() || range == "*") return true;
  // One bracket anywhere selects the Maven reading; "||" and the operators are understood only
  // without brackets.
  if (range.find_first_of("[]()") != std::string::npos) return MavenIn(have, range);
  std::vector<std::string> alts;
  std::size_t start = 0;
  for (std::size_t p; (p = range.find("||", start)) != std::string::npos; start = p + 2) {
    alts.push_back(range.substr(start, p - start));
  }
  alts.push_back(range.substr(start));
  // Alternatives are tried in order and one is enough, but within an alternative every term must
  // hold. ">=1.2 <2 || 3.x" accepts 1.5 and 3.1 but not 2.5.
  for (const auto& alt : alts) {
    std::vector<std::string> terms;
    std::string cur;
    for (char c : alt) {
      if (std::strchr(" \t\r\n\f\v", c)) {
        if (!cur.empty()) terms.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) terms.push_back(cur);
    if (terms.empty()) return true;
    int verdict = 1;
    for (const auto& t : terms) {
      int r = SemverTerm(have, t);
      if (r < 0) return true;
      if (r == 0) {
        verdict = 0;
        break;
      }
    }
    if (verdict == 1) return true;
  }
  return false;
}

// The listed ids name the game, Java, loaders and server platforms, which are not looked for among
// the folder's jars. An entry with a non-empty kind, or one for the client side alone, is not
// demanded either.
bool MustHave(const modinfo::Dep& d) {
  static const std::vector<std::string> kSkip = {"minecraft",    "java",         "forge",
                                                 "neoforge",     "fabricloader", "fabric-loader",
                                                 "quilt_loader", "mohist"};
  if (!d.required || !d.kind.empty() || Lower(d.side) == "client") return false;
  return std::find(kSkip.begin(), kSkip.end(), Lower(d.id)) == kSkip.end();
}

Result<CheckResult> CheckLocal(const fs::path& server_dir, const std::string& sub) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  auto mods = ReadJars(*sf, sub);
  if (!mods) return Fail(mods.error());
  // Filled completely before any dependency is checked, since a jar may need one that comes later
  // in the list. Keys are lower-cased, as the lookup below expects.
  std::map<std::string, std::string> present;
  for (const auto& m : *mods) {
    if (m.disabled || m.id.empty()) continue;
    present[Lower(m.id)] = m.version;
    // emplace leaves an existing entry alone, so an extra id never wipes a version already
    // recorded, while the assignment above replaces an empty one. The empty version means the id
    // is present but its range cannot be checked.
    for (const auto& a : m.also) present.emplace(Lower(a), "");
  }
  CheckResult r;
  for (const auto& m : *mods) {
    if (m.disabled || m.id.empty()) continue;
    ++r.checked;
    std::string who = m.name.empty() ? m.id : m.name;
    for (const auto& d : m.deps) {
      if (!MustHave(d)) continue;
      auto it = present.find(Lower(d.id));
      if (it == present.end()) {
        // The range is checked only when there is a real version: an empty one, or one still
        // holding a "${" placeholder, counts as good enough.
        r.missing.push_back({d.id, d.range, "", who, m.file});
      } else if (!it->second.empty() && it->second.find("${") == std::string::npos &&
                 !InRange(it->second, d.range)) {
        r.stale.push_back({d.id, d.range, it->second, who, m.file});
      }
    }
  }
  return r;
}

void to_json(ojson& j, const MissingMod& v) {
  j = ojson::object();
  j["id"] = v.id;
  if (!v.range.empty()) j["range"] = v.range;
  // Entries from the missing list have an empty have, so the key is absent there; stale entries
  // carry the version found.
  if (!v.have.empty()) j["have"] = v.have;
  j["requiredBy"] = v.required_by;
  j["file"] = v.file;
}

}  // namespace qv::modcart

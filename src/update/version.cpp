/*
 * Reads version texts into three digit strings and an optional list of pre-release identifiers,
 * and orders them. Numbers stay text throughout, so a part of any length compares without
 * overflow. Parsing does not fail: what is not a number becomes an empty string, which ranks as 0.
 */
#include "update/version.h"

namespace qv::update {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading run of digits without leading zeros.
std::string Digits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  s = s.substr(0, n);
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return std::string(s);
}

// Both sides must come without leading zeros. Then the longer string is the larger number ("10"
// above "9"), and equal lengths compare digit by digit.
int CmpNum(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsNum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string_view NoLeadingZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

Version ParseVer(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  // Cut before the "-" is looked for, so a dash inside build metadata ("1.0.0+a-b") does not make
  // a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string pre(s.substr(dash + 1));
    // Lower-cased so that "RC.1" and "rc.1" compare as equal.
    for (char& c : pre) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::string> ids;
    size_t start = 0;
    while (true) {
      size_t dot = pre.find('.', start);
      // Empty identifiers are kept: "beta..2" gives "beta", "", "2", and a bare "-" gives one
      // empty identifier.
      ids.push_back(pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    v.pre = std::move(ids);
  }
  for (int i = 0; i < 3; ++i) {
    if (core.empty() && i > 0) break;
    // The third part is not split further; Digits stops at its first non-digit, so "3.4" counts as
    // 3.
    size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
    v.num[i] = Digits(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core = core.substr(dot + 1);
  }
  return v;
}

int Compare(std::string_view a, std::string_view b) {
  Version va = ParseVer(a), vb = ParseVer(b);
  for (int i = 0; i < 3; ++i) {
    if (int c = CmpNum(va.num[i], vb.num[i]); c != 0) return c;
  }
  // With equal numbers, a version without a pre-release part ranks above one that has it.
  if (!va.pre && !vb.pre) return 0;
  if (!va.pre) return 1;
  if (!vb.pre) return -1;
  const auto& pa = *va.pre;
  const auto& pb = *vb.pre;
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = IsNum(pa[i]), nb = IsNum(pb[i]);
    int c = 0;
    if (na && nb) {
      c = CmpNum(NoLeadingZeros(pa[i]), NoLeadingZeros(pb[i]));
    } else if (na) {
      // A numeric identifier ranks below a textual one, so 1.2.3-1 is below 1.2.3-alpha.
      c = -1;
    } else if (nb) {
      c = 1;
    } else {
      int r = pa[i].compare(pb[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list is higher: "rc" is below "rc.1".
  if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
  return 0;
}

bool IsPre(std::string_view text) { return ParseVer(text).pre.has_value(); }

}  // namespace qv::update

// Small text helpers shared by the files of the mod cart package.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/nlohmann.h"
#include "base/safejson.h"
#include "base/syswords.h"

namespace qv::modcart {

inline std::string Trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::strchr(" \t\r\n\f\v", s[a])) ++a;
  while (b > a && std::strchr(" \t\r\n\f\v", s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

using qv::Lower;

inline std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The system's text of an error number, without any path.
inline std::string SysText(int err) { return SystemWords(err); }

// RFC 3339 in UTC with fractional seconds, trailing zeros dropped.
inline std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string frac = fmt::format("{:09d}", ns);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     frac.empty() ? "" : ".", frac);
}


// 16 lower-case hex digits of SHA-256 over the sorted texts joined by line feeds.
std::string PrintOf(std::vector<std::string> texts);

inline bool IsHex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qv::modcart

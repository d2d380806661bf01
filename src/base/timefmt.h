// RFC 3339 times in local time with the zone offset ("Z" when the offset is zero), as the
// program writes them into every record and document.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace qv {

// With `fractional`, the nanoseconds follow the seconds without trailing zeros (none when zero).
inline std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool fractional = true) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fractional) {
    auto ns = duration_cast<nanoseconds>(t - secs).count();
    if (ns > 0) {
      std::string f = fmt::format("{:09}", ns);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

// Seconds since the epoch of a calendar time in UTC given by its fields (month 1 to 12); the
// fields may run over (a 60th second, a 32nd day) as timegm allows.
inline std::time_t UtcSeconds(int y, int mo, int d, int h, int mi, int sec) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return timegm(&tm);
}

}  // namespace qv

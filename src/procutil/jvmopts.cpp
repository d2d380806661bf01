/*
 * Decides whether one JVM option is accepted by matching it against a short list of allowed forms.
 * Memory sizes, two exact switches, -XX flags and -D properties are tried in turn; the first
 * prefix that matches settles the answer, and what matches none is refused. No state is kept
 * between calls.
 */
#include "procutil/jvmopts.h"

#include <algorithm>
#include <array>

namespace qv::procutil {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || Digit(c) || c == '_';
}

// "512", "512m", "2G", "0.75".
bool Size(std::string_view s) {
  // One unit letter may follow the number. "G" alone leaves an empty whole part and is refused, as
  // are "1." and ".5".
  if (!s.empty() && std::string_view("kKmMgGtT").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), Digit)) return false;
  if (dot != std::string_view::npos &&
      (frac.empty() || !std::all_of(frac.begin(), frac.end(), Digit))) {
    return false;
  }
  return true;
}

// Keys whose values only pick an encoding, a language or a network preference.
constexpr std::array<std::string_view, 12> kSafeProperties = {
    "file.encoding",       "sun.stdout.encoding",
    "sun.stderr.encoding", "stdout.encoding",
    "stderr.encoding",     "sun.jnu.encoding",
    "user.language",       "user.country",
    "user.timezone",       "java.net.preferIPv4Stack",
    "java.awt.headless",   "log4j2.formatMsgNoLookups",
};

// An empty value passes, since all_of is true for no characters. A slash does not, so a time zone
// such as Asia/Tokyo is refused.
bool PlainValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return Word(c) || c == '-' || c == '.' || c == '+'; });
}

}  // namespace

bool JvmOptionSafeForRemote(std::string_view o) {
  for (std::string_view p : {"-Xms", "-Xmx", "-Xmn", "-Xss"}) {
    if (o.starts_with(p)) return Size(o.substr(p.size()));
  }
  if (o == "-server" || o == "-Xnoclassgc") return true;
  if (o.starts_with("-XX:")) {
    std::string_view rest = o.substr(4);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      rest.remove_prefix(1);
      return !rest.empty() && std::all_of(rest.begin(), rest.end(), Word);
    }
    auto eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view name = rest.substr(0, eq);
    return std::all_of(name.begin(), name.end(), Word) && Size(rest.substr(eq + 1));
  }
  if (o.starts_with("-D")) {
    std::string_view rest = o.substr(2);
    auto eq = rest.find('=');
    // Without "=" the position is npos, so substr takes the whole rest as the key and the value is
    // empty.
    std::string_view key = rest.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1);
    return std::find(kSafeProperties.begin(), kSafeProperties.end(), key) !=
               kSafeProperties.end() &&
           PlainValue(value);
  }
  return false;
}

}  // namespace qv::procutil

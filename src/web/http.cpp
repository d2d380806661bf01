#include "web/http.h"

#include <strings.h>

#include <thread>

namespace qv::web {

namespace {
bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

void Headers::Set(std::string name, std::string value) {
  Del(name);
  list_.emplace_back(std::move(name), std::move(value));
}
void Headers::Add(std::string name, std::string value) {
  list_.emplace_back(std::move(name), std::move(value));
}
void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](auto& kv) { return IEq(kv.first, name); });
}
std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : list_) {
    if (IEq(k, name)) return v;
  }
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (auto& kv : list_) {
    if (IEq(kv.first, name)) return true;
  }
  return false;
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : list_) {
    if (IEq(k, name)) out.push_back(v);
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {
template <class F>
void EachQuery(std::string_view q, F f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = PercentDecode(part.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? std::string()
                                                    : PercentDecode(part.substr(eq + 1), true);
    if (f(key, val)) return;
  }
}
}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  EachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  EachQuery(raw_query, [&](const std::string& k, const std::string&) {
    found = k == name;
    return found;
  });
  return found;
}

std::optional<std::string> NormalizePath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  if (raw == "/") return std::string("/");
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) {
      // Allowed only as the one trailing slash of a folder path.
      if (slash != std::string_view::npos || out.empty()) return std::nullopt;
      out.push_back('/');
      return out;
    }
    if (seg == "." || seg == "..") return std::nullopt;
    out.push_back('/');
    for (std::size_t i = 0; i < seg.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(seg[i]);
      if (c == '%') {
        if (i + 2 >= seg.size()) return std::nullopt;
        int a = Hex(seg[i + 1]), b = Hex(seg[i + 2]);
        if (a < 0 || b < 0) return std::nullopt;
        c = static_cast<unsigned char>(a * 16 + b);
        // Written with an escape, these could change how the path splits or climbs once some
        // later step decodes it; no page of this program writes them so.
        if (c == '/' || c == '\\' || c == '.') return std::nullopt;
        i += 2;
      } else if (c == '\\') {
        return std::nullopt;
      }
      if (c < 0x20 || c == 0x7f) return std::nullopt;
      out.push_back(static_cast<char>(c));
    }
    if (slash == std::string_view::npos) return out;
    rest = rest.substr(slash + 1);
  }
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view v = Trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

void ResponseWriter::HoldReply(std::chrono::milliseconds d, std::function<void()> after) {
  std::this_thread::sleep_for(d);
  if (after) after();
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace qv::web

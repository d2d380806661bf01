/*
 * Keeps handlers in a flat list and, for each request, scores the routes against the split path
 * and runs the best one. Handle and Serve cut paths with the same splitter, so pattern and request
 * compare segment by segment. Serve reads the list without a lock, so registration has to end
 * before requests come in.
 */
#include "web/router.h"

#include <set>

#include "base/error.h"

namespace qv::web {

namespace {

// "/a/b/" -> {"a","b"} with trailing = true; the path is already decoded (NormalizePath), and
// a decoded "/" never reaches it.
std::vector<std::string> SplitPath(std::string_view path, bool* trailing) {
  std::vector<std::string> out;
  *trailing = path.size() > 1 && path.back() == '/';
  std::size_t i = 1;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // An empty segment between slashes is kept, so "/a//b" gives a, "", b and does not match
    // "/a/b".
    if (j > i || (j < path.size())) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (*trailing && !out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

void Router::Handle(const std::string& pattern, Handler h) {
  Route rt;
  std::string path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string::npos) {
    rt.method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
  }
  if (path == "/") {
    rt.subtree = true;
  } else {
    bool trailing = false;
    rt.segs = SplitPath(path, &trailing);
    rt.subtree = trailing;
  }
  // The operation name is read before the move below empties h.
  if (const auto* oh = h.target<OpHandler>()) rt.op = oh->op;
  rt.pattern = path;
  rt.handler = std::move(h);
  routes_.push_back(std::move(rt));
}

std::vector<Router::Entry> Router::List() const {
  std::vector<Entry> out;
  out.reserve(routes_.size());
  for (const Route& rt : routes_) out.push_back({rt.method, rt.pattern, rt.op});
  return out;
}

bool Router::Match(const Route& rt, const std::vector<std::string>& segs, bool trailing_slash,
                   std::map<std::string, std::string>* values, long* score) {
  // A subtree needs at least its own segments, so "/fonts/" also takes "/fonts"; an exact pattern
  // needs the same count.
  if (rt.subtree ? segs.size() < rt.segs.size() : segs.size() != rt.segs.size()) return false;
  if (!rt.subtree && trailing_slash) return false;
  long s = 0;
  std::map<std::string, std::string> vals;
  for (std::size_t i = 0; i < rt.segs.size(); ++i) {
    const std::string& p = rt.segs[i];
    const std::string& seg = segs[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (seg.empty()) return false;
      vals[p.substr(1, p.size() - 2)] = seg;
      s += 1;
    } else {
      if (p != seg) return false;
      // A literal counts 4 and a placeholder 1: "/api/instances/{name}" makes 9, then 9 * 2 + 1 =
      // 19, while "/" stays at 0.
      s += 4;
    }
  }
  // An exact pattern beats a subtree pattern; a longer subtree beats a shorter one.
  s = s * 2 + (rt.subtree ? 0 : 1);
  *score = s;
  if (values) *values = std::move(vals);
  return true;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  bool trailing = false;
  auto segs = SplitPath(r.path, &trailing);
  const Route* best = nullptr;
  long best_score = -1;
  std::map<std::string, std::string> best_vals;
  std::set<std::string> allow;
  bool path_matched = false;
  for (const Route& rt : routes_) {
    long score = 0;
    std::map<std::string, std::string> vals;
    if (!Match(rt, segs, trailing, &vals, &score)) continue;
    bool method_ok =
        rt.method.empty() || rt.method == r.method || (rt.method == "GET" && r.method == "HEAD");
    if (!method_ok) {
      path_matched = true;
      // rt.method is not empty here, since an empty one accepts every method. With "GET /"
      // registered, a POST to an unknown path ends here and gets 405, not 404.
      allow.insert(rt.method);
      if (rt.method == "GET") allow.insert("HEAD");
      continue;
    }
    // Only a higher score replaces the best, so of equal matches the first registered wins.
    if (score > best_score) {
      best = &rt;
      best_score = score;
      best_vals = std::move(vals);
    }
  }
  if (best) {
    r.path_values = std::move(best_vals);
    best->handler(w, r);
    return;
  }
  if (path_matched) {
    std::string a;
    for (auto& m : allow) a += (a.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", a);
    PlainError(w, 405, "Method Not Allowed");
    return;
  }
  PlainError(w, 404, "404 page not found");
}

}  // namespace qv::web

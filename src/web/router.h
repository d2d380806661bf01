// The request router: patterns of a method and a path whose "{name}" segments take one decoded
// path segment each, and whose trailing "/" makes a subtree pattern. The most specific matching
// pattern wins; a GET pattern also answers HEAD; a path that matches only under other methods
// gets 405 with an Allow header.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace qv::web {

class Router {
 public:
  // pattern: "GET /api/instances/{name}" or, without a method, "/fonts/" (any method).
  void Handle(const std::string& pattern, Handler h);

  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;              // empty = any
    std::vector<std::string> segs;   // literal or "{name}"
    bool subtree = false;            // pattern ended in "/" (matches everything below)
    Handler handler;
  };
  // Specificity score for comparing matches; higher wins.
  static bool Match(const Route& rt, const std::vector<std::string>& segs, bool trailing_slash,
                    std::map<std::string, std::string>* values, long* score);
  std::vector<Route> routes_;
};

}  // namespace qv::web

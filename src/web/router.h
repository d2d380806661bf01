// The request router: patterns of a method and a path whose "{name}" segments take one decoded
// path segment each, and whose trailing "/" makes a subtree pattern. The most specific matching
// pattern wins; a GET pattern also answers HEAD; a path that matches only under other methods
// gets 405 with an Allow header.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace qv::web {

// A handler that runs one operation of the registry, named so that the route table can tell
// which routes answer only while their operation is registered.
struct OpHandler {
  std::string op;
  Handler run;
  void operator()(ResponseWriter& w, Request& r) const { run(w, r); }
};

class Router {
 public:
  // pattern: "GET /api/instances/{name}" or, without a method, "/fonts/" (any method).
  void Handle(const std::string& pattern, Handler h);

  void Serve(ResponseWriter& w, Request& r) const;

  struct Entry {
    std::string method;   // empty = any
    std::string pattern;  // as registered, without the method
    std::string op;       // the operation an OpHandler runs; empty for other handlers
  };
  // The routes in registration order.
  std::vector<Entry> List() const;

 private:
  struct Route {
    std::string method;             // empty = any
    std::vector<std::string> segs;  // literal or "{name}"
    bool subtree = false;           // pattern ended in "/" (matches everything below)
    Handler handler;
    std::string pattern;
    std::string op;
  };
  // Specificity score for comparing matches; higher wins.
  static bool Match(const Route& rt, const std::vector<std::string>& segs, bool trailing_slash,
                    std::map<std::string, std::string>* values, long* score);
  std::vector<Route> routes_;
};

}  // namespace qv::web

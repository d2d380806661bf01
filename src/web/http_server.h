// The local HTTP/1.1 listener: accepts connections and runs each on a thread of its own, with
// a deadline on the request headers and request bodies read on demand by the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "web/http.h"

namespace qv::web {

struct HttpServerOptions {
  std::chrono::milliseconds header_timeout{10000};  // request line and headers must arrive in this
};

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host:port. With fallback, a failure retries on a port the system picks.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port,
                                                    bool fallback = true);

  int port() const { return port_; }

  // Starts accepting and serving with the handler. Returns at once.
  void Serve(Handler handler, HttpServerOptions opts = {});

  // Stops accepting, ends every connection and joins every thread. Safe to call twice.
  void Stop();

  struct Impl;

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qv::web

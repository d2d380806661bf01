// Loopback fakes for the download tests: a throwaway CA and a server certificate for
// *.quarvane.test made with the openssl tool, an https (or http) cpp-httplib server on
// 127.0.0.1 port 0, and the QUARVANE_CONNECT_TO / QUARVANE_CA_FILE settings that point named
// hosts at it. Names under .quarvane.test never resolve, so a request that escaped the
// rerouting fails instead of reaching the internet.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace qv::dl::testing {

using TempDir = qv::testsupport::TempDir;

// CA and server certificate (SAN *.quarvane.test, quarvane.test) in a folder; made once per
// process.
struct Certs {
  std::filesystem::path ca, cert, key;
};
const Certs& TestCerts();

// A cpp-httplib server on 127.0.0.1 with a port of 0, served from its own thread.
class FakeServer {
 public:
  explicit FakeServer(bool tls = true);
  ~FakeServer();
  httplib::Server& http() { return *server_; }
  int port() const { return port_; }
  void Start();
  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// Sets QUARVANE_CONNECT_TO to route each name's port 443 to its server, and QUARVANE_CA_FILE
// to the test CA; clears proxy variables. Restores nothing: tests set it in their fixture.
void RouteHosts(const std::vector<std::pair<std::string, int>>& name_port);

}  // namespace qv::dl::testing

/*
 * Creates a CA and a server certificate with the openssl command line, runs an HTTP or HTTPS
 * server on loopback, and points environment variables at both. The constructor already binds the
 * port, so a test can add routes through http() and pass port() to RouteHosts before Start begins
 * serving. TLS servers and RouteHosts share one set of certificate files, made on first use. The
 * destructor stops the server and joins its thread.
 */
#include "dl/testing_fakes.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace qv::dl::testing {
namespace fs = std::filesystem;

const Certs& TestCerts() {
  // Declared before certs because the initializer below writes into this folder.
  static TempDir dir;
  static Certs certs = [] {
    Certs c;
    auto d = dir.path();
    c.ca = d / "ca.pem";
    c.cert = d / "server.pem";
    c.key = d / "server.key";
    std::ofstream(d / "ext.cnf") << "subjectAltName=DNS:*.quarvane.test,DNS:quarvane.test\n"
                                    "basicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    std::string q = "'";
    q += d.string();
    q += "'";
    std::string cmd =
        "cd " + q + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Quarvane Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        ">/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=quarvane.test' >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    // A throw here leaves certs uninitialized, so the next call runs the commands again.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
    return c;
  }();
  return certs;
}

FakeServer::FakeServer(bool tls) {
  // As in the program: a peer that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    const auto& c = TestCerts();
    server_ = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Runs before route matching, so requests that match no route are counted too; Unhandled lets
  // normal routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    ++requests;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One request per connection: a stop then never waits out an idle keep-alive connection.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
}

void FakeServer::Start() {
  // listen_after_bind blocks, hence the thread; Start returns only once the server reports that it
  // is running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeServer::~FakeServer() {
  // Set before stop() so that a handler polling the flag can leave before the join waits for it.
  stopping = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void RouteHosts(const std::vector<std::pair<std::string, int>>& name_port) {
  std::string v;
  for (const auto& [name, port] : name_port) {
    if (!v.empty()) v += ",";
    v += name + ":443:127.0.0.1:" + std::to_string(port);
  }
  setenv("QUARVANE_CONNECT_TO", v.c_str(), 1);
  setenv("QUARVANE_CA_FILE", TestCerts().ca.c_str(), 1);
  for (const char* p : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    unsetenv(p);
  }
}

}  // namespace qv::dl::testing

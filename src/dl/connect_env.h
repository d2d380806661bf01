// Test seams of the HTTP clients, read from the environment at every request so that tests can
// point the program's fixed outside addresses at loopback fakes without touching any code path:
//   QUARVANE_CONNECT_TO  comma-separated "HOST:PORT:TARGET_HOST:TARGET_PORT" entries (curl's
//                        connect-to form; an empty HOST or PORT matches any). A request to a
//                        matching host and port is connected to the target instead; TLS still
//                        verifies the original name, and the rerouted host counts as public for
//                        the guarded client (the operator sent it there on purpose).
//   QUARVANE_CA_FILE     an extra PEM bundle of trusted roots, trusted beside the system roots.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv::dl {

struct ConnectTo {
  std::string host;  // lower case; empty = any
  int port = 0;      // 0 = any
  std::string target_host;
  int target_port = 0;
  std::string raw;  // as curl takes it
};

// The entries of QUARVANE_CONNECT_TO; malformed entries are skipped.
std::vector<ConnectTo> ConnectToEntries();
std::vector<ConnectTo> ParseConnectTo(const std::string& text);

// True when a request to host:port would be rerouted by one of the entries.
bool Rerouted(const std::vector<ConnectTo>& entries, const std::string& host, int port);

// The system roots followed by QUARVANE_CA_FILE's certificates, or null when the variable is
// unset or empty. Re-read when the variable or the file changes.
std::shared_ptr<const std::string> ExtraCaBundle();

}  // namespace qv::dl

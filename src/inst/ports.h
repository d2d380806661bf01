// Ports of servers: which port players connect to, whether a server's game port can be bound
// before a start, who holds a busy port, a free port to suggest instead, and the port choices
// of the creation and settings pages. Several servers of one user share one machine, so their
// ports collide; a start that fails on a busy port tells the user what holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::inst {

// The error of a busy game port.
struct PortBusyError {
  int port = 0;
  bool reserved = false;  // the system refused access (privileged or reserved port)
  std::string owner;      // another server of this program on the port (set by the start)
  int suggest = 0;        // a free port to use instead, 0 when none
  // The process that listens on the port, when it can be found (not one of our servers).
  pid_t owner_pid = 0;
  std::string owner_process;

  std::string Message() const;
  // Status 409, code "port_busy", data {port, owner?, suggest?, pid?, process?}.
  Error ToError() const;
};

// A port another server uses, for the pages.
struct PortUse {
  int port = 0;
  std::string instance;
  std::string status;
};
nlohmann::json ToJson(const PortUse& u);

// What to probe before a start.
struct StartPortPlan {
  std::string network = "tcp";  // "tcp" or "tcp4"
  std::string host;
  int port = 0;
  bool probe = false;
};

// server-port of server.properties (full Java reading), trimmed, read as a leading decimal
// number when above 0; else 25565.
int ServerPortOf(const std::filesystem::path& server_dir);
// The same of server.properties already read (JavaProps).
int ServerPortIn(const std::map<std::string, std::string>& props);

// The listening port of a proxy's own configuration (velocity, waterfall); 0 when not found.
int ProxyPort(const std::filesystem::path& server_dir, std::string_view core);
int ProxyPort(const atomicfile::ServerFolder& sf, std::string_view core);

// The port players connect to.
int ConnectPort(const std::filesystem::path& server_dir, std::string_view core, bool is_proxy);
// The same from the server folder already open and its server.properties already read.
int ConnectPort(const atomicfile::ServerFolder& sf, std::string_view core, bool is_proxy,
                const std::map<std::string, std::string>& props);

// Among "-Djava.net.preferIPv4Stack=" arguments the last one decides.
bool PreferIPv4Stack(const std::vector<std::string>& extra_jvm);

StartPortPlan StartPort(const std::filesystem::path& server_dir, bool is_proxy,
                        const std::vector<std::string>& extra_jvm);

// Binds and closes a listening socket without address reuse. Busy only for "address in use"
// and "access refused"; every other failure counts as free so the probe never blocks a start
// for other reasons. A busy port carries the listening process when /proc shows it.
std::optional<PortBusyError> CheckBindPort(std::string_view network, std::string_view host,
                                           int port);

// The process that holds a listening TCP socket on the port (IPv4 or IPv6), from /proc.
struct PortOwner {
  pid_t pid = 0;
  std::string process;
};
std::optional<PortOwner> ListenerOwner(int port);

// A free port above `port`, skipping the ports of the other servers (stopped ones too, so a
// suggestion never collides with a server that starts later); 0 after 200 busy probes or at
// 65535.
int FreePortFrom(std::string_view network, std::string_view host, int port,
                 const std::vector<int>& peer_ports);

// Another server of the program, as a start sees it.
struct PortNeighbor {
  std::string name;
  int port = 0;
  bool running = false;  // its state is not "stopped"
};

// Whether two game ports are one: the same number on the same address, or on every address
// (server-ip left empty) on either side.
bool PortsMeet(std::string_view host_a, int port_a, std::string_view host_b, int port_b);

// The probe of a start: none when the port can be bound (or nothing is to be probed);
// otherwise the busy port with the running server of ours that holds it (when one does), the
// listening process, and a free port to use instead that no other server of ours uses.
std::optional<PortBusyError> CheckStartPort(const StartPortPlan& plan,
                                            const std::vector<PortNeighbor>& others);

// Sorted by port, ties by name (byte order).
void SortPortUses(std::vector<PortUse>& uses);

struct DefaultPort {
  int port = 0;
  std::string owner;  // the server that uses the wanted port, empty when none
};
// The first port from `wanted` up that no other server uses and the busy test (when given)
// does not refuse.
DefaultPort DefaultPortSkipping(const std::vector<PortUse>& uses, int wanted,
                                const std::function<bool(int)>& busy = nullptr);

// What waiting for a port needs of the manager.
struct PortWaitHooks {
  std::function<std::string()> status;                   // the server's state
  std::function<void(const std::string&)> note;          // appends a console line
  std::function<void(std::chrono::milliseconds)> sleep;  // the real sleep when empty
};
// Up to 5 attempts one second apart while the port is busy and the server stays stopped.
void WaitPortFree(const StartPortPlan& plan, const PortWaitHooks& hooks);

}  // namespace qv::inst

// The system's tables of listening sockets with their owning processes, and process names: what
// the port operations read instead of guessing from the servers' settings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::catalog {

// Calls `row` with (local port, owning process id) for every listening TCP socket, or every
// UDP socket when `udp`, over IPv4 and IPv6. Sockets whose owner cannot be seen (another
// user's process) are left out.
void PortTable(bool udp, const std::function<void(int port, pid_t pid)>& row);
// The distinct owners of the port, in table order.
std::vector<pid_t> PortOwners(int port, bool udp);
// Port to owner of every listening TCP socket; the first owner seen wins.
std::map<int, pid_t> TCPListeners();
// The file name of the process's executable, or empty.
std::string ProcessName(pid_t pid);
// The last element of a path, with "\" read as "/".
std::string BaseExe(std::string_view path);
// Whether a trial bind of the port on all interfaces succeeds (released at once).
bool TrialBind(int port, bool udp);

}  // namespace qv::catalog

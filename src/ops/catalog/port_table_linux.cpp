/*
 * Finds out from Linux's /proc which process holds which port. The net tables give port and socket
 * inode, the descriptor links of each process give inode and process id, and PortTable joins the
 * two; the port lookups filter its rows. Everything is read afresh on each call, so a result is
 * only a snapshot. TrialBind skips the tables and asks the kernel directly.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "ops/catalog/port_table.h"

namespace qv::catalog {

namespace {

// Socket inode to the process holding it; processes whose descriptors cannot be read are
// missing.
std::unordered_map<uint64_t, pid_t> SocketOwners() {
  std::unordered_map<uint64_t, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names are processes; "self" or "net" parse as 0 and are skipped.
    if (pid <= 0 || *end) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char buf[64];
      std::string link = fd_dir + "/" + f->d_name;
      // readlink adds no terminating zero, so one byte is kept back for it.
      ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      std::string_view s(buf, static_cast<size_t>(n));
      if (!s.starts_with("socket:[")) continue;
      // "socket:[" is 8 characters long, so for "socket:[48213]" parsing starts at the 4 and stops
      // at the bracket.
      uint64_t inode = std::strtoull(buf + 8, nullptr, 10);
      out.emplace(inode, static_cast<pid_t>(pid));  // the first holder wins
    }
    closedir(fds);
  }
  closedir(proc);
  return out;
}

}  // namespace

void PortTable(bool udp, const std::function<void(int, pid_t)>& row) {
  auto owners = SocketOwners();
  static constexpr const char* kTCP[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  static constexpr const char* kUDP[] = {"/proc/net/udp", "/proc/net/udp6"};
  for (const char* file : udp ? kUDP : kTCP) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column; a line with fewer is skipped.
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
        continue;
      }
      if (!udp && st != "0A") continue;  // listening sockets only
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The address and port are in hexadecimal: "0100007F:63DD" gives 0x63DD, port 25565.
      int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      auto it = owners.find(std::strtoull(inode.c_str(), nullptr, 10));
      // No entry means that the owner's descriptors could not be read, or that the socket appeared
      // after they were collected.
      if (it == owners.end() || it->second == 0) continue;
      row(port, it->second);
    }
  }
}

std::vector<pid_t> PortOwners(int port, bool udp) {
  std::vector<pid_t> out;
  PortTable(udp, [&](int p, pid_t pid) {
    // One process can hold a port through several sockets, for example over IPv4 and IPv6, and is
    // listed once.
    if (p == port && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  });
  return out;
}

std::map<int, pid_t> TCPListeners() {
  std::map<int, pid_t> out;
  PortTable(false, [&](int p, pid_t pid) { out.emplace(p, pid); });
  return out;
}

std::string BaseExe(std::string_view path) {
  // "bin\java.exe" gives "java.exe"; a path without a separator is returned whole, and one ending
  // in a separator gives an empty name.
  auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ProcessName(pid_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  // The process may have ended, or its link may not be readable by this user.
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable still names its old file.
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return BaseExe(path);
}

// The port must lie in 1 to 65535: the cast to 16 bits turns 65536 into 0, which bind takes as
// "any free port".
bool TrialBind(int port, bool udp) {
  int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  int fd = socket(AF_INET6, type, 0);
  bool ok = false;
  if (fd >= 0) {
    int zero = 0, one = 1;
    // With this off, the one IPv6 socket covers IPv4 too, so a holder in either family makes the
    // bind fail.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // Lets TCP bind while old connections linger in TIME_WAIT. For UDP it could let two sockets
    // share the port, which would hide a holder.
    if (!udp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // With address reuse, bind alone can succeed beside another bound socket, so TCP must also
    // manage to listen.
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (udp || listen(fd, 1) == 0);
    close(fd);
    return ok;
  }
  // Reached only where no IPv6 socket can be created; a failed IPv6 bind is already the answer.
  fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int one = 1;
  if (!udp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (udp || listen(fd, 1) == 0);
  close(fd);
  return ok;
}

}  // namespace qv::catalog

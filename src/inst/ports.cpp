/*
 * Reads game and proxy ports out of server configuration, probes with real sockets whether a port
 * can be bound, and proposes another port when it can't. StartPort turns a server folder and its
 * JVM arguments into a plan; CheckStartPort and WaitPortFree both act on that plan and do nothing
 * unless its probe flag is set. CheckBindPort is the one place that touches sockets, and it asks
 * ListenerOwner to search /proc once a bind is refused. No probe result is kept between calls and
 * the probe socket is closed before returning, so an answer describes only the moment of the call.
 */
#include "inst/ports.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "inst/props.h"

namespace qv::inst {
namespace fs = std::filesystem;

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\f'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' ||
                   s[e - 1] == '\f'))
    --e;
  return std::string(s.substr(b, e - b));
}

// The start of a proxy's configuration at the top of its server folder, through the folder's
// door (a link there that leads out is not read).
std::string ReadHead(const atomicfile::ServerFolder& sf, std::string_view rel, size_t limit) {
  // A file that can't be opened reads as empty text, so the port search that follows finds no
  // match and ends in 0.
  auto fd = sf.OpenRead(rel);
  if (!fd) return {};
  std::string buf(limit, '\0');
  size_t got = 0;
  // One read may deliver fewer bytes than asked, so the loop goes on until the limit, the end of
  // the file or an error. An error midway keeps what was already read.
  while (got < limit) {
    ssize_t n = ::read(fd->Get(), buf.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// The number after the last ":" of a host:port value; 0 when it is not a port.
int PortAfterColon(std::string_view v) {
  // The last colon is taken because an IPv6 address holds colons itself: "[::]:25567" gives 25567.
  auto c = v.rfind(':');
  if (c == std::string_view::npos) return 0;
  std::string t = Trim(v.substr(c + 1));
  int n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return 0;
  return n >= 1 && n <= 65535 ? n : 0;
}

}  // namespace

// A known owner among our servers wins over the reserved text, since stopping that server is
// advice the user can act on. The process id and name aren't part of the sentence; ToError carries
// them as data.
std::string PortBusyError::Message() const {
  if (!owner.empty())
    return fmt::format("端口 {} 被你的服务器「{}」占着，先停掉它，或者给这台换个端口", port, owner);
  if (reserved)
    return fmt::format(
        "端口 {} 用不了：系统不让普通程序用这个端口（1024 以下的端口要管理员权限），换个端口试试",
        port);
  return fmt::format("端口 {} 被别的程序占着，换个端口或关掉占用它的程序", port);
}

Error PortBusyError::ToError() const {
  Error e = BadRequest(Message()).WithCode("port_busy");
  nlohmann::json d = {{"port", port}};
  // Unknown facts are left out rather than sent as empty or 0, so a bare busy port yields just
  // {"port":25565}.
  if (!owner.empty()) d["owner"] = owner;
  if (suggest > 0) d["suggest"] = suggest;
  if (owner_pid > 0) {
    d["pid"] = owner_pid;
    d["process"] = owner_process;
  }
  e.data = d;
  return e;
}

nlohmann::json ToJson(const PortUse& u) {
  return {{"port", u.port}, {"instance", u.instance}, {"status", u.status}};
}

int ServerPortOf(const fs::path& server_dir) {
  return ServerPortIn(JavaPropsOf(server_dir / "server.properties"));
}

int ServerPortIn(const std::map<std::string, std::string>& props) {
  auto it = props.find("server-port");
  if (it == props.end()) return 25565;
  std::string t = Trim(it->second);
  int n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Only the start of the text has to be a number: "25570abc" gives 25570, while "abc", an empty
  // value, 0, a negative number or one too large for int falls back to 25565.
  if (ec != std::errc() || p == t.data() || n <= 0) return 25565;
  return n;
}

int ProxyPort(const fs::path& server_dir, std::string_view core) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  return sf ? ProxyPort(*sf, core) : 0;
}

int ProxyPort(const atomicfile::ServerFolder& sf, std::string_view core) {
  std::string value;
  if (core == "velocity") {
    std::string text = ReadHead(sf, "velocity.toml", 1 << 20);
    // The line anchor allows only blanks before the key, so a commented "# bind" line doesn't
    // match. The first match wins.
    static const RE2 re(R"re((?m)^[ \t]*bind[ \t]*=[ \t]*["']([^"'\r\n]*)["'])re");
    if (!RE2::PartialMatch(text, re, &value)) return 0;
  } else if (core == "waterfall") {
    std::string text = ReadHead(sf, "config.yml", 1 << 20);
    auto at = text.find("listeners:");
    if (at != std::string::npos) text = text.substr(at);
    static const RE2 re(R"re((?m)^[ \t]*-?[ \t]*host:[ \t]*["']?([^"'\s#]+))re");
    if (!RE2::PartialMatch(text, re, &value)) return 0;
  } else {
    return 0;
  }
  return PortAfterColon(value);
}

int ConnectPort(const fs::path& server_dir, std::string_view core, bool is_proxy) {
  return is_proxy ? ProxyPort(server_dir, core) : ServerPortOf(server_dir);
}

int ConnectPort(const atomicfile::ServerFolder& sf, std::string_view core, bool is_proxy,
                const std::map<std::string, std::string>& props) {
  return is_proxy ? ProxyPort(sf, core) : ServerPortIn(props);
}

bool PreferIPv4Stack(const std::vector<std::string>& extra_jvm) {
  static constexpr std::string_view kPrefix = "-Djava.net.preferIPv4Stack=";
  bool v = false;
  for (const auto& a : extra_jvm) {
    // There is no early exit, so a later argument overrides an earlier one. The value is compared
    // without regard to case, and anything but "true" counts as false.
    if (a.starts_with(kPrefix)) v = Lower(std::string_view(a).substr(kPrefix.size())) == "true";
  }
  return v;
}

StartPortPlan StartPort(const fs::path& server_dir, bool is_proxy,
                        const std::vector<std::string>& extra_jvm) {
  StartPortPlan plan;
  if (is_proxy) return plan;
  auto props = JavaPropsOf(server_dir / "server.properties");
  // This test has to come before ServerPortOf, which would turn 0 into 25565 and have the wrong
  // port probed. Returning here leaves probe false.
  if (auto it = props.find("server-port"); it != props.end() && Trim(it->second) == "0")
    return plan;
  if (auto it = props.find("server-ip"); it != props.end()) {
    plan.host = Trim(it->second);
    // Brackets are removed because the numeric address parser in CheckBindPort takes a bare
    // address: "[::1]" becomes "::1".
    if (plan.host.size() > 2 && plan.host.front() == '[' && plan.host.back() == ']')
      plan.host = plan.host.substr(1, plan.host.size() - 2);
  }
  plan.port = ServerPortOf(server_dir);
  plan.network = PreferIPv4Stack(extra_jvm) ? "tcp4" : "tcp";
  plan.probe = true;
  return plan;
}

std::optional<PortBusyError> CheckBindPort(std::string_view network, std::string_view host,
                                           int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  std::string h(host);
  if (h.empty()) {
    if (network == "tcp4") {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      len = sizeof(*a);
      family = AF_INET;
    } else {
      // All interfaces on both stacks, the way the game binds an empty server-ip.
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_any;
      len = sizeof(*a);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = network == "tcp4" ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    // Names are not resolved here: a server-ip that is not an address of this machine would
    // fail the game's own bind anyway, and the probe must never block on a resolver.
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
      return std::nullopt;
    // The address is copied out so the resolver's list can be freed before the socket is made;
    // sockaddr_storage is large enough for either family.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    family = res->ai_family;
    freeaddrinfo(res);
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && h.empty()) {
    // No IPv6 on this machine: probe the IPv4 wildcard instead.
    return CheckBindPort("tcp4", host, port);
  }
  if (fd < 0) return std::nullopt;
  if (family == AF_INET6 && h.empty()) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  // No SO_REUSEADDR: a socket in TIME_WAIT or a listener on the port must make this bind fail,
  // like the exclusive bind the server itself will attempt.
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // The errno value is saved at once, because close below may overwrite it.
  int err = rc == 0 ? 0 : errno;
  if (rc == 0 && listen(fd, 1) != 0) err = errno;
  close(fd);
  if (err == EADDRINUSE || err == EACCES) {
    PortBusyError b;
    b.port = port;
    b.reserved = err == EACCES;
    if (auto o = ListenerOwner(port)) {
      b.owner_pid = o->pid;
      b.owner_process = o->process;
    }
    return b;
  }
  return std::nullopt;
}

// Works in two steps: collect the inodes of listening sockets on the port, then find a process
// with a descriptor linked to one of them. If several processes share the socket, the first one
// met in /proc is reported. Returns nothing when no such descriptor can be seen, for example when
// another user's fd directory isn't readable.
std::optional<PortOwner> ListenerOwner(int port) {
  std::set<unsigned long> inodes;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (st != "0A") continue;  // listening sockets only
      auto c = local.rfind(':');
      if (c == std::string::npos) continue;
      unsigned p = 0;
      // The kernel prints the port in hexadecimal, so 25565 appears as 63DD after the colon.
      std::from_chars(local.data() + c + 1, local.data() + local.size(), p, 16);
      if (static_cast<int>(p) == port && inode != 0) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = proc.path().filename().string();
    if (pid_text.empty() ||
        !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      std::string target = fs::read_symlink(fd.path(), lec).string();
      if (lec || !target.starts_with("socket:[")) continue;
      // Skips the eight characters of "socket:["; parsing then stops at the closing bracket.
      unsigned long ino = std::strtoul(target.c_str() + 8, nullptr, 10);
      if (!inodes.contains(ino)) continue;
      PortOwner o;
      o.pid = static_cast<pid_t>(std::stol(pid_text));
      std::ifstream comm(proc.path() / "comm");
      std::getline(comm, o.process);
      return o;
    }
  }
  return std::nullopt;
}

int FreePortFrom(std::string_view network, std::string_view host, int port,
                 const std::vector<int>& peer_ports) {
  std::set<int> taken(peer_ports.begin(), peer_ports.end());
  int busy = 0;
  for (int p = port + 1; p <= 65535; ++p) {
    // Ports of peers are passed over without a probe and don't count towards the 200. From 25565
    // with a peer on 25566, the first probe is 25567.
    if (taken.contains(p)) continue;
    if (!CheckBindPort(network, host, p)) return p;
    if (++busy >= 200) return 0;
  }
  return 0;
}

bool PortsMeet(std::string_view host_a, int port_a, std::string_view host_b, int port_b) {
  if (port_a != port_b) return false;
  auto every = [](std::string_view h) { return h.empty() || h == "0.0.0.0" || h == "::"; };
  // Addresses are compared as text, so two spellings of one address don't match unless one side is
  // a wildcard.
  return every(host_a) || every(host_b) || host_a == host_b;
}

std::optional<PortBusyError> CheckStartPort(const StartPortPlan& plan,
                                            const std::vector<PortNeighbor>& others) {
  if (!plan.probe) return std::nullopt;
  auto busy = CheckBindPort(plan.network, plan.host, plan.port);
  if (!busy) return std::nullopt;
  std::vector<int> ports;
  for (const auto& o : others) {
    ports.push_back(o.port);
    // Only a running server can be the owner, and the first match stays. Stopped ones still go
    // into the list above, which keeps the suggestion off their ports.
    if (busy->owner.empty() && o.running && o.port == plan.port) busy->owner = o.name;
  }
  busy->suggest = FreePortFrom(plan.network, plan.host, plan.port, ports);
  return busy;
}

void SortPortUses(std::vector<PortUse>& uses) {
  std::stable_sort(uses.begin(), uses.end(), [](const PortUse& a, const PortUse& b) {
    if (a.port != b.port) return a.port < b.port;
    return a.instance < b.instance;
  });
}

DefaultPort DefaultPortSkipping(const std::vector<PortUse>& uses, int wanted,
                                const std::function<bool(int)>& busy) {
  std::map<int, std::string> by_port;
  // emplace keeps the first entry for a port, so the order of the input decides which server is
  // named as owner.
  for (const auto& u : uses) by_port.emplace(u.port, u.instance);
  if (wanted < 1 || wanted > 65535) wanted = 25565;
  DefaultPort out;
  if (auto it = by_port.find(wanted); it != by_port.end()) out.owner = it->second;
  // With 25565 and 25566 in use and 25565 wanted, this returns 25567 and names the owner of 25565.
  // If nothing is free up to 65535, the wanted port itself comes back.
  for (int p = wanted; p <= 65535; ++p) {
    if (by_port.contains(p)) continue;
    if (!busy || !busy(p)) {
      out.port = p;
      return out;
    }
  }
  out.port = wanted;
  return out;
}

// Gives no result: after five busy attempts, each followed by a one-second pause, it returns with
// the port possibly still held, so the caller can't take the return as proof that it is free.
void WaitPortFree(const StartPortPlan& plan, const PortWaitHooks& hooks) {
  if (!plan.probe) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string st = hooks.status ? hooks.status() : "stopped";
    // The state is asked again on each attempt, so waiting ends as soon as the server leaves
    // "stopped". An empty state counts as stopped.
    if (!st.empty() && st != "stopped") return;
    if (!CheckBindPort(plan.network, plan.host, plan.port)) return;
    if (attempt == 0 && hooks.note)
      hooks.note(fmt::format("[Quarvane] 端口 {} 还被占着，等一会儿再启动", plan.port));
    if (hooks.sleep)
      hooks.sleep(std::chrono::seconds(1));
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace qv::inst

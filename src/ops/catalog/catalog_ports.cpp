// Which ports are free on this machine and who holds them, and which port a new server should
// take.
#include <unistd.h>

#include "ops/catalog/cat.h"
#include "ops/catalog/port_table.h"

namespace qv::catalog {

namespace {

struct PortArgs {
  int64_t port = 0;
  std::string proto;
  void Read(Fields& f) {
    f.Get("port", port);
    f.Get("proto", proto);
  }
};

struct SuggestArgs {
  int64_t from = 0;
  std::string except;
  void Read(Fields& f) {
    f.Get("from", from);
    f.Get("except", except);
  }
};

// `servers` maps process ids to instance names, so an owner that is a managed server can be
// labelled with its name. An owner's "process" and "instance" keys are left out when nothing is
// known, not set to empty.
ops::Json PortState(int port, bool udp, const std::map<pid_t, std::string>& servers) {
  ops::Json st;
  auto owners = PortOwners(port, udp);
  ops::Json list = ops::Json::array();
  for (pid_t pid : owners) {
    ops::Json o;
    o["pid"] = pid;
    if (auto name = ProcessName(pid); !name.empty()) o["process"] = name;
    if (auto it = servers.find(pid); it != servers.end()) o["instance"] = it->second;
    if (pid == ::getpid()) o["quarvane"] = true;
    list.push_back(std::move(o));
  }
  // The trial bind runs only when no owner was found. A port with no known owner that still cannot
  // be bound counts as taken, and the note below explains the empty owner list.
  bool free = owners.empty() && TrialBind(port, udp);
  st["free"] = free;
  if (!list.empty()) st["owners"] = std::move(list);
  if (owners.empty() && !free) st["note"] = "端口被占用了，但没查到是哪个程序（可能需要管理员权限）";
  return st;
}

}  // namespace

// Searches upward from `from`, or from 25565 when `from` lies outside 1 to 65535. `used_by` speaks
// of the starting port, not of the result. With 25565 held by A, 25566 by B and nothing else busy,
// from = 0 gives port 25567 and used_by "A".
SuggestResult SuggestPort(const std::vector<PortUse>& uses, int64_t from,
                          const std::function<bool(int)>& busy) {
  int want = (from >= 1 && from <= 65535) ? static_cast<int>(from) : 25565;
  SuggestResult r{want, ""};
  // The first entry with the starting port wins if several servers share it.
  for (const auto& u : uses) {
    if (u.port == want) {
      r.used_by = u.instance;
      break;
    }
  }
  for (int p = want; p <= 65535; ++p) {
    bool taken = std::any_of(uses.begin(), uses.end(), [&](const PortUse& u) { return u.port == p; });
    // `busy` may be an empty function; then only `uses` counts. It is asked only about ports no
    // server has.
    if (!taken && !(busy && busy(p))) {
      r.port = p;
      return r;
    }
  }
  // Reached when nothing from `want` to 65535 is free: the starting port itself is returned, as
  // lower ports are not tried.
  r.port = want;
  return r;
}

void Cat::PortOps() {
  auto self = shared_from_this();
  ops::Op op;
  op.name = "port.check";
  op.title = "检查端口占用";
  op.desc =
      "看这台电脑上某个端口能不能用；被占了的话，是哪个程序（进程编号、程序名，是不是 Quarvane 管着的实例）。"
      "也列出 server.properties 里用这个端口的实例。";
  op.level = ops::Level::R;
  op.params = ops::Object(
      {
          {"port", ops::Integer("端口").Range(1, 65535)},
          {"proto", ops::String("tcp（游戏端口）、udp（语音模组等）；空串两种都查").OneOf({"", "tcp", "udp"})},
      },
      {"port"});
  op.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<PortArgs>(args);
    if (!a) return Fail(a.error());
    int port = static_cast<int>(a->port);
    std::map<pid_t, std::string> servers;
    ops::Json instances = ops::Json::array();
    for (const auto& s : self->ServerPorts()) {
      // Servers without a process are left out of the map, yet the next line still lists them when
      // their port matches. Should two entries share a pid, the first name stays.
      if (s.pid > 0) servers.emplace(s.pid, s.name);
      if (s.port == port) instances.push_back({{"instance", s.name}, {"status", s.status}});
    }
    ops::Json out;
    out["port"] = port;
    // An empty `proto` passes both tests, so TCP and UDP are both reported; "tcp" or "udp" leaves
    // out the other one.
    if (a->proto != "udp") out["tcp"] = PortState(port, false, servers);
    if (a->proto != "tcp") out["udp"] = PortState(port, true, servers);
    if (!instances.empty()) out["instances"] = std::move(instances);
    return out;
  };
  reg->Register(std::move(op));
}

void Cat::PortSuggestOps() {
  auto self = shared_from_this();
  ops::Op op;
  op.name = "port.suggest";
  op.title = "推荐服务器端口";
  op.desc =
      "新建、导入、接管服务器时端口填哪个：从 from（默认 25565）起，Quarvane 里别的服务器都没用的最小端口（port）；"
      "usedBy 是 from 被哪台服务器用着（空 = from 本来就空着）；used 列出各台服务器用的端口（代理端是它自己配置里的端口）。"
      "port 也跳过这台电脑上正被别的程序监听着的 TCP 端口（读系统的监听表，不试绑）；from 正被别的程序占着时 fromBusy 为 "
      "true，fromProcess 是占着它的程序名（查不到为空）。接管时界面不按这个挪端口（原来那台没停的服务器自己就是「别的程序」），"
      "只提示。手填的端口有没有被别的程序占着用 port.check 查。except 填一台服务器的名字时不算它（给它自己换端口时用）。"
      "只读，但只给界面的表单用，不进 AI 的工具清单（AI 要知道端口用 port.check、instance.list）。";
  op.level = ops::Level::H;
  op.no_log = true;
  op.params = ops::Object({
      {"from", ops::Integer("从哪个端口起找，默认 25565").Range(0, 65535)},
      {"except", ops::String("不算在内的服务器名字，可以不填")},
  });
  op.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<SuggestArgs>(args);
    if (!a) return Fail(a.error());
    // The server named in `except` does not count, so its own port can be suggested to it again.
    std::vector<PortUse> uses = self->PortsInUse(a->except);
    auto listeners = TCPListeners();
    // The listener table is read once, and each candidate port is a lookup in it. Capturing by
    // reference is fine because SuggestPort does not keep the function.
    auto s = SuggestPort(uses, a->from, [&](int p) { return listeners.contains(p); });
    // The same range rule as in SuggestPort; the two must agree, or "from" would name another port
    // than the one `used_by` describes.
    int start = (a->from >= 1 && a->from <= 65535) ? static_cast<int>(a->from) : 25565;
    ops::Json out;
    out["port"] = s.port;
    out["from"] = start;
    ops::Json used = ops::Json::array();
    for (const auto& u : uses) used.push_back({{"port", u.port}, {"instance", u.instance}, {"status", u.status}});
    out["used"] = std::move(used);
    if (!s.used_by.empty()) out["usedBy"] = s.used_by;
    // Reported only if no server in `uses` has the starting port; otherwise "usedBy" already
    // explains it, and the listener may be that very server.
    if (auto it = listeners.find(start); it != listeners.end() && s.used_by.empty()) {
      out["fromBusy"] = true;
      if (auto name = ProcessName(it->second); !name.empty()) out["fromProcess"] = name;
    }
    return out;
  };
  reg->Register(std::move(op));
}

}  // namespace qv::catalog

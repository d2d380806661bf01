/*
 * Reads a server folder's companion settings into a checked Config and writes changes back.
 * Reading is lenient: ConfigFrom skips or replaces bad values and collects sentences about them,
 * while Problem later judges whether the file is on and whether port and token are usable. Writing
 * is strict: CheckPatch and MergeZones refuse bad input before anything is written. EnsureConfig,
 * Disable and Update all go through Edit, which reads the file, lets a step change the parsed
 * properties, writes the bytes if they differ and returns the state after the change.
 */
#include "companion/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "base/quote.h"
#include "bridge/props.h"

namespace qv::companion {
namespace fs = std::filesystem;

namespace {

// Edit holds this from its read to its write, so two edits in this process cannot drop each
// other's change. A step must not call Edit again, since the mutex is not recursive.
std::mutex edit_mu;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits on blanks, tabs, commas and (when wide) full-width commas.
std::vector<std::string> Split(std::string_view s, bool wide) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    // The full-width comma is three bytes in UTF-8 and is skipped whole; near the end substr
    // returns fewer bytes and does not match.
    if (wide && s.substr(i, 3) == "\xEF\xBC\x8C") {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
      i += 3;
      continue;
    }
    char c = s[i];
    if (IsBlank(c) || c == ',') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.push_back(c);
    }
    ++i;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool CharsIn(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The namespace may be missing, as NormalizeEntityID adds it. A second colon fails because neither
// character set holds one, and an empty side fails in CharsIn.
bool EntityIDForm(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return CharsIn(s, "_./-");
  return CharsIn(s.substr(0, colon), "_.-") && CharsIn(s.substr(colon + 1), "_./-");
}

bool DimForm(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return CharsIn(s.substr(0, colon), "_.-") && CharsIn(s.substr(colon + 1), "_./-");
}

std::optional<int64_t> ParseInt(std::string_view t) {
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  int64_t n = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // Stops before n * 10 + 9 could pass INT64_MAX. The limit is 922337203685477579, so the
    // largest accepted number is 9223372036854775799, and its negation fits too.
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (t[k] - '0');
  }
  return t[0] == '-' ? -n : n;
}

// Missing or blank means the default, text that is no number gives -1, and 70000 is passed on for
// Problem to refuse. The bound of a million keeps the cast to int in range.
int PortOf(const std::optional<std::string>& v) {
  if (!v) return kDefaultPort;
  std::string t = TrimSpace(*v);
  if (t.empty()) return kDefaultPort;
  auto n = ParseInt(t);
  if (!n || *n > 1'000'000 || *n < -1'000'000) return -1;
  return static_cast<int>(*n);
}

// Writes the seven fields in the order ParseZone reads them.
std::string ZoneValue(const Zone& z) {
  return fmt::format("{} {} {} {} {} {} {}", z.dim, z.min[0], z.min[1], z.min[2], z.max[0],
                     z.max[1], z.max[2]);
}

void SortZones(std::vector<Zone>& zs) {
  std::stable_sort(zs.begin(), zs.end(),
                   [](const Zone& a, const Zone& b) { return a.name < b.name; });
}

// There is no failure result. A bad companion limit falls back to the default, a bad creature or
// zone is dropped, and each adds a sentence to problems. A bad port or token adds none, because
// Problem reports those.
Config ConfigFrom(const bridge::Props& p, bool exists) {
  Config c;
  c.exists = exists;
  c.enabled = Lower(TrimSpace(p.Get("enabled").value_or(""))) == "true";
  c.port = PortOf(p.Get("port"));
  c.token = TrimSpace(p.Get("token").value_or(""));
  if (auto m = p.Get("max_companions"); m && !TrimSpace(*m).empty()) {
    auto n = ParseInt(TrimSpace(*m));
    if (n && *n >= 1 && *n <= kMaxCompanions) {
      c.max_companions = static_cast<int>(*n);
    } else {
      c.problems.push_back(fmt::format("max_companions={} 不对（要是 1–{}），按默认的 {} 个",
                                       TrimSpace(*m), kMaxCompanions, kDefaultMax));
    }
  }
  // The key counts even when its value is empty: attack_deny= gives an empty list, while a missing
  // key gives DefaultDeny.
  if (auto d = p.Get("attack_deny")) {
    c.deny_default = false;
    for (const auto& piece : Split(*d, true)) {
      auto id = NormalizeEntityID(piece);
      if (!id) {
        c.problems.push_back("attack_deny 里的 " + piece + " 不对，跳过");
        continue;
      }
      // Compared after normalising, so zombie and minecraft:zombie count once.
      if (std::find(c.attack_deny.begin(), c.attack_deny.end(), *id) == c.attack_deny.end())
        c.attack_deny.push_back(*id);
    }
  } else {
    c.attack_deny = DefaultDeny();
  }
  for (const auto& key : p.Keys()) {
    if (key.rfind("nodig.", 0) != 0) continue;
    std::string name = key.substr(6);
    auto z = ParseZone(name, TrimSpace(p.Get(key).value_or("")));
    if (!z) {
      c.problems.push_back(
          fmt::format("禁挖区域 {} 不对，模组会跳过它：{}", name, z.error().message));
      continue;
    }
    // The cap counts zones already accepted, so malformed ones do not use up places. It applies in
    // key order, before the sorting below.
    if (c.zones.size() >= static_cast<size_t>(kMaxZones)) {
      c.problems.push_back(fmt::format("禁挖区域最多 {} 个，{} 被跳过", kMaxZones, name));
      continue;
    }
    c.zones.push_back(*z);
  }
  SortZones(c.zones);
  return c;
}

bridge::Props NewConfigProps() {
  bridge::Props p = bridge::NewProps();
  p.Comment(
      "Quarvane AI 伙伴模组（quarvane_companion）的配置，由 Quarvane 写入。改了以后约 2 "
      "秒内生效，不用重启服务器。");
  p.Comment("各项的说明见 Quarvane 仓库 companion/README 的「配置文件」。");
  p.Comment(
      "enabled：是否在 127.0.0.1 上打开控制端口；port：端口；token：控制令牌（只给 Quarvane "
      "用，不要外传）。");
  p.Comment(
      "max_companions：同时最多几个伙伴；attack_deny：attack "
      "不许打的生物；nodig.<名字>：禁挖区域（维度 x1 y1 z1 x2 y2 z2）。");
  return p;
}

using Step = std::function<Status(bridge::Props&, bool is_new, const Config&)>;

struct Edited {
  bool changed = false;
  Config config;
};

// The step gets cur, the state before the change, and edits p in place. If it fails, Edit returns
// before the write and the file keeps its old content.
Result<Edited> Edit(const fs::path& dir, const Step& step) {
  std::lock_guard l(edit_mu);
  auto bytes = bridge::ReadServerFile(dir, kConfigRel);
  bool is_new = false;
  bridge::Props p;
  std::string old;
  if (!bytes) {
    // Just a missing file leads to a new one. After another read error a fresh start would
    // overwrite settings that could not be read.
    if (!bytes.error().Is(qv::code::kNotFound)) return Fail(bytes.error());
    is_new = true;
    p = NewConfigProps();
  } else {
    old = *bytes;
    p = bridge::ParseProps(old);
  }
  Config cur = ConfigFrom(p, !is_new);
  if (auto st = step(p, is_new, cur); !st) return Fail(st.error());
  std::string out = p.Bytes();
  // A file that did not exist counts as changed even if the step set nothing; otherwise equal
  // bytes mean no write.
  bool changed = is_new || out != old;
  if (changed) {
    if (auto st = bridge::WriteServerFile(dir, kConfigRel, out); !st) return Fail(st.error());
  }
  return Edited{changed, ConfigFrom(p, true)};
}

}  // namespace

const std::vector<std::string>& DefaultDeny() {
  static const std::vector<std::string> kList = {"minecraft:villager", "minecraft:wandering_trader",
                                                 "minecraft:iron_golem", "minecraft:snow_golem",
                                                 "minecraft:allay"};
  return kList;
}

// Names the first obstacle in this order, so a disabled file with a bad port is reported as
// disabled. The port test also catches the -1 from PortOf.
std::string Config::Problem() const {
  if (!exists) return "还没有伙伴模组的配置文件 config/quarvane/companion.properties";
  if (!enabled) return "配置里 enabled 不是 true";
  if (port < 1024 || port > 65535) return "port 要是 1024 到 65535 之间的数字";
  if (!ValidToken(token)) return "token 要是 16–255 个可见的 ASCII 字符";
  return "";
}

// The token has no key here, so it does not reach the page; keep it out when adding fields.
OJson ConfigJSON(const Config& c) {
  OJson j = OJson::object();
  j["exists"] = c.exists;
  j["enabled"] = c.enabled;
  j["port"] = c.port;
  j["maxCompanions"] = c.max_companions;
  j["attackDeny"] = c.attack_deny;
  j["attackDenyDefault"] = c.deny_default;
  OJson zs = OJson::array();
  for (const auto& z : c.zones) zs.push_back(z);
  j["zones"] = zs;
  if (!c.problems.empty()) j["problems"] = c.problems;
  return j;
}

fs::path ConfigPath(const fs::path& dir) {
  return dir / "config" / "quarvane" / "companion.properties";
}

// A missing file is no error: it gives the defaults with exists false, which Problem puts into
// words.
Result<Config> ReadConfig(const fs::path& dir) {
  auto bytes = bridge::ReadServerFile(dir, kConfigRel);
  if (!bytes) {
    if (bytes.error().Is(qv::code::kNotFound)) return ConfigFrom(bridge::Props{}, false);
    return Fail(bytes.error());
  }
  return ConfigFrom(bridge::ParseProps(*bytes), true);
}

// villager becomes minecraft:villager. Capitals are refused, not lowered, and the 100-byte limit
// is tested before the prefix is added.
Result<std::string> NormalizeEntityID(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.size() > 100 || !EntityIDForm(t))
    return Fail(BadRequest("「" + t + "」不是生物种类的 ID（如 minecraft:villager）"));
  if (t.find(':') != std::string::npos) return t;
  return "minecraft:" + t;
}

bool ValidZoneName(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    // The cast is needed: isalnum is undefined for negative values, which bytes of non-ASCII text
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

Status CheckZone(const Zone& z) {
  if (!ValidZoneName(z.name))
    return Fail(BadRequest("区域名「" + z.name + "」只能是 1–32 个字母、数字、_、-"));
  if (z.dim.size() > 100 || !DimForm(z.dim))
    return Fail(BadRequest("维度「" + z.dim + "」要写完整的 ID，比如 minecraft:overworld"));
  for (const int64_t* c : {z.min, z.max}) {
    if (std::llabs(c[0]) > 30000000 || std::llabs(c[2]) > 30000000)
      return Fail(BadRequest(fmt::format("区域「{}」的 x、z 要在 ±{} 以内", z.name, 30000000)));
    if (c[1] < -2048 || c[1] > 2048)
      return Fail(
          BadRequest(fmt::format("区域「{}」的 y 要在 {} 到 {} 之间", z.name, -2048, 2048)));
  }
  return Ok();
}

Result<Zone> ParseZone(const std::string& name, const std::string& value) {
  if (!ValidZoneName(name)) return Fail(BadRequest("名字只能是 1–32 个字母、数字、_、-"));
  auto f = Split(value, false);
  if (f.size() != 7) return Fail(BadRequest("要写成「维度 x1 y1 z1 x2 y2 z2」"));
  Zone z;
  z.name = name;
  z.dim = f[0];
  // Fields 1 to 3 go to min and 4 to 6 to max: at k = 4 the field f[5], the second y, lands in
  // max[1].
  for (int k = 0; k < 6; ++k) {
    auto n = ParseInt(f[k + 1]);
    if (!n) return Fail(BadRequest("坐标 " + QuoteText(f[k + 1]) + " 不是整数"));
    (k < 3 ? z.min[k] : z.max[k - 3]) = *n;
  }
  if (auto st = CheckZone(z); !st) return Fail(st.error());
  return z;
}

bool CanBindLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Tries 24480 to 24579 and takes the first port that in_use does not claim and that can be bound.
// A null in_use claims nothing; a null can_bind means CanBindLocal.
int PickPort(const PortTest& in_use, const PortTest& can_bind) {
  auto bindable = can_bind ? can_bind : PortTest(CanBindLocal);
  for (int p = kDefaultPort; p < kDefaultPort + kPortCandidates; ++p) {
    if (in_use && in_use(p)) continue;
    if (bindable(p)) return p;
  }
  // With no candidate left, binding to port 0 lets the system choose a free port, and getsockname
  // tells which one. If a call fails, the default port is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kDefaultPort;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = kDefaultPort;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

Result<Ensured> EnsureConfig(const fs::path& dir, const PortTest& in_use,
                             const PortTest& can_bind) {
  Status token_err = Ok();
  auto r = Edit(dir, [&](bridge::Props& p, bool, const Config& cur) -> Status {
    if (!cur.enabled) p.Set("enabled", "true");
    // A kept port is checked against in_use but not bound, so a port that the running mod already
    // holds is not moved. Get is asked because a missing key reads as 24480 yet still has to be
    // written out.
    bool keep = p.Get("port").has_value() && cur.port >= 1024 && cur.port <= 65535 &&
                !(in_use && in_use(cur.port));
    if (!keep) p.Set("port", std::to_string(PickPort(in_use, can_bind)));
    if (!ValidToken(cur.token)) {
      auto t = bridge::RandomToken();
      if (!t) return Fail(t.error());
      p.Set("token", *t);
    }
    return Ok();
  });
  if (!r) return Fail(r.error());
  return Ensured{r->changed, r->config};
}

// Returns whether the file changed. Without a file it stops before Edit, which would create one.
Result<bool> Disable(const fs::path& dir) {
  // A link that leads out counts as there, so the edit below refuses it in words.
  auto there = atomicfile::WithServerFolder(
      dir,
      [](const atomicfile::ServerFolder& sf) -> Result<bool> { return sf.Exists(kConfigRel); });
  if (!there) return Fail(there.error());
  if (!*there) return false;
  auto r = Edit(dir, [](bridge::Props& p, bool, const Config& cur) -> Status {
    if (cur.enabled) p.Set("enabled", "false");
    return Ok();
  });
  if (!r) return Fail(r.error());
  return r->changed;
}

// Works on a copy. deny_default wins over a list sent along with it: the list is not checked here
// and Update ignores it.
Result<Patch> CheckPatch(const Patch& in) {
  Patch p = in;
  if (p.max_companions && (*p.max_companions < 1 || *p.max_companions > kMaxCompanions))
    return Fail(BadRequest(fmt::format("伙伴上限要在 1 到 {} 之间", kMaxCompanions)));
  if (p.attack_deny && !p.deny_default) {
    std::vector<std::string> out;
    for (const auto& e : *p.attack_deny) {
      if (TrimSpace(e).empty()) continue;
      auto id = NormalizeEntityID(e);
      if (!id) return Fail(id.error());
      if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    }
    if (out.size() > static_cast<size_t>(kMaxDeny))
      return Fail(BadRequest(fmt::format("不许打的生物最多 {} 种", kMaxDeny)));
    p.attack_deny = out;
  }
  auto trim_check = [](std::vector<Zone>& zs, const char* dup) -> Status {
    if (zs.size() > static_cast<size_t>(kMaxZones))
      return Fail(BadRequest(fmt::format("禁挖区域最多 {} 个", kMaxZones)));
    // Names are compared in lower case, so Home and home clash, though the given spelling is
    // stored.
    std::set<std::string> seen;
    for (auto& z : zs) {
      z.name = TrimSpace(z.name);
      z.dim = TrimSpace(z.dim);
      if (auto st = CheckZone(z); !st) return st;
      if (!seen.insert(Lower(z.name)).second)
        return Fail(BadRequest(fmt::format(fmt::runtime(dup), z.name)));
    }
    return Ok();
  };
  if (p.zones) {
    if (auto st = trim_check(*p.zones, "有两个禁挖区域都叫「{}」"); !st) return Fail(st.error());
    SortZones(*p.zones);
  }
  for (auto& n : p.remove_zones) n = TrimSpace(n);
  if (!p.add_zones.empty())
    if (auto st = trim_check(p.add_zones, "要加的禁挖区域里有两个都叫「{}」"); !st)
      return Fail(st.error());
  return p;
}

// Removal comes before adding, so one patch can replace a zone under the same name. The limit is
// tested on the final count: 64 zones with one removed and one added pass.
Result<std::vector<Zone>> MergeZones(const Patch& p, const std::vector<Zone>& current) {
  std::vector<Zone> out = p.zones ? *p.zones : current;
  std::erase_if(out, [&](const Zone& z) {
    return std::any_of(p.remove_zones.begin(), p.remove_zones.end(),
                       [&](const std::string& n) { return Lower(n) == Lower(z.name); });
  });
  for (const auto& z : p.add_zones) {
    for (const auto& have : out)
      if (Lower(have.name) == Lower(z.name))
        return Fail(BadRequest("已经有一个叫「" + have.name +
                               "」的禁挖区域了（可能是刚在别的窗口加的），换个名字"));
    out.push_back(z);
  }
  if (out.size() > static_cast<size_t>(kMaxZones))
    return Fail(
        BadRequest(fmt::format("禁挖区域最多 {} 个，改完会有 {} 个", kMaxZones, out.size())));
  SortZones(out);
  return out;
}

Result<Config> Update(const fs::path& dir, const Patch& in) {
  auto p = CheckPatch(in);
  if (!p) return Fail(p.error());
  auto r = Edit(dir, [&](bridge::Props& props, bool, const Config& cur) -> Status {
    // Merging comes before the first Set, so a clash leaves the file as it was. cur stems from the
    // read under the lock, so a zone added meanwhile by another edit is seen.
    std::vector<Zone> merged;
    if (p->EditsZones()) {
      auto m = MergeZones(*p, cur.zones);
      if (!m) return Fail(m.error());
      merged = *m;
    }
    if (p->max_companions) props.Set("max_companions", std::to_string(*p->max_companions));
    // The default is stored as a missing key, not as a written list; ConfigFrom then fills in
    // DefaultDeny.
    if (p->deny_default) {
      props.Delete("attack_deny");
    } else if (p->attack_deny) {
      std::string v;
      for (const auto& id : *p->attack_deny) v += (v.empty() ? "" : ",") + id;
      props.Set("attack_deny", v);
    }
    // A full list replaces all nodig. lines, even malformed ones that cur.zones left out. The
    // other branch touches just the lines named for removal and the added ones, so the rest stay
    // in the file.
    if (p->zones) {
      for (const auto& k : props.Keys())
        if (k.rfind("nodig.", 0) == 0) props.Delete(k);
      for (const auto& z : merged) props.Set("nodig." + z.name, ZoneValue(z));
    } else if (!p->remove_zones.empty() || !p->add_zones.empty()) {
      for (const auto& k : props.Keys()) {
        if (k.rfind("nodig.", 0) != 0) continue;
        std::string n = Lower(k.substr(6));
        for (const auto& r : p->remove_zones)
          if (Lower(r) == n) props.Delete(k);
      }
      for (const auto& z : p->add_zones) props.Set("nodig." + z.name, ZoneValue(z));
    }
    return Ok();
  });
  if (!r) return Fail(r.error());
  return r->config;
}

}  // namespace qv::companion

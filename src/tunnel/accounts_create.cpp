// Platform tunnels created or imported as local tunnels. The platform's list and the local list
// cannot change together: the platform tunnel comes first, and every failure after the
// platform accepted says so and leads to an import rather than a second creation.
#include <re2/re2.h>

#include <charconv>
#include <set>

#include "base/json.h"
#include "base/utf8.h"
#include "tunnel/accounts.h"

namespace qv::tunnel {

namespace {

using json = nlohmann::json;

// Bytes go through unsigned char because isspace is undefined for negative values, and UTF-8 bytes
// above 127 can be negative as plain char. Text of whitespace alone moves b up to e and comes back
// empty, which the callers then reject.
std::string TrimWs(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UpperAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Error Bad(std::string msg) { return Error(400, std::move(msg)); }

// Counts code points rather than bytes, so 隧道 is 2 and not 6. When Decode reports length 0 the
// loop steps one byte and counts it as one character, so it always reaches the end.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t cp = 0;
    size_t len = utf8::Decode(s, i, &cp);
    i += len ? len : 1;
  }
  return n;
}

// Keeps the status of the cause but replaces the code with kCreatedNotSaved, so callers can tell a
// half-finished creation from a refused one. The cause is moved last because its status and
// message are read first.
Error CreatedNotSaved(Error cause) {
  Error e(cause.status, "平台上的隧道已经建好，但" + cause.message +
                            "。磁盘恢复以后在平台隧道列表里导入这条隧道，不要再创建一次");
  e.hint = "平台上的隧道已建好，但没能存进 Quarvane。检查磁盘后在平台隧道列表里导入它，不要再创建";
  e.code = kCreatedNotSaved;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Members of platform records, read leniently: the kinds were checked by the overview paths,
// and here a member of another kind simply reads as absent.
std::string Str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Returns 0 for a missing or non-integer member. Callers search only for ids of 1 or more, so a
// record without an id cannot match.
long long Int(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}
bool Bool(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference into data, or to the static empty array, which outlives the call. Callers
// keep pointers to elements, so the reply passed in must live as long as those pointers.
const json& List(const json& data) {
  static const json kEmpty = json::array();
  if (!data.is_object()) return kEmpty;
  auto it = data.find("list");
  return it != data.end() && it->is_array() ? *it : kEmpty;
}

}  // namespace

// Takes the options by value and normalises them in place, so the platform-specific helpers get
// the trimmed, lower-case values. " OpenFrp " becomes "openfrp" before it is compared. The checks
// up to the dispatch use no network, so bad input fails before anything exists on the platform.
Result<TunnelStatus> Accounts::CreateTunnel(const Context& ctx, AccountTunnelOptions o) {
  if (!tunnels_) return Fail(Bad("隧道管理器不可用"));
  if (auto st = tunnels_->LoadErr(); !st) return Fail(st.error());
  o.provider = LowerAscii(TrimWs(o.provider));
  o.name = TrimWs(o.name);
  o.type = LowerAscii(TrimWs(o.type));
  if (o.name.empty() || Chars(o.name) > 30)
    return Fail(Bad("隧道名不能为空，且不能超过 30 个字符"));
  if (o.node_id < 1 || o.local_port < 1 || o.local_port > 65535)
    return Fail(Bad("节点编号或本地端口无效"));
  if (auto st = CheckGuardPort(o.local_port); !st) return Fail(st.error());
  if (o.type != "tcp" && o.type != "udp") return Fail(Bad("目前只支持创建 TCP 或 UDP 隧道"));
  // An empty purpose follows the protocol: udp gives voice, tcp gives game. Game over UDP remains
  // possible when asked for explicitly; voice over TCP is the one pair refused.
  if (o.purpose.empty()) o.purpose = o.type == "udp" ? "voice" : "game";
  if (o.purpose != "game" && o.purpose != "voice") return Fail(Bad("隧道用途无效"));
  if (o.purpose == "voice" && o.type == "tcp") return Fail(Bad("语音隧道必须使用 UDP"));
  // Taken before the first request, so a login or disconnection during any later step shows up as
  // a different generation.
  std::uint64_t gen = Generation(o.provider);
  Result<TunnelStatus> r;
  if (o.provider == kNatFrp) {
    // Zero is allowed here: CreateSakuraTunnel then leaves the remote port out of its request.
    // OpenFrp below needs a port from 1 up.
    if (o.remote_port < 0 || o.remote_port > 65535) return Fail(Bad("公网端口无效"));
    r = CreateSakuraTunnel(ctx, gen, o);
  } else if (o.provider == kOpenFrp) {
    static const RE2 kName("^[A-Za-z0-9_-]{1,30}$");
    if (!RE2::FullMatch(o.name, kName))
      return Fail(Bad("OpenFrp 的隧道名只能用英文字母、数字、下划线和连字符，最长 30 个字符"));
    if (o.remote_port < 1 || o.remote_port > 65535)
      return Fail(Bad("OpenFrp 需要填写有效的公网端口"));
    r = CreateOpenFrpTunnel(ctx, gen, o);
  } else {
    return Fail(Errorf(400, "未知穿透平台: {}", o.provider));
  }
  // Runs on failure too, because the platform may have accepted the tunnel before a later step
  // failed, and a cached overview would not show it.
  ForgetOverview(o.provider);
  if (!r && r.error().Is(kSaveError)) return Fail(CreatedNotSaved(r.error()));
  return r;
}

// The reply to the creation request is not read for an id. The new tunnel is found by comparing
// the account's proxy list before and after, which is why the first list must be fetched ahead of
// the creation.
Result<TunnelStatus> Accounts::CreateOpenFrpTunnel(const Context& ctx, std::uint64_t gen,
                                                   const AccountTunnelOptions& o) {
  json nodes, before, after, user;
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getNodeList", json::object(), &nodes); !st)
    return Fail(st.error());
  bool usable = false;
  for (const auto& n : List(nodes)) {
    if (Int(n, "id") != o.node_id) continue;
    auto ps = n.find("protocolSupport");
    // A missing fullyLoaded reads as not full, while a missing status or protocolSupport makes the
    // node unusable. The loop stops at the first node with the id, whatever the outcome.
    usable = Int(n, "status") == 200 && !Bool(n, "fullyLoaded") && ps != n.end() &&
             ps->is_object() && Bool(*ps, o.type.c_str());
    break;
  }
  if (!usable) return Fail(Errorf(400, "所选 OpenFrp 节点不可用或不支持 {}", UpperAscii(o.type)));
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserProxies", json::object(), &before); !st)
    return Fail(st.error());
  std::set<long long> known;
  for (const auto& p : List(before)) known.insert(Int(p, "id"));
  // The local port is sent as a string and the remote port as a number; autoTls is likewise a
  // string while the other switches are booleans.
  json body = {{"name", o.name},
               {"node_id", o.node_id},
               {"type", o.type},
               {"local_addr", "127.0.0.1"},
               {"local_port", std::to_string(o.local_port)},
               {"remote_port", o.remote_port},
               {"dataEncrypt", false},
               {"dataGzip", false},
               {"forceHttps", false},
               {"proxyProtocolVersion", false},
               {"autoTls", "false"},
               {"domain_bind", ""},
               {"custom", ""}};
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/newProxy", body, nullptr); !st)
    return Fail(st.error());
  // From here on the tunnel may exist on the platform, so the failures say so and point to an
  // import.
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserProxies", json::object(), &after); !st)
    return Fail(Wrap("OpenFrp 已接受创建请求，但刷新隧道列表失败：", st.error()));
  const json* found = nullptr;
  int matches = 0;
  for (const auto& p : List(after)) {
    // With ids 11 and 12 known and 11, 12 and 15 listed now, only 15 is compared with the request.
    // The further fields rule out a different tunnel created meanwhile elsewhere.
    if (known.contains(Int(p, "id"))) continue;
    if (Str(p, "proxyName") != o.name || Int(p, "nid") != o.node_id ||
        Int(p, "localPort") != o.local_port || LowerAscii(Str(p, "proxyType")) != o.type)
      continue;
    found = &p;
    ++matches;
  }
  // Zero matches and several matches both stop here: saving a guess could tie the local entry to
  // the wrong platform tunnel.
  if (matches != 1)
    return Fail(Bad("OpenFrp 已创建隧道，但无法唯一识别新隧道；请刷新平台隧道列表后手动导入"));
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserInfo", json::object(), &user); !st)
    return Fail(Wrap("OpenFrp 隧道已创建，但读取客户端密钥失败；请刷新后手动导入：", st.error()));
  // The stored credential is the token from the user info, not the authorization used for the API
  // calls. An empty token is refused by AddLocalTunnel.
  return AddLocalTunnel(kOpenFrp, std::to_string(Int(*found, "id")), Str(*found, "proxyName"),
                        user.is_object() ? Str(user, "token") : "", o.bound, o.auto_start,
                        o.purpose, gen);
}

Result<TunnelStatus> Accounts::CreateSakuraTunnel(const Context& ctx, std::uint64_t gen,
                                                  const AccountTunnelOptions& o) {
  auto key = SakuraTokenAt(gen);
  if (!key) return Fail(key.error());
  // Read before the creation, so that no further request stands between the platform accepting the
  // tunnel and the local save.
  auto user = SakuraGet(ctx, "/user/info", *key);
  if (!user) return Fail(user.error());
  // SakuraGet is given a key and no generation, so account changes have to be checked between the
  // steps here; OpenFrpPostAt receives the generation itself.
  if (auto st = CheckGen(gen); !st) return Fail(st.error());
  auto nodes = SakuraGet(ctx, "/nodes", *key);
  if (!nodes) return Fail(nodes.error());
  if (!nodes->is_object()) return Fail(Bad("SakuraFrp API 响应格式无效"));
  // The nodes are an object keyed by the id as text, so node 7 is looked up as "7". A missing or
  // malformed node gets flag 0 and fails the next test.
  auto n = nodes->find(std::to_string(o.node_id));
  long long flag = n != nodes->end() && n->is_object() ? Int(*n, "flag") : 0;
  if (n == nodes->end() || !(flag & 4)) return Fail(Bad("所选 SakuraFrp 节点不可创建隧道"));
  // The flag is a bit set: 4 allows creation, 32 allows UDP, 2048 marks public game nodes. A flag
  // of 36 (4 + 32) takes TCP and UDP but does not by itself qualify for a public server.
  if (o.type == "udp" && !(flag & 32)) return Fail(Bad("所选 SakuraFrp 节点不支持 UDP"));
  std::string node_name = Str(*n, "name");
  if (o.public_server && !((flag & 2048) || node_name.find("多线") != std::string::npos))
    return Fail(
        Bad("公开游戏服务器只能用樱花的公开服专用节点（名称含「多线」或标有公开游戏标记的节点）"));
  json body = {{"name", o.name},
               {"type", o.type},
               {"node", o.node_id},
               {"local_ip", "127.0.0.1"},
               {"local_port", o.local_port}};
  if (o.remote_port > 0) body["remote"] = std::to_string(o.remote_port);
  // Last check before the request that changes the platform, so a tunnel is not created for an
  // account already replaced.
  if (auto st = CheckGen(gen); !st) return Fail(st.error());
  auto reply = SakuraRequest(ctx, "POST", "/tunnels", *key, body);
  if (!reply) return Fail(reply.error());
  json created;
  // An empty body is not a parse error: created stays null, the id becomes 0 and the next check
  // asks for a manual import.
  if (!reply->empty()) {
    created = ParseJsonOrDiscarded(*reply, kJsonReplyMax);
    if (created.is_discarded()) return Fail(Bad("SakuraFrp API 响应格式无效"));
  }
  long long id = created.is_object() ? Int(created, "id") : 0;
  if (id < 1)
    return Fail(Bad("SakuraFrp 已返回成功，但没有返回新隧道编号；请刷新平台隧道列表后手动导入"));
  std::string token = user->is_object() ? Str(*user, "token") : "";
  if (token.empty()) return Fail(Bad("SakuraFrp 隧道已创建，但账户没有可用于 frpc 的访问密钥"));
  return AddLocalTunnel(kNatFrp, std::to_string(id), Str(created, "name"), token, o.bound,
                        o.auto_start, o.purpose, gen);
}

Result<TunnelStatus> Accounts::ImportTunnel(const Context& ctx, AccountTunnelImport o) {
  if (!tunnels_) return Fail(Bad("隧道管理器不可用"));
  if (auto st = tunnels_->LoadErr(); !st) return Fail(st.error());
  o.provider = LowerAscii(TrimWs(o.provider));
  std::string raw = TrimWs(o.proxy_id);
  unsigned long long n = 0;
  // The whole text must be digits: "12a" stops early, "-1" is not accepted for an unsigned type,
  // and an overflow sets ec.
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (raw.empty() || ec != std::errc() || p != raw.data() + raw.size() || n < 1)
    return Fail(Bad("隧道编号无效"));
  // Rebuilt from the number so that equal ids compare equal as text: "007" becomes "7".
  std::string proxy_id = std::to_string(n);
  std::uint64_t gen = Generation(o.provider);
  // Spares the requests for a tunnel already present. AddLocalTunnel looks again under the lock,
  // since another call may add it in the meantime.
  for (const auto& t : tunnels_->List()) {
    if (t.provider == o.provider && t.proxy_id == proxy_id)
      return Fail(Bad("这条平台隧道已经添加到 Quarvane"));
  }
  std::string name, type, token;
  long long local_port = 0;
  if (o.provider == kNatFrp) {
    auto key = SakuraTokenAt(gen);
    if (!key) return Fail(key.error());
    auto list = SakuraGet(ctx, "/tunnels", *key);
    if (!list) return Fail(list.error());
    const json* found = nullptr;
    // SakuraFrp answers with a bare array, whereas the OpenFrp list sits under "list". The pointer
    // refers into the reply, so the fields are copied out before this block ends.
    if (list->is_array()) {
      for (const auto& t : *list) {
        if (t.is_object() && Int(t, "id") == static_cast<long long>(n)) {
          found = &t;
          break;
        }
      }
    }
    if (!found) return Fail(Bad("SakuraFrp 账户中找不到这条隧道"));
    name = Str(*found, "name");
    type = LowerAscii(Str(*found, "type"));
    local_port = Int(*found, "local_port");
    if (auto st = CheckGen(gen); !st) return Fail(st.error());
    auto user = SakuraGet(ctx, "/user/info", *key);
    if (!user) return Fail(user.error());
    token = user->is_object() ? Str(*user, "token") : "";
  } else if (o.provider == kOpenFrp) {
    json proxies, user;
    if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserProxies", json::object(), &proxies); !st)
      return Fail(st.error());
    const json* found = nullptr;
    for (const auto& t : List(proxies)) {
      if (t.is_object() && Int(t, "id") == static_cast<long long>(n)) {
        found = &t;
        break;
      }
    }
    if (!found) return Fail(Bad("OpenFrp 账户中找不到这条隧道"));
    name = Str(*found, "proxyName");
    type = LowerAscii(Str(*found, "proxyType"));
    local_port = Int(*found, "localPort");
    if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserInfo", json::object(), &user); !st)
      return Fail(st.error());
    token = user.is_object() ? Str(user, "token") : "";
  } else {
    return Fail(Errorf(400, "未知穿透平台: {}", o.provider));
  }
  if (type != "tcp" && type != "udp") return Fail(Bad("Quarvane 只导入 TCP 或 UDP 隧道"));
  // The port comes from the platform's record rather than from the caller, so it can be checked
  // only after the lookup.
  if (!CheckGuardPort(local_port))
    return Fail(Errorf(400,
                       "这条平台隧道的本地端口 {} 是 Quarvane "
                       "自己的网页端口，不能导入：映射到公网后管理界面会暴露出去",
                       local_port));
  if (token.empty()) return Fail(Bad("平台没有返回 frpc 访问密钥"));
  if (o.purpose.empty()) o.purpose = type == "udp" ? "voice" : "game";
  auto r = AddLocalTunnel(o.provider, proxy_id, name, token, o.bound, o.auto_start, o.purpose, gen);
  // Nothing was created on the platform, so a failed import leaves the cached overview as it was.
  if (r) ForgetOverview(o.provider);
  return r;
}

// Last step of both creations and of the import. It reports a tunnel already in the list as
// success, so a repeated save does not add a second entry.
Result<TunnelStatus> Accounts::AddLocalTunnel(const std::string& provider,
                                              const std::string& proxy_id, const std::string& name,
                                              const std::string& credential,
                                              const std::string& bound, bool auto_start,
                                              const std::string& purpose, std::uint64_t gen) {
  if (credential.empty()) return Fail(Bad("平台没有返回 frpc 访问密钥"));
  Result<Tunnel> added;
  {
    // The generation check and the Add share one lock, so the account cannot change between them.
    // std::mutex is not recursive: nothing called in this block may take mu_ again, hence
    // GenLocked.
    std::lock_guard lock(mu_);
    if (GenLocked(provider) != gen)
      return Fail(
          Bad("操作途中账户被断开或换了，没有写进 "
              "Quarvane；平台上的隧道可能已经建好，请重新连接后在概览里导入"));
    for (const auto& t : tunnels_->List()) {
      // The existing entry is returned unchanged; the bound, auto_start and purpose passed in are
      // not applied to it.
      if (t.provider == provider && t.proxy_id == proxy_id) return t;
    }
    Tunnel t;
    t.provider = provider;
    t.name = name;
    t.credential = credential;
    t.proxy_id = proxy_id;
    t.bound = bound;
    t.auto_start = auto_start;
    t.purpose = purpose;
    added = tunnels_->Add(std::move(t));
  }
  if (!added) return Fail(Wrap("保存到 Quarvane 失败: ", added.error()));
  // Add returns a plain Tunnel, so the list is read again for the full status. The lock is already
  // released, and the tunnel may have been removed by now.
  for (const auto& s : tunnels_->List()) {
    if (s.id == added->id) return s;
  }
  TunnelStatus s;
  // Fallback for that case: the base part is filled from the added tunnel and the status fields
  // keep their defaults.
  static_cast<Tunnel&>(s) = *added;
  return s;
}

}  // namespace qv::tunnel

// Voice for players from the internet: Simple Voice Chat announces voice_host of its settings
// file to their games, and the server's voice tunnels have the public address to put there. The
// program writes the tunnel's address only over an empty value or one it wrote itself, never
// over a value the user typed, and keeps a ".bak" of the file before every write.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <fmt/format.h>

#include "music/service.h"
#include "music/service_internal.h"

namespace qv::music {

namespace fs = std::filesystem;

namespace {

// The casts to unsigned char matter for UTF-8 text: std::isspace is undefined for negative values.
std::string TrimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Gives 64 lowercase hex digits. VoiceHostPlan returns it next to the planned change, as a
// fingerprint of the file the plan was made from.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

OJson TunnelJSON(const TunnelInfo& t) {
  OJson j{{"id", t.id},
          {"name", t.name},
          {"provider", t.provider},
          {"running", t.running},
          {"autoStart", t.auto_start}};
  // Empty or zero fields are left out, so a reader must treat a missing key as "none".
  if (!t.public_addr.empty()) j["publicAddr"] = t.public_addr;
  if (!t.last_error.empty()) j["lastError"] = t.last_error;
  if (t.local_port) j["localPort"] = t.local_port;
  return j;
}

// The first public address among the tunnels that count as active.
std::string ActiveAddr(const std::vector<TunnelInfo>& list, bool with_followers) {
  for (const auto& t : list) {
    // With followers, a tunnel set to start with the server counts before it runs, so its address
    // can be in the file by the time the server reads it.
    bool active = t.running || (with_followers && t.auto_start);
    if (active && !t.public_addr.empty()) return t.public_addr;
  }
  return {};
}

// Ignores whether a tunnel runs, unlike ActiveAddr: a known address can be shown, or taken over on
// request, while the tunnel is down.
std::string FirstAddr(const std::vector<TunnelInfo>& list) {
  for (const auto& t : list)
    if (!t.public_addr.empty()) return t.public_addr;
  return {};
}

}  // namespace

fs::path SVCConfigPath(const fs::path& server_dir) {
  return server_dir / "config" / "voicechat" / "voicechat-server.properties";
}

OJson VoiceConfigJSON(const VoiceConfig& v) {
  return OJson{{"found", v.found},
               {"port", v.port},
               {"voiceHost", v.voice_host},
               {"path", kSVCConfigRel}};
}

OJson VoiceHostChangeJSON(const VoiceHostChange& c) {
  return OJson{
      {"before", c.before}, {"after", c.after}, {"changed", c.changed}, {"restart", c.restart}};
}

VoiceConfig ReadVoiceConfig(const fs::path& server_dir) {
  VoiceConfig v;
  auto p = bridge::LoadServerProps(server_dir, kSVCConfigRel);
  // A file that cannot be loaded is no error here: found stays false and the other fields keep
  // their defaults.
  if (!p) return v;
  v.found = true;
  if (auto port = p->Get("port")) {
    std::string t = TrimSpace(*port);
    int n = 0;
    // At most nine digits always fit an int. Text such as "abc" does not match and leaves the
    // default port, while "-1" is passed on as it stands.
    if (RE2::FullMatch(t, R"((-?\d{1,9}))", &n)) v.port = n;
  }
  if (auto host = p->Get("voice_host")) v.voice_host = TrimSpace(*host);
  return v;
}

Status ValidVoiceHost(const std::string& value) {
  // Empty is valid because it is how voice_host is cleared.
  if (value.empty()) return Ok();
  auto bad = [&] {
    return Fail(BadRequest(fmt::format(
        "语音地址写得不对：{}（应为 域名或 IP，可以带端口，如 frp-abc.openfrp.net:12345）",
        Quote(value))));
  };
  std::string host, port;
  bool has_port = false;
  // Exactly one colon separates host and port. A bare IPv6 address such as 2001:db8::1 has three,
  // is taken whole as the host, and then fails the pattern below.
  size_t colons = std::count(value.begin(), value.end(), ':');
  if (value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos) return bad();
    // A bracketed address must be followed by a colon and a port, so "[2001:db8::1]" alone is
    // refused.
    if (close + 1 >= value.size() || value[close + 1] != ':') return bad();
    // In "[2001:db8::1]:24454" the closing bracket is at index 12, so the host is the 11
    // characters from index 1 and the port starts at index 14.
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
    has_port = true;
  } else if (colons == 1) {
    size_t c = value.find(':');
    host = value.substr(0, c);
    port = value.substr(c + 1);
    has_port = true;
    if (host.find_first_of("[]") != std::string::npos) return bad();
  } else {
    host = value;
  }
  if (has_port && port.empty()) return bad();
  // Only a bracketed address may carry colons in its host part.
  if (value.front() == '[') host = "[" + host + "]";
  static const RE2 kHost(
      R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)$)");
  // 253 characters is the longest a DNS name can be. The pattern wants a letter or digit at both
  // ends, so "host-" fails.
  if (host.size() > 253 || !RE2::FullMatch(host, kHost)) return bad();
  if (has_port) {
    int n = 0;
    // The digits check comes first so that std::stoi cannot throw: at most it sees 99999, which
    // the range check then refuses.
    if (!RE2::FullMatch(port, R"(\d{1,5})") || (n = std::stoi(port)) < 1 || n > 65535)
      return Fail(BadRequest(fmt::format("语音地址的端口不对：{}", Quote(port))));
  }
  return Ok();
}

// Takes the properties by value, so the caller's copy keeps the old voice_host; the other settings
// are written back along with the new value.
Status WriteVoiceHost(const fs::path& server_dir, bridge::Props file, const std::string& value) {
  const std::string rel = kSVCConfigRel;
  if (auto cur = bridge::ReadServerFile(server_dir, rel)) {
    // A failed backup ends the write before the settings file is touched, so callers may take an
    // error from here to mean that the old value still stands.
    if (auto st = bridge::WriteServerFile(server_dir, rel + ".bak", *cur); !st)
      return Fail(Wrap("备份原配置失败：", st.error()));
  }
  file.Set("voice_host", value);
  return bridge::WriteServerFile(server_dir, rel, file.Bytes());
}

std::vector<TunnelInfo> Service::VoiceTunnels(const std::string& name) {
  std::vector<TunnelInfo> out;
  if (!d_.tunnels) return out;
  for (auto t : d_.tunnels->List()) {
    if (t.purpose != "voice" || t.bound != name) continue;
    // The local port is kept only for "custom" tunnels; zero makes TunnelJSON leave it out.
    if (t.provider != "custom") t.local_port = 0;
    out.push_back(t);
  }
  // Running tunnels come first and the order is otherwise kept, so FirstAddr and ActiveAddr both
  // prefer the address of a tunnel that is up.
  std::stable_sort(out.begin(), out.end(),
                   [](const TunnelInfo& a, const TunnelInfo& b) { return a.running && !b.running; });
  return out;
}

std::optional<Error> Service::TunnelsUnknown() {
  // Having no tunnel source at all means "no tunnels", which is different from a list that could
  // not be read.
  if (!d_.tunnels) return std::nullopt;
  return d_.tunnels->LoadErr();
}

OJson Service::RemoteView(const std::string& name, const VoiceConfig& vc) {
  std::string written;
  {
    std::lock_guard lk(mu_);
    if (auto it = set_.instances.find(name); it != set_.instances.end())
      written = it->second.voice_host_written;
  }
  // The value counts as the program's own only while the file still holds exactly what was last
  // recorded; any edit by hand ends that.
  bool managed = !vc.voice_host.empty() && vc.voice_host == written;
  OJson j;
  if (auto err = TunnelsUnknown()) {
    j["tunnels"] = OJson::array();
    j["state"] = "unknown";
    j["managed"] = managed;
    j["loadErr"] = err->message;
    if (!err->hint.empty()) j["loadHint"] = err->hint;
    return j;
  }
  auto list = VoiceTunnels(name);
  std::string addr = FirstAddr(list);
  auto info = d_.instances->Info(name);
  // While the server is down or starting, tunnels that follow it count as active, matching what
  // SyncVoiceHost does for a start. A server that cannot be looked up is treated the same way.
  bool idle_server = !info || info->status == "stopped" || info->status == "starting";
  std::string active = ActiveAddr(list, idle_server);
  // The two cases in which the program may overwrite the value.
  bool own_or_empty = vc.voice_host.empty() || managed;
  // The first match wins, so the order matters. With "my.host:5000" typed by hand and a tunnel at
  // frp-c.example.net:31002 the result is "differ"; had the program written the old value, it
  // would be "pending", since the next sync may replace it.
  std::string state;
  if (list.empty())
    state = "none";
  else if (addr.empty())
    state = "waiting";
  else if (active.empty() && own_or_empty)
    state = "idle";
  else if (!vc.found)
    state = "pending";
  else if (vc.voice_host == addr)
    state = "same";
  else if (own_or_empty)
    state = "pending";
  else
    state = "differ";
  if (list.empty()) {
    j["tunnels"] = nullptr;
  } else {
    OJson arr = OJson::array();
    for (const auto& t : list) arr.push_back(TunnelJSON(t));
    j["tunnels"] = arr;
  }
  if (!addr.empty()) j["addr"] = addr;
  j["state"] = state;
  j["managed"] = managed;
  return j;
}

// With for_start, tunnels that follow the server count as active and a leftover address may be
// cleared. Without it the function can only write an address, never clear one.
void Service::SyncVoiceHost(const std::string& name, bool for_start) {
  // An unreadable list does not mean the tunnels are gone, so nothing is written or cleared on its
  // account.
  if (TunnelsUnknown()) return;
  auto info = d_.instances->Info(name);
  if (!info) return;
  std::string addr = ActiveAddr(VoiceTunnels(name), for_start);
  if (addr.empty() && !for_start) return;
  auto file = bridge::LoadServerProps(info->dir, kSVCConfigRel);
  if (!file) return;
  std::string current = TrimSpace(file->Get("voice_host").value_or(""));
  if (!addr.empty()) {
    // A platform could hand out something that is no address; it must not reach the players.
    if (auto ok = ValidVoiceHost(addr); !ok) {
      Log(name, "语音隧道的公网地址不能当语音地址用，没有写进 voice_host：" + ok.error().message);
      return;
    }
    std::string written;
    {
      std::lock_guard lk(mu_);
      auto& s = set_.instances[name];
      // The file already holds the tunnel's address, perhaps typed by hand. Recording it as the
      // program's own lets a later change of address replace it.
      if (current == addr && s.voice_host_written != addr) {
        s.voice_host_written = addr;
        (void)SaveSettingsLocked();
      }
      written = s.voice_host_written;
    }
    if (current == addr) return;
    // Neither empty nor the program's own, so the user typed it and it stays.
    if (!current.empty() && current != written) return;
    if (auto st = WriteVoiceHost(info->dir, *file, addr); !st) {
      Log(name, "写 voice_host 失败：" + st.error().message);
      return;
    }
    {
      // Recorded only after the write succeeded. The lock is taken again here because it is not
      // held while files are written.
      std::lock_guard lk(mu_);
      set_.instances[name].voice_host_written = addr;
      (void)SaveSettingsLocked();
    }
    // A stopped or just starting server will read the new value anyway; only one already running
    // needs the restart mark.
    if (info->status == "stopped" || for_start) {
      Log(name, "已把语音隧道的公网地址写进 voice_host=" + addr);
    } else {
      MarkRestart(name, "voicehost");
      Log(name, "语音隧道的公网地址变了：已写进 voice_host=" + addr +
                    "，重启服务器后远程好友才连得上语音");
    }
    return;
  }
  std::string written;
  {
    std::lock_guard lk(mu_);
    auto& s = set_.instances[name];
    written = s.voice_host_written;
  }
  // Nothing to clear, or the value belongs to the user.
  if (current.empty() || current != written) return;
  // Ownership is given up only once the file no longer holds the program's value; a failed
  // clearing keeps it, so the next start tries again.
  if (auto st = WriteVoiceHost(info->dir, *file, ""); !st) {
    Log(name, "清 voice_host 失败：" + st.error().message);
    return;
  }
  {
    std::lock_guard lk(mu_);
    set_.instances[name].voice_host_written.clear();
    (void)SaveSettingsLocked();
  }
  Log(name,
      "语音隧道没开，已把 voice_host 清回空（本机和局域网的语音照常；要远程好友能听，开语音隧道或勾"
      "上「跟随服务器启动」）");
}

// Works out the change without writing anything, so it can serve as a preview; SetVoiceHost runs
// it first for the same checks.
Result<std::pair<VoiceHostChange, std::string>> Service::VoiceHostPlan(const std::string& inst,
                                                                        const std::string& value,
                                                                        bool from_tunnel) {
  auto info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  std::string v = value;
  // The passed value is ignored in this case.
  if (from_tunnel) {
    v = FirstAddr(VoiceTunnels(inst));
    if (v.empty())
      return Fail(BadRequest("语音隧道还没拿到公网地址：先启动隧道，或者手动填写语音地址"));
  }
  v = TrimSpace(v);
  if (auto ok = ValidVoiceHost(v); !ok) return Fail(ok.error());
  auto bytes = bridge::ReadServerFile(info->dir, kSVCConfigRel);
  if (!bytes)
    return Fail(BadRequest(fmt::format(
        "Simple Voice Chat 的配置还没生成。先开一次服。第一次启动时会生成 {}。", kSVCConfigRel)));
  auto props = bridge::ParseProps(*bytes);
  VoiceHostChange c;
  c.before = TrimSpace(props.Get("voice_host").value_or(""));
  c.after = v;
  c.changed = c.before != c.after;
  // Says only that the server is not stopped; SetVoiceHost combines it with changed before
  // reporting a needed restart.
  c.restart = info->status != "stopped";
  return std::pair{c, Sha256Hex(*bytes)};
}

Result<VoiceHostChange> Service::SetVoiceHost(const std::string& inst, const std::string& value,
                                              bool from_tunnel) {
  auto plan = VoiceHostPlan(inst, value, from_tunnel);
  if (!plan) return Fail(plan.error());
  VoiceHostChange c = plan->first;
  auto info = d_.instances->Info(inst);
  if (!info) return Fail(Error(404, info.error().message));
  // An unchanged value skips the write and its backup, but ownership below is still updated.
  if (c.changed) {
    auto file = bridge::LoadServerProps(info->dir, kSVCConfigRel);
    if (!file) return Fail(Internal("读 SVC 的配置失败：" + file.error().message));
    if (auto st = WriteVoiceHost(info->dir, *file, c.after); !st)
      return Fail(Internal("写 voice_host 失败：" + st.error().message));
  }
  // Stays empty for a value of the user's own, which makes SyncVoiceHost leave it alone. A typed
  // value equal to the tunnel's address counts as the program's, so it keeps following the tunnel.
  std::string owned;
  if (from_tunnel) {
    owned = c.after;
  } else if (!c.after.empty() && c.after == FirstAddr(VoiceTunnels(inst))) {
    owned = c.after;
  }
  {
    std::lock_guard lk(mu_);
    set_.instances[inst].voice_host_written = owned;
    (void)SaveSettingsLocked();
  }
  if (c.changed && c.restart) MarkRestart(inst, "voicehost");
  c.restart = c.changed && c.restart;
  return c;
}

}  // namespace qv::music

/*
 * Reads, creates and repairs the bridge's properties file under the server directory. Loaded
 * properties pass through one lenient conversion into a Config, which keeps bad values so that
 * Problem can name them later. EnsureConfig fills in what is missing or unusable, picking a free
 * loopback port and a random token, and writes only when something changed. The exclude list has
 * its own path: free text is split into names, checked and joined with commas by NormalizeExclude,
 * and SetExclude stores the result in a file that must already exist.
 */
#include "bridge/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "bridge/props.h"

namespace qv::bridge {
namespace fs = std::filesystem;

namespace {

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// A missing or unrecognised value counts as off, so a typo cannot switch the setting on.
bool Truthy(const std::optional<std::string>& v) {
  if (!v) return false;
  auto t = Lower(Trim(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// The opposite default to Truthy: a missing or unrecognised value leaves the setting on.
bool NotFalsy(const std::optional<std::string>& v) {
  if (!v) return true;
  auto t = Lower(Trim(*v));
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

// No key or an empty value: the default port; not a whole number: -1.
int PortOf(const std::optional<std::string>& v) {
  if (!v || Trim(*v).empty()) return kDefaultPort;
  std::string t = Trim(*v);
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  // A sign with no digits after it is not a number.
  if (i == t.size()) return -1;
  long long n = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return -1;
    n = n * 10 + (t[i] - '0');
    // Stopping here keeps n far from overflow however many digits follow.
    if (n > 1'000'000) return -1;
  }
  // A negative number is returned as it is, so "-5" gives -5 and later fails the range checks.
  return t[0] == '-' ? static_cast<int>(-n) : static_cast<int>(n);
}

Config ConfigOf(const Props& p) {
  Config c;
  c.enabled = Truthy(p.Get("enabled"));
  c.port = PortOf(p.Get("port"));
  c.token = Trim(p.Get("token").value_or(""));
  c.exclude = Trim(p.Get("exclude").value_or(""));
  c.selftest = Truthy(p.Get("selftest"));
  c.bypass = NotFalsy(p.Get("bypass_group_isolation"));
  return c;
}

// Tries a real bind and listen on loopback and closes the socket at once, so the answer describes
// that moment and reserves nothing.
bool ListenOnce(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  if (ok && port == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  ::close(fd);
  return ok;
}

// Binding to port 0 makes the system pick a free port, which getsockname then reads back; 0 means
// that some step failed.
int SystemFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

int ChoosePort(const PortTest& in_use, const PortTest& can_bind) {
  // Tries 100 ports in a row from the default, asking in_use first; an empty can_bind is replaced
  // by the real bind test.
  for (int p = kDefaultPort; p < kDefaultPort + 100; ++p) {
    if (in_use && in_use(p)) continue;
    if (can_bind ? can_bind(p) : ListenOnce(p)) return p;
  }
  int p = SystemFreePort();
  // With no port from the system either, the default is returned untested, so callers need not
  // handle a failure.
  return p > 0 ? p : kDefaultPort;
}

const char* kComments[] = {
    "Quarvane 音乐共享桥接模组（quarvane_voicebridge）的配置，由 Quarvane 写入。",
    "改了以后约 2 秒内生效，不用重启服务器。各项的说明见 Quarvane 仓库的 bridge/voicechat/README。",
    "enabled：是否在 127.0.0.1 上打开音乐共享端口；port：端口；token：共享令牌（只给 Quarvane "
    "用，不要外传）。",
    "exclude：不推送音乐的玩家，填名字或 UUID，逗号隔开。广播的人自己也在游戏里时填自己，免得听两"
    "遍。",
};

}  // namespace

// Gives the first problem only, or an empty string when the settings can be used; a disabled
// bridge is reported before its port or token is looked at.
std::string Config::Problem() const {
  if (!enabled) return "配置里 enabled 不是 true";
  if (port < 1024 || port > 65535) return "port 必须是 1024 到 65535 之间的数字";
  if (token.size() < 16) return fmt::format("token 至少要 {} 个字符", 16);
  return "";
}

// The token is left out, so the result does not reveal it.
nlohmann::json ConfigJSON(const Config& c) {
  return {{"enabled", c.enabled},
          {"port", c.port},
          {"exclude", c.exclude},
          {"selftest", c.selftest},
          {"bypassGroupIsolation", c.bypass}};
}

namespace {
constexpr std::string_view kBridgeConfigRel = "config/quarvane/voicebridge.properties";
}  // namespace

fs::path ConfigPath(const fs::path& server_dir) { return server_dir / std::string(kBridgeConfigRel); }

// A missing file is an error here, and the values are not checked: callers ask Problem for that.
Result<Config> ReadConfig(const fs::path& server_dir) {
  auto p = LoadServerProps(server_dir, kBridgeConfigRel);
  if (!p) return Fail(p.error());
  return ConfigOf(*p);
}

Result<Ensured> EnsureConfig(const fs::path& server_dir, const std::optional<std::string>& exclude,
                             const PortTest& in_use, const PortTest& can_bind) {
  bool created = false;
  Props p;
  auto loaded = LoadServerProps(server_dir, kBridgeConfigRel);
  if (loaded) {
    p = std::move(*loaded);
  } else if (loaded.error().Is(qv::code::kNotFound)) {
    // Only a missing file leads to a new one; after any other load error the function returns, so
    // a file that could not be read is not overwritten.
    p = NewProps();
    for (auto* c : kComments) p.Comment(c);
    created = true;
  } else {
    return Fail(loaded.error());
  }
  bool changed = created;
  Config cur = ConfigOf(p);
  if (!cur.enabled) changed |= p.Set("enabled", "true");
  auto port_v = p.Get("port");
  int port = PortOf(port_v);
  // A missing key reads as the default port but is not kept, so that a number gets written. A port
  // already in the file is checked with in_use only; can_bind serves the search for a new one.
  bool keep = port_v && port >= 1024 && port <= 65535 && !(in_use && in_use(port));
  if (!keep) changed |= p.Set("port", std::to_string(ChoosePort(in_use, can_bind)));
  // A token that is long enough stays, so whoever already holds it can go on using it.
  if (cur.token.size() < 16) {
    auto tok = RandomToken();
    if (!tok) return Fail(tok.error());
    changed |= p.Set("token", *tok);
  }
  if (exclude) {
    changed |= p.Set("exclude", *exclude);
  } else if (created) {
    // The results of Set can be ignored in these branches, since created has already made changed
    // true.
    p.Set("exclude", "");
  }
  if (created) {
    p.Set("selftest", "false");
    p.Set("bypass_group_isolation", "true");
  }
  if (changed) {
    if (auto st = WriteServerFile(server_dir, kBridgeConfigRel, p.Bytes()); !st) return Fail(st.error());
  }
  // Converted again from p, because cur still holds the values from before the repairs.
  return Ensured{ConfigOf(p), changed};
}

// Returns false, without touching the file, when the list is already the same. The text is stored
// as given, so it should come from NormalizeExclude.
Result<bool> SetExclude(const fs::path& server_dir, const std::string& normalized) {
  auto p = LoadServerProps(server_dir, kBridgeConfigRel);
  if (!p) return Fail(p.error());
  if (!p->Set("exclude", normalized)) return false;
  if (auto st = WriteServerFile(server_dir, kBridgeConfigRel, p->Bytes()); !st) return Fail(st.error());
  return true;
}

std::vector<std::string> ExcludeNames(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Empty pieces are dropped, so "a,, b" gives two names.
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    uint32_t cp = utf8::DecodeOrReplace(text, i, &len);
    // Commas and semicolons count in both ASCII and full-width form, along with Unicode spaces and
    // line breaks.
    bool sep = cp == ',' || cp == ';' || cp == 0xFF0C || cp == 0xFF1B || cp == ' ' ||
               (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
               (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
    if (sep)
      flush();
    else
      cur.append(text.substr(i, len));
    i += len;
  }
  flush();
  return out;
}

// Keeps the first spelling of each name and the order given: "Bob; bob Al" becomes "Bob,Al".
Result<std::string> NormalizeExclude(std::string_view text) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  for (auto& name : ExcludeNames(text)) {
    // Counts code points, not bytes, so a name of 36 three-byte characters (108 bytes) still
    // passes.
    size_t chars = 0;
    for (size_t i = 0; i < name.size();) {
      size_t len = 1;
      utf8::DecodeOrReplace(name, i, &len);
      i += len;
      ++chars;
    }
    if (chars > 36) {
      return Fail(BadRequest(fmt::format("「{}」太长了：玩家名最多 16 个字符，UUID 36 个", name)));
    }
    for (size_t i = 0; i < name.size();) {
      size_t len = 1;
      uint32_t cp = utf8::DecodeOrReplace(name, i, &len);
      // Besides control characters, this refuses the characters that have a meaning of their own
      // in a properties file.
      bool bad = cp == '\\' || cp == '=' || cp == '!' || cp == '#' || cp == ':' || cp <= 31 ||
                 (cp >= 127 && cp <= 159);
      if (bad) {
        std::string shown;
        if (cp < 32 || (cp >= 127 && cp <= 159)) {
          switch (cp) {
            case '\t':
              shown = "'\\t'";
              break;
            case '\n':
              shown = "'\\n'";
              break;
            case '\r':
              shown = "'\\r'";
              break;
            default:
              shown = cp < 0x80 ? fmt::format("'\\x{:02x}'", cp) : fmt::format("'\\u{:04x}'", cp);
          }
        } else if (cp == '\\') {
          shown = "'\\\\'";
        } else {
          // The characters left here are = ! # and :, all ASCII, so the cast to one char loses
          // nothing.
          shown = "'" + std::string(1, static_cast<char>(cp)) + "'";
        }
        return Fail(BadRequest(fmt::format("「{}」里有不能用的字符 {}", name, shown)));
      }
      i += len;
    }
    std::string f = Lower(name);
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
    folded.push_back(f);
    kept.push_back(name);
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += ",";
    joined += kept[i];
  }
  // This limit is in bytes and includes the commas, after duplicates are gone: 20 names of 30
  // letters make 619 and are refused.
  if (joined.size() > 512) return Fail(BadRequest("排除名单太长了"));
  return joined;
}

}  // namespace qv::bridge

/*
 * Turns two environment variables into settings for outgoing requests: a list of host reroutes and
 * a PEM text of trusted roots. Reroute text is cut at commas, each item is split into four fields,
 * and items that don't split or have a bad port are dropped, so a caller sees only usable entries.
 * The CA bundle is joined from the system roots and the extra file, then kept in function-local
 * statics behind a mutex until the path, modification time or size changes.
 */
#include "dl/connect_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "base/ascii.h"

namespace qv::dl {
namespace {

// Splits "HOST:PORT:TARGET:TPORT" where HOST or TARGET may be a bracketed IPv6 literal.
bool SplitFour(const std::string& s, std::string out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos > s.size()) return false;
    if (i < 3) {
      size_t end;
      if (pos < s.size() && s[pos] == '[') {
        size_t close = s.find(']', pos);
        if (close == std::string::npos) return false;
        // The search for the separator starts at the closing bracket, so colons inside an IPv6
        // literal don't split it: "[::1]:443:localhost:8443" gives "[::1]", "443", "localhost" and
        // "8443".
        end = s.find(':', close);
      } else {
        end = s.find(':', pos);
      }
      if (end == std::string::npos) return false;
      out[i] = s.substr(pos, end - pos);
      pos = end + 1;
    } else {
      // The last field takes all that is left, so a fifth part ends up in the port text, where
      // PortOf rejects its colon.
      out[i] = s.substr(pos);
    }
  }
  return true;
}

int PortOf(const std::string& s, bool& ok) {
  ok = true;
  // An empty port is valid and becomes 0, which Rerouted treats as any port.
  if (s.empty()) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v small however long the text is, so the multiplication
    // cannot overflow: 65536 fails at its fifth digit.
    if (v > 65535) {
      ok = false;
      return 0;
    }
  }
  return v;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<ConnectTo> ParseConnectTo(const std::string& text) {
  std::vector<ConnectTo> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // After the last item, pos goes one past the size to end the loop; pos equal to the size is
    // still one more, empty item.
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    item.erase(0, item.find_first_not_of(" \t"));
    if (auto last = item.find_last_not_of(" \t"); last != std::string::npos) item.erase(last + 1);
    if (item.empty()) continue;
    std::string f[4];
    if (!SplitFour(item, f)) continue;
    bool ok1, ok2;
    ConnectTo c;
    c.host = f[0];
    // Only the matched host loses its brackets, so that it compares with a bare address;
    // target_host and raw keep them.
    if (c.host.size() >= 2 && c.host.front() == '[') c.host = c.host.substr(1, c.host.size() - 2);
    c.host = Lower(c.host);
    c.port = PortOf(f[1], ok1);
    c.target_host = f[2];
    c.target_port = PortOf(f[3], ok2);
    if (!ok1 || !ok2) continue;
    c.raw = item;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ConnectTo> ConnectToEntries() {
  const char* v = std::getenv("QUARVANE_CONNECT_TO");
  if (!v || !*v) return {};
  return ParseConnectTo(v);
}

bool Rerouted(const std::vector<ConnectTo>& entries, const std::string& host, int port) {
  std::string h = Lower(host);
  for (const auto& e : entries) {
    if ((e.host.empty() || e.host == h) && (e.port == 0 || e.port == port)) return true;
  }
  return false;
}

std::shared_ptr<const std::string> ExtraCaBundle() {
  const char* v = std::getenv("QUARVANE_CA_FILE");
  if (!v || !*v) return nullptr;
  std::string path = v;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;
  static std::mutex mu;
  static std::string cached_path;
  static std::int64_t cached_mtime = -1, cached_size = -1;
  static std::shared_ptr<const std::string> cached;
  // Whole nanoseconds, so two writes within one second can still be told apart.
  std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::lock_guard lock(mu);
  if (cached && cached_path == path && cached_mtime == mtime && cached_size == st.st_size) {
    return cached;
  }
  std::string system;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo) system = ReadFile(info->cainfo);
  if (system.empty()) system = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  std::string bundle = system;
  // Without this newline, the last line of the system roots could run into the first line of the
  // extra file and spoil both certificates.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += ReadFile(path);
  // A new string is made instead of changing the old one, so callers still holding the earlier
  // bundle keep it intact.
  cached = std::make_shared<const std::string>(std::move(bundle));
  cached_path = path;
  cached_mtime = mtime;
  cached_size = st.st_size;
  return cached;
}

}  // namespace qv::dl

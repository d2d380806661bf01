#include "java/scan.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "app/datadir.h"
#include "atomicfile/aside.h"
#include "atomicfile/nofollow.h"
#include "base/json.h"
#include "platform/process.h"

namespace qv::java {
namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const ScannedJava& s) {
  j = nlohmann::ordered_json{{"path", s.path}, {"major", s.major}, {"version", s.version}};
}

namespace {

std::atomic<std::chrono::milliseconds::rep> g_probe_ms{5000};

struct CacheState {
  std::mutex mu;
  bool loaded = false;
  std::vector<ScannedJava> list;
};
CacheState& TheCache() {
  static CacheState s;
  return s;
}

fs::path CacheFile() { return app::CacheDir() / "javas.json"; }

// What stands at the cache's name instead of a file is kept under another name, so the list can
// be written again; the reason goes to the log. Whether it was moved.
bool SetAsideLocked(const fs::path& p, const Error& why) {
  return atomicfile::MoveAsideLogged(p, "用不了（" + why.message + "）") != p;
}

// Written in place: a torn file only makes the next run start with an empty list until its
// own scan. The write happens under the cache lock so two saves never interleave.
void WriteCacheLocked(const std::vector<ScannedJava>& list) {
  nlohmann::ordered_json j = nullptr;
  if (!list.empty()) {
    j = nlohmann::ordered_json::array();
    for (const auto& s : list) j.push_back(s);
  }
  std::string text = j.dump(2);
  auto p = CacheFile();
  // Never through a link at the cache's name, which could point the write anywhere, nor into a
  // pipe there, which would hold the shutdown until something read it.
  auto opened = atomicfile::OpenTruncate(p, 0644);
  if (!opened && atomicfile::NotADocument(opened.error()) && SetAsideLocked(p, opened.error())) {
    opened = atomicfile::OpenTruncate(p, 0644);
  }
  int fd = opened ? *opened : -1;
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f && fd >= 0) ::close(fd);
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(p.c_str(), 0644);
}

void SaveCache(const std::vector<ScannedJava>& list) {
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  c.list = list;
  c.loaded = true;
  WriteCacheLocked(list);
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path Clean(const std::string& s) { return fs::path(s).lexically_normal(); }

bool UnderRuntimes(const fs::path& p) {
  const fs::path& rt = app::RuntimesDir();
  if (rt.empty()) return false;
  std::string root = rt.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string s = p.string();
  if (s == root || s.starts_with(root + "/")) return true;
  std::error_code ec;
  auto real = fs::weakly_canonical(p, ec);
  auto real_root = fs::weakly_canonical(rt, ec);
  if (ec) return false;
  std::string rs = real.string(), rr = real_root.string();
  return rs == rr || rs.starts_with(rr + "/");
}

class Candidates {
 public:
  void Add(const std::string& raw) {
    if (raw.empty()) return;
    fs::path p = Clean(raw);
    if (IsDir(p)) p = p / "bin" / "java";
    if (p.filename() != "java" || !IsFile(p)) return;
    if (UnderRuntimes(p)) return;
    // The same launcher reached through links (PATH's /usr/bin/java, JAVA_HOME) is one Java.
    std::error_code ec;
    auto key = fs::canonical(p, ec);
    std::string k = ec ? p.string() : key.string();
    if (!by_key_.contains(k)) order_.push_back(k);
    by_key_[k] = p.string();
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& k : order_) out.push_back(by_key_.at(k));
    return out;
  }

 private:
  std::map<std::string, std::string> by_key_;
  std::vector<std::string> order_;
};

void AddChildren(Candidates& c, const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    c.Add(it->path().string());
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void SetProbeTimeoutForTest(std::chrono::milliseconds t) { g_probe_ms = t.count(); }

void ResetCacheForTest() {
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  c.loaded = false;
  c.list.clear();
}

int RuntimeMajor(std::string_view version) {
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : version) {
    if (ch == '-' || ch == '.' || ch == '_' || ch == '+') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  auto num = [](const std::string& s) -> std::optional<int> {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    return v;
  };
  if (parts.empty()) return 0;
  auto first = num(parts[0]);
  if (!first) return 0;
  if (*first == 1 && parts.size() > 1) {
    if (auto second = num(parts[1])) return *second;
  }
  return *first;
}

std::optional<Probe> ProbeJava(const fs::path& path, const Context& ctx) {
  platform::SpawnOptions opt;
  opt.args = {path.string(), "-version"};
  opt.pipe_stdin = false;
  opt.stderr_mode = platform::ErrMode::kMerge;
  auto r = platform::Run(opt, ctx.WithTimeout(std::chrono::milliseconds(g_probe_ms.load())), {},
                         1 << 20);
  if (!r || !r->status.Ok()) return std::nullopt;
  static const RE2 kVersion("version \"([^\"]+)\"");
  std::string v;
  if (!RE2::PartialMatch(r->output, kVersion, &v)) return std::nullopt;
  int major = RuntimeMajor(v);
  if (major == 0) return std::nullopt;
  return Probe{v, major};
}

std::vector<ScannedJava> Scan(const Context& ctx) {
  Candidates c;
  c.Add(Env("JAVA_HOME"));
  std::string path = Env("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) c.Add((fs::path(dir) / "java").string());
    start = end + 1;
  }
  std::vector<fs::path> parents = {"/usr/lib/jvm", "/usr/java", "/opt", "/opt/java", "/opt/jdk"};
  std::string home = Env("HOME");
  if (!home.empty()) {
    fs::path h = home;
    parents.push_back(h / ".jdks");
    parents.push_back(h / ".sdkman/candidates/java");
    // The game launcher's runtimes: runtime/<component>/<platform>/<component>.
    std::error_code ec;
    for (fs::directory_iterator comp(h / ".minecraft/runtime", ec), end; !ec && comp != end;
         comp.increment(ec)) {
      for (const char* plat : {"linux", "linux-arm64", "linux-i386"}) {
        AddChildren(c, comp->path() / plat);
      }
    }
  }
  for (const auto& p : parents) AddChildren(c, p);

  auto paths = c.Paths();
  std::vector<std::optional<ScannedJava>> results(paths.size());
  std::counting_semaphore<8> gate(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < paths.size(); ++i) {
      // The probes running end soon after a stop themselves, freeing their places.
      gate.acquire();
      if (ctx.Done()) {
        gate.release();
        break;
      }
      threads.emplace_back([&, i] {
        if (auto p = ProbeJava(paths[i], ctx)) {
          results[i] = ScannedJava{paths[i], p->major, p->version};
        }
        gate.release();
      });
    }
  }
  // Cut short, the list would leave out the Javas not probed yet.
  if (ctx.Done()) return Cached();
  std::vector<ScannedJava> out;
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [](const ScannedJava& a, const ScannedJava& b) {
    if (a.major != b.major) return a.major > b.major;
    return a.path < b.path;
  });
  SaveCache(out);
  return out;
}

std::vector<ScannedJava> Cached() {
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  if (!c.loaded) {
    c.loaded = true;
    auto read = atomicfile::ReadRegular(CacheFile(), kJsonStoredMax);
    if (!read && atomicfile::NotADocument(read.error())) SetAsideLocked(CacheFile(), read.error());
    if (read) {
      auto j = ParseJsonOrDiscarded(*read, kJsonStoredMax);
      if (j.is_array()) {
        std::vector<ScannedJava> list;
        bool ok = true;
        for (const auto& e : j) {
          if (!e.is_object() || !e.contains("path") || !e["path"].is_string() ||
              !e.contains("major") || !e["major"].is_number_integer()) {
            ok = false;
            break;
          }
          list.push_back({e["path"], e["major"], e.value("version", "")});
        }
        if (ok) c.list = std::move(list);
      }
    }
  }
  return c.list;
}

Result<ScannedJava> AddManual(const std::string& raw) {
  constexpr const char* kWhich =
      "请选择 java 程序（或 Java 的安装文件夹），填完整的路径，如 "
      "/usr/lib/jvm/java-21-openjdk-amd64/bin/java";
  fs::path p = Clean(raw);
  // A bare name is found on PATH as a shell finds it; the list keeps full paths only, since a
  // relative one would mean whatever folder the program runs in.
  if (!p.empty() && !p.has_parent_path() && p.is_relative()) {
    std::string path = Env("PATH");
    fs::path found;
    for (size_t start = 0; start <= path.size() && found.empty();) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      fs::path cand = fs::path(dir) / p;
      if (!dir.empty() && fs::path(dir).is_absolute() && IsFile(cand) &&
          ::access(cand.c_str(), X_OK) == 0)
        found = cand;
      start = end + 1;
    }
    if (found.empty()) {
      return Fail(BadRequest(fmt::format("在 PATH 里找不到「{}」。{}", raw, kWhich)));
    }
    p = found;
  }
  if (!p.is_absolute()) return Fail(BadRequest(kWhich));
  if (IsDir(p)) p = p / "bin" / "java";
  if (p.filename() != "java") return Fail(BadRequest(kWhich));
  auto probe = ProbeJava(p);
  if (!probe) {
    return Fail(
        BadRequest(fmt::format("无法识别该路径的 Java（java -version 执行失败）: {}", p.string())));
  }
  ScannedJava rec{p.string(), probe->major, probe->version};
  CacheState& c = TheCache();
  Cached();  // the list from the file, when nothing stored one yet
  std::lock_guard lock(c.mu);
  // The same launcher reached through links (/usr/bin/java and its real place) is one Java.
  auto same = [](const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ea, eb;
    auto ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
  };
  for (const auto& s : c.list) {
    if (same(s.path, rec.path)) return s;
  }
  c.list.push_back(rec);
  c.loaded = true;
  WriteCacheLocked(c.list);
  return rec;
}

}  // namespace qv::java

#include "java/scan.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "app/datadir.h"
#include "app/trust.h"
#include "atomicfile/asiderecord.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "procutil/env.h"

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
  // Launchers a damaged list still named without a major: the next scan probes them.
  std::vector<std::string> salvaged;
  // The sentence about a list that could not be read, kept under another name.
  std::string aside;
};
CacheState& TheCache() {
  static CacheState s;
  return s;
}

// One scan at a time: two would probe every Java twice and race each other's saves.
struct ScanTurn {
  std::mutex mu;
  std::condition_variable_any cv;
  bool running = false;
  int waiting = 0;          // calls waiting for the one running
  bool settled = false;     // a scan of this run ended whole
  std::uint64_t ended = 0;  // scans ended, whole or cut short
  std::vector<ScannedJava> last;
};
ScanTurn& Turn() {
  static ScanTurn t;
  return t;
}

fs::path CacheFile() { return app::CacheDir() / "javas.json"; }
// The set-aside lists the person has not closed yet.
atomicfile::AsideRecord Record() {
  return atomicfile::AsideRecord(
      app::CacheDir() / "javas-aside.json", CacheFile(), "message", [](const std::string& file) {
        return fmt::format("Java 列表 {} 读不出来，已原样改名为 {} 保留", CacheFile().string(), file);
      });
}

// What cannot be used at the cache's name is kept under another name, so the list can be
// written again; the sentence goes to the log and with the list to the page, start after start
// until the person closes it. Whether it moved.
bool SetAsideLocked(CacheState& c, const std::string& why) {
  auto told = Record().SetAsideTold(
      "Java 列表 " + CacheFile().string(), why,
      "。还认得出的 Java 留在列表里；手动添加过、现在不在列表里的 Java 请重新添加");
  c.aside = std::move(told.lines);
  return told.moved;
}

// What a list that does not read whole still tells: every launcher it names, with the major and
// version where they follow. The file is the program's own, written two-space indented.
std::vector<ScannedJava> Salvage(const std::string& text) {
  static const RE2 kEntry(
      R"re("path"\s*:\s*("(?:[^"\\]|\\.)*")(?:\s*,\s*"major"\s*:\s*(\d{1,9}))?)re"
      R"re((?:\s*,\s*"version"\s*:\s*("(?:[^"\\]|\\.)*"))?)re");
  std::vector<ScannedJava> out;
  re2::StringPiece rest(text);
  std::string path, major, version;
  while (RE2::FindAndConsume(&rest, kEntry, &path, &major, &version)) {
    auto p = ParseJsonOrDiscarded(path, path.size());
    if (!p.is_string()) continue;
    auto v = ParseJsonOrDiscarded(version, version.size());
    out.push_back({p.get<std::string>(), major.empty() ? 0 : std::stoi(major),
                   v.is_string() ? v.get<std::string>() : ""});
  }
  return out;
}

// The list in javas.json; a document that does not read as one is set aside, keeping what it
// still tells.
void LoadLocked(CacheState& c) {
  c.aside = atomicfile::Lines(Record().Read());
  // A list another user could have written would have their program run as a Java: it is not
  // read, and the next scan writes the program's own in its place.
  if (auto trusted = app::CheckRunnable("Java 列表", CacheFile(), "里面记的 Java 这次都不用");
      !trusted) {
    c.aside = trusted.error().message;
    log::Line(c.aside);
    return;
  }
  auto read = atomicfile::ReadRegular(CacheFile(), kJsonStoredMax);
  if (!read) {
    if (atomicfile::NotADocument(read.error())) {
      SetAsideLocked(c, "用不了" + Bracketed(read.error().message));
    }
    return;
  }
  std::string why;
  auto j = ParseJsonNamed(*read, kJsonStoredMax, "javas.json");
  if (!j) {
    why = j.error().message;
  } else if (!j->is_null() && !j->is_array()) {
    why = "不是 Java 的列表";
  } else {
    std::vector<ScannedJava> list;
    for (const auto& e : *j) {  // null: no Java found
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("major") ||
          !e["major"].is_number_integer()) {
        why = "里面有一项不是 Java 的记录";
        break;
      }
      list.push_back({e["path"], e["major"], e.value("version", "")});
    }
    if (why.empty()) {
      c.list = std::move(list);
      return;
    }
  }
  for (auto& s : Salvage(*read)) {
    if (s.major > 0) {
      c.list.push_back(std::move(s));
    } else {
      c.salvaged.push_back(std::move(s.path));
    }
  }
  SetAsideLocked(c, "读不出来" + Bracketed(why));
}

// Replaced whole through a temporary file: the list holds Javas the person added by hand, so a
// save cut short must not take them with it. The write happens under the cache lock so two saves
// never interleave.
std::string ListText(const std::vector<ScannedJava>& list) {
  nlohmann::ordered_json j = nullptr;
  if (!list.empty()) {
    j = nlohmann::ordered_json::array();
    for (const auto& s : list) j.push_back(s);
  }
  return j.dump(2);
}

void WriteCacheLocked(CacheState& c, const std::vector<ScannedJava>& list) {
  std::string text = ListText(list);
  auto p = CacheFile();
  auto st = atomicfile::Write(p, text, 0644);
  // A folder put at the name would refuse every save.
  if (!st && platform::ErrnoOf(st.error()) == EISDIR &&
      SetAsideLocked(c, "用不了（是一个文件夹）")) {
    st = atomicfile::Write(p, text, 0644);
  }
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

// The same launcher reached through links (/usr/bin/java and its real place) is one Java.
bool SameLauncher(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Whether the launcher at `path` passes the rule of what the program runs, as reached by `path`.
bool Believed(const fs::path& path) {
  return app::CheckRunnable("Java", path, "没有用它", app::Instead::kJava).has_value() &&
         app::CheckJavaHome("Java", path, "没有用它").has_value();
}

// The launchers listed now, and those a damaged list still named: a scan looks at them too.
std::vector<ScannedJava> ListedLocked(CacheState& c) {
  std::vector<ScannedJava> out = c.list;
  for (const auto& p : c.salvaged) out.push_back({p, 0, ""});
  return out;
}

// A scan's result. What was listed stays, found or not: a Java the person added lies where no
// scan looks, a probe may run out of time on a busy machine, and a launcher that is missing may
// be on a disk that is not plugged in (it stays, told as missing, until the person removes it).
// What was added while the scan ran stays too.
std::vector<ScannedJava> SaveScan(std::vector<ScannedJava> found,
                                  const std::vector<ScannedJava>& before) {
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  std::vector<ScannedJava> listed = before;
  listed.insert(listed.end(), c.list.begin(), c.list.end());
  for (const auto& s : listed) {
    if (s.major <= 0) continue;
    if (std::any_of(found.begin(), found.end(),
                    [&](const ScannedJava& f) { return SameLauncher(f.path, s.path); })) {
      continue;
    }
    found.push_back(s);
  }
  std::sort(found.begin(), found.end(), [](const ScannedJava& a, const ScannedJava& b) {
    if (a.major != b.major) return a.major > b.major;
    return a.path < b.path;
  });
  c.salvaged.clear();
  c.list = found;
  c.loaded = true;
  WriteCacheLocked(c, c.list);
  return found;
}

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
    // The same launcher reached through links (PATH's /usr/bin/java, JAVA_HOME) is one Java,
    // probed once, under the last form met that may be believed: a form the rule refuses (a link
    // another user made) never hides one of the same Java that is believed.
    std::error_code ec;
    auto key = fs::canonical(p, ec);
    std::string k = ec ? p.string() : key.string();
    const bool believed = Believed(p);
    auto [it, added] = by_key_.try_emplace(k, Form{p.string(), believed});
    if (added) {
      order_.push_back(k);
    } else if (believed || !it->second.believed) {
      it->second = Form{p.string(), believed};
    }
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& k : order_) out.push_back(by_key_.at(k).path);
    return out;
  }

 private:
  struct Form {
    std::string path;
    bool believed;
  };
  std::map<std::string, Form> by_key_;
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

int ScanWaitersForTest() {
  ScanTurn& t = Turn();
  std::lock_guard lock(t.mu);
  return t.waiting;
}

void ResetCacheForTest(bool scan_ended) {
  {
    CacheState& c = TheCache();
    std::lock_guard lock(c.mu);
    c.loaded = false;
    c.list.clear();
    c.salvaged.clear();
    c.aside.clear();
  }
  ScanTurn& t = Turn();
  std::lock_guard lock(t.mu);
  t.settled = scan_ended;
  t.last.clear();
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
  if (!Believed(path)) return std::nullopt;
  platform::SpawnOptions opt;
  // Without performance data: no one watches a probe (jps, jcmd), and a JVM that keeps it writes
  // a file under /tmp/hsperfdata_<user> whatever the temporary folder is, which a probe cut off
  // at its deadline leaves there. The option goes before -version, after which the launcher
  // takes none.
  opt.args = {path.string(), "-XX:-UsePerfData", "-version"};
  // Options the person's environment would add (an agent among them) are none of the probe's.
  opt.env = procutil::CleanEnv();
  opt.pipe_stdin = false;
  opt.stderr_mode = platform::ErrMode::kMerge;
  // A JVM on a busy machine may take longer than the limit just to start: one that ran out of
  // its time is asked once more with twice as long before it counts as no Java.
  const auto limit = std::chrono::milliseconds(g_probe_ms.load());
  const Context first = ctx.WithTimeout(limit);
  auto r = platform::Run(opt, first, {}, 1 << 20);
  if (first.Done() && !ctx.Done()) r = platform::Run(opt, ctx.WithTimeout(2 * limit), {}, 1 << 20);
  if (!r || !r->status.Ok()) return std::nullopt;
  static const RE2 kVersion("version \"([^\"]+)\"");
  std::string v;
  if (!RE2::PartialMatch(r->output, kVersion, &v)) return std::nullopt;
  int major = RuntimeMajor(v);
  if (major == 0) return std::nullopt;
  return Probe{v, major};
}

namespace {

std::vector<ScannedJava> RunScan(const Context& ctx) {
  Candidates c;
  std::vector<ScannedJava> before;
  {
    CacheState& cache = TheCache();
    Cached();
    std::lock_guard lock(cache.mu);
    before = ListedLocked(cache);
  }
  for (const auto& s : before) c.Add(s.path);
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
  // As many probes at once as the program has cores (eight at most): more only make each slower
  // to start, and a probe that runs out of time drops the Java from the list.
  const std::ptrdiff_t at_once = std::clamp<std::ptrdiff_t>(platform::UsableCpus(), 1, 8);
  std::counting_semaphore<8> gate(at_once);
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
  return SaveScan(std::move(out), before);
}

// Waits, with the turn's lock held, until the scan running now has ended or `ctx` ends; whether
// it ended.
bool WaitForRunning(ScanTurn& t, std::unique_lock<std::mutex>& lock, const Context& ctx) {
  const std::uint64_t ended = t.ended;
  std::stop_token tok = ctx.token();
  auto over = [&] { return t.ended != ended; };
  ++t.waiting;
  if (ctx.deadline() == Context::Clock::time_point::max()) {
    t.cv.wait(lock, tok, over);
  } else {
    t.cv.wait_until(lock, tok, ctx.deadline(), over);
  }
  --t.waiting;
  return t.ended != ended;
}

}  // namespace

std::vector<ScannedJava> Scan(const Context& ctx) {
  ScanTurn& t = Turn();
  {
    std::unique_lock lock(t.mu);
    if (t.running) {
      // The one running looks where this one would.
      if (WaitForRunning(t, lock, ctx)) return t.last;
      lock.unlock();
      return Cached();
    }
    t.running = true;
  }
  // However the scan ends, the turn is given back and those waiting are told.
  struct Ended {
    ScanTurn& t;
    const Context& ctx;
    std::vector<ScannedJava> out;
    ~Ended() {
      std::lock_guard lock(t.mu);
      t.running = false;
      ++t.ended;
      if (!ctx.Done()) t.settled = true;
      t.last = out;
      t.cv.notify_all();
    }
  } ended{t, ctx, {}};
  ended.out = RunScan(ctx);
  return ended.out;
}

bool AwaitScan(const Context& ctx) {
  ScanTurn& t = Turn();
  std::unique_lock lock(t.mu);
  if (t.running) WaitForRunning(t, lock, ctx);
  return t.settled;
}

bool ScanRunning() {
  ScanTurn& t = Turn();
  std::lock_guard lock(t.mu);
  return t.running;
}

bool ScanSettled() {
  ScanTurn& t = Turn();
  std::lock_guard lock(t.mu);
  return t.settled;
}

std::vector<ScannedJava> Cached() {
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  if (!c.loaded) {
    c.loaded = true;
    LoadLocked(c);
  }
  return c.list;
}

std::optional<std::string> CacheAside() {
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  if (!c.loaded) {
    c.loaded = true;
    LoadLocked(c);
  }
  if (c.aside.empty()) return std::nullopt;
  return c.aside;
}

Status CloseCacheAside() {
  Cached();
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  if (auto st = Record().Clear(); !st) {
    return Fail(Wrap("没能记下这条提示已经看过：", st.error()));
  }
  c.aside.clear();
  return Ok();
}

std::optional<std::string> MissingWhy(const ScannedJava& j) {
  if (IsFile(j.path)) return std::nullopt;
  return fmt::format("找不到 {}（移动硬盘没接上？）。接上后就能接着用；不再用它的话，可以把它从列表里移除",
                     j.path);
}

Status Remove(const std::string& path) {
  Cached();
  CacheState& c = TheCache();
  std::lock_guard lock(c.mu);
  auto it = std::find_if(c.list.begin(), c.list.end(), [&](const ScannedJava& s) { return s.path == path; });
  if (it == c.list.end()) return Fail(NotFound(fmt::format("列表里没有这个 Java：{}", path)));
  std::vector<ScannedJava> next = c.list;
  next.erase(next.begin() + (it - c.list.begin()));
  // The removal holds only once the list without it is saved: it would come back at the next start.
  if (auto st = atomicfile::Write(CacheFile(), ListText(next), 0644); !st) return Fail(Wrap("没能把它移出列表：", st.error()));
  c.list = std::move(next);
  return Ok();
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
  if (auto trusted = app::CheckRunnable("Java", p, "没有加进列表", app::Instead::kJava);
      !trusted) {
    return Fail(trusted.error());
  }
  if (auto trusted = app::CheckJavaHome("Java", p, "没有加进列表"); !trusted) {
    return Fail(trusted.error());
  }
  auto probe = ProbeJava(p);
  if (!probe) {
    return Fail(
        BadRequest(fmt::format("无法识别该路径的 Java（java -version 执行失败）: {}", p.string())));
  }
  ScannedJava rec{p.string(), probe->major, probe->version};
  CacheState& c = TheCache();
  Cached();  // the list from the file, when nothing stored one yet
  const auto find_same = [&] {
    return std::find_if(c.list.begin(), c.list.end(),
                        [&](const ScannedJava& s) { return SameLauncher(s.path, rec.path); });
  };
  // Listed already under a form still believed, it stays as it is; a form now refused gives way.
  // Whether it is still believed walks that Java's home: asked outside the lock the list is read
  // under.
  std::string listed;
  {
    std::lock_guard lock(c.mu);
    if (auto same = find_same(); same != c.list.end()) listed = same->path;
  }
  const bool believed = !listed.empty() && Believed(listed);
  std::lock_guard lock(c.mu);
  auto same = find_same();
  if (same != c.list.end() && believed && same->path == listed) return *same;
  if (same != c.list.end()) c.list.erase(same);
  c.list.push_back(rec);
  c.loaded = true;
  WriteCacheLocked(c, c.list);
  return rec;
}

}  // namespace qv::java

/*
 * Finds Simple Voice Chat in a server's mods folder and installs it from Modrinth.
 * SVCDetector::Detect lists the folder, has ScanJarForSVC look inside the jars and caches the
 * scans by path. PreviewSVC combines SupportOf with Detect to decide whether an install makes
 * sense; InstallSVC starts with that same check, then picks a version, downloads it, scans it,
 * runs Detect again and copies the jar in. One mutex admits a single install at a time, and
 * another guards the detector's cache.
 */
#include "bridge/svc.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "atomicfile/serverfolder.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/pathlock.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/syswords.h"
#include "base/timefmt.h"
#include "app/datadir.h"
#include "dl/fetch.h"
#include "zipguard/zipguard.h"

namespace qv::bridge {
namespace fs = std::filesystem;

namespace {

// Copies a file of the program's own into the server folder through its door.
Status CopyIn(const atomicfile::ServerFolder& sf, const fs::path& own, const std::string& rel) {
  atomicfile::Fd in(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Errorf(500, "读不了下载的文件：{}", SystemWords(errno)));
  return sf.CopyIn(in.Get(), rel, 0644, true);
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads at most 1 MiB of the first entry with that name; nullopt when absent or unreadable.
std::optional<std::string> ReadEntry(zipguard::Reader& z, std::string_view name) {
  if (!z.Find(name)) return std::nullopt;
  auto r = z.Open(name);
  if (!r) return std::nullopt;
  std::string out;
  char buf[16384];
  while (out.size() < (1u << 20)) {
    // The smaller bound makes the total stop exactly at 1 MiB. A longer entry comes back cut, not
    // as nullopt.
    auto n = (*r)->Read(buf, std::min(sizeof buf, (1u << 20) - out.size()));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Encodes byte by byte, with a space as "+", so the JSON list ["forge"] becomes %5B%22forge%22%5D.
// The unsigned char keeps bytes above 0x7F at two hex digits.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Lower is preferred. An unknown or empty type ranks with releases.
int Rank(const std::string& type) {
  if (type == "beta") return 1;
  if (type == "alpha") return 2;
  return 0;
}

// RFC 3339 as Modrinth writes it; nanoseconds since the epoch, nullopt when it does not parse.
std::optional<int64_t> ParseTime(const std::string& s) {
  static const RE2 rx(
      R"((\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int y, mo, d, h, mi, se;
  std::string frac, z, sign;
  int oh = 0, om = 0;
  if (!RE2::FullMatch(s, rx, &y, &mo, &d, &h, &mi, &se, &frac, &z, &sign, &oh, &om)) {
    // RE2 refuses to parse an absent group into an int; try again without the offset.
    if (!RE2::FullMatch(s, rx, &y, &mo, &d, &h, &mi, &se, &frac, &z)) return std::nullopt;
  }
  int64_t secs = UtcSeconds(y, mo, d, h, mi, se);
  // The offset is what local time is ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00 UTC,
  // and a "-" offset is added.
  if (!sign.empty()) secs -= (sign == "-" ? -1 : 1) * (oh * 3600 + om * 60);
  int64_t ns = 0;
  if (!frac.empty()) {
    std::string f = frac;
    // Pads on the right to nine digits, so that ".5" means 500000000 ns and not 5.
    f.resize(9, '0');
    ns = std::stoll(f);
  }
  return secs * 1'000'000'000 + ns;
}

// Anything but an array counts as not containing the value, which covers the null that InstallSVC
// passes for an absent field.
bool Contains(const nlohmann::json& arr, const std::string& v) {
  if (!arr.is_array()) return false;
  for (auto& x : arr) {
    if (x.is_string() && x.get<std::string>() == v) return true;
  }
  return false;
}

// A missing key and a value that is not a string both give "", so callers have one case to test.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// InstallSVC only tries this lock, so a second install is refused at once instead of waiting, even
// when it is for another server.
std::mutex g_install_mu;

}  // namespace

// Returns whether the software and game version can be used, with the reason to show when they
// cannot. The lower bounds are inclusive: 1.20.5 passes for neoforge, and 1.20.1 for forge and
// mohist.
std::pair<bool, std::string> SupportOf(const std::string& sw, const std::string& v) {
  if (sw == "neoforge") {
    if (!VersionLess(v, "1.20.5")) return {true, ""};
    return {false, "桥接模组要 NeoForge 1.20.5 或更新（这台是 " + v +
                       "）：更早的 NeoForge 读的是旧的 mods.toml，模组会加载失败"};
  }
  if (sw == "forge" || sw == "mohist") {
    if (!VersionLess(v, "1.20.1")) return {true, ""};
    return {false,
            "桥接模组要 Forge 1.20.1 或更新（这台是 " + v + "）：更早的 Forge 没有它用的加载方式"};
  }
  if (sw == "fabric" || sw == "banner") {
    return {false, "Fabric 版的桥接模组还没做，现在只支持 NeoForge 和 Forge 服"};
  }
  return {false, "音乐共享要用 Simple Voice Chat 和桥接模组，只支持 NeoForge、Forge 服"};
}

// Reads the leading numeric parts and stops at the first piece that is not all digits, keeping the
// digits that piece begins with: "1.20.5-rc1" gives 1, 20, 5 and "1.21.x" gives 1, 21. Text that
// does not start with a digit gives an empty list.
std::vector<int> VersionParts(std::string_view v) {
  std::vector<int> out;
  if (v.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    size_t k = 0;
    long n = 0;
    while (k < piece.size() && std::isdigit(static_cast<unsigned char>(piece[k]))) {
      // Clamping after each digit keeps a long run of digits within the range of int.
      n = std::min<long>(n * 10 + (piece[k] - '0'), 1'000'000'000);
      ++k;
    }
    if (k == 0) break;
    out.push_back(static_cast<int>(n));
    if (k < piece.size() || dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares part by part as numbers, with missing parts as 0. So 1.20.10 is not less than 1.20.5,
// and 1.21 equals 1.21.0.
bool VersionLess(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a), pb = VersionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// Scans line by line instead of parsing TOML in full. It gathers modId and version inside a
// [[mods]] table and judges them when the table ends, so the two keys may come in either order.
// nullopt means no table has that id; an empty string means the table was found without a readable
// version.
std::optional<std::string> TomlModVersion(std::string_view bytes, std::string_view id) {
  // The value may be in double or single quotes. The pattern is not tied to the line's end, so a
  // comment after the closing quote does no harm.
  static const RE2 kv(R"re(^([A-Za-z_]+)\s*=\s*(?:"([^"']*)"|'([^"']*)'))re");
  bool in_mods = false;
  std::string mod_id, version;
  auto done = [&]() -> std::optional<std::string> {
    if (in_mods && mod_id == id) return version;
    return std::nullopt;
  };
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t nl = bytes.find('\n', start);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    // An overlong line ends the scan, but what the current table has given so far is still judged
    // below.
    if (end - start > 65536) break;
    std::string_view line = TrimView(bytes.substr(start, end - start));
    if (!line.empty() && line[0] == '[') {
      // A line that starts with "[" closes the table before it. Headers other than [[mods]] switch
      // gathering off, so a modId in a dependency table is not taken for the mod's own.
      if (auto v = done()) return v;
      in_mods = line == "[[mods]]";
      mod_id.clear();
      version.clear();
    } else if (in_mods) {
      std::string key, dq, sq;
      if (RE2::PartialMatch(line, kv, &key, &dq, &sq)) {
        std::string val = !dq.empty() ? dq : sq;
        if (key == "modId")
          mod_id = val;
        else if (key == "version")
          version = val;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return done();
}

namespace {

JarScan ScanOpened(Result<std::unique_ptr<zipguard::ReadCloser>> z);

}  // namespace

JarScan ScanJarForSVC(const fs::path& jar) {
  return ScanOpened(zipguard::Open(jar));
}

// Detect uses this overload, so the bytes scanned come from the same open file whose size and time
// it checked.
JarScan ScanJarForSVC(int fd, std::string_view name) {
  return ScanOpened(zipguard::OpenFd(fd, name));
}

namespace {

// An archive that cannot be opened gives a default JarScan, not an error, so one broken jar does
// not stop Detect.
JarScan ScanOpened(Result<std::unique_ptr<zipguard::ReadCloser>> z) {
  JarScan out;
  if (!z) return out;
  // The order decides: a jar whose two files both declare voicechat is reported as neoforge. A
  // file that is absent or declares other mods just leads on to the next.
  for (auto [entry, loader] : {std::pair{"META-INF/neoforge.mods.toml", "neoforge"},
                               std::pair{"META-INF/mods.toml", "forge"}}) {
    auto bytes = ReadEntry(**z, entry);
    if (!bytes) continue;
    auto v = TomlModVersion(*bytes, "voicechat");
    if (!v) continue;
    out.is_svc = true;
    out.loader = loader;
    out.version = *v;
    // "${" marks a placeholder instead of a real version. The manifest's Implementation-Version is
    // used in its place, and the version stays empty if there is none.
    if (v->find("${") != std::string::npos) {
      out.version.clear();
      if (auto mf = ReadEntry(**z, "META-INF/MANIFEST.MF")) {
        size_t s = 0;
        while (s <= mf->size()) {
          size_t nl = mf->find('\n', s);
          std::string_view line = TrimView(
              std::string_view(*mf).substr(s, (nl == std::string::npos ? mf->size() : nl) - s));
          if (line.starts_with("Implementation-Version:")) {
            // 23 is the length of "Implementation-Version:".
            out.version = std::string(TrimView(line.substr(23)));
            break;
          }
          if (nl == std::string::npos) break;
          s = nl + 1;
        }
      }
    }
    return out;
  }
  // Reached only when neither TOML file declared the mod. Here the id comes from JSON, and a
  // document that is not an object is passed over.
  if (auto fj = ReadEntry(**z, "fabric.mod.json")) {
    auto j = ParseJsonOrDiscarded(*fj, kJsonMemberMax);
    if (j.is_object() && Str(j, "id") == "voicechat") {
      out.is_svc = true;
      out.version = Str(j, "version");
      out.loader = "fabric";
    }
  }
  return out;
}

}  // namespace

// Empty fields are left out, so a reader must take a missing key as empty.
nlohmann::json SVCInfoJSON(const SVCInfo& i) {
  nlohmann::json j = {{"installed", i.installed}};
  if (!i.file.empty()) j["file"] = i.file;
  if (!i.version.empty()) j["version"] = i.version;
  if (!i.loader.empty()) j["loader"] = i.loader;
  if (!i.disabled.empty()) j["disabled"] = i.disabled;
  return j;
}

nlohmann::json SVCResultJSON(const SVCResult& r) {
  nlohmann::json j = {{"file", r.file}, {"version", r.version}, {"name", r.name}};
  if (!r.type.empty()) j["type"] = r.type;
  j["restart"] = r.restart;
  return j;
}

// Returns at the first jar that proves to be the mod. A folder that cannot be opened or listed
// gives the same result as one without the mod. Disabled jars are matched by name alone and
// reported without being scanned.
SVCInfo SVCDetector::Detect(const fs::path& server_dir) {
  SVCInfo info;
  fs::path mods = server_dir / "mods";
  // Listed through the server folder's door: a mods folder that leads out holds nothing of
  // this server, and a jar that is a link out is not looked into.
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return info;
  auto list = sf->List("mods");
  if (!list) return info;
  std::vector<std::string> names;
  for (const auto& e : *list) {
    // Both tests for a folder are needed: `kind` describes the entry itself and `target` what it
    // points to.
    if (e.leads_out || e.kind == atomicfile::EntryKind::kDir ||
        e.target == atomicfile::EntryKind::kDir) {
      continue;
    }
    names.push_back(e.name);
  }
  std::vector<std::string> voice, rest;
  for (auto& n : names) {
    std::string l = Lower(n);
    if (l.ends_with(".jar.disabled") && l.find("voicechat") != std::string::npos) {
      info.disabled.push_back(n);
    } else if (l.ends_with(".jar") && !l.starts_with("quarvane-voicebridge")) {
      (l.find("voice") != std::string::npos ? voice : rest).push_back(n);
    }
  }
  // Jars with "voice" in the name come first because a hit there saves opening the others. The
  // rest are still scanned, since a renamed jar can only be recognised by its content.
  voice.insert(voice.end(), rest.begin(), rest.end());
  for (auto& n : voice) {
    fs::path p = mods / n;
    // Read from what the door opened: the name may lead elsewhere since it was listed.
    auto fd = sf->OpenRead("mods/" + n);
    if (!fd) continue;
    struct stat sb {};
    if (::fstat(fd->Get(), &sb) != 0) continue;
    int64_t mtime = int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    JarScan scan;
    bool hit = false;
    {
      // The lock covers the lookup and, further down, the store, but not the scan itself. Two
      // calls at once may scan the same jar twice, which costs only time.
      std::lock_guard lk(mu_);
      auto c = cache_.find(p.string());
      // Size and modification time must both match; otherwise the jar is scanned again and its
      // entry replaced. Scans that found nothing are cached too, so unrelated mods are not
      // reopened on each call.
      if (c != cache_.end() && c->second.size == sb.st_size && c->second.mtime == mtime) {
        scan = c->second.scan;
        hit = true;
      }
    }
    if (!hit) {
      scan = ScanJarForSVC(fd->Get(), n);
      std::lock_guard lk(mu_);
      cache_[p.string()] = Entry{sb.st_size, mtime, scan};
    }
    if (scan.is_svc) {
      info.installed = true;
      info.file = n;
      info.version = scan.version;
      info.loader = scan.loader;
      return info;
    }
  }
  return info;
}

// Changes nothing on disk. It checks that the server is known, then that its software and version
// are supported, then that the mod is not there yet, and the first failure gives the message.
Result<SVCPlan> PreviewSVC(const SVCDeps& deps, const std::string& server) {
  auto f = deps.lookup(server);
  if (!f) return Fail(Error(404, f.error().message));
  auto [ok, why] = SupportOf(f->software, f->mc);
  if (!ok) return Fail(BadRequest(why));
  SVCInfo svc = deps.detector->Detect(f->dir);
  if (svc.installed) {
    return Fail(BadRequest(
        fmt::format("mods 里已经有 Simple Voice Chat {}（{}），不用再装", svc.version, svc.file)));
  }
  SVCPlan plan;
  // SupportOf has let through only neoforge, forge and mohist, so the second branch also gives
  // mohist the forge build.
  plan.loader = f->software == "neoforge" ? "neoforge" : "forge";
  plan.mc = f->mc;
  plan.status = f->status;
  // Any status other than "stopped" counts as running, including those between stopped and
  // started.
  plan.running = f->status != "stopped";
  plan.disabled = svc.disabled;
  return plan;
}

Result<SVCResult> InstallSVC(const Context& caller, const SVCDeps& deps,
                             const std::string& server) {
  std::unique_lock guard(g_install_mu, std::try_to_lock);
  if (!guard.owns_lock()) return Fail(Conflict("正在安装 Simple Voice Chat，请稍候"));
  auto plan = PreviewSVC(deps, server);
  if (!plan) return Fail(plan.error());
  auto facts = deps.lookup(server);
  if (!facts) return Fail(Error(404, facts.error().message));
  // The 300 seconds are shared by the version query, the wait for the path lock and the download,
  // which all get this context.
  Context ctx = caller.WithTimeout(std::chrono::seconds(300));

  std::string base = deps.modrinth_api.empty() ? kModrinthAPI : deps.modrinth_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Both filters are sent as JSON lists inside the query, hence the dump and then the escaping.
  std::string url = base + "/project/simple-voice-chat/version?loaders=" +
                    QueryEscape(nlohmann::json::array({plan->loader}).dump()) +
                    "&game_versions=" + QueryEscape(nlohmann::json::array({plan->mc}).dump());
  auto versions = dl::FetchJSON(ctx, {url});
  if (!versions) {
    return Fail(Error(
        502,
        fmt::format("在 Modrinth 上查 Simple Voice Chat 的版本失败：{}（检查网络或代理后再试）",
                    versions.error().message)));
  }
  // Points into `versions`, which must stay alive and unchanged until the result is filled in at
  // the end.
  const nlohmann::json* best = nullptr;
  int best_rank = 0;
  std::optional<int64_t> best_time;
  if (versions->is_array()) {
    for (auto& v : *versions) {
      if (!v.is_object()) continue;
      // The filters are checked again on the reply, so an entry for another loader or game version
      // is not picked even if the server returns one.
      if (!Contains(v.value("loaders", nlohmann::json()), plan->loader)) continue;
      if (!Contains(v.value("game_versions", nlohmann::json()), plan->mc)) continue;
      auto files = v.find("files");
      if (files == v.end() || !files->is_array() || files->empty()) continue;
      int rank = Rank(Str(v, "version_type"));
      auto t = ParseTime(Str(v, "date_published"));
      // The lower rank wins, and among equals the later date: a release from January beats a beta
      // from March. A version with an unreadable date does not replace one of equal rank, but a
      // dated one replaces it.
      bool better =
          !best || rank < best_rank || (rank == best_rank && t && (!best_time || *t > *best_time));
      if (better) {
        best = &v;
        best_rank = rank;
        best_time = t;
      }
    }
  }
  if (!best) {
    return Fail(
        Error(404, fmt::format("Modrinth 上没有 {} {} 版的 Simple Voice Chat：可以到 Modrinth "
                               "或 CurseForge 找相近的版本手动放进 mods",
                               plan->loader, plan->mc)));
  }
  std::string number = Str(*best, "version_number");
  const nlohmann::json* file = nullptr;
  for (auto& f : (*best)["files"]) {
    if (f.is_object() && f.value("primary", false)) {
      file = &f;
      break;
    }
  }
  // Without a file marked primary the first one is taken. It exists, because versions with an
  // empty file list were skipped above.
  if (!file) file = &(*best)["files"][0];
  std::string fname = Str(*file, "filename");
  if (auto slash = fname.find_last_of('/'); slash != std::string::npos)
    fname = fname.substr(slash + 1);
  std::string furl = Str(*file, "url");
  std::string sha1;
  if (auto h = file->find("hashes"); h != file->end() && h->is_object()) sha1 = Str(*h, "sha1");
  // The name becomes part of the path under mods, so it is limited to plain characters and must
  // end in ".jar".
  static const RE2 name_rx(R"(^[A-Za-z0-9._+-]+\.jar$)");
  static const RE2 url_rx(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]+)([/?#].*)?$)");
  std::string scheme, host;
  bool url_ok = RE2::FullMatch(furl, url_rx, &scheme, &host, (void*)nullptr);
  bool ok = RE2::FullMatch(fname, name_rx) && url_ok && sha1.size() == 40;
  // With the default API the link must also be https on Modrinth's file host. A configured API
  // base lifts this one condition; the name, the link's form and the digest's length are still
  // checked.
  if (ok && deps.modrinth_api.empty()) ok = Lower(scheme) == "https" && host == kModrinthFileHost;
  if (!ok) {
    return Fail(
        Error(502, fmt::format("Modrinth 给的 {} 的文件信息不对（文件名、地址或 SHA-1）", number)));
  }
  // Made through the server folder's door: a mods folder that leads out is refused in words.
  auto sf = atomicfile::ServerFolder::Open(facts->dir);
  if (!sf) return Fail(sf.error());
  if (auto made = sf->MakeDirs("mods"); !made) {
    if (made.error().Is(atomicfile::kCodeOutside)) return Fail(made.error());
    return Fail(Wrap("创建 mods 文件夹失败：", made.error(), 500));
  }
  const std::string rel = "mods/" + fname;
  auto unlock = atomicfile::LockPathContext(ctx, sf->PathOf(rel));
  if (!unlock) return Fail(unlock.error());
  // Gives the path lock back on every way out. Since `cleanup` is declared later, it is destroyed
  // first, so the temporary file is gone before the lock is released.
  struct Release {
    atomicfile::Unlock u;
    ~Release() { u(); }
  } release{*unlock};

  // The download lands in the program's own folder, is checked there, and only then is copied
  // into mods through the door: nothing half-written stands in the server folder.
  const fs::path own = app::CacheDir().empty() ? fs::temp_directory_path()
                                               : app::CacheDir() / "svc-download";
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, mkstemps below fails and reports
  // it.
  fs::create_directories(own, ec);
  std::string tmpl = (own / "voicechat-XXXXXX.download").string();
  // 9 is the length of ".download". The call only reserves a unique name; the descriptor is closed
  // because the fetch gets the path.
  int fd = ::mkstemps(tmpl.data(), 9);
  if (fd < 0) return Fail(Errorf(500, "创建临时文件失败：{}", SystemWords(errno)));
  ::close(fd);
  fs::path tmp = tmpl;
  // Runs after success as well, because CopyIn copies the file and leaves the download behind. The
  // error_code form keeps remove from throwing inside a destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove(p, e);
    }
  } cleanup{tmp};

  dl::Request req;
  req.urls = {furl};
  req.dest = tmp;
  req.sha1 = Lower(sha1);
  req.min_size = 1024;
  if (auto st = dl::Fetch(ctx, nullptr, req); !st) {
    return Fail(Error(502, fmt::format("下载 Simple Voice Chat {} 失败：{}（检查网络或代理后再试）",
                                       number, st.error().message)));
  }
  // A matching digest shows that the file is the one listed, not that it holds this mod or suits
  // this loader, so the jar's own metadata is checked before anything reaches mods.
  JarScan scan = ScanJarForSVC(tmp);
  if (!scan.is_svc) {
    return Fail(Error(
        502, fmt::format("下载的 {} 里没有 Simple Voice Chat（模组 ID 不是 voicechat），没有安装",
                         fname)));
  }
  if (scan.loader != plan->loader) {
    return Fail(Error(502, fmt::format("下载的 {} 是给 {} 的，这台服务器要 {} 版，没有安装", fname,
                                       scan.loader, plan->loader)));
  }
  // The download can take minutes, and the install mutex does not stop someone from putting a jar
  // into mods by hand meanwhile. Looking again avoids a second copy of the mod.
  SVCInfo again = deps.detector->Detect(facts->dir);
  if (again.installed) {
    return Fail(Conflict(
        fmt::format("下载期间 mods 里已经装上了 Simple Voice Chat {}（{}），这次的就不装了",
                    again.version, again.file)));
  }
  auto placed = CopyIn(*sf, tmp, rel);
  if (!placed) {
    if (placed.error().Is(atomicfile::kCodeOutside)) return Fail(placed.error());
    return Fail(Error(500, fmt::format("安装 {} 失败（可能正被占用，停服后再试）：{}", fname,
                                       placed.error().message)));
  }
  bool restart = plan->running;
  // The server may have been started or stopped during the download, so its state is read again.
  // If the lookup fails, the answer from the plan stands.
  if (auto now = deps.lookup(server)) restart = now->status != "stopped";
  if (restart && deps.mark_restart) deps.mark_restart(server, "svc");
  if (deps.console) {
    deps.console(server, fmt::format("已从 Modrinth 安装 Simple Voice Chat {}（{}）{}", number,
                                     fname, restart ? "，重启服务器后生效" : ""));
  }
  SVCResult r;
  r.file = fname;
  // `version` is what the jar says about itself, while `name` is the version number Modrinth
  // lists; the two can differ.
  r.version = scan.version;
  r.name = number;
  r.type = Str(*best, "version_type");
  // A plain release is the normal case and gets an empty type, which SVCResultJSON then leaves
  // out.
  if (r.type == "release") r.type.clear();
  r.restart = restart;
  return r;
}

}  // namespace qv::bridge

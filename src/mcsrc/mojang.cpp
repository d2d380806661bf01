// Mojang's version manifest, vanilla versions and metadata, and the mirror policy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/nofollow.h"
#include "base/json.h"
#include "dl/fetch.h"
#include "mcsrc/hosts.h"
#include "mcsrc/registry.h"

namespace qv::mcsrc {
namespace {

using Clock = std::chrono::steady_clock;
using Index = std::unordered_map<std::string, int>;

struct ManifestVersion {
  std::string id, type, url, sha1, release_time;
};
struct Manifest {
  std::string latest_release, latest_snapshot;
  std::vector<ManifestVersion> versions;
};

// One process-wide cache. The mutex guards manifest, index, loaded and now; published is a second
// handle on an index that readers load without the lock, so they never wait behind a download.
// published can be set while manifest is still null, because NewerOrEqualCached fills it from disk
// alone.
struct ManifestState {
  std::mutex mu;
  std::shared_ptr<const Manifest> manifest;
  std::shared_ptr<const Index> index;
  Clock::time_point loaded{};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::atomic<std::shared_ptr<const Index>> published;
};
ManifestState& TheState() {
  static ManifestState s;
  return s;
}

// Gives nothing unless the reply is an object with a non-empty versions array made up of objects.
// A missing field becomes an empty string, while one of the wrong type makes value() throw, and
// the catch turns that into a failed decode of the whole list.
std::optional<Manifest> DecodeManifest(std::string_view bytes) {
  auto j = ParseJsonOrDiscarded(bytes, kJsonReplyMax);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  dl::MatchKeys(j, {"latest", "release", "snapshot", "versions", "id", "type", "url", "sha1",
                    "releaseTime"});
  Manifest m;
  try {
    if (auto it = j.find("latest"); it != j.end() && it->is_object()) {
      m.latest_release = it->value("release", "");
      m.latest_snapshot = it->value("snapshot", "");
    }
    auto vs = j.find("versions");
    if (vs == j.end() || !vs->is_array()) return std::nullopt;
    for (const auto& v : *vs) {
      if (!v.is_object()) return std::nullopt;
      m.versions.push_back({v.value("id", ""), v.value("type", ""), v.value("url", ""),
                            v.value("sha1", ""), v.value("releaseTime", "")});
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (m.versions.empty()) return std::nullopt;
  return m;
}

// A version's rank is its position in the manifest, and a smaller rank counts as newer. If an id
// occurred twice, the later position would win.
std::shared_ptr<const Index> BuildIndex(const Manifest& m) {
  auto idx = std::make_shared<Index>();
  for (size_t i = 0; i < m.versions.size(); ++i) (*idx)[m.versions[i].id] = int(i);
  return idx;
}

std::filesystem::path CacheFile() { return app::CacheDir() / "version_manifest_v2.json"; }

std::optional<std::string> ReadFile(const std::filesystem::path& p) {
  // The cache is the program's own: never read through a link or wait on a pipe at its name.
  auto read = atomicfile::ReadRegular(p, kJsonStoredMax);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Written in place: a torn file only costs one fallback read that fails to decode.
void WriteCacheFile(const std::string& bytes) {
  auto p = CacheFile();
  // Never through a link at the cache's name, which could point the write anywhere, nor into a
  // pipe there, which would hold the caller until something read it.
  auto opened = atomicfile::OpenTruncate(p, 0644);
  int fd = opened ? *opened : -1;
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  // When fdopen fails it has not taken over the descriptor, so it is closed here; otherwise fclose
  // closes both.
  if (!f && fd >= 0) ::close(fd);
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  ::chmod(p.c_str(), 0644);
}

struct Loaded {
  std::shared_ptr<const Manifest> manifest;
  std::shared_ptr<const Index> index;
};

// Serves the copy in memory for 600 seconds, then tries the network, then the cache file. The lock
// is held across the download, so callers arriving together wait and share one result. The
// returned shared pointers keep that manifest and its index alive after a later refresh replaces
// them.
Result<Loaded> GetManifest(const Context& ctx) {
  ManifestState& s = TheState();
  std::lock_guard lock(s.mu);
  auto now = s.now();
  if (s.manifest && now - s.loaded < std::chrono::seconds(600)) {
    return Loaded{s.manifest, s.index};
  }
  std::string url = "https://" + GetHosts().mojang_meta_host + "/mc/game/version_manifest_v2.json";
  std::optional<Manifest> m;
  Error fetch_err;
  auto bytes = dl::FetchBytes(ctx, URLPair(url));
  if (!bytes) {
    fetch_err = bytes.error();
  } else {
    m = DecodeManifest(*bytes);
    // Only bytes that decoded reach the cache file, so a bad reply cannot replace the copy the
    // fallback below depends on.
    if (!m) {
      fetch_err = Internal("清单解析失败");
    } else {
      WriteCacheFile(*bytes);
    }
  }
  if (!m) {
    if (auto cached = ReadFile(CacheFile())) m = DecodeManifest(*cached);
  }
  if (!m) return Fail(Wrap("获取 Minecraft 版本清单失败: ", fetch_err));
  s.manifest = std::make_shared<const Manifest>(std::move(*m));
  s.index = BuildIndex(*s.manifest);
  // A manifest read from disk is stamped as well, so after a failed download the next network
  // attempt waits until the 600 seconds have passed.
  s.loaded = now;
  s.published.store(s.index);
  return Loaded{s.manifest, s.index};
}

int RankOf(const Index& idx, const std::string& id) {
  auto it = idx.find(id);
  return it == idx.end() ? -1 : it->second;
}

// True when a is the same as or newer than b: ranks 3 and 10 give true, 10 and 3 give false. An
// unknown id on either side also gives false, so false does not prove that a is older.
bool AtLeast(const Index& idx, const std::string& a, const std::string& b) {
  int ra = RankOf(idx, a), rb = RankOf(idx, b);
  return ra >= 0 && rb >= 0 && ra <= rb;
}

// Rows run from newest to oldest and the first match wins, so the order matters. With all
// thresholds in the index, 1.20.4 misses 26.1 and 1.20.5, then matches 1.18 and yields 17. A
// version the index lacks matches no row and gets 8.
int StaticJava(const Index& idx, const std::string& v) {
  static const std::pair<const char*, int> kTable[] = {
      {"26.1", 25}, {"1.20.5", 21}, {"1.18", 17}, {"1.17", 16}};
  for (const auto& [threshold, major] : kTable) {
    if (AtLeast(idx, v, threshold)) return major;
  }
  return 8;
}

// The oldest version offered. VanillaVersions stops after it, and OrderAndFloor drops what ranks
// behind it.
constexpr const char* kFloor = "1.12.2";

}  // namespace

// An empty function puts the steady clock back.
void SetClockForTest(std::function<Clock::time_point()> now) {
  std::lock_guard lock(TheState().mu);
  TheState().now = now ? std::move(now) : [] { return Clock::now(); };
}

// Clears only what is in memory. The cache file and a clock set by SetClockForTest stay, so
// NewerOrEqualCached may fill published from disk again.
void ResetManifestForTest() {
  ManifestState& s = TheState();
  std::lock_guard lock(s.mu);
  s.manifest.reset();
  s.index.reset();
  s.loaded = {};
  s.published.store(nullptr);
}

// ---- policy ----

std::vector<std::string> Order2(const std::string& mirror, const std::string& official) {
  std::string source = app::GetConfig().source;
  if (source == "official") return {official};
  if (source == "mirror") return {mirror};
  return {mirror, official};
}

// Replaces the first occurrence of each configured Mojang host and leaves the scheme and path
// alone. A URL naming none of these hosts comes back unchanged, which URLPair takes to mean it has
// no mirror.
std::string MirrorSwap(const std::string& url) {
  Hosts h = GetHosts();
  std::string mirror_host = dl::HostPart(h.mirror);
  std::string out = url;
  for (const std::string* host :
       {&h.mojang_meta_host, &h.mojang_data_host, &h.launcher_meta_host, &h.launcher_host}) {
    // find("") matches at position 0, so an empty host would put the mirror's name in front of the
    // URL.
    if (host->empty()) continue;
    auto pos = out.find(*host);
    if (pos != std::string::npos) out.replace(pos, host->size(), mirror_host);
  }
  return out;
}

// A URL without a mirror form is returned alone, even when the source setting is "mirror", so the
// list is not empty.
std::vector<std::string> URLPair(const std::string& official) {
  std::string swapped = MirrorSwap(official);
  if (swapped == official) return {official};
  return Order2(swapped, official);
}

// ---- versions ----

Result<bool> KnownVersion(const Context& ctx, const std::string& version) {
  auto m = GetManifest(ctx);
  if (!m) return Fail(m.error());
  return m->index->contains(version);
}

Result<bool> NewerOrEqual(const Context& ctx, const std::string& a, const std::string& b) {
  auto m = GetManifest(ctx);
  if (!m) return Fail(m.error());
  return AtLeast(*m->index, a, b);
}

// Answers without the network or the mutex, from the published index or else the cache file.
// Unlike NewerOrEqual, it returns an empty Decided when there is no index or an id is unknown, so
// callers can tell "older" from "cannot say".
Decided NewerOrEqualCached(const std::string& a, const std::string& b) {
  ManifestState& s = TheState();
  auto idx = s.published.load();
  if (!idx) {
    auto bytes = ReadFile(CacheFile());
    if (!bytes) return {};
    auto m = DecodeManifest(*bytes);
    if (!m) return {};
    auto built = BuildIndex(*m);
    std::shared_ptr<const Index> expected;
    // Publishes the disk index only if the slot is still null. If GetManifest or another reader
    // got there first, the exchange fails, expected receives their index, and that one is used
    // instead of being overwritten by the disk copy.
    if (!s.published.compare_exchange_strong(expected, built)) built = expected;
    idx = built;
  }
  int ra = RankOf(*idx, a), rb = RankOf(*idx, b);
  if (ra < 0 || rb < 0) return {};
  return {ra <= rb, true};
}

// Failure becomes an empty string, so WrapIDs can still list its ids and merely loses the latest
// mark.
std::string LatestRelease(const Context& ctx) {
  auto m = GetManifest(ctx);
  if (!m) return "";
  return m->manifest->latest_release;
}

Result<std::vector<MCVersion>> VanillaVersions(const Context& ctx, bool snapshots) {
  auto m = GetManifest(ctx);
  if (!m) return Fail(m.error());
  const Manifest& man = *m->manifest;
  std::vector<MCVersion> out;
  for (const auto& v : man.versions) {
    if (v.type == "release" || (snapshots && v.type == "snapshot")) {
      out.push_back({v.id, v.type, v.id == man.latest_release || v.id == man.latest_snapshot,
                     v.release_time});
    }
    // Tested after the push, so the floor itself is listed, and outside the type filter, so the
    // walk ends there regardless of type. Without the floor in the manifest, the whole list is
    // walked.
    if (v.id == kFloor) break;
  }
  return out;
}

// Sorts a source's ids newest first, dropping duplicates, ids the manifest lacks and those older
// than the floor. With all of them in the manifest, {1.12.2, 1.20.1, 1.20.1, 1.8} becomes {1.20.1,
// 1.12.2}.
Result<std::vector<std::string>> OrderAndFloor(const Context& ctx,
                                               const std::vector<std::string>& ids) {
  auto m = GetManifest(ctx);
  if (!m) return Fail(m.error());
  const Index& idx = *m->index;
  bool has_floor = idx.contains(kFloor);
  std::unordered_set<std::string> seen;
  std::vector<std::pair<int, std::string>> kept;
  for (const auto& id : ids) {
    int r = RankOf(idx, id);
    if (r < 0 || seen.contains(id)) continue;
    // AtLeast is false when the floor has no rank, so without has_floor a manifest lacking it
    // would empty the whole result.
    if (has_floor && !AtLeast(idx, id, kFloor)) continue;
    seen.insert(id);
    kept.emplace_back(r, id);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [r, id] : kept) out.push_back(std::move(id));
  return out;
}

std::vector<MCVersion> WrapIDs(const Context& ctx, const std::vector<std::string>& ids) {
  std::string latest = LatestRelease(ctx);
  std::vector<MCVersion> out;
  for (const auto& id : ids) out.push_back({id, "release", !latest.empty() && id == latest, ""});
  return out;
}

// Never loads anything: until GetManifest or NewerOrEqualCached has published an index, every
// version gets 8.
int StaticJavaFor(const std::string& version) {
  auto idx = TheState().published.load();
  if (!idx) return 8;
  return StaticJava(*idx, version);
}

Result<VersionMeta> GetVersionMeta(const Context& ctx, const std::string& version) {
  auto m = GetManifest(ctx);
  if (!m) return Fail(m.error());
  int r = RankOf(*m->index, version);
  if (r < 0) return Fail(BadRequest(fmt::format("未知的 Minecraft 版本: {}", version)));
  // The rank is a valid subscript because the index and manifest in one Loaded were built
  // together.
  const ManifestVersion& mv = m->manifest->versions[size_t(r)];
  dl::BytesOptions bo;
  bo.keys = {"javaVersion", "majorVersion", "downloads", "server", "url", "sha1"};
  auto doc = dl::FetchJSON(ctx, URLPair(mv.url), bo);
  if (!doc) return Fail(Wrap(fmt::format("获取版本 {} 元数据失败: ", version), doc.error()));
  VersionMeta meta;
  meta.id = version;
  try {
    const auto& j = *doc;
    if (auto jv = j.find("javaVersion"); jv != j.end() && jv->is_object()) {
      if (auto mj = jv->find("majorVersion"); mj != jv->end() && mj->is_number_integer()) {
        meta.java_major = mj->get<int>();
      }
    }
    if (auto d = j.find("downloads"); d != j.end() && d->is_object()) {
      if (auto sv = d->find("server"); sv != d->end() && sv->is_object()) {
        meta.server_url = sv->value("url", "");
        meta.server_sha1 = sv->value("sha1", "");
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  // A wrongly typed field ends the parsing above without an error, keeping what was read so far. A
  // Java major that is not positive is then taken from the static table, while an empty server URL
  // is reported as not found.
  if (meta.java_major <= 0) meta.java_major = StaticJava(*m->index, version);
  if (meta.server_url.empty()) {
    return Fail(NotFound(fmt::format("版本 {} 没有官方服务端", version)));
  }
  return meta;
}

// Refuses to build an artifact without a sha1. Otherwise the one checksum covers every URL in the
// list, mirror or official, and the minimum size is set to 1 MiB (1024 * 1024).
Result<Artifact> VanillaServerArtifact(const VersionMeta& meta) {
  if (meta.server_sha1.empty()) {
    return Fail(Internal(fmt::format(
        "Mojang 没有给出版本 {} 服务端的校验值，为安全起见不下载、不运行这个文件", meta.id)));
  }
  Artifact a;
  a.urls = URLPair(meta.server_url);
  a.sha1 = meta.server_sha1;
  a.file_name = "server.jar";
  a.min_size = 1048576;
  return a;
}

}  // namespace qv::mcsrc

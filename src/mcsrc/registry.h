// The program's knowledge of server software: the twelve kinds (cores) a server can be created
// with, their game versions and builds, the download of one build, the Mojang version manifest
// (the reference order of all game versions), a vanilla version's server facts, and the
// download-source policy that orders mirror and official addresses by the "source" setting.
//
// What server creation uses:
//   Cores() / ValidCore / KindOf / FixedJavaOf       the registry
//   ListVersions(ctx, core, snapshots)               game versions, newest first
//   ListBuilds(ctx, core, mc)                        builds, newest first, one recommended
//   GenericArtifact(ctx, core, mc, build)            the jar of the plugin/hybrid/proxy kinds
//   GetVersionMeta + VanillaServerArtifact           vanilla's server jar and Java major
//   loaders.h                                        Fabric launcher, Forge/NeoForge installers
// Every Artifact handed out carries the digest its source publishes (only Fabric's generated
// launcher has none, and it is fetched over https from its configured host only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::mcsrc {

using Core = std::string;
using CoreKind = std::string;  // "game", "hybrid" or "proxy"

struct CoreInfo {
  std::string id, name, tag, desc, kind;
};
void to_json(nlohmann::ordered_json& j, const CoreInfo& c);

struct MCVersion {
  std::string id;
  std::string type = "release";
  bool latest = false;
  std::string release_time;  // left out of JSON when empty
  bool operator==(const MCVersion&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MCVersion& v);

struct BuildInfo {
  std::string id;
  std::string label;         // left out of JSON when empty
  bool recommended = false;  // left out of JSON when false
  bool operator==(const BuildInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BuildInfo& b);

// One file for the verified downloader: copy into a dl::Request with a destination.
struct Artifact {
  std::vector<std::string> urls;
  std::string sha1, sha256, md5;
  std::string file_name;  // already passed the file-name rules
  std::int64_t min_size = 0;
  bool HasDigest() const { return !sha1.empty() || !sha256.empty() || !md5.empty(); }
};

struct VersionMeta {
  std::string id;
  int java_major = 0;
  std::string server_url;
  std::string server_sha1;
};

// ---- registry ----
std::vector<CoreInfo> Cores();
CoreKind KindOf(std::string_view core);
bool ValidCore(std::string_view core);
int FixedJavaOf(std::string_view core);
Result<std::vector<MCVersion>> ListVersions(const Context& ctx, std::string_view core,
                                            bool snapshots);
Result<std::vector<BuildInfo>> ListBuilds(const Context& ctx, std::string_view core,
                                          const std::string& mc);
// An empty build or "latest" means the newest build. Fails when the source publishes no digest
// for the chosen file.
Result<Artifact> GenericArtifact(const Context& ctx, std::string_view core, const std::string& mc,
                                 const std::string& build);

// ---- game versions (Mojang's manifest) ----
Result<bool> KnownVersion(const Context& ctx, const std::string& version);
Result<bool> NewerOrEqual(const Context& ctx, const std::string& a, const std::string& b);
struct Decided {
  bool newer_or_equal = false;
  bool decided = false;
};
// Never touches the network: the last loaded index, else the cache file.
Decided NewerOrEqualCached(const std::string& a, const std::string& b);
std::string LatestRelease(const Context& ctx);
Result<VersionMeta> GetVersionMeta(const Context& ctx, const std::string& version);
// The vanilla server jar; refused when Mojang gave no SHA-1 for it.
Result<Artifact> VanillaServerArtifact(const VersionMeta& meta);
// The vanilla list: releases (and snapshots when asked), nothing older than 1.12.2.
Result<std::vector<MCVersion>> VanillaVersions(const Context& ctx, bool snapshots);

// ---- download-source policy ----
// By the "source" setting: "official" → [official], "mirror" → [mirror], else [mirror, official].
std::vector<std::string> Order2(const std::string& mirror, const std::string& official);
// Mojang's four download/metadata host names swapped for the mirror's host (first occurrence).
std::string MirrorSwap(const std::string& url);
std::vector<std::string> URLPair(const std::string& official);

// ---- shared with the build and loader sources ----
// Ids known to the manifest and not older than 1.12.2, duplicates dropped, newest first.
Result<std::vector<std::string>> OrderAndFloor(const Context& ctx,
                                               const std::vector<std::string>& ids);
// Plain ids as release entries, `latest` on the manifest's latest release.
std::vector<MCVersion> WrapIDs(const Context& ctx, const std::vector<std::string>& ids);
// A value escaped as one path segment / one query value.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Refuses a file name from an outside service that the Windows file-name rules reject.
Status CheckFileName(const std::string& name);
// "Java major the game version needs" when the version document does not say.
int StaticJavaFor(const std::string& version);

// ---- test seams ----
// The clock of the 10-minute manifest freshness.
void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
// Forgets the loaded manifest and its published index.
void ResetManifestForTest();

}  // namespace qv::mcsrc

// The companion mod carried inside the program: one jar per loader and game version, and the
// manifest that says which jar fits which server, which outside mods each jar needs, and exactly
// which files of those mods were tested with it. Nothing of it is read from disk or the
// network; a manifest that fails its checks only makes the installation report why companions
// cannot be installed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::companion {

struct Pinned {
  std::string version_id, version_number, mod_version, file;
  int64_t size = 0;
  std::string sha1, sha512, url;
};

struct Modrinth {
  std::string project_id, slug;
  std::vector<std::string> loaders, game_versions;
  std::string version_pattern, policy;
  Pinned tested;
};

struct Dependency {
  std::string mod_id, name, version_range, side, license;
  Modrinth modrinth;
};

using ReadFn = std::function<Result<std::string>(const std::string& name)>;

struct Jar {
  std::string loader, minecraft, loader_versions, tested_loader;
  int java = 0;
  std::string file, install_name;
  int64_t size = 0;
  std::string sha256, client;
  std::vector<Dependency> dependencies;

  // The embedded jar's bytes, checked against size and digest.
  Result<std::string> Read(const ReadFn& read) const;
  Result<std::string> Bytes() const;
};

struct ModInfo {
  std::string id, name, version, license;
  int protocol = 0;
};

struct Manifest {
  int schema = 0;
  ModInfo mod;
  std::vector<Jar> jars;
};

std::string_view EmbeddedManifest();
std::string_view EmbeddedNeoForgeJar();
std::string_view EmbeddedForgeJar();
// The embedded files by name.
Result<std::string> ReadEmbedded(const std::string& name);

Result<Manifest> ParseManifest(std::string_view bytes, const ReadFn& read);
Result<Manifest> LoadManifest();
std::string CheckDependency(const Dependency& d);  // first problem, empty when none

bool PlainJarName(std::string_view name);
std::string Sha256Hex(std::string_view bytes);
std::string Sha512Hex(std::string_view bytes);

inline constexpr const char* kFileHost = "cdn.modrinth.com";

}  // namespace qv::companion

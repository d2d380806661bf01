// The companion mod as the user gives it to the program: one jar per loader and game version in
// the data folder's "runtimes/mods", beside "manifest.json", the manifest that says which jar
// fits which server (with each jar's size and SHA-256), which outside mods each jar needs, and
// exactly which files of those mods were tested with it. The program carries no jar of the mod.
// A missing or failing manifest or jar never stops the program: it only makes the installation
// refuse with one sentence that names the file and the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

struct Jar {
  std::string loader, minecraft, loader_versions, tested_loader;
  int java = 0;
  std::string file, install_name;
  int64_t size = 0;
  std::string sha256, client;
  std::vector<Dependency> dependencies;

  // The jar's bytes from the folder, checked against size and digest; a missing, unreadable or
  // mismatched file is status 409 with the sentence that names the file and the folder.
  Result<std::string> Bytes(const std::filesystem::path& bundle) const;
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

inline constexpr const char* kManifestName = "manifest.json";

// Checks everything of the manifest but the jars themselves, which are checked when a server
// needs one (Jar::Bytes).
Result<Manifest> ParseManifest(std::string_view bytes);
// "manifest.json" of the folder; a missing one or one that fails its checks is status 409 with
// the sentence the user sees (`jar` names the jar the server at hand would need, when known).
Result<Manifest> LoadManifest(const std::filesystem::path& bundle, const std::string& jar = "");
// The jar name the companion mod has in the folder for a loader and game version, as the
// program's own table of the mod's builds gives it; empty for any other pair.
std::string KnownJarFile(const std::string& loader, const std::string& mc);
std::string CheckDependency(const Dependency& d);  // first problem, empty when none

bool PlainJarName(std::string_view name);
std::string Sha256Hex(std::string_view bytes);
std::string Sha512Hex(std::string_view bytes);

inline constexpr const char* kFileHost = "cdn.modrinth.com";

}  // namespace qv::companion
